#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The program's configuration: built once from the command line, then copied into
// every component that needs it. There is no configuration file.
struct Config {
    bool dryRun = false;
    std::uint16_t port = 47317;
    std::string appVersion = "0.71.0";

    // Reads the arguments that follow the program path. Unknown arguments are ignored, and
    // "--port" always consumes the next argument, even when that argument is not a number.
    static Config fromArguments(const std::vector<std::string>& args);
};

// The command line as the program entry reads it: the configuration, and whether the program
// should print how to use it instead of starting, or refuse to start.
struct CommandLine {
    Config cfg;
    bool help = false;
    // The first argument that is none of the program's options. The program takes no other
    // arguments, so a mistyped option ("--dryrun", "-help") must not start it listening unasked.
    std::optional<std::string> unknown;

    static CommandLine read(const std::vector<std::string>& args);
    // How to use the program, one option a line; ends with a newline.
    static std::string usage(std::string_view program);
};

// A decimal port: optional sign, digits only, 0...65535; "-" only with the value zero.
std::optional<std::uint16_t> parsePort(std::string_view text);

}  // namespace corvane
