// The LG TV driver against a fake TV over real TLS WebSockets on loopback: pairing, requests,
// steps, power, buttons, and the failures a TV can give. The TV queue runs on a manual clock, so
// no time-out fires unless a test advances it.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "CorvaneConsoleMac/tv/LGTV.h"
#include "tests/support/FakeLGTV.h"

namespace corvane {
namespace {

using json = nlohmann::json;
using test::FakeLGTV;

// A loopback address of this test's own, so the fake TV can listen on the shipped port.
std::string ownLoopback(int n) {
    // The two middle numbers come from the process id, each within 1 to 250, and `n` tells the TVs
    // of one process apart. Process 12345 gives 12345 >> 8 = 48, so 49, then 12345 % 250 = 95, so
    // 96: "127.49.96.n".
    const int pid = ::getpid();
    return "127." + std::to_string((pid >> 8) % 250 + 1) + "." + std::to_string(pid % 250 + 1) + "." + std::to_string(n);
}

// Reads the real resource, so a step changed in tv.json changes what these tests send. A file that
// cannot be opened reaches the parser as empty text.
TVCatalogue shipped() {
    std::ifstream in(std::string(CORVANE_RESOURCES_DIR) + "/tv.json");
    std::stringstream text;
    text << in.rdbuf();
    return TVCatalogue::parse(text.str());
}

// The port is the same for every fake, so two that live at once need different numbers. Number 9
// is left without a TV, for the test of one that moved.
FakeLGTV::Options fakeAt(int n) {
    FakeLGTV::Options o;
    o.address = ownLoopback(n);
    o.port = 3001;
    return o;
}

// The fakes are free coroutines whose arguments live in the coroutine's own frame. A coroutine
// lambda would leave its captures in the closure, which may be gone when it resumes.
struct Rig;
Task<int> fakeWake(Rig* rig, std::vector<std::string> macs, std::vector<std::string> hosts);
Task<std::vector<std::string>> fakeFind(Rig* rig, std::string kind, int seconds);

// One test's surroundings for the driver. The environment and the callbacks hold pointers into the
// rig, so it has to stay in place and outlive the work it starts. `clock` stands before `queue`
// because the queue refers to it and must be destroyed first.
struct Rig {
    ManualClock clock;
    DispatchQueue queue{"corvaneconsole.tv", clock};
    // A copy of this rig's own: a test that needs another step edits it before making its driver.
    TVCatalogue catalogue = shipped();
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> wakes;
    // What a wake returns, run after the call is recorded. A test puts its own here to change the
    // TV at that moment, or returns 0 to make the wake fail.
    std::function<int()> onWake = [] { return 6; };
    // Addresses the fake search gives back, in this order, whatever kind of TV is asked for.
    std::vector<std::string> found;
    int searches = 0;
    std::vector<TVSaved> savedReports;
    int asked = 0;

    TVEnvironment env() {
        TVEnvironment e;
        e.queue = &queue;
        // Covers every address ownLoopback makes.
        e.isHome = [](const std::string& a) { return a.rfind("127.", 0) == 0; };
        e.wake = [this](std::vector<std::string> m, std::vector<std::string> h) { return fakeWake(this, std::move(m), std::move(h)); };
        e.find = [this](std::string k, int s) { return fakeFind(this, std::move(k), s); };
        return e;
    }
    // The driver gets the certificate the fake has at this moment, so changing it afterwards plays
    // a TV whose identity changed. Each saved report and each request for the user's consent is
    // noted in the rig, which drivers of one test share.
    std::shared_ptr<LGTV> driver(const FakeLGTV& tv, TVSaved saved) {
        return LGTV::make(tv.cert(), std::move(saved), catalogue, env(),
                          [this](const TVSaved& s) { savedReports.push_back(s); }, [this] { ++asked; });
    }
    // A TV known only by address: no client key, so it has to ask, and no hardware address, so it
    // cannot be woken yet.
    std::shared_ptr<LGTV> driver(const FakeLGTV& tv) { return driver(tv, TVSaved{tv.address(), std::nullopt, {}}); }

