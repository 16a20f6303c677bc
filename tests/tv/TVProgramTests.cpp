// The real program in a network namespace of its own, a fake LG TV and the phone in another,
// joined by a veth pair: the phone finds the TV by SSDP, adds it, drives it from button timers,
// wakes it with a real Wake-on-LAN broadcast, and a TV with a changed certificate is refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include "CorvaneConsoleMac/tv/TVKeys.h"
#include "Platform/Foundation/Files.h"
#include "tests/support/FakeLGTV.h"
#include "tests/support/FakeTVNetwork.h"
#include "tests/support/ProgramProcess.h"
#include "tests/support/ServerHarness.h"

namespace corvane::test {
namespace {

using json = nlohmann::json;

// The next message that answers `id`, skipping pushes.
json answerTo(PhoneClient& phone, std::int64_t id, std::chrono::seconds wait = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("no answer to request " + std::to_string(id));
        auto msg = phone.receive(left);
        if (!msg) throw std::runtime_error("no answer to request " + std::to_string(id));
        if (msg->contains("id") && (*msg)["id"] == id && (*msg)["t"] != "state") return *msg;
    }
}

TEST(ProgramWithTV, FindsAddsDrivesWakesAndRefusesAChangedTV) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    HomeNetwork net("tv", 91);
    ASSERT_TRUE(net.ok());
    TempFolder home;
    PhoneIdentity identity = PhoneIdentity::generate();
    const Bytes macKey = ServerHarness::pairForProgram(home.path(), identity);

    FakeLGTV::Options options;
    options.address = net.tvAddress();
    options.port = 3001;
    options.netns = net.tvSide();
    FakeLGTV tv(options);
    ASSERT_NE(tv.port(), 0);
    SSDPResponder ssdp({net.tvSide(), net.tvAddress()});
    ASSERT_TRUE(ssdp.ready());
    UDPCapture wol(net.tvSide(), 9);
    ASSERT_TRUE(wol.ready());

    const std::uint16_t port = 47393;
    // No session bus: its keys go to the keychain file in its HOME, where the test looks for them.
    Program program({.netns = net.macSide()}, home.path(), {"--port", std::to_string(port)},
                    {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    ASSERT_TRUE(program.waitFor("listening on port " + std::to_string(port))) << program.output();
    PhoneClient phone(net.macAddress(), port, identity);
    HomeNetwork::enter(net.tvSide(), [&] { phone.open(); });
    auto welcome = phone.connectSession(macKey);
    EXPECT_EQ(welcome["tv_brands"], json({"lg"}));

    // Found by a real multicast search from the program's home interface.
    phone.send({{"t", "tv.find"}, {"id", 1}, {"ssdp", {"urn:lge-com:service:webos-second-screen:1"}}, {"seconds", 1}});
    auto found = answerTo(phone, 1);
    ASSERT_EQ(found["t"], "tv.found") << found;
    ASSERT_EQ(found["answers"].size(), 1u) << found;
    EXPECT_EQ(found["answers"][0]["address"], net.tvAddress());
    EXPECT_NE(found["answers"][0]["text"].get<std::string>().find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_TRUE(program.waitFor("searched the network for TVs for a phone: 1 answer"));

    phone.send({{"t", "tv.add"}, {"id", 2}, {"brand", "lg"}, {"address", net.tvAddress()}, {"cert", tv.cert()}, {"name", "Den"}});
    EXPECT_EQ(answerTo(phone, 2), json({{"t", "ok"}, {"id", 2}}));
    EXPECT_TRUE(program.waitFor("TV added: Den")) << program.output();
    EXPECT_EQ(tv.state().prompts, 1);

    // A button timer drives the TV a second later: volume, input, a button, and off.
    const std::string cert = tv.cert();
    phone.send({{"t", "run"}, {"id", 3}, {"timer_key", "evening"}, {"delay_ms", 0},
                {"steps", {{{"timer", 1}},
                           {{"tv", "volume"}, {"tv_cert", cert}, {"level", 12}},
                           {{"tv", "input"}, {"tv_cert", cert}, {"input", "HDMI_2"}},
                           {{"tv", "button"}, {"tv_cert", cert}, {"name", "HOME"}},
                           {{"tv", "power_off"}, {"tv_cert", cert}}}}});
    EXPECT_EQ(answerTo(phone, 3), json({{"t", "ok"}, {"id", 3}}));
    EXPECT_TRUE(program.waitFor("staying awake while a TV timer waits"));
    EXPECT_TRUE(program.waitFor("timer went off: ran 4 step(s)")) << program.output();
    EXPECT_TRUE(tv.waitFor([](const auto& s) {
        return s.volume == 12 && s.input == "HDMI_2" && s.buttons == std::vector<std::string>{"HOME"} && s.power == "off";
    }));

    // Woken by the phone: the magic packet reaches the TV's side of the network.
    phone.send({{"t", "wake.send"}, {"id", 4}, {"macs", {"A0-B1-C2-D3-E4-F5"}}});
    EXPECT_EQ(answerTo(phone, 4), json({{"t", "ok"}, {"id", 4}}));
    ASSERT_TRUE(wol.waitFor(1));
    auto packet = wol.datagrams().front();
    ASSERT_EQ(packet.size(), 102u);
    EXPECT_EQ(packet[6], 0xA0);

    // A timer that turns it on: the program wakes it and waits until it says it is on.
    const auto before = wol.datagrams().size();
    phone.send({{"t", "run"}, {"id", 5}, {"timer_key", "on"}, {"steps", {{{"timer", 1}}, {{"tv", "power_on"}, {"tv_cert", cert}}}}});
    EXPECT_EQ(answerTo(phone, 5), json({{"t", "ok"}, {"id", 5}}));
    ASSERT_TRUE(wol.waitFor(before + 1, std::chrono::seconds(10)));
    tv.edit([](auto& s) { s.power = "on"; });
    EXPECT_TRUE(program.waitFor("timer went off: ran 1 step(s)")) << program.output();

    // Another certificate at the TV's address is refused in the handshake.
    tv.changeCertificate();
    phone.send({{"t", "run"}, {"id", 6}, {"timer_key", "vol"},
                {"steps", {{{"timer", 1}}, {{"tv", "volume"}, {"tv_cert", cert}, {"level", 40}}}}});
    EXPECT_EQ(answerTo(phone, 6), json({{"t", "ok"}, {"id", 6}}));
    EXPECT_TRUE(program.waitFor("timer went off: stopped at a TV step, identity_changed: the TV's certificate has changed"))
        << program.output();
    EXPECT_EQ(tv.state().volume, 12);

    // Removing it forgets its key.
    phone.send({{"t", "tv.remove"}, {"id", 7}, {"cert", cert}});
    EXPECT_EQ(answerTo(phone, 7), json({{"t", "ok"}, {"id", 7}}));
    EXPECT_TRUE(program.waitFor("TV removed: Den"));
    std::error_code error;
    const std::string keychain = platform::readFile(home / ".corvane-keychain/items.json", error);
    EXPECT_EQ(keychain.find(cert), std::string::npos) << "the TV's key is gone from the keychain";
}

}  // namespace
}  // namespace corvane::test
