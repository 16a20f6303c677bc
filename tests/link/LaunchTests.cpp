/*
 * Checks start-up and shutdown by running the real program against a throwaway home folder, then
 * reading what it left behind: printed lines, log, store, keys and lock file. One test calls
 * chooseDataFolder directly; the others start processes. The LaunchTest fixture ties the home
 * folder, the data folder inside it and the key file together, so a test can compare the program's
 * output with its files. Two helpers run the program: launch() waits until it is listening and
 * then stops it, while runToEnd() is for runs that must end by themselves, and a time limit
 * catches those that don't.
 */
#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <utility>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CorvaneConsoleMac/app/AppDelegate.h"
#include "CorvaneConsoleMac/link/DataFolder.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/link/Identifiers.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Security/Keychain.h"
#include "tests/support/ProgramProcess.h"
#include "tests/support/TestFiles.h"

namespace corvane {
namespace {

using test::contents;

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Covers three states of the support folder: only the older folder (it is renamed with its
// contents), both folders (neither is touched and the new one is chosen), and neither (the new
// path is returned but not made).
TEST(DataFolder, OlderFolderIsMovedOnlyWhenTheNewOneIsMissing) {
    test::TempFolder tmp;
    const std::string support = tmp / "Application Support";
    fs::create_directories(support + "/Corvane Console");
    std::ofstream(support + "/Corvane Console/store.json") << "old";
    EXPECT_EQ(chooseDataFolder(support), support + "/Corvane Remote");
    EXPECT_EQ(contents(support + "/Corvane Remote/store.json"), "old");
    EXPECT_FALSE(fs::exists(support + "/Corvane Console"));

    // The new folder now exists from the step above, so bringing the older one back tests the case
    // with both. The different text "older" would show up in the new store.json if a second move
    // replaced it.
    fs::create_directories(support + "/Corvane Console");
    std::ofstream(support + "/Corvane Console/store.json") << "older";
    EXPECT_EQ(chooseDataFolder(support), support + "/Corvane Remote");
    EXPECT_EQ(contents(support + "/Corvane Remote/store.json"), "old");
    EXPECT_EQ(contents(support + "/Corvane Console/store.json"), "older");

    // Neither folder: nothing is made here; the store makes the folder.
    test::TempFolder empty;
    EXPECT_EQ(chooseDataFolder(empty.path()), empty.path() + "/Corvane Remote");
    EXPECT_FALSE(fs::exists(empty.path() + "/Corvane Remote"));
}

// The log lines only: other parts of the program may print notes of their own.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; an empty line fails it and is left out.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[", 0) == 0) lines.push_back(line);
    return lines;
}

// GoogleTest builds a new fixture for each test, so no test sees another's folder or keys. The
// home folder has to be declared first, because the two members after it are initialised from its
// path.
class LaunchTest : public ::testing::Test {
protected:
    test::TempFolder home;
    std::string dataDir = home / "Library/Application Support/Corvane Remote";
    platform::FileKeychain keychain{home / ".corvane-keychain"};

    // Launches, waits for the start-up lines, quits; gives standard output.
    std::string launch(std::vector<std::string> args = {}) {
        // The port goes after the caller's own arguments. Port 0 conventionally lets the system
        // pick a free one, so runs don't compete for a fixed number.
        args.insert(args.end(), {"--port", "0"});
        // No session bus: a Secret Service on this machine would keep the keys instead of the file.
        test::Program program(home.path(), args, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home / "no-bus"}});
        // EXPECT, not ASSERT, because ASSERT can't be used in a function that returns a value.
        // After a failed wait the program is still stopped and its output still returned.
        EXPECT_TRUE(program.waitFor("listening on port ")) << program.output();
        int status = program.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // Read only after stop(), so the text includes the quitting line that callers look for at
        // the end.
        return program.output();
    }
    // Takes the 16 characters after "computer ID ", which is 12 characters long. Without that text
    // it gives an empty string; two empty results would compare equal, but the expectation here
    // has already failed the test by then.
    std::string computerID(const std::string& out) {
        EXPECT_THAT(out, ContainsRegex("computer ID [a-z2-7]{16}; identity key in data protection keychain"));
        auto at = out.find("computer ID ");
        return at == std::string::npos ? "" : out.substr(at + 12, 16);
    }
};

