// The keychain in a real Secret Service: a GNOME Keyring on a private session bus, which
// tests/keyring/in-private-keyring.sh starts around this program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "CorvaneConsoleMac/app/AppDelegate.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/link/Identifiers.h"
#include "Platform/Security/Keychain.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/support/ProgramProcess.h"
#include "tests/support/TestFiles.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        keychain = SecretServiceKeychain::connect();
        ASSERT_TRUE(keychain) << "no Secret Service: run this through tests/keyring/in-private-keyring.sh";
    }
    std::unique_ptr<SecretServiceKeychain> keychain;
    // Raw key bytes, with the zero and high bytes a text password would not survive.
    Bytes secret = [] {
        Bytes b(32);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 37);
        return b;
    }();
};

TEST_F(SecretServiceTest, ItemsLiveThroughAddReadUpdateRemoveByServiceAndAccount) {
    EXPECT_EQ(keychain->location(), "Secret Service");
    EXPECT_EQ(keychain->read("svc", "acct").status, KeychainStatus::itemNotFound);
    EXPECT_EQ(keychain->update("svc", "acct", secret), KeychainStatus::itemNotFound);
    EXPECT_EQ(keychain->remove("svc", "acct"), KeychainStatus::itemNotFound);

    ASSERT_EQ(keychain->add("svc", "acct", secret, {}), KeychainStatus::success);
    EXPECT_EQ(keychain->add("svc", "acct", Bytes{1}, {}), KeychainStatus::duplicateItem);
    EXPECT_EQ(keychain->read("svc", "acct").data, secret);
    EXPECT_EQ(keychain->read("svc", "other").status, KeychainStatus::itemNotFound);
    EXPECT_EQ(keychain->read("other", "acct").status, KeychainStatus::itemNotFound);

    // Another connection (the next launch) sees the same item.
    EXPECT_EQ(SecretServiceKeychain::connect()->read("svc", "acct").data, secret);
    ASSERT_EQ(keychain->update("svc", "acct", Bytes{9, 8, 7}), KeychainStatus::success);
    EXPECT_EQ(keychain->read("svc", "acct").data, (Bytes{9, 8, 7}));
    ASSERT_EQ(keychain->remove("svc", "acct"), KeychainStatus::success);
    EXPECT_EQ(keychain->read("svc", "acct").status, KeychainStatus::itemNotFound);
}

TEST_F(SecretServiceTest, TheSecretIsInNoPlainFile) {
    ASSERT_EQ(keychain->add("plain", "acct", secret, {}), KeychainStatus::success);
    const std::string needle(secret.begin(), secret.end());
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(std::getenv("HOME"))) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(bytes.find(needle), std::string::npos) << entry.path();
    }
    EXPECT_GT(files, 0);  // the keyring's own, encrypted file
}

TEST_F(SecretServiceTest, ItemsOfTheFileMoveInAndOnlyThoseTheServiceHoldsLeaveTheFile) {
    test::TempFolder tmp;
    FileKeychain file(tmp / "keychain");
    ASSERT_EQ(file.add("move", "static-key", secret, {}), KeychainStatus::success);
    ASSERT_EQ(file.add("move", "discovery-key", Bytes(32, 7), {}), KeychainStatus::success);
    ASSERT_EQ(file.add("move", "same", Bytes{1, 2}, {}), KeychainStatus::success);
    ASSERT_EQ(file.add("move", "differs", Bytes{3}, {}), KeychainStatus::success);
    ASSERT_EQ(keychain->add("move", "same", Bytes{1, 2}, {}), KeychainStatus::success);
    ASSERT_EQ(keychain->add("move", "differs", Bytes{4}, {}), KeychainStatus::success);

    // The one the service holds with other data stays in both: no secret is lost.
    EXPECT_EQ(file.moveItemsTo(*keychain), 1u);
    EXPECT_EQ(keychain->read("move", "static-key").data, secret);
    EXPECT_EQ(keychain->read("move", "discovery-key").data, Bytes(32, 7));
    EXPECT_EQ(keychain->read("move", "differs").data, Bytes{4});
    EXPECT_EQ(file.read("move", "differs").data, Bytes{3});
    EXPECT_EQ(file.read("move", "static-key").status, KeychainStatus::itemNotFound);
    EXPECT_EQ(file.read("move", "same").status, KeychainStatus::itemNotFound);

    ASSERT_EQ(file.remove("move", "differs"), KeychainStatus::success);
    ASSERT_EQ(file.add("move", "later", Bytes{5}, {}), KeychainStatus::success);
    EXPECT_EQ(file.moveItemsTo(*keychain), 0u);
    EXPECT_FALSE(fs::exists(file.folder()));
}

// The program started where a Secret Service runs: the identity key the file fallback kept
// moves into the service, the Mac keeps its computer ID, and the start line says where it is.
TEST(SecretServiceLaunch, TheProgramMovesTheIdentityKeyFromTheFileAndKeepsItsID) {
    test::TempFolder home;
    Bytes identity(32);
    randombytes_buf(identity.data(), identity.size());
    Bytes publicKey(32);
    crypto_scalarmult_base(publicKey.data(), identity.data());
    const std::string service = AppDelegate::keychainService;
    FileKeychain file(home / ".corvane-keychain");
    ASSERT_EQ(file.add(service, Store::identityAccount, identity, {}), KeychainStatus::success);
    // What a kill during a write of the file leaves: a hidden copy of the items beside it.
    fs::copy_file(file.itemsPath(), home / ".corvane-keychain/.items.json.k1ll3d");

    auto launch = [&] {
        test::Program program(home.path(), {"--dry-run", "--port", "0"});
        EXPECT_TRUE(program.waitFor("listening on port ")) << program.output();
        program.stop();
        return program.output();
    };
    const std::string expected =
        "computer ID " + deviceID(publicKey) + "; identity key in data protection keychain (Secret Service)";
    EXPECT_THAT(launch(), ::testing::HasSubstr(expected));
    EXPECT_FALSE(fs::exists(home / ".corvane-keychain"));
    auto keychain = SecretServiceKeychain::connect();
    EXPECT_EQ(keychain->read(service, Store::identityAccount).data, identity);
    EXPECT_EQ(keychain->read(service, Store::discoveryAccount).data.size(), 32u);

    EXPECT_THAT(launch(), ::testing::HasSubstr(expected));
    EXPECT_FALSE(fs::exists(home / ".corvane-keychain"));
    keychain->remove(service, Store::identityAccount);
    keychain->remove(service, Store::discoveryAccount);
}

}  // namespace
}  // namespace corvane::platform
