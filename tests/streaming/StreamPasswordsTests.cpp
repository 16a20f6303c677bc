/*
 * Checks how app passwords are kept in a keychain, how older ones leave a plain JSON file, and how
 * running apps are found in a /proc tree. The password tests share a rig that puts the store, the
 * keychain and the legacy file in one temporary folder, so a result can be compared with what is
 * really stored. The process test writes its own /proc entries, then steps a manual clock and
 * drains the main queue before it looks at what the observer was told.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include "CorvaneConsoleMac/streaming/StreamPasswords.h"
#include "CorvaneConsoleMac/streaming/StreamingApps.h"
#include "tests/support/RecordingServerUI.h"
#include "tests/support/TestFiles.h"

namespace corvane {
namespace {

using test::TempFolder;

// The store is built from the folder and the keychain, so both must be declared before it.
struct PasswordsRig {
    TempFolder folder;
    platform::FileKeychain keychain{folder / "keychain"};
    StreamPasswords passwords{folder.path(), keychain};
    std::string legacy() { return folder / StreamPasswords::legacyFileName; }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next read.
    void writeLegacy(const std::string& text) { std::ofstream(legacy()) << text; }
    // Asks the keychain directly, past StreamPasswords; any status but success gives nothing.
    std::optional<std::string> inKeychain(const std::string& account) {
        auto read = keychain.read(StreamPasswords::service, account);
        if (read.status != platform::KeychainStatus::success) return std::nullopt;
        return std::string(read.data.begin(), read.data.end());
    }
};

TEST(StreamPasswords, SetGetAndRemoveInTheKeychainOnly) {
    PasswordsRig rig;
    rig.passwords.set("obs", "pw one");
    EXPECT_EQ(rig.passwords.get("obs"), "pw one");
    EXPECT_EQ(rig.inKeychain("obs"), "pw one");
    EXPECT_EQ(rig.keychain.attributes(StreamPasswords::service, "obs"), platform::KeychainAttributes{});
    rig.passwords.set("obs", "pw two");
    EXPECT_EQ(rig.passwords.get("obs"), "pw two");
    // An empty string removes the password, just as nullopt does below.
    rig.passwords.set("obs", std::string());
    EXPECT_FALSE(rig.passwords.get("obs"));
    rig.passwords.set("streamlabs", "tok");
    rig.passwords.set("streamlabs", std::nullopt);
    EXPECT_FALSE(rig.passwords.get("streamlabs"));
    EXPECT_FALSE(std::filesystem::exists(rig.legacy()));
}

TEST(StreamPasswords, TheLegacyFileMovesIntoTheKeychainOnlyOnceItHoldsIt) {
    PasswordsRig rig;
    rig.writeLegacy(R"({"obs":"old pw","streamlabs":"old tok"})");
    ::chmod(rig.legacy().c_str(), 0644);

    // A keychain that refuses: the secret is used, and the file keeps it.
    rig.keychain.setRefusing(true);
    EXPECT_EQ(rig.passwords.get("obs"), "old pw");
    EXPECT_NE(test::contents(rig.legacy()).find("old pw"), std::string::npos);
    rig.keychain.setRefusing(false);

    EXPECT_EQ(rig.passwords.get("obs"), "old pw");
    EXPECT_EQ(rig.inKeychain("obs"), "old pw");
    // Only the account that was asked for has moved. Parsed values are compared, so spacing in the
    // file doesn't matter.
    EXPECT_EQ(Message::parse(test::contents(rig.legacy())), Message::parse(R"({"streamlabs":"old tok"})"));
    // The file was made 0644 above; rewriting it must leave it readable by its owner alone.
    EXPECT_EQ(test::modeOf(rig.legacy()), 0600u);
    // This takes the last account out of the file, which is then deleted rather than left empty.
    EXPECT_EQ(rig.passwords.get("streamlabs"), "old tok");
    EXPECT_FALSE(std::filesystem::exists(rig.legacy()));
    EXPECT_EQ(rig.passwords.get("obs"), "old pw");

    // Setting removes the account from the file too; a broken file counts as empty.
    rig.writeLegacy(R"({"obs":"older"})");
    // The keychain holds "old pw" and the file "older": if either stayed, the next get would
    // return it.
    rig.passwords.set("obs", std::nullopt);
    EXPECT_FALSE(rig.passwords.get("obs"));
    EXPECT_FALSE(std::filesystem::exists(rig.legacy()));
    rig.writeLegacy(R"({"obs":7})");
    EXPECT_FALSE(rig.passwords.get("obs"));
}

TEST(SystemStreamingApps, OBSIsTheOldestProcessNamedObs) {
    TempFolder proc;
    auto process = [&](const std::string& pid, const std::string& comm, unsigned long long start) {
        std::filesystem::create_directories(proc / pid);
        std::ofstream(proc / pid + "/comm") << comm << "\n";
        std::string stat = pid + " (" + comm + ") S";
        // Fields 4 to 21 are filler, so that the start time lands in field 22, where Linux keeps
        // it in clock ticks since boot.
        for (int field = 4; field <= 21; ++field) stat += " 1";
        std::ofstream(proc / pid + "/stat") << stat << " " << start << " 0 0\n";
    };
    std::ofstream(proc / "stat") << "cpu 1 2 3\nbtime 1700000000\nprocesses 5\n";
    process("12", "bash", 10);
    process("200", "obs", 500);
    process("300", "obs", 400);
    process("400", "obs-ffmpeg-mux", 1);
    process("450", "obs", 5);  // another user's, and the oldest
    // Giving a folder to another user takes privileges; without them the test stops here.
    ASSERT_EQ(::chown((proc / "450").c_str(), ::getuid() + 1, ::getgid()), 0);
    ManualClock clock;
    test::MainQueueThread mainThread;
    auto apps = systemStreamingApps(clock, proc.path());
    auto obs = apps->running("obs");
    ASSERT_TRUE(obs);
    const long hz = ::sysconf(_SC_CLK_TCK);
    // Boot time plus ticks: at 100 ticks a second, process 300 started 400 * 1000 / 100 = 4000 ms
    // after boot.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(obs->launched->time_since_epoch()).count(),
              1700000000000LL + 400 * 1000 / hz);
    EXPECT_FALSE(obs->version);
    EXPECT_FALSE(apps->running("streamlabs"));

    std::vector<std::pair<std::string, bool>> told;
    std::mutex mutex;
    apps->observe([&](const std::string& app, bool launched) {
        std::lock_guard lock(mutex);
        told.emplace_back(app, launched);
    });
    std::filesystem::remove_all(proc / "200");
    std::filesystem::remove_all(proc / "300");
    clock.advance(std::chrono::seconds(1));
    mainThread.drain();
    EXPECT_FALSE(apps->running("obs"));
    process("500", "obs", 900);
    clock.advance(std::chrono::seconds(1));
    mainThread.drain();
    std::lock_guard lock(mutex);
    // Two processes went but one quit is told, and the obs already running when observing began is
    // not told as a launch.
    EXPECT_EQ(told, (std::vector<std::pair<std::string, bool>>{{"obs", false}, {"obs", true}}));
    apps->stop();
}

}  // namespace
}  // namespace corvane
