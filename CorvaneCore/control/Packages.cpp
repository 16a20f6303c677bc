#include "CorvaneCore/control/Packages.h"

#include <array>

namespace corvane::Packages {

bool hasPackageExtension(std::string_view name) {
    static constexpr std::array<std::string_view, 8> extensions{".app",    ".bundle", ".framework", ".pkg",
                                                                ".plugin", ".kext",   ".rtfd",      ".photoslibrary"};
    for (auto extension : extensions) {
        // A name that is only the extension (".app") is a hidden folder, not a package.
        if (name.size() <= extension.size()) continue;
        auto tail = name.substr(name.size() - extension.size());
        bool same = true;
        for (std::size_t i = 0; i < tail.size() && same; ++i) {
            char c = tail[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == extension[i];
        }
        if (same) return true;
    }
    return false;
}

}  // namespace corvane::Packages