TEST_F(LaunchTest, TwoLaunchesKeepTheSameIdentityAndRotatingIDAndLogTheStartUpLines) {
    const std::string first = launch();
    const Bytes discovery = keychain.read(AppDelegate::keychainService, Store::discoveryAccount).data;
    const Bytes identity = keychain.read(AppDelegate::keychainService, "static-key").data;
    // Stops here if a key is missing. The comparisons below would otherwise prove nothing, and an
    // empty secret would be "found" at position 0 of any text in the search at the end.
    ASSERT_EQ(discovery.size(), 32u);
    ASSERT_EQ(identity.size(), 32u);

    const std::string second = launch();
    EXPECT_EQ(computerID(first), computerID(second));
    EXPECT_EQ(keychain.read(AppDelegate::keychainService, Store::discoveryAccount).data, discovery);
    // Both sides get the same second argument, so only a changed key could make the results
    // differ.
    EXPECT_EQ(rotatingID(keychain.read(AppDelegate::keychainService, Store::discoveryAccount).data, 99u),
              rotatingID(discovery, 99u));

    auto lines = linesOf(second);
    ASSERT_GE(lines.size(), 3u) << second;
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\] Corvane Remote 0\.71\.0 starting on macOS 14\.5)"));
    EXPECT_THAT(lines[1], ::testing::MatchesRegex(R"(\[[0-9:]{8}\] computer ID [a-z2-7]{16}; identity key in data protection keychain \(private file, no Secret Service running\))"));
    EXPECT_THAT(lines.back(), ::testing::EndsWith("] Corvane Remote quitting"));

    const std::string log = contents(dataDir + "/log.txt");
    auto logLines = linesOf(log);
    // The log is appended to across launches, so two runs of at least three lines each give six.
    // Its stamps carry the date, unlike those on standard output.
    ASSERT_GE(logLines.size(), 6u) << log;
    EXPECT_THAT(logLines[0], ::testing::MatchesRegex(
                                 R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] Corvane Remote 0\.71\.0 starting on macOS 14\.5)"));
    // Each launch ends its part of the log with the quitting line.
    auto secondStart = std::find_if(logLines.begin() + 1, logLines.end(),
                                    [](const std::string& l) { return l.find("] Corvane Remote 0.71.0 starting") != std::string::npos; });
    // The search began at the second line, so once a match is known to exist, stepping back one
    // line from it stays inside the vector.
    ASSERT_NE(secondStart, logLines.end()) << log;
    EXPECT_THAT(*(secondStart - 1), ::testing::EndsWith("] Corvane Remote quitting"));
    EXPECT_THAT(*(secondStart + 1), HasSubstr("] computer ID " + computerID(first) + "; identity key in"));
    EXPECT_THAT(logLines.back(), ::testing::EndsWith("] Corvane Remote quitting"));

    // No secret in any plain file or line, in any of the encodings the program uses.
    const std::string store = contents(dataDir + "/store.json");
    // Comparing parsed values leaves spacing and key order free; only the three empty lists
    // matter.
    EXPECT_EQ(nlohmann::json::parse(store), nlohmann::json::parse(R"({"phones":[],"commands":[],"tvs":[]})"));
    for (const Bytes& secret : {identity, discovery}) {
        // Two secrets in four forms against four texts make 32 searches, each of which must find
        // nothing.
        for (const std::string& form : {base64Encode(secret), base64URL(secret), hexEncode(secret), textOf(secret)}) {
            for (const std::string* text : {&first, &second, &log, &store}) EXPECT_EQ(text->find(form), std::string::npos);
        }
    }
}

TEST_F(LaunchTest, UnreadableStoreIsReportedBetweenTheStartAndComputerIDLines) {
    // The program would make this folder itself, but the broken store has to be there before it
    // starts.
    ASSERT_FALSE(platform::createDirectories(dataDir, 0700));
    // The text is valid JSON, but its first phone has no publicKey, hence phones[0].publicKey in
    // the expected message.
    std::ofstream(dataDir + "/store.json") << R"({"phones":[{"pid":"x"}]})";
    auto lines = linesOf(launch({"--dry-run"}));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_THAT(lines[0], HasSubstr("] Corvane Remote 0.71.0 starting on macOS"));
    EXPECT_THAT(lines[1], ContainsRegex("\\] The saved list of devices and approved commands couldn't be read "
                                        "\\(phones\\[0\\]\\.publicKey is missing\\)\\. It was kept as "
                                        "store\\.json\\.bad-[0-9-]{17} in "));
    EXPECT_THAT(lines[2], HasSubstr("] computer ID "));
    EXPECT_THAT(lines[3], ::testing::EndsWith("] DRY RUN: nothing on this Mac will be controlled"));
}


