/*
 * Cuts an address into scheme, user info, host, port and target by searching for its separators,
 * and gives up with an empty optional at the first part that breaks a rule. The text is split at
 * "://" and then at the first "/", "?" or "#", so a ":" or "@" in the path is never taken for a
 * port or user info. Parts are kept as written, with no percent-decoding.
 */
#include "CorvaneCore/tv/TVURL.h"

#include <cctype>

namespace corvane {

std::optional<TVURL> TVURL::parse(std::string_view text) {
    TVURL url;
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    url.scheme = std::string(text.substr(0, sep));
    if (!std::isalpha(static_cast<unsigned char>(url.scheme[0]))) return std::nullopt;
    for (char c : url.scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    std::string_view rest = text.substr(sep + 3);
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 32 || c == 127) return std::nullopt;
    // The last "@" ends the user info, so the host is what follows it: "a@b@c" gives user "a@b"
    // and host "c".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        authority = authority.substr(at + 1);
        const auto colon = info.find(':');
        url.user = std::string(info.substr(0, colon));
        if (colon != std::string_view::npos) url.password = std::string(info.substr(colon + 1));
    }
    std::string_view portText;
    // A bracketed IPv6 host has colons of its own, so the port is looked for after the "]":
    // "[::1]:3001" gives host "::1" and port 3001.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        url.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
            if (portText.empty()) return std::nullopt;
        }
    } else {
        const auto colon = authority.find(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) return std::nullopt;
        }
        if (url.host.find_first_of("[]") != std::string::npos) return std::nullopt;
    }
    if (!portText.empty()) {
        // Five digits at most keep the value at 99999 or less, so it cannot overflow before the
        // range check.
        if (portText.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (char c : portText) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return std::nullopt;
        url.port = static_cast<std::uint16_t>(value);
    }
    // Fragments never go to the server.
    if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
    // A target begins with "/" even when only a query was given: "?a=1" becomes "/?a=1".
    url.target = tail.empty() ? "/" : (tail.front() == '?' ? "/" + std::string(tail) : std::string(tail));
    return url;
}

}  // namespace corvane
