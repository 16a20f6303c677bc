#include "CorvaneCore/control/Collation.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace corvane::Collation {

void sortByName(std::vector<std::pair<std::string, std::string>>& items) {
    // Without a language set the system reads as the POSIX locale, whose order puts every capital
    // before every small letter; its language's own order is what people expect.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getVariant()) == "POSIX")
        locale = icu::Locale(locale.getLanguage(), locale.getCountry());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !collator) {
        std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        return;
    }
    // Secondary strength tells accents apart but not case.
    collator->setStrength(icu::Collator::SECONDARY);
    // One sort key per name, so the comparisons of the sort are plain byte comparisons.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        icu::UnicodeString name = icu::UnicodeString::fromUTF8(items[i].second);
        std::string key(static_cast<std::size_t>(collator->getSortKey(name, nullptr, 0)), '\0');
        collator->getSortKey(name, reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
        keys.emplace_back(std::move(key), i);
    }
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, std::string>> sorted;
    sorted.reserve(items.size());
    for (const auto& [key, index] : keys) sorted.push_back(std::move(items[index]));
    items = std::move(sorted);
}

}  // namespace corvane::Collation
