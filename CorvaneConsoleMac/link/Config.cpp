#include "CorvaneConsoleMac/link/Config.h"

#include <deque>

namespace corvane {

std::optional<std::uint16_t> parsePort(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (negative && value != 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

Config Config::fromArguments(const std::vector<std::string>& arguments) {
    Config cfg;
    std::deque<std::string> args(arguments.begin(), arguments.end());
    while (!args.empty()) {
        std::string a = std::move(args.front());
        args.pop_front();
        if (a == "--dry-run") {
            cfg.dryRun = true;
        } else if (a == "--port") {
            std::string value;
            if (!args.empty()) {
                value = std::move(args.front());
                args.pop_front();
            }
            if (auto port = parsePort(value)) cfg.port = *port;
        }
    }
    return cfg;
}

}  // namespace corvane
