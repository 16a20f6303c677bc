#pragma once
// The parts of a TV's address ("wss://192.168.1.20:3001/path"): enough of a URL to check where a
// link may go and to open it. Pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct TVURL {
    std::string scheme;  // as written
    std::optional<std::string> user, password;
    std::string host;  // without brackets
    std::optional<std::uint16_t> port;
    std::string target = "/";  // path and query, "/" when empty

    // Nothing when the text is not scheme "://" authority [path].
    static std::optional<TVURL> parse(std::string_view text);
};

}  // namespace corvane
