/*
 * Checks two readings of the program's arguments with tables of cases: Config::fromArguments,
 * which falls back to a default where a value can't be used, and CommandLine::read, which reports
 * a request for help and the first argument it doesn't know. A last test looks for the options and
 * the default port in the usage text.
 */
#include <gtest/gtest.h>

#include "CorvaneConsoleMac/link/Config.h"

using corvane::Config;

struct ArgsCase {
    std::vector<std::string> args;
    std::uint16_t port;
    bool dryRun;
};

class ConfigArguments : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ConfigArguments, ParseAsTheCommandLineRulesSay) {
    const auto& c = GetParam();
    Config cfg = Config::fromArguments(c.args);
    EXPECT_EQ(cfg.port, c.port);
    EXPECT_EQ(cfg.dryRun, c.dryRun);
    EXPECT_EQ(cfg.appVersion, "0.71.0");
}

// A port counts if the whole text is a number from 0 to 65535; a sign and leading zeros are
// allowed, so "+80" and "00080" give 80. Otherwise the port keeps its value: 47317 at first, or
// 1000 after "--port 1000 --port x". The argument after --port is used up even when it is no
// number, which is why "--port --dry-run" leaves dryRun false.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigArguments,
    ::testing::Values(ArgsCase{{}, 47317, false}, ArgsCase{{"--port", "8080", "--dry-run"}, 8080, true},
                      ArgsCase{{"--port", "--dry-run"}, 47317, false}, ArgsCase{{"--port"}, 47317, false},
                      ArgsCase{{"--port", "70000"}, 47317, false}, ArgsCase{{"--port", "-5"}, 47317, false},
                      ArgsCase{{"--port", "12ab"}, 47317, false}, ArgsCase{{"--port", "80 81"}, 47317, false},
                      ArgsCase{{"--port", "+"}, 47317, false}, ArgsCase{{"--port", ""}, 47317, false},
                      ArgsCase{{"--port", "+80"}, 80, false}, ArgsCase{{"--port", "-0"}, 0, false},
                      ArgsCase{{"--port", "0"}, 0, false}, ArgsCase{{"--port", "00080"}, 80, false},
                      ArgsCase{{"--port", "65535"}, 65535, false},
                      ArgsCase{{"--port", "1000", "--port", "x"}, 1000, false},
                      ArgsCase{{"--DRY-RUN", "-dry-run", "extra"}, 47317, false},
                      ArgsCase{{"--dry-run", "--dry-run"}, 47317, true}));

struct CommandLineCase {
    std::vector<std::string> args;
    bool help;
    std::optional<std::string> unknown;
};

class CommandLineOptions : public ::testing::TestWithParam<CommandLineCase> {};

// The program takes no arguments but its options: anything else stops it from starting.
TEST_P(CommandLineOptions, HelpAndUnknownOptionsAreToldApart) {
    const auto& c = GetParam();
    auto line = corvane::CommandLine::read(c.args);
    EXPECT_EQ(line.help, c.help);
    EXPECT_EQ(line.unknown, c.unknown);
}

// Reading goes on after an unknown argument: "--dryrun --help -x" still finds the help request,
// and reports "--dryrun" because the first unknown one is kept.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineOptions,
    ::testing::Values(CommandLineCase{{}, false, std::nullopt},
                      CommandLineCase{{"--dry-run", "--port", "80"}, false, std::nullopt},
                      CommandLineCase{{"--help"}, true, std::nullopt},
                      CommandLineCase{{"--port", "--help"}, false, std::nullopt},  // the port's value
                      CommandLineCase{{"--dryrun", "--help", "-x"}, true, "--dryrun"},
                      CommandLineCase{{"--DRY-RUN"}, false, "--DRY-RUN"}, CommandLineCase{{"extra"}, false, "extra"}));

TEST(CommandLineUsage, NamesEveryOption) {
    std::string usage = corvane::CommandLine::usage("corvane");
    for (const char* option : {"--dry-run", "--port N", "--help", "47317"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}
