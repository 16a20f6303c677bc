#include "CorvaneCore/requests/TransferLimits.h"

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

ClipText::Limited ClipText::limit(std::string_view text) {
    if (text.size() <= maxBytes) return {std::string(text), false};
    return {std::string(Characters::prefixWithinBytes(text, maxBytes)), true};
}

}  // namespace corvane
