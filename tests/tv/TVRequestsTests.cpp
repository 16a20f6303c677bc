// Phones' TV requests against the server's areas over real TCP, with a fake TV on a loopback
// address of this test's own: adding, listing, removing, and button timers that drive the TV.
#include <gtest/gtest.h>

#include <unistd.h>

#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneConsoleMac/requests/ButtonTimers.h"
#include "CorvaneConsoleMac/tv/TVControl.h"
#include "CorvaneConsoleMac/tv/TVKeys.h"
#include "Platform/IOKit/PowerAssertions.h"
#include "tests/support/FakeLGTV.h"
#include "tests/support/NestedJSON.h"
#include "tests/support/ServerHarness.h"

namespace corvane::test {
namespace {

using json = nlohmann::json;

// The middle bytes come from the PID and take up to three digits each; the last one keeps two, so
// an address written with a leading zero still fits the 15 characters a phone may send.
std::string tvLoopback(int n) {
    // The process ID picks the two middle bytes, so test processes running side by side rarely
    // share an address. The remainder plus 1 keeps each between 1 and 250: process 70000 gives 273
    // % 250 + 1 = 24 and 70000 % 250 + 1 = 1, so TV 1 is at 127.24.1.21.
    const int pid = ::getpid();
    return "127." + std::to_string((pid >> 8) % 250 + 1) + "." + std::to_string(pid % 250 + 1) + "." + std::to_string(20 + n);
}

// A phone's tv.add carries an address but no port, so the fakes share one fixed port and differ by
// address instead. Two fakes alive in the same test therefore need different numbers.
FakeLGTV::Options fakeTVAt(int n, FakeLGTV::Pairing pairing = FakeLGTV::Pairing::allow) {
    FakeLGTV::Options o;
    o.address = tvLoopback(n);
    o.port = 3001;
    o.pairing = pairing;
    return o;
}

struct TVHarness {
    // Declared before the phone so that it is destroyed after it: members go in reverse order, and
    // the client is gone before the server it talks to.
    ServerHarness mac;
    std::unique_ptr<PhoneClient> phone;
    TVHarness() {
        // The fake TVs live on 127.x addresses, so loopback has to be allowed before the first
        // tv.add.
        mac.areas().tvs->allowLoopback(true);
        phone = mac.pairedPhone("Pixel");
    }
    // Lets server time pass while the phone keeps its session alive.
    void pass(int secondsTotal) {
        // Time moves in slices of at most 10 seconds with a ping after each: 61 becomes six slices
        // of 10 and one of 1, so seven pings. The pongs are not read here. They queue up on the
        // phone, and a test that goes on to other requests has to skip or drain them.
        for (int left = secondsTotal; left > 0; left -= 10) {
            mac.advance(std::min(left, 10), 1);
            phone->send({{"t", "ping"}, {"id", 99}, {"ts", 1}});
        }
    }
    // A null name leaves the field out of the request altogether, which is how adding a known TV
    // again without a name is tested. An empty address means the fake's own.
    json add(const FakeLGTV& tv, json name = nullptr, std::int64_t id = 7, std::string address = "") {
        json request = {{"t", "tv.add"}, {"id", id}, {"brand", "lg"}, {"address", address.empty() ? tv.address() : address},
                        {"cert", tv.cert()}};
        if (!name.is_null()) request["name"] = name;
        return phone->ask(request, std::chrono::seconds(20));
    }
};

TEST(TVRequests, WelcomeAndStartingStateOfferLGTVs) {
    ServerHarness mac;
    auto phone = mac.pairedPhone("Pixel");
    // A second client with the same identity opens a session with the computer's key instead of
    // pairing again, so the welcome is the one a returning phone gets.
    PhoneClient again = mac.phone(phone->identity());
    auto welcome = again.connectSession(mac.computerKey());
    EXPECT_EQ(welcome["tv_brands"], json({"lg"}));
    auto features = welcome["features"].get<std::vector<std::string>>();
    EXPECT_EQ(features.back(), "tv");
    ASSERT_TRUE(again.lastState());
    EXPECT_EQ((*again.lastState())["tvs"], json::array());
}

TEST(TVRequests, AddingChecksEveryFieldBeforeReachingOut) {
    TVHarness h;
    const std::string cert(64, 'a');
    // Each row has one bad field and is otherwise well formed, so a refusal can be pinned on that
    // field: unknown brand, public address, byte above 255, hexadecimal byte, upper-case
    // certificate, name of 201 characters, name that is not a string.
    const std::vector<json> refused = {
        {{"brand", "sony"}, {"address", "10.0.0.5"}, {"cert", cert}},
        {{"brand", "lg"}, {"address", "8.8.8.8"}, {"cert", cert}},
        {{"brand", "lg"}, {"address", "10.0.0.256"}, {"cert", cert}},
        {{"brand", "lg"}, {"address", "0x0a.0.0.5"}, {"cert", cert}},
        {{"brand", "lg"}, {"address", "10.0.0.5"}, {"cert", std::string(64, 'A')}},
        {{"brand", "lg"}, {"address", "10.0.0.5"}, {"cert", cert}, {"name", std::string(201, 'n')}},
        {{"brand", "lg"}, {"address", "10.0.0.5"}, {"cert", cert}, {"name", 5}},
    };
    // Taken by value because the type is added to each row. No row has an id, so the refusals come
    // back with id 0.
    for (json r : refused) {
        r["t"] = "tv.add";
        EXPECT_EQ(h.phone->ask(r), json({{"t", "err"}, {"id", 0}, {"code", "bad_request"}})) << r;
    }
    // The refusal alone would not show when it was made; the absent log line shows that no
    // connection was started.
    EXPECT_EQ(h.mac.countLog("adding a TV: connecting"), 0u);
    auto missing = h.phone->ask({{"t", "tv.remove"}, {"id", 3}, {"cert", cert}});
    EXPECT_EQ(missing, json({{"t", "err"}, {"id", 3}, {"code", "not_found"}}));
}

TEST(TVRequests, AddingPairsTheTVKeepsItsKeyAndTellsEveryPhone) {
    TVHarness h;
    FakeLGTV tv(fakeTVAt(1));
    // Leading zeros are decimal: the TV is reached, and kept, at its plain address.
    std::string padded = tv.address();
    padded.insert(padded.rfind('.') + 1, "0");
    ASSERT_LT(padded.size(), 16u) << "longer addresses are refused before any pairing";
    EXPECT_EQ(h.add(tv, "  Living\n room ", 7, padded), json({{"t", "ok"}, {"id", 7}}));
    auto state = h.phone->expect("state");
    ASSERT_EQ(state["tvs"].size(), 1u);
    // Comparing the whole object also proves what phones are not told: the TV's address, its MAC
    // addresses and its key.
    EXPECT_EQ(state["tvs"][0], json({{"cert", tv.cert()}, {"brand", "lg"}, {"name", "Living room"}}));
    EXPECT_TRUE(h.mac.waitForLog("TV added: Living room"));
    EXPECT_EQ(h.mac.countLog("a TV is asking whether to allow this Mac"), 1u);
    auto saved = h.mac.store().tvs().at(0);
    EXPECT_EQ(saved.address, tv.address());
    EXPECT_EQ(saved.macs, (std::vector<std::string>{"a0:b1:c2:d3:e4:f5"}));
    EXPECT_EQ(TVKeys::get(tv.cert()), "c1e9f0a2b3d4e5f60718293a4b5c6d7e");
    // Searches for the first 16 characters of the key, so a log line that cut the key short would
    // be caught too.
    for (const auto& line : h.mac.logLines()) EXPECT_EQ(line.find("c1e9f0a2b3d4e5f6"), std::string::npos) << line;

    // Added again without a name: it keeps its place, name and date; no new prompt.
    const auto added = saved.added;
    EXPECT_EQ(h.add(tv), json({{"t", "ok"}, {"id", 7}}));
    EXPECT_EQ(h.mac.store().tvs().at(0).name, "Living room");
    EXPECT_EQ(h.mac.store().tvs().at(0).added, added);
    EXPECT_EQ(tv.state().prompts, 1);

    EXPECT_EQ(h.phone->ask({{"t", "tv.remove"}, {"cert", tv.cert()}}), json({{"t", "ok"}, {"id", 0}}));
    EXPECT_EQ(h.phone->waitFor("state")["tvs"], json::array());
    EXPECT_TRUE(h.mac.store().tvs().empty());
    EXPECT_FALSE(TVKeys::get(tv.cert())) << "removing a TV forgets its key";
    EXPECT_TRUE(h.mac.waitForLog("TV removed: Living room"));
}

TEST(TVRequests, OneAdditionAtATimeAndTheTVsRefusalsAsPhonesSeeThem) {
    TVHarness h;
    FakeLGTV waiting(fakeTVAt(2, FakeLGTV::Pairing::silent));
    FakeLGTV other(fakeTVAt(3));
    h.phone->send({{"t", "tv.add"}, {"id", 1}, {"brand", "lg"}, {"address", waiting.address()}, {"cert", waiting.cert()}});
    // Once the prompt has been shown, the first addition is known to be waiting on its TV, so the
    // next request meets it in progress.
    ASSERT_TRUE(waiting.waitFor([](const auto& s) { return s.prompts == 1; }));
    // This TV has another address and would allow at once, so busy comes from the addition already
    // waiting, not from the TV asked for.
    EXPECT_EQ(h.add(other, nullptr, 2),
              json({{"t", "err"}, {"id", 2}, {"code", "busy"}, {"msg", "Another TV is waiting for Allow on it."}}));
    // The silent TV never answers, so the wait ends by server time. The phone then hears the same
    // denied as for a refusal on the TV.
    h.pass(61);
    EXPECT_EQ(h.phone->waitFor("err", std::chrono::seconds(10)),
              json({{"t", "err"}, {"id", 1}, {"code", "denied"}, {"msg", "The TV didn't allow this Mac. Try again, and press Allow on the TV."}}));
    EXPECT_TRUE(h.mac.store().tvs().empty());
    // Reads off the pongs left by the passing of time until 200 ms go by with nothing, so the next
    // request starts with an empty line.
    while (h.phone->receive(std::chrono::milliseconds(200))) {
    }

    FakeLGTV changed(fakeTVAt(4));
    const std::string oldCert = changed.cert();
    // The fake keeps its address but now presents another certificate, while the request below
    // still pins the old one.
    changed.changeCertificate();
    json request = {{"t", "tv.add"}, {"id", 5}, {"brand", "lg"}, {"address", changed.address()}, {"cert", oldCert}};
    EXPECT_EQ(h.phone->ask(request, std::chrono::seconds(20)),
              json({{"t", "err"}, {"id", 5}, {"code", "identity_changed"},
                    {"msg", "A different TV answered at that address, so this Mac stopped."}}));
    EXPECT_TRUE(h.mac.waitForLog("adding a TV failed: identity_changed: the TV's certificate has changed"));
}

// A registration answer nested far deeper than any reader takes is dropped as text that is not
// JSON would be: the addition waits for Allow as with a silent TV, and the program goes on.
TEST(TVRequests, ARegistrationAnswerNestedTooDeepIsDroppedUnread) {
    TVHarness h;
    auto options = fakeTVAt(5, FakeLGTV::Pairing::silent);
    // Sent ahead of the prompt. Were it accepted, it would register the link with a client key and
    // the addition would succeed without Allow.
    options.registrationPrelude = [](const json& id) {
        return nestedJSON(R"({"type":"registered","id":)" + id.dump() + R"(,"payload":{"client-key":"k","x":@}})",
                          overwhelmingNesting);
    };
    FakeLGTV deep(options);
    h.phone->send({{"t", "tv.add"}, {"id", 1}, {"brand", "lg"}, {"address", deep.address()}, {"cert", deep.cert()}});
    // The prompt follows the deep answer on the same socket, so the deep one has been read by now.
    ASSERT_TRUE(h.mac.waitForLog("a TV is asking whether to allow this Mac"));
    h.pass(61);
    EXPECT_EQ(h.phone->waitFor("err", std::chrono::seconds(10)),
              json({{"t", "err"}, {"id", 1}, {"code", "denied"}, {"msg", "The TV didn't allow this Mac. Try again, and press Allow on the TV."}}));
    EXPECT_TRUE(h.mac.store().tvs().empty());
    while (h.phone->receive(std::chrono::milliseconds(200))) {
    }

    FakeLGTV allowing(fakeTVAt(6));
    // Succeeding here shows two things: the program survived the deep answer, and the failed
    // addition no longer counts as the one in progress.
    EXPECT_EQ(h.add(allowing, nullptr, 2), json({{"t", "ok"}, {"id", 2}}));
}

TEST(TVRequests, ATVThatKeepsAskingIsLoggedOnceWithItsCountAtTheMinute) {
    TVHarness h;
    auto options = fakeTVAt(7);
    options.promptsPerRegistration = 3000;
    FakeLGTV tv(options);
    ASSERT_EQ(h.add(tv), json({{"t", "ok"}, {"id", 7}}));
    // Counted before server time moves, because the summary a minute later starts with the same
    // words. Of the 3000 prompts the first is logged at once and the other 2999 are left for that
    // summary.
    EXPECT_EQ(h.mac.countLog("a TV is asking whether to allow this Mac"), 1u);
    h.pass(60);
    EXPECT_TRUE(h.mac.waitForLog("a TV is asking whether to allow this Mac (2999 more from the same TV in the last minute)"));
}

TEST(TVRequests, AButtonTimerDrivesTheTVAndKeepsTheMacAwakeWhileItWaits) {
    // Assertions are kept for the whole process, so whatever an earlier test left must go before
    // the held ones are counted.
    platform::IOKit::reset();
    TVHarness h;
    FakeLGTV tv(fakeTVAt(5));
    ASSERT_EQ(h.add(tv, "Den"), json({{"t", "ok"}, {"id", 7}}));
    json run = {{"t", "run"}, {"id", 9}, {"timer_key", "tv"}, {"delay_ms", 0},
                {"steps", {{{"timer", 60}},
                           {{"tv", "volume"}, {"tv_cert", tv.cert()}, {"level", 25}},
                           {{"tv", "input"}, {"tv_cert", tv.cert()}, {"input", "HDMI_3"}},
                           {{"tv", "button"}, {"tv_cert", tv.cert()}, {"name", "HOME"}}}}};
    EXPECT_EQ(h.phone->ask(run), json({{"t", "ok"}, {"id", 9}}));
    // The timer entry sets the delay and is not counted as a step: four entries make 3 steps.
    EXPECT_TRUE(h.mac.waitForLog("timer set: 3 step(s), for a TV, in 60 s"));
    auto held = platform::IOKit::heldAssertions();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].type, "PreventUserIdleSystemSleep");
    EXPECT_EQ(held[0].name, "Corvane Remote: a TV timer is waiting");

