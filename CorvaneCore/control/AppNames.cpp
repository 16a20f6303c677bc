/*
 * Turns app names into lists of folded words and finds the installed app whose list equals the
 * asked one. Three comparisons are tried from strict to loose, and the first that finds any app
 * decides. Both names go through the same folding and the same trimming, and the version trimmed
 * off an app's name ranks the apps that tie.
 */
#include "CorvaneCore/control/AppNames.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace corvane::AppNames {

namespace {

// Compatibility decomposition folds width, dropping the marks folds accents.
std::string folded(const std::string& text) {
    // Built once and shared. If ICU can't create it, folding goes on without it: case is still
    // folded, accents stay.
    static std::once_flag once;
    static std::unique_ptr<icu::Transliterator> folder;
    static std::mutex mutex;
    std::call_once(once, [] {
        UErrorCode status = U_ZERO_ERROR;
        folder.reset(icu::Transliterator::createInstance("NFKD; [:Nonspacing Mark:] Remove; NFC", UTRANS_FORWARD, status));
        if (U_FAILURE(status)) folder.reset();
    });
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
    if (folder) {
        // The one transliterator serves all threads, so its calls take turns.
        std::lock_guard lock(mutex);
        folder->transliterate(s);
    }
    // Full case folding also turns "ß" into "ss", which lowercasing alone would not.
    s.foldCase();
    s.toLower();
    std::string out;
    s.toUTF8String(out);
    return out;
}

// False for an empty text, which is what keeps "v", "2." and "1..2" from passing as versions.
bool isDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps empty parts: "2." gives "2" and "", and an empty text gives one empty part.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto at = text.find(separator, start);
        if (at == std::string::npos) at = text.size();
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    return parts;
}

// Compared with folded words, so entries must be lowercase.
const std::set<std::string>& makers() {
    static const std::set<std::string> words{"microsoft", "adobe", "google", "apple"};
    return words;
}

// Lower versions first; a version that another begins with is the lower one.
bool lowerVersion(const std::vector<long long>& a, const std::vector<long long>& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
    return out;
}

}  // namespace

// Expects a folded word, as an uppercase "V" isn't accepted.
bool isVersion(const std::string& word) {
    std::string rest = !word.empty() && word[0] == 'v' ? word.substr(1) : word;
    auto parts = split(rest, '.');
    return std::all_of(parts.begin(), parts.end(), isDigits);
}

std::vector<std::string> fold(const std::string& name) {
    std::string text;
    // The spaces make "A&B" three words: "a", "and", "b".
    for (char c : name) text += c == '&' ? std::string(" and ") : std::string(1, c);
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(folded(text));
    std::vector<std::string> words;
    icu::UnicodeString word;
    // Ends the word in hand, if any. "2.1" stays whole so that it can later be dropped as a
    // version, while "node.js" becomes "node" and "js".
    auto finish = [&] {
        if (word.isEmpty()) return;
        std::string w;
        word.toUTF8String(w);
        word.remove();
        if (isVersion(w)) {
            words.push_back(w);
            return;
        }
        for (auto& piece : split(w, '.'))
            if (!piece.empty()) words.push_back(piece);
    };
    for (int32_t i = 0; i < s.length();) {
        // Reads whole code points, since a letter outside the basic plane takes two units.
        UChar32 c = s.char32At(i);
        if (u_isalnum(c) || c == '.') word.append(c);
        else finish();
        i += U16_LENGTH(c);
    }
    // The last word has no separator after it to end it.
    finish();
    return words;
}

// Peels versions from the right: "photoshop", "2024", "v3.1" leaves "photoshop" and the version
// 2024, 3, 1.
std::pair<std::vector<std::string>, std::vector<long long>> withoutVersion(const std::vector<std::string>& words) {
    std::vector<std::string> rest = words;
    std::vector<long long> version;
    // The first word stays even if it is a number, so an app called "2048" keeps its name.
    while (rest.size() >= 2 && isVersion(rest.back())) {
        std::string word = rest.back();
        if (word[0] == 'v') word.erase(0, 1);
        std::vector<long long> numbers;
        // Up to 18 digits fit a long long. A longer piece is left out of the numbers, as stoll
        // could throw on it, but its word is still removed.
        for (const auto& piece : split(word, '.'))
            if (isDigits(piece) && piece.size() < 19) numbers.push_back(std::stoll(piece));
        version.insert(version.begin(), numbers.begin(), numbers.end());
        rest.pop_back();
    }
    return {rest, version};
}

std::vector<std::string> withoutMaker(const std::vector<std::string>& words) {
    // The version goes first, so "Microsoft 2024" stays "microsoft" instead of shrinking to
    // "2024".
    auto rest = withoutVersion(words).first;
    if (rest.size() > 1 && makers().contains(rest.front())) rest.erase(rest.begin());
    return rest;
}

// Asked for "Photoshop" with "Adobe Photoshop 2023" and "Adobe Photoshop 2024" installed, the
// first two comparisons find nothing; the third matches both, and 2024 wins.
std::optional<std::string> bestMatch(const std::string& name, const std::vector<std::pair<std::string, std::string>>& apps) {
    const auto asked = fold(name);
    // An empty list would otherwise equal that of any app whose name also folds to nothing.
    if (asked.empty()) return std::nullopt;
    struct App {
        const std::string* id;
        std::vector<std::string> words;
        std::vector<long long> version;
    };
    std::vector<App> folded;
    for (const auto& [id, appName] : apps) {
        auto words = fold(appName);
        folded.push_back({&id, words, withoutVersion(words).second});
    }
    using Key = std::vector<std::string> (*)(const std::vector<std::string>&);
    const Key keys[] = {[](const std::vector<std::string>& w) { return w; },
                        [](const std::vector<std::string>& w) { return withoutVersion(w).first; },
                        [](const std::vector<std::string>& w) { return withoutMaker(w); }};
    // Each rule trims both sides, so "Word 2019" can find "Word 2021" on the second.
    for (Key key : keys) {
        const auto wanted = key(asked);
        std::vector<const App*> candidates;
        for (const auto& app : folded)
            if (key(app.words) == wanted) candidates.push_back(&app);
        if (candidates.empty()) continue;
        // Highest version first, and no version counts as lowest. Equal versions go by name, then
        // by their order in `apps`, which the stable sort keeps.
        std::stable_sort(candidates.begin(), candidates.end(), [](const App* a, const App* b) {
            if (a->version != b->version) return lowerVersion(b->version, a->version);
            return joined(a->words) < joined(b->words);
        });
        return *candidates.front()->id;
    }
    return std::nullopt;
}

}  // namespace corvane::AppNames
