/*
 * Prepares presentation names and notes for the message and picks which app's answer to use.
 * `docName` and `clean` turn raw text into bounded text or nothing, `json` writes out the fields
 * that are set, and `choose` ranks the candidates by a fixed list of rules.
 */
#include "CorvaneCore/facilities/SlideNotes.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "CorvaneCore/requests/Characters.h"

namespace corvane {

namespace {

constexpr std::array<std::string_view, 8> presentationEndings{".key",  ".pptx", ".ppt",  ".pptm",
                                                              ".ppsx", ".pps",  ".potx", ".odp"};
constexpr std::string_view ellipsis = "\xE2\x80\xA6";

// The casts matter because `std::tolower` is undefined for negative values, which bytes of
// non-ASCII text can be where `char` is signed.
bool endsWithIgnoringASCIICase(std::string_view text, std::string_view ending) {
    if (text.size() < ending.size()) return false;
    auto tail = text.substr(text.size() - ending.size());
    return std::equal(tail.begin(), tail.end(), ending.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Searching resumes after the inserted text, so a replacement that contains `from` could
        // not loop forever.
        at += to.size();
    }
}

}  // namespace

// Absent fields are left out rather than sent as null, and `playing` appears only when true.
Message SlideNotes::json() const {
    Message msg = Message::object();
    msg["t"] = "notes";
    if (app) msg["app"] = *app;
    if (doc) msg["doc"] = *doc;
    if (slide) msg["slide"] = *slide;
    if (slides) msg["slides"] = *slides;
    if (playing) msg["playing"] = true;
    if (text && !text->empty()) msg["text"] = *text;
    if (problem) msg["problem"] = *problem;
    return msg;
}

std::optional<std::string> SlideNotes::docName(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    std::string_view trimmed = Characters::trimmed(*name);
    if (trimmed.empty()) return std::nullopt;
    // The endings are ASCII, so removing their bytes removes exactly their characters.
    for (auto ending : presentationEndings) {
        // One ending at most is removed: "Talk.pptx.key" becomes "Talk.pptx". No ending in the
        // list is the tail of another, so their order does not affect the result.
        if (endsWithIgnoringASCIICase(trimmed, ending)) {
            trimmed.remove_suffix(ending.size());
            break;
        }
    }
    auto kept = std::string(Characters::prefixWithinBytes(trimmed, maxDocBytes));
    // A name that was nothing but an ending, such as ".key", is empty by now.
    if (kept.empty()) return std::nullopt;
    return kept;
}

std::optional<std::string> SlideNotes::clean(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string cleaned = *text;
    // Pairs must go before single carriage returns, or "a\r\nb" would end up with two line feeds
    // instead of one.
    replaceAll(cleaned, "\r\n", "\n");
    replaceAll(cleaned, "\r", "\n");
    replaceAll(cleaned, "\xE2\x80\xA8", "\n");
    replaceAll(cleaned, "\v", "\n");
    cleaned = std::string(Characters::trimmed(cleaned));
    // The ellipsis takes 3 bytes, so the text is cut to at most 11997 and the whole stays within
    // 12000.
    if (cleaned.size() > maxTextBytes)
        cleaned = std::string(Characters::prefixWithinBytes(cleaned, maxTextBytes - ellipsis.size())) +
                  std::string(ellipsis);
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

namespace SlideNotesChoice {

// Each rule is tried over the whole list before the next one, and within a rule the earliest
// candidate wins. So a running slide show in a background app beats the front app when that one is
// not playing.
std::optional<std::size_t> choose(const std::vector<Candidate>& candidates, const std::optional<std::string>& front,
                                  const std::optional<std::string>& lastUsed) {
    auto first = [&](auto&& matches) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < candidates.size(); ++i)
            if (matches(candidates[i])) return i;
        return std::nullopt;
    };
    auto isFront = [&](const Candidate& c) { return front && c.bundleID == *front; };
    if (auto i = first([&](const Candidate& c) { return c.notes.playing && isFront(c); })) return i;
    if (auto i = first([&](const Candidate& c) { return c.notes.playing; })) return i;
    if (auto i = first(isFront)) return i;
    if (auto i = first([&](const Candidate& c) { return lastUsed && c.bundleID == *lastUsed; })) return i;
    if (candidates.size() == 1) return 0;
    return std::nullopt;
}

}  // namespace SlideNotesChoice

}  // namespace corvane
