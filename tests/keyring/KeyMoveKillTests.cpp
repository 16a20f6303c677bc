// The Mac's keys outlive a program killed while it moves them from the private file into the
// Secret Service, which it does at the start of a launch (nothing later in a run writes the
// keychain): wherever the kill falls, each key is in the file, in the service or in both, always
// the same key, and the next launch finishes the move under the same computer ID.
#include <gtest/gtest.h>

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "CorvaneConsoleMac/app/AppDelegate.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/link/Identifiers.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Security/Keychain.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/support/KilledProgram.h"
#include "tests/support/TestFiles.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::duration_cast;
using std::chrono::microseconds;

constexpr int killCount = 20;

TEST(SecretServiceMove, KillsDuringTheMoveNeverLoseOrChangeTheKeys) {
    auto service = SecretServiceKeychain::connect();
    ASSERT_TRUE(service) << "no Secret Service: run this through tests/keyring/in-private-keyring.sh";
    test::KillMoments moments("CORVANE_KILL_SEED");
    test::TempFolder home;
    const std::string keychainDir = home / ".corvane-keychain";
    const std::string name = AppDelegate::keychainService;
    Bytes identity(32), discovery(32), publicKey(32);
    randombytes_buf(identity.data(), identity.size());
    randombytes_buf(discovery.data(), discovery.size());
    crypto_scalarmult_base(publicKey.data(), identity.data());
    const std::string keysLine =
        "computer ID " + deviceID(publicKey) + "; identity key in data protection keychain (Secret Service)";

    // As a run without a Secret Service left them.
    auto keysInTheFile = [&] {
        service->remove(name, Store::identityAccount);
        service->remove(name, Store::discoveryAccount);
        FileKeychain file(keychainDir);
        ASSERT_EQ(file.add(name, Store::identityAccount, identity, {}), KeychainStatus::success);
        ASSERT_EQ(file.add(name, Store::discoveryAccount, discovery, {}), KeychainStatus::success);
    };
    auto launch = [&] {
        return std::make_unique<test::KilledProgram>(home.path(), std::vector<std::string>{"--dry-run", "--port", "0"});
    };

    // Whole launches measure how long the move takes to be done: the page's address is printed
    // right after it. The first launch also wakes the keyring, so the second one is timed.
    microseconds moveDone{};
    for (int run = 0; run < 2; ++run) {
        keysInTheFile();
        auto program = launch();
        ASSERT_TRUE(program->waitFor("Menu bar: open ")) << program->output();
        moveDone = duration_cast<microseconds>(std::chrono::steady_clock::now() - program->started());
        program->stop();
    }

    // How far the move had gone when the kill fell: not begun, begun, done.
    int moved[3] = {0, 0, 0};
    for (int kill = 1; kill <= killCount && !HasFatalFailure(); ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        keysInTheFile();
        {
            auto program = launch();
            // Loading the program and reaching the service take about the first half of that
            // time, and a launch may be slower than the timed one.
            program->killAt(program->started() + moveDone / 2 + moments.upTo(moveDone));
            program->waitForKill();
        }
        int inFiles = 0, inService = 0;
        for (const auto& [account, key] :
             {std::pair{Store::identityAccount, identity}, std::pair{Store::discoveryAccount, discovery}}) {
            KeychainRead inFile = FileKeychain(keychainDir).read(name, account);
            KeychainRead there = service->read(name, account);
            EXPECT_NE(inFile.status, KeychainStatus::failed) << "the file is damaged";
            EXPECT_TRUE(inFile.status == KeychainStatus::success || there.status == KeychainStatus::success)
                << account << " is lost";
            if (inFile.status == KeychainStatus::success) {
                EXPECT_EQ(inFile.data, key) << account;
            }
            if (there.status == KeychainStatus::success) {
                EXPECT_EQ(there.data, key) << account;
            }
            inFiles += inFile.status == KeychainStatus::success;
            inService += there.status == KeychainStatus::success;
        }
        ++moved[inService == 0 ? 0 : inFiles == 0 ? 2 : 1];

        // The next launch finishes the move, and the Mac is the one the phones know.
        auto program = launch();
        EXPECT_TRUE(program->waitFor(keysLine)) << program->output();
        EXPECT_TRUE(program->waitFor("listening on port ")) << program->output();
        program->stop();
        if (fs::exists(keychainDir)) {
            std::string left;
            for (const auto& entry : fs::directory_iterator(keychainDir))
                left += " " + entry.path().filename().string();
            ADD_FAILURE() << "the keychain folder outlived the move, holding:" << left;
        }
        EXPECT_EQ(service->read(name, Store::identityAccount).data, identity);
        EXPECT_EQ(service->read(name, Store::discoveryAccount).data, discovery);
    }
    std::printf("%d kills during a launch that moves the keys: %d before the move, %d during it, %d after it\n",
                killCount, moved[0], moved[1], moved[2]);
    service->remove(name, Store::identityAccount);
    service->remove(name, Store::discoveryAccount);
}

// A kill between the removal of the file and that of its folder leaves the folder empty; the
// next launch's move takes it.
TEST(SecretServiceMove, AFolderLeftEmptyByAMoveCutShortGoesWithTheNextMove) {
    test::TempFolder home;
    const std::string keychainDir = home / ".corvane-keychain";
    ASSERT_FALSE(createDirectories(keychainDir, 0700));
    FileKeychain other(home / "other");
    EXPECT_EQ(FileKeychain(keychainDir).moveItemsTo(other), 0u);
    EXPECT_FALSE(fs::exists(keychainDir));
}

}  // namespace
}  // namespace corvane::platform
