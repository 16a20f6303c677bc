/*
 * Turns the program's arguments into a configuration in one pass from left to right, and builds
 * the usage text. Nothing here prints or exits: a help request and the first unknown argument are
 * only recorded for the caller to act on.
 */
#include "CorvaneConsoleMac/link/Config.h"

#include <deque>

#include "CorvaneCore/link/Decimal.h"

namespace corvane {

std::optional<std::uint16_t> parsePort(std::string_view text) {
    // The limit is checked before the cast, so narrowing to 16 bits loses nothing.
    auto value = parseUnsignedDecimal(text, 65535);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

CommandLine CommandLine::read(const std::vector<std::string>& arguments) {
    CommandLine line;
    Config& cfg = line.cfg;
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
            // A value that doesn't parse leaves the port as it was: "--port 8000 --port x" keeps
            // 8000, while a later valid one replaces it.
            if (auto port = parsePort(value)) cfg.port = *port;
        } else if (a == "--help") {
            line.help = true;
        } else if (!line.unknown) {
            line.unknown = std::move(a);
        }
    }
    return line;
}

std::string CommandLine::usage(std::string_view program) {
    // Read from a default configuration, so the printed port can't drift from the real default.
    const Config defaults;
    return "Usage: " + std::string(program) +
           " [--dry-run] [--port N]\n"
           "  --dry-run   control nothing on this Mac; log what would have been done\n"
           "  --port N    listen for phones on TCP port N (default " +
           std::to_string(defaults.port) +
           "; 0 for any free port;\n"
           "              a port that is taken gives any free one, which the start-up line names;\n"
           "              a value that is not a number from 0 to 65535 is ignored)\n"
           "  --help      print this and exit\n";
}

Config Config::fromArguments(const std::vector<std::string>& arguments) { return CommandLine::read(arguments).cfg; }

}  // namespace corvane
