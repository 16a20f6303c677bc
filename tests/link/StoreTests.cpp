/*
 * Checks what a store keeps in memory, on disk and in the keychain across launches, using real
 * files in a temporary folder and a clock moved by hand. Most tests share one fixture, where
 * opening a second store on the same folder and keychain plays the part of the next launch.
 * Damaged files and keychain failures are put in place before that opening, because loading,
 * moving keys and setting a bad file aside all happen there. Changes are saved by a writer thread,
 * so a test flushes before it reads a changed file back or reopens it. The encoder and decoder are
 * also tested directly, without a store.
 */
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/link/Identifiers.h"
#include "Platform/Foundation/Files.h"
#include "tests/support/NestedJSON.h"
#include "tests/support/TestFiles.h"

namespace corvane {
namespace {

using test::contents;
using test::modeOf;

namespace fs = std::filesystem;
using nlohmann::json;
using platform::FileKeychain;
using platform::KeychainStatus;

// The stores and the direct keychain reads share this name, so a test sees the very items a store
// wrote.
const std::string service = "Corvane Console identity";

// Replaces the whole file. It neither creates the folder nor reports a failed write, so the folder
// has to exist first.
void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Keys are 32 bytes long. One repeated byte is enough to tell them apart: equal fills mean the
// same key, different fills mean different phones.
Bytes key(std::uint8_t fill) { return Bytes(32, fill); }

// Starts with no nickname and was never seen. The default name matters to the test that sets
// "iPhone" again and expects no write.
PairedPhone phone(std::string pid, std::uint8_t keyByte, std::string name = "iPhone") {
    return {std::move(pid), key(keyByte), std::move(name), std::nullopt, Date{700000000.25}, std::nullopt};
}

// 2026-03-03 14:05:09.5 local time, so the moved-aside name is known.
const WallTime wallStart = test::localTime(2026, 3, 3, 14, 5, 9, 500);

// Members are initialised in the order declared, and the folder and keychain paths are built from
// the temporary folder, so that one has to stay first.
class StoreTest : public ::testing::Test {
protected:
    test::TempFolder tmp;
    // Only a path at this point. The folder appears when a store opens or a test creates it.
    std::string dir = tmp / "Library/Application Support/Corvane Remote";
    FileKeychain keychain{tmp / "keychain"};
    // Stands still unless a test advances it, so the name of a moved-aside file and the last-seen
    // times can be compared exactly.
    ManualClock clock{wallStart};
    // Collects the messages of every store opened in the test, so counts on it span all of them.
    std::vector<std::string> logged;

