/*
 * Checks a keychain that keeps its items in a file inside its own folder, and the helper that
 * replaces a file in one step. Items are found by service and account together, and outcomes come
 * back as status values that keep a missing item, a refused change and a failed lookup apart.
 * Several tests open a second keychain, on the same folder to see what reached the disk or on
 * another folder to receive the items. The fixture gives each test a fresh temporary folder.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Platform/Foundation/Files.h"
#include "Platform/Security/Keychain.h"
#include "tests/support/NestedJSON.h"
#include "tests/support/TestFiles.h"

namespace corvane::platform {
namespace {

using test::contents;
using test::modeOf;

class KeychainTest : public ::testing::Test {
protected:
    // The order of these members matters: folder is built from tmp and keychain from folder, and
    // members are initialised in the order they are declared.
    test::TempFolder tmp;
    std::string folder = tmp / "keychain";
    FileKeychain keychain{folder};
    Bytes secret = bytesOf("0123456789abcdef0123456789abcdef");
};

TEST_F(KeychainTest, ItemsLiveThroughAddReadUpdateRemoveAndAcrossInstances) {
    EXPECT_EQ(keychain.read("svc", "acct").status, KeychainStatus::itemNotFound);
    // Updating an item that is absent does not create it, and removing one is reported rather than
    // passed over.
    EXPECT_EQ(keychain.update("svc", "acct", secret), KeychainStatus::itemNotFound);
    EXPECT_EQ(keychain.remove("svc", "acct"), KeychainStatus::itemNotFound);

    ASSERT_EQ(keychain.add("svc", "acct", secret, {}), KeychainStatus::success);
    EXPECT_EQ(keychain.add("svc", "acct", bytesOf("other"), {}), KeychainStatus::duplicateItem);
    // Still the first value: the refused duplicate has not replaced it.
    EXPECT_EQ(keychain.read("svc", "acct").data, secret);
    EXPECT_EQ(keychain.read("svc", "other").status, KeychainStatus::itemNotFound);
    EXPECT_EQ(keychain.read("other", "acct").status, KeychainStatus::itemNotFound);

    // Another process (the next launch) sees the same items.
    FileKeychain again(folder);
    EXPECT_EQ(again.read("svc", "acct").data, secret);
    EXPECT_EQ(again.attributes("svc", "acct"), KeychainAttributes{});

    ASSERT_EQ(keychain.update("svc", "acct", bytesOf("new")), KeychainStatus::success);
    // again was opened before this update and still returns the new value, so an instance may not
    // go on answering from what it read earlier.
    EXPECT_EQ(again.read("svc", "acct").data, bytesOf("new"));
    ASSERT_EQ(again.remove("svc", "acct"), KeychainStatus::success);
    EXPECT_EQ(keychain.read("svc", "acct").status, KeychainStatus::itemNotFound);
}

TEST_F(KeychainTest, FolderAndFileArePrivateAndTheSecretIsNotInTheClear) {
    ::umask(0022);
    ASSERT_EQ(keychain.add("svc", "acct", secret, {}), KeychainStatus::success);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(keychain.itemsPath()), 0600u);
    EXPECT_EQ(contents(keychain.itemsPath()).find("0123456789abcdef"), std::string::npos);
}

TEST_F(KeychainTest, RefusingKeychainChangesNothing) {
    ASSERT_EQ(keychain.add("svc", "acct", secret, {}), KeychainStatus::success);
    // Refusal covers add, update and remove, while reading goes on working. The last read shows
    // that the refused add was not kept for later.
    keychain.setRefusing(true);
    EXPECT_EQ(keychain.add("svc", "b", secret, {}), KeychainStatus::interactionNotAllowed);
    EXPECT_EQ(keychain.update("svc", "acct", bytesOf("x")), KeychainStatus::interactionNotAllowed);
    EXPECT_EQ(keychain.remove("svc", "acct"), KeychainStatus::interactionNotAllowed);
    EXPECT_EQ(keychain.read("svc", "acct").data, secret);
    keychain.setRefusing(false);
    EXPECT_EQ(keychain.read("svc", "b").status, KeychainStatus::itemNotFound);
}

TEST_F(KeychainTest, LookupFailureHidesTheItemButAddStillSeesIt) {
    ASSERT_EQ(keychain.add("svc", "acct", secret, {}), KeychainStatus::success);
    keychain.setLookupFailure("svc", "acct", true);
    // A failed lookup must differ from itemNotFound, or a caller could take a stored item for one
    // that was never made.
    EXPECT_EQ(keychain.read("svc", "acct").status, KeychainStatus::failed);
    EXPECT_EQ(keychain.add("svc", "acct", bytesOf("x"), {}), KeychainStatus::duplicateItem);
    keychain.setLookupFailure("svc", "acct", false);
    EXPECT_EQ(keychain.read("svc", "acct").data, secret);
}

TEST_F(KeychainTest, DamagedItemsFileIsNeverWrittenOver) {
    // No item has been added yet, so the folder does not exist, and the stream below would not
    // create it.
    ASSERT_FALSE(createDirectories(folder, 0700));
    // One text is not JSON and two are nested too deeply. Reading must say failed, not
    // itemNotFound, and add must fail and leave the bytes as they were.
    for (const std::string& damaged : {std::string("{not json"), test::nestedJSON(R"({"items":[],"x":@})", 65),
                                       test::nestedJSON(R"({"items":[],"x":@})", test::overwhelmingNesting)}) {
        // The stream is a temporary that closes at the end of the statement, so the text is in the
        // file before the keychain reads it.
        std::ofstream(keychain.itemsPath(), std::ios::trunc) << damaged;
        EXPECT_EQ(keychain.read("svc", "acct").status, KeychainStatus::failed);
        EXPECT_EQ(keychain.add("svc", "acct", secret, {}), KeychainStatus::failed);
        EXPECT_EQ(contents(keychain.itemsPath()), damaged);
    }
}

TEST_F(KeychainTest, ItemsLeaveTheFileOnlyOnceTheOtherKeychainHoldsThem) {
    ASSERT_EQ(keychain.add("svc", "static-key", secret, {}), KeychainStatus::success);
    FileKeychain other{tmp / "other"};
    other.setRefusing(true);
    // The result counts the items left behind: 1 while the other keychain refuses, 0 once it has
    // taken them, and then the source folder goes as well.
    EXPECT_EQ(keychain.moveItemsTo(other), 1u);
    EXPECT_EQ(keychain.read("svc", "static-key").data, secret);

    other.setRefusing(false);
    EXPECT_EQ(keychain.moveItemsTo(other), 0u);
    EXPECT_EQ(other.read("svc", "static-key").data, secret);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(AtomicWrite, ReplacesTheFileWholeWithTheGivenModeAndLeavesNoTemporaryFile) {
    test::TempFolder tmp;
    std::string path = tmp / "f.json";
    std::ofstream(path) << "old";
    ::chmod(path.c_str(), 0644);
    // The function returns an error, empty on success. The file had mode 0644 before, so the mode
    // comes from the argument and not from the file replaced.
    ASSERT_FALSE(writeFileAtomically(path, "new contents", 0600));
    EXPECT_EQ(contents(path), "new contents");
    EXPECT_EQ(modeOf(path), 0600u);
    int entries = 0;
    // Adds one for each entry. The iterator also returns names that start with a dot, so a
    // forgotten temporary file would be counted.
    for (auto& e : std::filesystem::directory_iterator(tmp.path())) entries += e.exists();
    EXPECT_EQ(entries, 1);

    // A folder that does not exist: an error, and nothing is made.
    EXPECT_TRUE(writeFileAtomically(tmp / "missing/f.json", "x", 0600));

    // Only what a write of this file cut short leaves goes; neighbours stay.
    for (const char* name : {".f.json.a1B2c3", ".f.json.long-suffix", ".g.json.a1B2c3"}) std::ofstream(tmp / name) << "x";
    removeLeftoverAtomicWrites(path);
    EXPECT_FALSE(std::filesystem::exists(tmp / ".f.json.a1B2c3"));
    EXPECT_TRUE(std::filesystem::exists(tmp / ".f.json.long-suffix"));
    EXPECT_TRUE(std::filesystem::exists(tmp / ".g.json.a1B2c3"));
    EXPECT_EQ(contents(path), "new contents");
}

}  // namespace
}  // namespace corvane::platform