// What `timeout` makes of a run that would not end by itself: the program started instead.
constexpr int launchTimedOut = 124;

// The program run with these arguments and at most 10 s to end by itself: its exit status and
// everything it printed on either stream.
std::pair<int, std::string> runToEnd(const std::string& home, const std::string& args) {
    // popen hands this to a shell: the single quotes keep paths with spaces whole, while args
    // stays unquoted so that "--port 0 -h" splits into three arguments. Error output is redirected
    // because popen's pipe carries only standard output.
    const std::string command = "env HOME='" + home + "' timeout 10 '" CORVANE_PROGRAM "' " + args + " 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return {-1, ""};
    std::string text;
    char buffer[4096];
    // Reads until the pipe closes before calling pclose, so a long output can't leave the program
    // stuck on a full pipe. The buffer has no terminating zero, so the count is passed along.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    const int status = ::pclose(out);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST_F(LaunchTest, HelpPrintsTheOptionsAndUnknownOptionsAreRefused) {
    auto [helped, usage] = runToEnd(home.path(), "--help");
    EXPECT_EQ(helped, 0) << usage;
    EXPECT_THAT(usage, HasSubstr("--dry-run"));
    EXPECT_THAT(usage, HasSubstr("--port N"));
    EXPECT_THAT(usage, Not(HasSubstr("listening on port")));

    // The first is a near miss of a real option, the second a bad option after a good one.
    for (const char* wrong : {"--dryrun", "--port 0 -h"}) {
        auto [status, said] = runToEnd(home.path(), wrong);
        EXPECT_NE(status, 0) << wrong;
        // The time limit's status is also nonzero, so the check above would accept a program that
        // had started and kept running.
        EXPECT_NE(status, launchTimedOut) << wrong << ": it started\n" << said;
        EXPECT_THAT(said, HasSubstr("unknown option")) << wrong;
        EXPECT_THAT(said, Not(HasSubstr("listening on port"))) << wrong;
    }
    // Nothing was made: neither folder nor key.
    EXPECT_FALSE(fs::exists(home / "Library"));
}

TEST_F(LaunchTest, ASecondCopyWithTheSameDataFolderRefusesToStartUntilTheFirstHasEnded) {
    const test::Program::Environment noBus{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home / "no-bus"}};
    test::Program first(home.path(), {"--port", "0"}, noBus);
    ASSERT_TRUE(first.waitFor("listening on port ")) << first.output();
    // Taken while the first copy runs, to show that the refused one leaves the store alone.
    const std::string storeBefore = contents(dataDir + "/store.json");

    auto [refused, said] = runToEnd(home.path(), "--port 0");
    EXPECT_EQ(refused, 1) << said;
    EXPECT_THAT(said, HasSubstr("Corvane Remote is already running with the data folder \"" + dataDir + "\" (process " +
                                std::to_string(first.pid()) + ")"));
    EXPECT_THAT(said, Not(HasSubstr("starting on macOS")));
    EXPECT_EQ(contents(dataDir + "/store.json"), storeBefore);
    // The first copy is still running, so a quitting line could only have come from the refused
    // one.
    EXPECT_THAT(contents(dataDir + "/log.txt"), Not(HasSubstr("quitting")));

    // A crash lets go of the folder: the next copy starts.
    ::kill(first.pid(), SIGKILL);
    const int status = first.stop();
    // Goes on only if the signal really ended it; an orderly exit would not show that a crash
    // frees the folder.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    test::Program next(home.path(), {"--port", "0"}, noBus);
    EXPECT_TRUE(next.waitFor("listening on port ")) << next.output();
    // Compares the whole file, so remains of an earlier, longer process number would show: "987"
    // written over "12345" without truncation would leave a stray "5" line.
    EXPECT_EQ(contents(dataDir + "/" + DataFolderLock::fileName), std::to_string(next.pid()) + "\n");
    const int nextStatus = next.stop();
    EXPECT_TRUE(WIFEXITED(nextStatus) && WEXITSTATUS(nextStatus) == 0) << nextStatus << next.output();
}

}  // namespace
}  // namespace corvane