    h.pass(61);
    EXPECT_TRUE(tv.waitFor([](const auto& s) { return s.volume == 25 && s.input == "HDMI_3" && s.buttons.size() == 1; }));
    EXPECT_TRUE(h.mac.waitForLog("timer went off: ran 3 step(s)"));
    // The assertion lasts as long as a TV timer waits, so it has to be gone once the run is over.
    EXPECT_TRUE(platform::IOKit::heldAssertions().empty());
    EXPECT_EQ(h.mac.countLog("timer: TV step volume"), 1u);

    // A run whose TV steps come first, or address a TV this Mac doesn't control, is refused.
    json early = run;
    early["steps"] = {{{"tv", "volume"}, {"tv_cert", tv.cert()}, {"level", 25}}, {{"timer", 60}}, {{"wait", 10}}};
    // Seven pongs are queued from the 61 seconds above. The first is checked and the rest are
    // drained, so they don't mix with the answers to the refused runs below.
    EXPECT_EQ(h.phone->waitFor("pong"), json({{"t", "pong"}, {"id", 99}, {"ts", 1}}));
    while (auto extra = h.phone->receive(std::chrono::milliseconds(200))) {
    }
    EXPECT_EQ(h.phone->ask(early), json({{"t", "err"}, {"id", 9}, {"code", "bad_request"}}));
    json together = run;
    together["steps"] = {{{"timer", 60}, {"tv", "volume"}, {"tv_cert", tv.cert()}, {"level", 25}},
                         {{"tv", "input"}, {"tv_cert", tv.cert()}, {"input", "HDMI_3"}}};
    EXPECT_EQ(h.phone->ask(together), json({{"t", "err"}, {"id", 9}, {"code", "bad_request"}}))
        << "a step can't be both the timer and a TV step";
    json unknown = run;
    // The run stays well formed and only its certificate belongs to no added TV, hence not_found
    // where the two runs above got bad_request.
    for (auto& s : unknown["steps"])
        if (s.contains("tv")) s["tv_cert"] = std::string(64, 'e');
    EXPECT_EQ(h.phone->ask(unknown), json({{"t", "err"}, {"id", 9}, {"code", "not_found"}}));
}

