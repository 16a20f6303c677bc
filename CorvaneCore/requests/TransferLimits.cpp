#include "CorvaneCore/requests/TransferLimits.h"

#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/requests/Characters.h"

namespace corvane {

bool DownloadsRules::isPlainName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.size() > 1000) return false;
    // These are all ASCII, and in UTF-8 an ASCII byte only ever stands for itself.
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '/' || c == ':' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

ClipText::Limited ClipText::limit(std::string_view given) {
    const std::string text = Characters::validUTF8(given);
    // The longest start whose written form fits; the cut then moves back to a character boundary.
    std::size_t written = 0, fits = 0;
    for (; fits < text.size(); ++fits) {
        written += Messages::encodedTextSize(std::string_view(text).substr(fits, 1));
        if (written > maxBytes) break;
    }
    if (fits == text.size()) return {text, false};
    return {std::string(Characters::prefixWithinBytes(text, fits)), true};
}

}  // namespace corvane
