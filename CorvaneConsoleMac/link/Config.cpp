#include "CorvaneConsoleMac/link/Config.h"

#include <deque>

#include "CorvaneCore/link/Decimal.h"

namespace corvane {

std::optional<std::uint16_t> parsePort(std::string_view text) {
    auto value = parseUnsignedDecimal(text, 65535);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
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
