// "now_playing" seen by paired phones over real sessions: covers are shrunk off the main queue, so
// a phone's other requests are answered meanwhile; a cover too costly to decode leaves its track
// without art; and the helper stops as soon as the last watcher's connection ends, with or
// without an unsubscribing "sub".
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "CorvaneConsoleMac/facilities/NowPlayingWatcher.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/AppleScript/AppleScript.h"
#include "tests/facilities/CoverFixtures.h"
#include "tests/support/HeldQueue.h"
#include "tests/support/NowPlayingFolder.h"
#include "tests/support/ServerHarness.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using platform::AppleScript;

void resetPlayersMac() {
    AppleScript::reset();
    platform::Workspace::shared().resetApplications();
}

// Music plays `title`, with `cover` as its artwork.
void musicPlays(const std::string& title, const Bytes& cover) {
    platform::Workspace::shared().setRunningApplications({{std::string(NowPlayingWatcher::music), "Music", 600}});
    platform::AppleEventDescriptor items;
    for (std::string text : {std::string("playing"), title, std::string("Artist"), std::string("Album"),
                             std::string("200"), std::string("10")})
        items.items.push_back({text, {}, {}});
    AppleScript::setResult(NowPlayingScripts::reading(NowPlayingWatcher::music), items);
    AppleScript::setResult(NowPlayingScripts::artwork(NowPlayingWatcher::music), {std::nullopt, {}, cover});
}

class NowPlayingPhones : public ::testing::Test {
protected:
    NowPlayingPhones() { resetPlayersMac(); }
    ~NowPlayingPhones() override { resetPlayersMac(); }

    void start(std::shared_ptr<NowPlayingService> watcher = nullptr) {
        HarnessOptions options;
        options.nowPlaying = std::move(watcher);
        mac = std::make_unique<ServerHarness>(options);
        phone = mac->pairedPhone("Pixel");
    }

    static void subscribe(PhoneClient& to) { to.send({{"t", "sub"}, {"topics", {"now_playing"}}}); }

    // The first "now_playing" the phone gets as the Mac's seconds pass (the covers are shrunk,
    // and the helper answers, in real time meanwhile), that `wanted` accepts.
    Message nowPlaying(const std::function<bool(const Message&)>& wanted = [](const Message&) { return true; }) {
        for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
            mac->advance(1);
            const std::int64_t id = ++pings;
            phone->send({{"t", "ping"}, {"id", id}});
            for (auto msg = phone->receive(); msg; msg = phone->receive()) {
                if ((*msg)["t"] == "pong" && (*msg)["id"] == id) break;
                if ((*msg)["t"] == "now_playing" && wanted(*msg)) return *msg;
            }
        }
        throw PhoneError("no now_playing");
    }

    std::int64_t pings = 0;
    std::unique_ptr<ServerHarness> mac;
    std::unique_ptr<PhoneClient> phone;
};

TEST_F(NowPlayingPhones, ACoverTooCostlyToDecodeIsDroppedAndItsTrackStillGoesOut) {
    start();
    musicPlays("Hostile", progressiveCoverJPEG(480, ScanScript::coefficientByCoefficient));
    subscribe(*phone);
    Message hostile = nowPlaying();
    EXPECT_EQ(hostile["title"], "Hostile");
    EXPECT_FALSE(hostile.contains("art"));
    EXPECT_FALSE(hostile.contains("art_id"));

    musicPlays("Plain", progressiveCoverJPEG(480, ScanScript::simple));
    Message plain = nowPlaying([](const Message& msg) { return msg["title"] == "Plain"; });
    EXPECT_TRUE(plain.contains("art")) << "an ordinary progressive cover goes out with its track";
}

TEST_F(NowPlayingPhones, AnotherRequestOnTheMainQueueIsAnsweredWhileACoverIsShrunk) {
    DispatchQueue covers("test.phones.covers");
    start(NowPlayingWatcher::make({.covers = &covers}));
    musicPlays("Song", progressiveCoverJPEG(480, ScanScript::simple));
    {
        HeldQueue slowCover(covers);
        subscribe(*phone);
        // The installed apps are listed on the main queue, which reads what plays.
        Message apps = phone->ask({{"t", "apps.list"}, {"id", 5}});
        EXPECT_EQ(apps["t"], "apps") << apps.dump();
    }
    Message song = nowPlaying([](const Message& msg) { return msg.contains("art"); });
    EXPECT_EQ(song["title"], "Song");
    phone.reset();
    mac.reset();
}

TEST_F(NowPlayingPhones, TheHelperStopsWhenItsLastWatchersConnectionEndsWithoutASub) {
    NowPlayingFolder folder;
    folder.play({{"pid", "4242"}, {"playing", "0"}, {"title", "Quiet"}, {"duration", "200"}, {"elapsed", "30"}});
    auto watcher = NowPlayingWatcher::make({.library = folder.library()});
    start(watcher);
    auto tablet = mac->pairedPhone("iPad");
    subscribe(*phone);
    subscribe(*tablet);
    EXPECT_EQ(nowPlaying()["title"], "Quiet");
    auto helper = [&] { return DispatchQueue::main().sync([&] { return watcher->helperPid(); }); };
    const auto pid = helper();
    ASSERT_TRUE(pid);

    // Connections that end without a word: the helper runs while one phone still watches, and
    // stops within a second of the last one going.
    tablet.reset();
    ASSERT_TRUE(mac->waitForLog("phone left: iPad"));
    mac->advance(1);
    EXPECT_EQ(helper(), pid);
    phone.reset();
    ASSERT_TRUE(mac->waitForLog("phone left: Pixel"));
    mac->advance(1);
    EXPECT_FALSE(helper());
    bool ended = false;
    for (auto until = std::chrono::steady_clock::now() + 15s; !ended && std::chrono::steady_clock::now() < until;) {
        ended = !std::filesystem::exists("/proc/" + std::to_string(*pid));
        if (!ended) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(ended) << "the helper's process has ended";
    mac.reset();
}

}  // namespace
}  // namespace corvane::test
