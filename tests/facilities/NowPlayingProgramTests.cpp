// Now playing end to end: the real program, started from a folder that holds the helper and the
// simulated Mac's media framework beside it, runs the helper in real perl; a paired phone in a
// network namespace subscribes to "now_playing" and sees what the framework's scenario says.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "CorvaneCore/facilities/NowPlaying.h"
#include "CorvaneCore/link/Encoding.h"
#include "Platform/ImageIO/ImageIO.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/NowPlayingFolder.h"
#include "tests/support/ProgramProcess.h"
#include "tests/support/ServerHarness.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
namespace Scenario = platform::NowPlayingScenario;

// The process running `perl` with the helper, found among all processes by its arguments.
std::optional<int> helperProcess(const std::string& library) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), {});
        if (cmdline.starts_with(std::string("/usr/bin/perl\0-e\0", 17)) && cmdline.find(library) != std::string::npos)
            return std::stoi(name);
    }
    return std::nullopt;
}

std::string coverJPEG() {
    platform::ImageIO::Image image{640, 640, std::vector<std::uint8_t>(640 * 640 * 3)};
    for (std::size_t i = 0; i < image.rgb.size(); ++i) image.rgb[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    auto jpeg = platform::ImageIO::jpegData(image, 0.9);
    return std::string(jpeg->begin(), jpeg->end());
}

Scenario::Fields song(const std::string& title) {
    return {{"pid", "4242"},       {"playing", "1"},    {"title", title},   {"artist", "Band"},
            {"album", "Record"},   {"duration", "300"}, {"elapsed", "20"},  {"rate", "1"},
            {"timestamp", std::to_string(Scenario::wallSeconds())}, {"artwork", "cover.jpg"}};
}

// Every message that arrives within `wait`, of the given type.
std::vector<Message> pushesWithin(PhoneClient& phone, Millis wait, const std::string& type = "now_playing") {
    std::vector<Message> got;
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto msg = phone.receive(left);
        if (!msg) break;
        if ((*msg)["t"] == type) got.push_back(*msg);
    }
    return got;
}

TEST(NowPlayingProgram, APhoneSeesTheHelpersTracksSeeksThemAndFallsBackWhenTheHelperDiesEarly) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    NetworkNamespace ns("np", "10.213.9.1");
    ASSERT_TRUE(ns.ok());
    NowPlayingFolder folder;
    const std::string program = folder.path() + "/CorvaneConsoleMac";
    std::filesystem::copy_file(CORVANE_PROGRAM, program);
    folder.put("cover.jpg", coverJPEG());
    folder.play(song("First"));

    TempFolder home;
    PhoneIdentity identity = PhoneIdentity::generate();
    const Bytes macKey = ServerHarness::pairForProgram(home.path(), identity);

    const std::uint16_t port = 47393;
    Program mac({.netns = ns.name(), .executable = program}, home.path(), {"--port", std::to_string(port)});
    ASSERT_TRUE(mac.waitFor("listening on port " + std::to_string(port))) << mac.output();
    PhoneClient phone("10.213.9.1", port, identity);
    ns.enter([&] { phone.open(); });
    phone.connectSession(macKey);
    phone.send({{"t", "sub"}, {"topics", {"now_playing"}}});

    // The first push once the helper answers: the track with its cover, shrunk.
    Message first = phone.waitFor("now_playing", 15s);
    EXPECT_EQ(first["title"], "First");
    EXPECT_EQ(first["playing"], true);
    EXPECT_EQ(first["duration_s"], 300.0);
    EXPECT_EQ(first["can_seek"], true);
    ASSERT_TRUE(first.contains("art")) << first.dump();
    auto art = ContentBase64::decode(first["art"].get<std::string>());
    ASSERT_TRUE(art);
    EXPECT_LE(art->size(), NowPlayingTracker::maxArtBytes);
    EXPECT_FALSE(first.contains("limited"));
    auto helper = helperProcess(folder.library());
    ASSERT_TRUE(helper) << "the helper runs in perl";

    // Unchanged: nothing. A new track: one push, its cover again under a new id.
    EXPECT_TRUE(pushesWithin(phone, 2500ms).empty());
    folder.play(song("Second"));
    auto second = pushesWithin(phone, 2500ms);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["title"], "Second");
    EXPECT_TRUE(second[0].contains("art"));
    EXPECT_NE(second[0]["art_id"], first["art_id"]);

    // "seek" from a run reaches the helper's input and moves the framework's player; the jump
    // is pushed.
    Message reply = phone.ask({{"t", "run"}, {"id", 7}, {"steps", {{{"action", "media.seek_to"},
                                                                   {"params", {{"seconds", 200}}}}}}});
    EXPECT_EQ(reply["t"], "ok") << reply.dump();
    Message jumped = phone.waitFor("now_playing", 5s);
    EXPECT_NEAR(jumped["position_s"].get<double>(), 200, 3);
    EXPECT_EQ(Scenario::number(folder.scenario(), "elapsed"), 200.0);

    // The helper ended within its first minute: not started again, and Music and Spotify are all
    // there is. The simulated Mac's Music plays the framework's own track, so the phone keeps
    // seeing it, now marked limited.
    ::kill(*helper, SIGKILL);
    ASSERT_TRUE(mac.waitFor("now playing: the helper stopped (9), so only Music and Spotify are shown"))
        << mac.output();
    Message limited = phone.waitFor("now_playing", 5s);
    EXPECT_EQ(limited["limited"], true) << limited.dump();
    EXPECT_EQ(limited["app"], "Music") << limited.dump();
    EXPECT_EQ(limited["title"], "Second") << limited.dump();
    EXPECT_FALSE(helperProcess(folder.library()));
}

}  // namespace
}  // namespace corvane::test