TEST(TVRequests, RemovingATVStopsItsTimersAndLetsTheMacSleep) {
    platform::IOKit::reset();
    TVHarness h;
    FakeLGTV tv(fakeTVAt(6));
    ASSERT_EQ(h.add(tv), json({{"t", "ok"}, {"id", 7}}));
    // Two different keys, so the second timer doesn't take the first one's place. Server time is
    // never advanced towards the 600 seconds, so the timers can go only through the removal.
    for (const char* key : {"a", "b"}) {
        json run = {{"t", "run"}, {"id", 1}, {"timer_key", key},
                    {"steps", {{{"timer", 600}}, {{"tv", "power_off"}, {"tv_cert", tv.cert()}}}}};
        ASSERT_EQ(h.phone->ask(run), json({{"t", "ok"}, {"id", 1}}));
    }
    // The count is server state, so it is read on the server's queue instead of from the test's
    // thread.
    EXPECT_EQ(h.mac.onQueue([&] { return h.mac.areas().timers->count(); }), 2u);
    h.mac.areas().tvs->removeTVFromMenu(tv.cert());
    EXPECT_TRUE(h.mac.waitForLog("2 timer(s) for that TV stopped"));
    EXPECT_TRUE(h.mac.waitForLog("no TV timer waits now: the Mac may sleep by itself again"));
    EXPECT_EQ(h.mac.onQueue([&] { return h.mac.areas().timers->count(); }), 0u);
    EXPECT_TRUE(platform::IOKit::heldAssertions().empty());
    json timers;
    // More than one state may arrive, some without timers or still listing one, so up to five are
    // read until the list is empty. The variable starts as null, which differs from an empty
    // array, so at least one state is read.
    for (int i = 0; i < 5 && timers != json::array(); ++i) {
        auto state = h.phone->waitFor("state");
        if (state.contains("timers")) timers = state["timers"];
    }
    EXPECT_EQ(timers, json::array()) << "the phone hears its timers went";
}

}  // namespace
}  // namespace corvane::test