    // Runs the task on the TV queue and waits for its outcome.
    template <class T>
    T await(Task<T> task) {
        // A promise can only be moved, so it is shared between the two lambdas. It also stays
        // valid for a task that finishes after the wait below has given up.
        auto outcome = std::make_shared<std::promise<T>>();
        auto future = outcome->get_future();
        // The task starts on the TV queue while the calling thread blocks, so call this from the
        // test's thread and not from work on that queue.
        queue.async([this, outcome, task = std::make_shared<Task<T>>(std::move(task))]() mutable {
            spawn(queue, std::move(*task), [outcome](std::exception_ptr e, T value) {
                if (e) outcome->set_exception(e);
                else outcome->set_value(std::move(value));
            });
        });
        // Twenty seconds of real time, not of the manual clock: a task that waits for a time-out
        // nobody advances ends here instead of blocking the run. A failure of the task is rethrown
        // by get().
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("task hangs");
        return future.get();
    }
    void await(Task<void> task) {
        // The version above needs a value to hand over, so the task is wrapped in one that returns
        // true. It goes in as a parameter, not a capture, to live in the wrapper's frame.
        await([](Task<void> t) -> Task<bool> {
            co_await std::move(t);
            co_return true;
        }(std::move(task)));
    }
    template <class T>
    TVError failureOf(Task<T> task) {
        // Only a TVError counts as the TV's failure; a hanging task's exception passes through and
        // fails the test. Success gives the code "none", so a comparison with an expected code
        // fails readably.
        try {
            await(std::move(task));
        } catch (const TVError& e) {
            return e;
        }
        return TVError("none", "no failure");
    }
};

Task<int> fakeWake(Rig* rig, std::vector<std::string> macs, std::vector<std::string> hosts) {
    rig->wakes.emplace_back(macs, hosts);
    co_return rig->onWake();
}

Task<std::vector<std::string>> fakeFind(Rig* rig, std::string, int) {
    ++rig->searches;
    co_return rig->found;
}

std::size_t requestsTo(const FakeLGTV::State& s, const std::string& uri) {
    // A message without a "uri" compares as "" and is passed over rather than throwing.
    return static_cast<std::size_t>(std::count_if(s.requests.begin(), s.requests.end(), [&](const json& r) { return r.value("uri", "") == uri; }));
}

TEST(LGTVDriver, PairingAsksOnceThenRegistersWithTheKeyAndReadsTheHardwareAddress) {
    FakeLGTV tv(fakeAt(1));
    Rig rig;
    auto first = rig.driver(tv);
    TVSaved learned = rig.await(first->pair());
    EXPECT_EQ(rig.asked, 1);
    EXPECT_EQ(learned.clientKey, "c1e9f0a2b3d4e5f60718293a4b5c6d7e");
    EXPECT_EQ(learned.macs, (std::vector<std::string>{"a0:b1:c2:d3:e4:f5"}));
    EXPECT_EQ(learned.address, tv.address());
    auto registration = tv.state().registrations.at(0);
    EXPECT_FALSE(registration.contains("client-key"));
    EXPECT_EQ(registration["pairingType"], "PROMPT");
    EXPECT_EQ(registration["manifest"]["manifestVersion"], 1);
    first->close();

    // The second driver starts from what the first learned. Both count into the same `asked`, so
    // it stays 1 only if this one does not ask again.
    auto again = rig.driver(tv, learned);
    rig.await(again->run({{"tv", "volume"}, {"level", 30}}));
    EXPECT_EQ(rig.asked, 1) << "a known key registers without asking";
    EXPECT_EQ(tv.state().registrations.back()["client-key"], learned.clientKey);
    EXPECT_EQ(tv.state().prompts, 1);
    EXPECT_EQ(tv.state().volume, 30);
}

TEST(LGTVDriver, StepsChangeTheTVAndButtonsShareOnePointerSocket) {
    FakeLGTV tv(fakeAt(2));
    Rig rig;
    auto driver = rig.driver(tv);
    rig.await(driver->run({{"tv", "input"}, {"input", "HDMI_2"}}));
    rig.await(driver->run({{"tv", "button"}, {"name", "HOME"}}));
    rig.await(driver->run({{"tv", "volume_up"}}));
    // A run can end before the fake has noted the press, so the test waits for both presses before
    // it compares.
    ASSERT_TRUE(tv.waitFor([](const auto& s) { return s.buttons.size() == 2; }));
    auto s = tv.state();
    EXPECT_EQ(s.input, "HDMI_2");
    EXPECT_EQ(s.buttons, (std::vector<std::string>{"HOME", "VOLUMEUP"}));
    EXPECT_EQ(s.pointerTexts.front(), "type:button\nname:HOME\n\n");
    // The fake counts pointer sockets apart from sessions: two presses and three steps leave one
    // of each.
    EXPECT_EQ(s.pointerConnections, 1);
    EXPECT_EQ(s.connections, 1);

    // Lower case, a space and a letter outside ASCII make an unknown button, "cant"; the empty
    // name is a missing value, "bad_value".
    for (const char* bad : {"home", "HO ME", "\u00C9", ""})
        EXPECT_EQ(rig.failureOf(driver->run({{"tv", "button"}, {"name", bad}})).code, std::string(*bad ? "cant" : "bad_value")) << bad;
    EXPECT_EQ(rig.failureOf(driver->run({{"tv", "volume"}, {"level", 101}})).code, "bad_value");
    EXPECT_EQ(rig.failureOf(driver->run({{"tv", "nothing"}})).code, "cant");
}

// A button timer's run: its steps one after the other, then the driver closed at once.
Task<void> stepsThenClose(std::shared_ptr<LGTV> driver, std::vector<json> steps) {
    for (auto& step : steps) {
        auto ran = driver->run(std::move(step));
        co_await std::move(ran);
    }
    // Follows the last step with no pause, so a press still on its way is put to the test by the
    // close.
    driver->close();
}

TEST(LGTVDriver, EveryPressHandedOverReachesTheTVBeforeTheDriverCloses) {
    FakeLGTV tv(fakeAt(13));
    Rig rig;
    auto driver = rig.driver(tv);
    // The repeated names matter: the whole list is compared, so a press that was lost, merged or
    // overtaken shows.
    const std::vector<std::string> names = {"VOLUMEUP", "HOME", "VOLUMEUP", "OK", "VOLUMEUP"};
    std::vector<json> steps;
    for (const auto& name : names) steps.push_back({{"tv", "button"}, {"name", name}});
    rig.await(stepsThenClose(driver, steps));
    EXPECT_TRUE(tv.waitFor([](const auto& s) { return s.ended == 2; })) << "both connections closed";
    EXPECT_EQ(tv.state().buttons, names);
}

TEST(LGTVDriver, ClosingEndsThePointerSocketOfATVThatStoppedReadingWithinASecond) {
    FakeLGTV tv(fakeAt(14));
    Rig rig;
    auto driver = rig.driver(tv);
    // Opens the session while the TV still reads, so that only the pointer socket meets a deaf TV.
    rig.await(driver->run({{"tv", "volume"}, {"level", 5}}));
    tv.setDeaf(true);  // the pointer socket, opened next, reads nothing, not even the close
    rig.await(stepsThenClose(driver, {{{"tv", "volume_up"}}, {{"tv", "volume_up"}}}));
    // The driver's wait for the close runs on the manual clock, so it ends only through this step.
    rig.clock.advance(seconds(1.0));
    EXPECT_TRUE(tv.waitFor([](const auto& s) { return s.ended == 2; })) << "the session and the pointer socket";
    EXPECT_EQ(tv.state().pointerConnections, 1);
}

TEST(LGTVDriver, TheTVsOwnRefusalsComeBackWithItsWords) {
    FakeLGTV tv(fakeAt(3));
    Rig rig;
    // A step leading to a service the fake lacks. Its 404 becomes "cant", while a refusal by an
    // existing service, below, becomes "tv_error"; both keep the TV's words as detail.
    rig.catalogue.brands["lg"].steps["play"] = json{{"ssap", "ssap://nowhere/at/all"}};
    auto driver = rig.driver(tv);
    auto noService = rig.failureOf(driver->run({{"tv", "play"}}));
    EXPECT_EQ(noService.code, "cant");
    EXPECT_EQ(noService.detail, "404 no such service or method");
    auto refused = rig.failureOf(driver->request("ssap://audio/setVolume", json::object()));
    EXPECT_EQ(refused.code, "tv_error");
    EXPECT_EQ(refused.detail, "volume is missing");
    EXPECT_EQ(rig.await(driver->request("ssap://audio/setMute", json{{"mute", true}}))["returnValue"], true);
}

TEST(LGTVDriver, PowerOffSendsNothingToATVOnItsWayToStandbyAndSurvivesTheDrop) {
    FakeLGTV tv(fakeAt(4));
    Rig rig;
    auto driver = rig.driver(tv);
    tv.edit([](auto& s) { s.processing = "Request Active Standby"; });
    rig.await(driver->run({{"tv", "power_off"}}));
    EXPECT_EQ(requestsTo(tv.state(), "ssap://system/turnOff"), 0u);

    // The same driver now meets a TV that is fully on and cuts the connection at turnOff. The
    // await would rethrow a failure, so its return shows that the drop counts as success.
    tv.edit([](auto& s) { s.processing.reset(); });
    tv.setDropOnTurnOff(true);
    rig.await(driver->run({{"tv", "power_off"}}));
    EXPECT_EQ(tv.state().power, "off");
    EXPECT_EQ(requestsTo(tv.state(), "ssap://system/turnOff"), 1u);

    // The next step opens a new session with the known key; ids go on from the old one.
    tv.edit([](auto& s) { s.power = "on"; });
    rig.await(driver->run({{"tv", "volume"}, {"level", 4}}));
    auto s = tv.state();
    EXPECT_EQ(s.connections, 2);
    EXPECT_TRUE(s.registrations.back().contains("client-key"));
    // The fake's list spans both connections, so an id used again after reconnecting makes the
    // insert fail.
    std::set<std::string> ids;
    for (const auto& r : s.requests)
        if (r["type"] == "request") {
            EXPECT_TRUE(ids.insert(r["id"].get<std::string>()).second) << r;
        }
}

TEST(LGTVDriver, PowerOnWakesTheFirstFourAddressesAndWaitsForTheTV) {
    FakeLGTV tv(fakeAt(5));
    Rig rig;
    tv.edit([](auto& s) { s.power = "off"; });
    auto driver = rig.driver(tv, TVSaved{tv.address(), std::nullopt,
                                         {"00:00:00:00:00:01", "00:00:00:00:00:02", "00:00:00:00:00:03", "00:00:00:00:00:04",
                                          "00:00:00:00:00:05"}});
    // The TV comes back only when woken, so the run can succeed only if the driver wakes it first
    // and then connects.
    rig.onWake = [&] {
        tv.edit([](auto& s) { s.power = "screen_off"; });
        return 6;
    };
    rig.await(driver->run({{"tv", "power_on"}}));
    ASSERT_EQ(rig.wakes.size(), 1u);
    EXPECT_EQ(rig.wakes[0].first.size(), 4u);
    EXPECT_EQ(rig.wakes[0].second, (std::vector<std::string>{tv.address()}));

    auto noMac = rig.driver(tv);
    // It learns the TV's address when it connects; before that it cannot wake anything.
    EXPECT_EQ(rig.failureOf(noMac->run({{"tv", "power_on"}})).code, "no_mac");
    // This driver still has its hardware addresses, so it gets past "no_mac" and fails on the
    // wake's result of 0.
    rig.onWake = [] { return 0; };
    EXPECT_EQ(rig.failureOf(driver->run({{"tv", "power_on"}})).code, "wake_failed");
}

TEST(LGTVDriver, AChangedCertificateIsRefusedInTheHandshakeWithoutASearch) {
    FakeLGTV tv(fakeAt(6));
    Rig rig;
    auto driver = rig.driver(tv);
    // Comes after the driver was made, which therefore still expects the old certificate.
    tv.changeCertificate();
    auto error = rig.failureOf(driver->pair());
    EXPECT_EQ(error.code, "identity_changed");
    EXPECT_EQ(error.message, "the TV's certificate has changed");
    EXPECT_EQ(rig.searches, 0);
    EXPECT_EQ(tv.state().connections, 0) << "no WebSocket was ever accepted";
}

TEST(LGTVDriver, ATVThatMovedIsFoundAgainBySearch) {
    FakeLGTV tv(fakeAt(7));
    FakeLGTV other(fakeAt(8));  // another TV, with another certificate
    Rig rig;
    // The wrong TV comes first: the driver has to pass it over for its certificate and go on to
    // the second.
    rig.found = {other.address(), tv.address()};
    auto driver = rig.driver(tv, TVSaved{ownLoopback(9), std::nullopt, {"a0:b1:c2:d3:e4:f5"}});
    rig.await(driver->run({{"tv", "mute"}, {"on", true}}));
    EXPECT_EQ(rig.searches, 1);
    EXPECT_TRUE(tv.state().muted);
    ASSERT_FALSE(rig.savedReports.empty());
    EXPECT_EQ(rig.savedReports.front().address, tv.address());
    // Reads the saved data in a task, so on the TV queue where the driver works, not on the test's
    // thread.
    EXPECT_EQ(rig.await(Task<std::string>([](std::shared_ptr<LGTV> d) -> Task<std::string> { co_return d->saved().address; }(driver))),
              tv.address());
}

TEST(LGTVDriver, PairingFailsWhenTheTVDeniesOrGivesAForeignPointerAddress) {
    auto options = fakeAt(10);
    options.pairing = FakeLGTV::Pairing::deny;
    FakeLGTV denying(options);
    Rig rig;
    auto error = rig.failureOf(rig.driver(denying)->pair());
    EXPECT_EQ(error.code, "denied");
    EXPECT_EQ(error.detail, "403 User Denied Access");

    FakeLGTV tv(fakeAt(11));
    auto driver = rig.driver(tv);
    // Refused in turn: another host, a connection without TLS, and an address with a user name in
    // it.
    for (std::string path : {std::string("wss://10.0.0.9:3001/x"), "ws://" + tv.address() + ":3001/x", "wss://me@" + tv.address() + ":3001/x"}) {
        tv.setPointerPath(path);
        EXPECT_EQ(rig.failureOf(driver->run({{"tv", "button"}, {"name", "OK"}})).code, "bad_pointer") << path;
    }
    tv.setPointerPath("wss://" + tv.address() + "/resources/1/netinput.pointer.sock");
    rig.await(driver->run({{"tv", "button"}, {"name", "OK"}}));
    EXPECT_TRUE(tv.waitFor([](const auto& s) { return s.buttons == std::vector<std::string>{"OK"}; }))
        << "without a port the pointer socket takes the connect address's";
}

TEST(LGTVDriver, TwentyRequestsGoOutInOneSecondAndTheNextWaits) {
    FakeLGTV tv(fakeAt(12));
    Rig rig;
    auto driver = rig.driver(tv, TVSaved{tv.address(), std::nullopt, {"a0:b1:c2:d3:e4:f5"}});
    rig.await(driver->ready());
    std::vector<std::future<void>> done;
    auto count = std::make_shared<std::atomic<int>>(0);
    // All 21 are handed over in one block while the clock stands still, so they fall within the
    // same second.
    rig.queue.async([&rig, driver, count] {
        for (int i = 0; i < 21; ++i)
            spawn(rig.queue, driver->request("ssap://audio/setMute", json{{"mute", false}}), [count](std::exception_ptr, json) { ++*count; });
    });
    auto muteRequests = [](const FakeLGTV::State& s) { return requestsTo(s, "ssap://audio/setMute"); };
    ASSERT_TRUE(tv.waitFor([&](const auto& s) { return muteRequests(s) == 20; }));
    // Here false is the wanted outcome: during 200 ms of real time, with the clock unmoved, the
    // 21st request stays back. Advancing one second then lets it go.
    EXPECT_FALSE(tv.waitFor([&](const auto& s) { return muteRequests(s) > 20; }, std::chrono::milliseconds(200)));
    rig.clock.advance(seconds(1.0));
    EXPECT_TRUE(tv.waitFor([&](const auto& s) { return muteRequests(s) == 21; }));
    // Every request has its answer before the test lets go of the TV queue: a task still waiting
    // when the queue goes is never resumed, and keeps the driver it holds.
    for (int i = 0; i < 500 && *count < 21; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(*count, 21);
}

}  // namespace
}  // namespace corvane
