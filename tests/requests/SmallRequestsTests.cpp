// The small requests over a real session: "clip.set" puts text on the Mac's pasteboard, "clip.get"
// reads it back within the clipboard limit, "apps.list" pages the installed apps and "phone.info"
// renames the phone.
#include <gtest/gtest.h>

#include <filesystem>

#include "CorvaneConsoleMac/requests/SmallRequests.h"
#include "Platform/AppKit/Pasteboard.h"
#include "tests/support/AppBundles.h"
#include "tests/support/ServerHarness.h"

namespace corvane {
namespace {

using test::ServerHarness;

class Clipboard : public ::testing::Test {
protected:
    ServerHarness mac;
    std::unique_ptr<test::PhoneClient> phone = mac.pairedPhone("Pixel");
    platform::Pasteboard& pasteboard = platform::Pasteboard::general();

    Message ask(const Message& request) { return phone->ask(request); }
};

TEST_F(Clipboard, SetPutsTheTextOnThePasteboardWithinTheLimit) {
    EXPECT_EQ(ask({{"t", "clip.set"}, {"id", 5}, {"text", "hello from the phone"}}), (Message{{"t", "ok"}, {"id", 5}}));
    EXPECT_EQ(pasteboard.string(), std::optional<std::string>("hello from the phone"));
    const std::string full(12000, 'x');
    EXPECT_EQ(ask({{"t", "clip.set"}, {"text", full}, {"id", 6}}), (Message{{"t", "ok"}, {"id", 6}}));
    EXPECT_EQ(pasteboard.string(), std::optional<std::string>(full));

    EXPECT_EQ(ask({{"t", "clip.set"}, {"text", full + "x"}, {"id", 7}}),
              (Message{{"t", "err"}, {"id", 7}, {"code", "too_large"}}));
    EXPECT_EQ(ask({{"t", "clip.set"}, {"id", 8}}), (Message{{"t", "err"}, {"id", 8}, {"code", "bad_request"}}));
    EXPECT_EQ(pasteboard.string(), std::optional<std::string>(full));  // refused texts changed nothing
}

TEST_F(Clipboard, GetReadsThePasteboardCutToTheLimit) {
    pasteboard.clearContents();
    pasteboard.setString("caf\xC3\xA9");
    EXPECT_EQ(ask({{"t", "clip.get"}, {"id", 1}}),
              (Message{{"t", "clip"}, {"id", 1}, {"text", "caf\xC3\xA9"}, {"truncated", false}}));

    pasteboard.setString(std::string(11999, 'a') + "\xC3\xA9");  // the last character would cross the limit
    auto reply = ask({{"t", "clip.get"}});
    EXPECT_EQ(reply["id"], 0);
    EXPECT_EQ(reply["text"], std::string(11999, 'a'));
    EXPECT_EQ(reply["truncated"], true);

    // Quotes are written escaped: 12000 of them would not fit a message, so half of them go.
    pasteboard.setString(std::string(12000, '"'));
    reply = ask({{"t", "clip.get"}, {"id", 3}});
    EXPECT_EQ(reply["text"], std::string(6000, '"'));
    EXPECT_EQ(reply["truncated"], true);

    pasteboard.setImageWithoutText();
    EXPECT_EQ(ask({{"t", "clip.get"}, {"id", 2}}),
              (Message{{"t", "clip"}, {"id", 2}, {"text", ""}, {"truncated", false}}));
}

TEST(ClipboardDryRun, LeavesThePasteboardAlone) {
    ServerHarness mac{test::HarnessOptions{.dryRun = true}};
    auto phone = mac.pairedPhone("Pixel");
    auto& pasteboard = platform::Pasteboard::general();
    pasteboard.clearContents();
    const int changes = pasteboard.changeCount();
    EXPECT_EQ(phone->ask({{"t", "clip.set"}, {"id", 3}, {"text", "ignored"}}), (Message{{"t", "ok"}, {"id", 3}}));
    EXPECT_EQ(pasteboard.changeCount(), changes);
    EXPECT_EQ(pasteboard.string(), std::nullopt);
}

TEST(InstalledApps, PagesStayWithinTheBudgetAndSayWhereToGoOn) {
    // Apps whose identifier and name take 100 bytes cost 130 each: 90 fit after the 200 of the reply.
    std::vector<std::pair<std::string, std::string>> apps(100, {std::string(60, 'i'), std::string(40, 'n')});
    auto page = SmallRequests::appsPage(apps, 0, 3);
    EXPECT_EQ(page["apps"].size(), 90u);
    EXPECT_EQ(page["next"], 90);
    EXPECT_EQ(page["id"], 3);
    page = SmallRequests::appsPage(apps, 90, 3);
    EXPECT_EQ(page["apps"].size(), 10u);
    EXPECT_FALSE(page.contains("next"));
    page = SmallRequests::appsPage(apps, 300, 3);
    EXPECT_TRUE(page["apps"].empty());
    EXPECT_FALSE(page.contains("next"));

    // Names are counted as the message writes them, and mended where they are not UTF-8.
    std::vector<std::pair<std::string, std::string>> quoted(100, {"q", std::string(100, '"')});
    quoted.front().second = "Caf\xE9";
    page = SmallRequests::appsPage(quoted, 0, 4);
    EXPECT_EQ(page["apps"][0]["name"], "Caf\uFFFD");
    EXPECT_EQ(page["next"], 51);  // 200 + 34 + 50 x 231 = 11784; one more would pass 12000
    EXPECT_LE(Messages::encode(page).size(), 12000u);
}

TEST_F(Clipboard, TheInstalledAppsListComesFromTheMacAndNegativeOffsetsStartAtTheTop) {
    test::writeApp(mac.folder() + "/Applications", "Safari", "com.apple.Safari");
    test::writeApp(mac.folder() + "/Applications/Utilities", "Music", "com.apple.Music");
    auto reply = ask({{"t", "apps.list"}, {"id", 4}, {"offset", -1}});
    EXPECT_EQ(reply["t"], "apps");
    EXPECT_EQ(reply["id"], 4);
    ASSERT_EQ(reply["apps"].size(), 2u);
    EXPECT_EQ(reply["apps"][0], (Message{{"app_id", "com.apple.Music"}, {"name", "Music"}}));  // by name
    EXPECT_FALSE(reply.contains("next"));
}

TEST_F(Clipboard, AMessageNestedTooDeeplyIsDroppedAndTheSessionGoesOn) {
    // Echoed as it came, this "ts" would be copied and written recursively, level by level.
    Message deep = Message::array();
    for (int i = 0; i < 2000; ++i) deep = Message::array({std::move(deep)});
    phone->send({{"t", "ping"}, {"id", 1}, {"ts", deep}});
    EXPECT_EQ(ask({{"t", "ping"}, {"id", 2}}), (Message{{"t", "pong"}, {"id", 2}, {"ts", 0}}));
}

// Never answered: a ping sent right after it comes back first.
TEST_F(Clipboard, PhoneInfoRenamesThePhoneOnce) {
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    auto& store = mac.store();
    auto storedName = [&] { return mac.onQueue([&] { return store.phones().at(0).name; }); };
    auto send = [&](Message info) {
        info["t"] = "phone.info";
        phone->send(info);
        EXPECT_EQ(ask({{"t", "ping"}, {"id", 77}})["t"], "pong");
    };
    send({{"name", "  Anna's phone\n"}, {"id", 1}});
    EXPECT_EQ(storedName(), "Anna's phone");
    EXPECT_TRUE(mac.ui().waitUntil([&] { return mac.ui().connected() == std::vector<std::string>{"Anna's phone"}; }));
    auto stamp = std::filesystem::last_write_time(store.filePath());
    send({{"name", "Anna's phone "}});
    EXPECT_EQ(std::filesystem::last_write_time(store.filePath()), stamp);
    std::string longName;
    for (int i = 0; i < 70; ++i) longName += flag;
    send({{"name", longName}});
    EXPECT_EQ(storedName(), longName.substr(0, 60 * flag.size()));
    for (Message bad : {Message(" \n "), Message(5), Message(nullptr)}) {
        send({{"name", bad}});
        EXPECT_EQ(storedName(), longName.substr(0, 60 * flag.size()));
    }
}

}  // namespace
}  // namespace corvane