    // Each call loads afresh from disk and keychain, even while an earlier store is still open.
    // The log callback holds the fixture's address, so a store must not outlive the test.
    std::unique_ptr<Store> open() {
        return std::make_unique<Store>(dir, service, [this](const std::string& l) { logged.push_back(l); }, keychain,
                                       clock);
    }
    std::string file() const { return dir + "/store.json"; }
    json fileJSON() const { return json::parse(contents(file())); }
    // A failed assertion here leaves only this helper and not the calling test, which carries on
    // with the failure recorded.
    void writeStore(const std::string& text) {
        ASSERT_FALSE(platform::createDirectories(dir, 0700));
        put(file(), text);
    }
};

TEST_F(StoreTest, FirstLaunchWritesAnEmptyStoreAndKeepsBothKeysForTheNextLaunch) {
    ::umask(0022);
    // Under the mask just set, files and folders made with the usual default modes would come out
    // as 0644 and 0755. The 0600 and 0700 below therefore show that the store asks for tighter
    // ones.
    auto store = open();
    EXPECT_FALSE(store->loadProblem());
    EXPECT_TRUE(store->canSave());
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(fileJSON(), json::parse(R"({"phones":[],"commands":[],"tvs":[]})"));
    EXPECT_EQ(store->keyStorageNote(), "data protection keychain (private file, no Secret Service running)");
    ASSERT_EQ(store->discoveryKey().size(), 32u);
    EXPECT_EQ(keychain.read(service, Store::discoveryAccount).data, store->discoveryKey());
    EXPECT_EQ(keychain.read(service, "static-key").data, store->identity());
    EXPECT_EQ(keychain.attributes(service, "static-key"), platform::KeychainAttributes{});

    // Fresh keys would also be 32 bytes long, so only equality with the first store shows that
    // they were loaded and not generated again.
    auto second = open();
    EXPECT_EQ(second->identity(), store->identity());
    EXPECT_EQ(deviceID(second->identityPublicKey()), deviceID(store->identityPublicKey()));
    EXPECT_EQ(rotatingID(second->discoveryKey(), 1234u), rotatingID(store->discoveryKey(), 1234u));
    EXPECT_TRUE(logged.empty());
}

TEST_F(StoreTest, ReaderIsLenientAtTheTopOnlyAndStrictInsideEachElement) {
    const std::string goodPhone =
        R"({"pid":"abc","publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","name":"P","pairedAt":1})";
    struct Case {
        std::string text;
        bool readable;
    };
    // At the top level a null counts as absent and unknown names pass, yet a known name with a
    // value of the wrong type fails. A discovery key of the wrong length is ignored, but one that
    // isn't base64 rejects the file. Inside an element a single missing or malformed field rejects
    // everything. The depths 64 and 65 pin the nesting limit from both sides.
    const Case cases[] = {
        {"{}", true},
        {R"({"phones":null,"commands":null,"tvs":null,"nickname":null,"other":[1,2]})", true},
        {R"({"discoveryKey":"AAAAAAAAAAAAAAAAAAAAAA=="})", true},  // 16 bytes: ignored
        {R"({"phones":[)" + goodPhone + "]}", true},
        {R"({"discoveryKey":"not base64!"})", false},
        {R"({"phones":[{"pid":"abc","publicKey":"AAAA","name":"P"}]})", false},  // no pairedAt
        {R"({"phones":[{"pid":"abc","publicKey":"AAAA","name":"P","pairedAt":"yesterday"}]})", false},
        {R"({"phones":[{"pid":"abc","publicKey":"A","name":"P","pairedAt":1}]})", false},
        {R"({"tvs":[{"cert":"c","brand":"lg","name":"TV","address":"10.0.0.2","added":1}]})", false},  // no macs
        {R"({"commands":[{"cmd":"c_x","name":"n","kind":"shell"}]})", false},
        {R"({"phones":{}})", false},
        {R"({"nickname":5})", false},
        {"[]", false},
        {"{\"phones\":[", false},
        {R"({"phones":[],"since":1e999})", false},  // a number no type holds
        {"", false},
        {test::nestedJSON(R"({"other":@})", 64), true},
        {test::nestedJSON(R"({"other":@})", 65), false},
        {test::nestedJSON(R"({"other":@})", test::overwhelmingNesting), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.readable) {
            EXPECT_NO_THROW(decodeStoreFile(c.text));
        } else {
            // The type matters: an exception of the JSON library's own getting through would fail
            // here, since callers are expected to catch only this one.
            EXPECT_THROW(decodeStoreFile(c.text), StoreDecodeError);
        }
    }
    // Not throwing isn't enough for the 16-byte key: it must also be absent from the result, or a
    // short key would be taken into use.
    auto file = decodeStoreFile(R"({"discoveryKey":"AAAAAAAAAAAAAAAAAAAAAA=="})");
    EXPECT_FALSE(file.discoveryKey);
}

TEST_F(StoreTest, EncodingRoundTripsAndOmitsAbsentOptionals) {
    StoreFile f;
    f.phones.push_back(phone("p1", 1));
    // Sets both optional fields, where the first phone has neither. The long fractions make the
    // comparison below fail if dates are written with too few digits.
    f.phones.push_back({"p2", key(2), "Pad", "Kitchen", Date{725846400.123456789}, Date{725846401.987654321}});
    f.commands.push_back({"c_abcdefgh", "Build", "shell", "make"});
    f.tvs.push_back({"ab12", "lg", "TV", "192.168.1.30", {"aa:bb:cc:dd:ee:ff"}, Date{725000000.5}});
    f.nickname = "Studio";
    std::string text = encodeStoreFile(f);
    EXPECT_EQ(decodeStoreFile(text), f);
    json doc = json::parse(text);
    // Absent values have to be left out altogether; a null would still count as contained.
    EXPECT_FALSE(doc["phones"][0].contains("nickname"));
    EXPECT_FALSE(doc["phones"][0].contains("lastSeen"));
    EXPECT_EQ(doc["phones"][1]["publicKey"], base64Encode(key(2)));
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST_F(StoreTest, UnreadableStoreIsMovedAsideAndReplacedByAnEmptyOne) {
    const std::string bad = R"({"phones":[{"pid":"abc","publicKey":"AAAA","name":"P"}]})";
    writeStore(bad);
    auto store = open();
    // Built from the fixture's clock: 14:05:09.5 gives 140509, with the half second dropped.
    const std::string badName = "store.json.bad-2026-03-03-140509";
    EXPECT_EQ(contents(dir + "/" + badName), bad);
    EXPECT_EQ(fileJSON(), json::parse(R"({"phones":[],"commands":[],"tvs":[]})"));
    EXPECT_TRUE(store->canSave());
    EXPECT_EQ(*store->loadProblem(),
              "The saved list of devices and approved commands couldn't be read (phones[0].pairedAt is missing). "
              "It was kept as " + badName + " in " + dir +
                  ", and the app started with an empty list, so devices need pairing again.");
}

TEST_F(StoreTest, StoreThatCannotBeReadAtAllIsMovedAsideToo) {
    // Reading a folder fails before any decoding starts, so this takes the path of a read error
    // and not that of bad JSON. Renaming works on a folder too, which frees the name for a new
    // file.
    ASSERT_FALSE(platform::createDirectories(file(), 0700));  // a folder where the file should be
    auto store = open();
    EXPECT_THAT(*store->loadProblem(), ::testing::HasSubstr("couldn't be read (Is a directory). It was kept as"));
    EXPECT_TRUE(fs::is_directory(dir + "/store.json.bad-2026-03-03-140509"));
    EXPECT_TRUE(fs::is_regular_file(file()));
}

TEST_F(StoreTest, StoreThatCannotBeMovedAsideIsNeverWrittenOver) {
    const std::string bad = "{ not json";
    writeStore(bad);
    // An earlier unreadable copy already has this name, so the move cannot happen without losing it.
    put(dir + "/store.json.bad-2026-03-03-140509", "older copy");
    // The clock still shows the time in the older copy's name, so the store arrives at that same
    // name and finds it taken. The reported byte counts from 1: brace, space, n, then the o that
    // fits no JSON word.
    auto store = open();
    EXPECT_FALSE(store->canSave());
    EXPECT_EQ(*store->loadProblem(),
              "The saved list of devices and approved commands couldn't be read (not valid JSON at byte 4). "
              "It was left as it is, and nothing will be saved over it until the app is opened again.");

    store->addPhone(phone("p1", 1));
    store->addCommand("n", "shell", "ls");
    store->change([](StoreFile& d) { d.nickname = "Mac"; });
    // Changes are still accepted with saving switched off; they just never reach the disk.
    EXPECT_EQ(store->phones().size(), 1u);  // kept in memory for this run
    EXPECT_EQ(contents(file()), bad);
    EXPECT_EQ(contents(dir + "/store.json.bad-2026-03-03-140509"), "older copy");
}

TEST_F(StoreTest, OldDiscoveryKeyMovesIntoTheKeychainAndTheRotatingIDStays) {
    Bytes old = key(7);
    writeStore(json{{"discoveryKey", base64Encode(old)}}.dump());
    auto store = open();
    EXPECT_EQ(store->discoveryKey(), old);
    EXPECT_EQ(keychain.read(service, Store::discoveryAccount).data, old);
    // The field goes once the keychain has the key, so the secret doesn't stay behind in the store
    // file.
    EXPECT_FALSE(fileJSON().contains("discoveryKey"));

    // A keychain item wins over a stale copy in the file, which is dropped.
    writeStore(json{{"discoveryKey", base64Encode(key(9))}}.dump());
    // Key 9 in the file loses to key 7 in the keychain. Taking the file's key would change the
    // rotating ID.
    EXPECT_EQ(open()->discoveryKey(), old);
    EXPECT_FALSE(fileJSON().contains("discoveryKey"));
}

TEST_F(StoreTest, RefusingKeychainKeepsTheOldDiscoveryKeyInTheFileAndTheNewIdentityNowhere) {
    Bytes old = key(7);
    writeStore(json{{"discoveryKey", base64Encode(old)}}.dump());
    // Has to come before opening, since that is when the key would be moved.
    keychain.setRefusing(true);
    auto store = open();
    EXPECT_EQ(store->discoveryKey(), old);
    store->addPhone(phone("p1", 1));
    store->flush();
    // The save caused by the new phone rewrites the whole file. The old key has to be carried
    // along, or its only lasting copy would be lost.
    EXPECT_EQ(fileJSON()["discoveryKey"], base64Encode(old));
    EXPECT_EQ(store->keyStorageNote(), Store::runOnlyNote);
    EXPECT_FALSE(fs::exists(dir + "/identity.key"));
    const std::string text = contents(file());
    // The identity made for this run may live in memory only, so neither a key file nor the store
    // may contain it.
    EXPECT_EQ(text.find(base64Encode(store->identity())), std::string::npos);

    // The next launch, with a willing keychain, moves it.
    keychain.setRefusing(false);
    EXPECT_EQ(open()->discoveryKey(), old);
    EXPECT_FALSE(fileJSON().contains("discoveryKey"));
    EXPECT_EQ(keychain.read(service, Store::discoveryAccount).data, old);
}

TEST_F(StoreTest, IdentityKeyFileOfAnEarlierVersionMovesIntoTheKeychain) {
    Bytes legacy = key(0x42);
    ASSERT_FALSE(platform::createDirectories(dir, 0700));
    const std::string legacyPath = dir + "/identity.key";

    // The refusal comes first, so the first opening can use the key file but cannot move it.
    keychain.setRefusing(true);
    put(legacyPath, textOf(legacy));
    auto refused = open();
    EXPECT_EQ(refused->identity(), legacy);
    EXPECT_EQ(refused->keyStorageNote(), Store::runOnlyNote);
    EXPECT_TRUE(fs::exists(legacyPath));  // left for the next launch to try again
    // Ends the first run before the next one begins.
    refused.reset();

    keychain.setRefusing(false);
    auto store = open();
    EXPECT_EQ(store->identity(), legacy);
    EXPECT_EQ(store->keyStorageNote(), "data protection keychain (private file, no Secret Service running)");
    EXPECT_EQ(keychain.read(service, "static-key").data, legacy);
    // The file goes only after the keychain holds the key; the refused run above shows the other
    // half of that rule.
    EXPECT_FALSE(fs::exists(legacyPath));
    // Sized beforehand because the library writes 32 bytes straight into it. Deriving the public
    // key here independently shows that the computer ID phones know the Mac by survives the move.
    Bytes pub(32);
    crypto_scalarmult_base(pub.data(), legacy.data());
    EXPECT_EQ(deviceID(store->identityPublicKey()), deviceID(pub));
}

TEST_F(StoreTest, IdentityItemThatCannotBeLookedUpIsNeverTouched) {
    ASSERT_EQ(keychain.add(service, "static-key", key(1), {}), KeychainStatus::success);
    // The item exists but reading it fails, which must not be mistaken for a missing item: adding
    // or updating then would destroy a good key.
    keychain.setLookupFailure(service, "static-key", true);
    auto id = Store::loadOrCreateIdentity(service, tmp.path(), keychain);
    EXPECT_EQ(id.storageNote, Store::runOnlyNote);
    // A temporary key serves this run, and the stored one is looked at again once look-ups work.
    EXPECT_NE(id.privateKey, key(1));
    keychain.setLookupFailure(service, "static-key", false);
    EXPECT_EQ(keychain.read(service, "static-key").data, key(1));

    // An item whose data is no key is replaced.
    ASSERT_EQ(keychain.update(service, "static-key", bytesOf("short")), KeychainStatus::success);
    // The look-up now succeeds but yields 5 bytes instead of 32. Nothing usable would be lost, so
    // a new key is stored in its place.
    id = Store::loadOrCreateIdentity(service, tmp.path(), keychain);
    EXPECT_EQ(id.storageNote, "data protection keychain (private file, no Secret Service running)");
    EXPECT_EQ(keychain.read(service, "static-key").data, id.privateKey);
}

TEST_F(StoreTest, ChangesFollowTheirRules) {
    auto store = open();
    store->addPhone(phone("p1", 1, "old"));
    store->addPhone(phone("p2", 2));
    store->addPhone(phone("p1b", 1, "new"));  // same key: replaces, goes last
    ASSERT_EQ(store->phones().size(), 2u);
    // Adding p1b removed p1 and went to the end, leaving p2 at index 0 and p1b at index 1. The
    // index checks further down rely on this order.
    EXPECT_EQ(store->phones()[0].pid, "p2");
    EXPECT_EQ(store->phones()[1].name, "new");
    EXPECT_EQ(store->phone(key(1))->pid, "p1b");
    EXPECT_FALSE(store->phone(key(3)));
    store->flush();
    EXPECT_EQ(open()->phones(), store->phones());

    // A change that changes nothing writes nothing: the deleted file stays away.
    fs::remove(file());
    store->touch("unknown");
    // This phone is already called "iPhone", so the call matches a phone but changes nothing.
    store->setPhoneName("p2", "iPhone");
    store->setPhoneName("unknown", "x");
    store->setPhoneNickname("unknown", "x");
    store->flush();
    EXPECT_FALSE(fs::exists(file()));
    store->removePhone("unknown");  // writes even when nothing matched
    store->flush();
    EXPECT_TRUE(fs::exists(file()));

    // Deleting the file again turns its return into proof of a write by the next call alone.
    fs::remove(file());
    store->setPhoneNickname("p2", std::nullopt);  // writes even when unchanged
    store->flush();
    EXPECT_TRUE(fs::exists(file()));

    clock.advance(seconds(2.5));
    store->touch("p2");
    // The time comes from the store's clock, 2.5 seconds after the start, and not from the system.
    EXPECT_EQ(store->phones()[0].lastSeen, Date::fromWallTime(wallStart + std::chrono::milliseconds(2500)));
    store->setPhoneName("p2", "Renamed");
    store->setPhoneNickname("p2", "Mine");
    // The user's nickname wins over the name the phone gives itself, though both are kept.
    EXPECT_EQ(store->phones()[0].displayName(), "Mine");
    store->flush();
    EXPECT_EQ(open()->phones(), store->phones());

    auto cmd = store->addCommand("Build", "shell", "make");
    EXPECT_THAT(cmd.cmd, ::testing::MatchesRegex("c_[a-z2-7]{8}"));
    EXPECT_EQ(store->command(cmd.cmd), cmd);
    EXPECT_FALSE(store->command("c_missing"));

    // Edits the data directly, for fields without a call of their own in this test, and is saved
    // like other changes.
    store->change([](StoreFile& d) {
        d.tvs.push_back({"aa", "lg", "TV", "10.0.0.2", {}, Date{1}});
        d.tvs.push_back({"bb", "lg", "TV 2", "10.0.0.3", {}, Date{2}});
        d.nickname = "Studio";
    });
    store->removeTV("aa");
    store->flush();
    auto reopened = open();
    EXPECT_EQ(reopened->commands(), std::vector<ApprovedCommand>{cmd});
    ASSERT_EQ(reopened->tvs().size(), 1u);
    EXPECT_EQ(reopened->tvs()[0].cert, "bb");
    EXPECT_EQ(reopened->nickname(), "Studio");
}

TEST_F(StoreTest, FailedSaveIsLoggedOnceAndTheChangeStaysInMemory) {
    auto store = open();
    // With its folder gone a save has nowhere to write, and the store doesn't create the folder
    // again while running.
    fs::remove_all(dir);
    store->addPhone(phone("p1", 1));
    store->flush();
    // Flushing after each phone makes two separate saves fail, yet only the first is reported.
    store->addPhone(phone("p2", 2));
    store->flush();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], ::testing::StartsWith("couldn't save the list of devices: "));
    EXPECT_EQ(store->phones().size(), 2u);

    ASSERT_FALSE(platform::createDirectories(dir, 0700));
    store->removePhone("p1");
    store->flush();
    // The one phone left is p2, whose own save had failed: each save writes the full state, so a
    // later success makes up for earlier failures.
    EXPECT_EQ(fileJSON()["phones"].size(), 1u);
    fs::remove_all(dir);
    store->removePhone("p2");
    store->flush();
    EXPECT_EQ(logged.size(), 2u);  // a new failure after a success is news again
}

TEST_F(StoreTest, CrashBetweenWritingAndRenamingLeavesTheOldStoreIntact) {
    // The child must see this test's folder, so it is forked, not started afresh.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Puts one phone safely on disk first, so the old store and the interrupted one differ in
    // their number of phones.
    auto store = open();
    store->addPhone(phone("p1", 1));
    store->flush();
    const std::string before = contents(file());
    EXPECT_EXIT(
        {
            platform::setAtomicWriteInterruption([](const std::string& temp) {
                // Only a file with two phones ends the child, so an earlier write, such as one
                // made while opening, passes. Exit code 3 proves that this point was reached; if
                // it never were, the child would end with 0 and fail the test. Leaving through
                // _exit skips destructors, much as a crash would.
                std::error_code ec;
                // The new file is complete at this point: only the rename is missing.
                if (decodeStoreFile(platform::readFile(temp, ec)).phones.size() == 2) ::_exit(3);
            });
            // A store of the child's own: the parent's writer thread did not come along.
            auto child = open();
            child->addPhone(phone("p2", 2));
            child->flush();
            ::_exit(0);
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(contents(file()), before);
    // The write it never finished stays behind as a hidden file, which the next launch removes.
    auto leftovers = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with(".store.json.")) names.push_back(e.path().filename());
        return names;
    };
    EXPECT_EQ(leftovers().size(), 1u);
    // Shares the prefix of the real leftovers but has to survive, so the clean-up can't go by the
    // prefix alone.
    put(dir + "/.store.json.keep", "not one of ours");
    auto reopened = open();
    EXPECT_FALSE(reopened->loadProblem());
    ASSERT_EQ(reopened->phones().size(), 1u);
    EXPECT_EQ(reopened->phones()[0].pid, "p1");
    EXPECT_EQ(leftovers(), std::vector<std::string>{".store.json.keep"});
}

TEST_F(StoreTest, ANumberBeyondADoublesRangeMakesTheFileUnreadableNotTheProgram) {
    // Five bytes are enough: the reader refuses "3e366" with an error of its own kind.
    const std::string bad = R"({"phones":[],"commands":[],"tvs":[],"nickname":"Mac","x":3e366})";
    // The value is valid JSON in form but beyond a double's largest, about 1.8e308, so it has a
    // message of its own instead of the one for bad syntax.
    writeStore(bad);
    auto store = open();
    EXPECT_EQ(contents(dir + "/store.json.bad-2026-03-03-140509"), bad);
    EXPECT_THAT(*store->loadProblem(), ::testing::HasSubstr("couldn't be read (a number in it is out of range)"));
    EXPECT_TRUE(store->canSave());
    EXPECT_EQ(fileJSON(), json::parse(R"({"phones":[],"commands":[],"tvs":[]})"));

    // The keychain's own file likewise: its keys serve this run only, and nothing is written over it.
    ASSERT_FALSE(platform::createDirectories(tmp / "keychain", 0700));
    // Damages the keychain's file after the first store has used it, so the next opening has to
    // notice by reading it again.
    put(tmp / "keychain/items.json", R"({"items":[{"service":"x","data":3e366}]})");
    auto again = open();
    EXPECT_EQ(again->identity().size(), 32u);
    // The first store opened with a healthy keychain, so a different note shows that the new keys
    // aren't reported as kept there.
    EXPECT_NE(again->keyStorageNote(), store->keyStorageNote());
    EXPECT_EQ(contents(tmp / "keychain/items.json"), R"({"items":[{"service":"x","data":3e366}]})");
}

}  // namespace
}  // namespace corvane
