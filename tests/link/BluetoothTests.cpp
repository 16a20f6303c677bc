// A phone over Bluetooth LE against the whole server: the same phone client as over TCP, running
// on a link of the Core Bluetooth stand-in.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaneConsoleMac/app/Areas.h"
#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/Input.h"
#include "CorvaneConsoleMac/link/BluetoothPeripheral.h"
#include "CorvaneConsoleMac/link/Config.h"
#include "CorvaneConsoleMac/link/Server.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/link/Spec.h"
#include "Platform/CoreBluetooth/PeripheralManager.h"
#include "Platform/Security/Keychain.h"
#include "tests/support/BlePhoneTransport.h"
#include "tests/support/PhoneClient.h"
#include "tests/support/RecordingServerUI.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ServerProbe.h"

using namespace corvane;
using namespace corvane::test;
using namespace std::chrono_literals;
using platform::BluetoothRadio;

namespace {

// Compared as a whole line by count(), so it has to match the logged text exactly.
const std::string kOffLine = "Bluetooth is off or not allowed; phones can still use Wi-Fi";

// Runs a real server on its own queue and threads, so nothing here can assume that an effect is
// already visible. The tests wait for a log line, poll with eventually(), or read server state in
// a block on the server's queue.
class BluetoothServerTest : public ::testing::Test {
protected:
    // The server is not handed a radio; it finds this shared one. It outlives a test, so SetUp and
    // TearDown both reset it, or one test's state would reach the next.
    BluetoothRadio& radio = BluetoothRadio::shared();
    // Declared before the keychain and the store, whose files lie inside it, so it is destroyed
    // after them.
    TempFolder folder;
    platform::FileKeychain keychain{folder / "keychain"};
    Store store{folder / "data", "Corvane Console identity", {}, keychain};
    Input input{false, {}};
    Actions actions;
    MainQueueThread mainThread;
    std::shared_ptr<RecordingServerUI> ui = std::make_shared<RecordingServerUI>();
    std::shared_ptr<Server> server;

    // Guards lines, which the server's log callback fills while the test reads them. It is mutable
    // so that the const helpers can lock it.
    mutable std::mutex mutex;
    mutable std::condition_variable logged;
    std::vector<std::string> lines;

    void SetUp() override {
        radio.reset();
        Config cfg;
        // Port 0 lets the system pick a free port, which tcpPhone() then asks the server for.
        cfg.port = 0;
        Server::Options options;
        // The TCP phones of these tests connect from 127.0.0.1.
        options.allowLoopback = true;
        server = Server::create(cfg, store,
                                [this](const std::string& line) {
                                    std::lock_guard lock(mutex);
                                    lines.push_back(line);
                                    logged.notify_all();
                                },
                                options);
        installAreas(*server, input, actions);
        server->setUI(ui);
        server->start();
        ASSERT_TRUE(waitForLine("listening on port "));
        server->queue().sync([] {});  // the peripheral is made
        radio.settle();
        ASSERT_TRUE(radio.hasManager());
        // The order matters: the radio gets power once the server's manager exists, and the tests
        // start with Bluetooth already advertising.
        radio.powerOn();
        ASSERT_TRUE(bluetoothOn());
        ui->setPolicy(RecordingServerUI::Policy::allow);
    }

    void TearDown() override {
        // Members are destroyed in reverse order, so the mutex, the condition variable and the
        // lines would go before the server. Letting go of it here means its log callback still has
        // them while it shuts down.
        server.reset();
        radio.reset();
    }

    // Polls what the server does on its own threads; the limit only bounds a broken test.
    template <class Predicate>
    static bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // The condition is tried before the deadline is looked at, so it is checked at least once,
        // even with a limit of zero.
        while (!predicate()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    bool bluetoothOn() {
        // The server may have no peripheral, so the pointer is checked before isOn() is asked.
        return server->queue().sync([&] { return test::ServerProbe(*server).bluetooth() && test::ServerProbe(*server).bluetooth()->isOn(); });
    }
    std::size_t connections() {
        return server->queue().sync([&] { return test::ServerProbe(*server).conns().size(); });
    }
    bool hasLine(const std::string& line) const {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Waits for a line that starts with `prefix` (the server logs from its own queue).
    bool waitForLine(const std::string& prefix, std::chrono::milliseconds limit = 5s) const {
        std::unique_lock lock(mutex);
        // Lines that are already there count too, so a line logged before the call is not missed.
        // For the same reason this can't wait for a second occurrence of a line; count() tells
        // those apart.
        return logged.wait_for(lock, limit, [&] {
            return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
        });
    }
    std::size_t count(const std::string& line) const {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    std::shared_ptr<BlePhoneTransport> bleLink(std::size_t maximumUpdateLength = 185) {
        return std::make_shared<BlePhoneTransport>(radio, maximumUpdateLength);
    }
    std::unique_ptr<PhoneClient> tcpPhone(PhoneIdentity identity) {
        return std::make_unique<PhoneClient>("127.0.0.1", server->listeningPort(), std::move(identity));
    }

    static bool hasFeature(const Message& welcome, const std::string& feature) {
        const auto& features = welcome["features"];
        return std::find(features.begin(), features.end(), feature) != features.end();
    }

    // Pairs a phone through the pairing link over the given transport; returns its identity.
    PhoneIdentity pair(std::unique_ptr<PhoneClient> phone) {
        auto [link, code] = server->openPairing();
        phone->startPairing(link);
        auto ok = phone->finishPairing();
        EXPECT_EQ(ok["t"], "pair.ok");
        // Taken before the client is destroyed, since the identity is what later sessions of this
        // phone need.
        auto identity = phone->identity();
        phone.reset();
        // The pairing session is gone before the test goes on, so nothing it does is mistaken
        // for what the test looks at.
        EXPECT_TRUE(eventually([&] { return connections() == 0; }));
        return identity;
    }
};

TEST_F(BluetoothServerTest, APhonePairsAndWorksOverBluetoothAsOverTCP) {
    auto [link, code] = server->openPairing();
    EXPECT_TRUE(link.bluetooth) << "the pairing link offers Bluetooth while it advertises";

    // Kept in a variable so the test can also read the info characteristic as the very phone that
    // holds the session.
    auto transport = bleLink();
    PhoneClient phone(transport);
    phone.startPairing(link);
    EXPECT_EQ(phone.finishPairing()["t"], "pair.ok");
    ASSERT_TRUE(phone.lastWelcome());
    EXPECT_TRUE(hasFeature(*phone.lastWelcome(), "ble"));
    // The connection that paired goes on as a working session, without connecting again.
    EXPECT_EQ(phone.ping(7)["id"], 7);
    EXPECT_TRUE(waitForLine("phone connected: Test phone over Bluetooth"));

    // The info characteristic tells the protocol majors and the rotating ID of the moment.
    auto info = transport->central()->read(BluetoothPeripheral::infoID());
    ASSERT_EQ(info.result, platform::ATTError::success);
    auto text = textOf(info.value);
    // Just the fixed start and the closing brace are compared, because the ID between them
    // changes.
    EXPECT_EQ(text.rfind(R"({"pv":[1],"rid":")", 0), 0u) << text;
    EXPECT_EQ(text.back(), '}');

    // The same phone comes back later for a session of its own.
    auto identity = phone.identity();
    phone.close();
    EXPECT_TRUE(waitForLine("phone left: Test phone (Bluetooth): the link ended"));
    // A new client with the old identity: the server knows the phone by its key, so no pairing is
    // needed this time.
    PhoneClient again(bleLink(), identity);
    auto welcome = again.connectSession(store.identityPublicKey());
    EXPECT_EQ(welcome["t"], "welcome");
    EXPECT_EQ(again.ping(8)["id"], 8);
}

TEST_F(BluetoothServerTest, ABluetoothSessionReplacesTheSamePhonesTCPSession) {
    auto identity = pair(tcpPhone(PhoneIdentity::generate()));
    auto wifi = tcpPhone(identity);
    wifi->connectSession(store.identityPublicKey());
    ASSERT_TRUE(waitForLine("phone connected: Test phone over Wi-Fi"));

    PhoneClient ble(bleLink(), identity);
    auto welcome = ble.connectSession(store.identityPublicKey());
    EXPECT_EQ(welcome["t"], "welcome");
    // The two sides see different reasons: the phone is told "replaced", while the server's log
    // says it closed the connection itself.
    EXPECT_EQ(wifi->expectBye(), "replaced");
    EXPECT_TRUE(waitForLine("phone connected: Test phone over Bluetooth"));
    EXPECT_TRUE(waitForLine("phone left: Test phone (Wi-Fi): closed by this Mac"));
    EXPECT_EQ(ble.ping(3)["id"], 3);
}

TEST_F(BluetoothServerTest, SessionsWorkWithSmallNormalAndLargeNotifications) {
    auto identity = pair(std::make_unique<PhoneClient>(bleLink()));
    // The peripheral cuts notifications to between 20 and 512 bytes, so this covers both ends, a
    // usual length, and 4096, which is sent as 512. At 20 bytes even the 50-byte handshake answer
    // arrives in three pieces, which the phone has to join again.
    for (std::size_t length : {20u, 185u, 512u, 4096u}) {
        SCOPED_TRACE(length);
        auto transport = bleLink(length);
        PhoneClient phone(transport, identity);
        auto welcome = phone.connectSession(store.identityPublicKey());
        EXPECT_EQ(welcome["t"], "welcome");
        EXPECT_EQ(phone.ping(1)["id"], 1);
        phone.close();
    }
}

TEST_F(BluetoothServerTest, AFullTransmitQueueDelaysRepliesUntilItIsReadyAgain) {
    auto identity = pair(std::make_unique<PhoneClient>(bleLink()));
    PhoneClient phone(bleLink(20), identity);
    phone.connectSession(store.identityPublicKey());

    radio.setTransmitQueueFull();
    // Sent by hand because ping() returns the answer and so has to wait for it, while this test
    // looks at the time before it comes.
    Message ping = Message::object();
    ping["t"] = "ping";
    ping["id"] = 5;
    ping["ts"] = 0;
    phone.send(ping);
    EXPECT_FALSE(phone.receive(300ms)) << "nothing passes a full transmit queue";
    radio.readyAgain();
    auto pong = phone.receive();
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["t"], "pong");
    EXPECT_EQ((*pong)["id"], 5);
}

TEST_F(BluetoothServerTest, PowerOffEndsBluetoothSessionsAndPowerOnOffersThemAgain) {
    auto identity = pair(std::make_unique<PhoneClient>(bleLink()));
    PhoneClient phone(bleLink(), identity);
    phone.connectSession(store.identityPublicKey());
    ASSERT_EQ(connections(), 1u);

    // Ends the session from the radio's side; the phone itself does nothing to leave.
    radio.powerOff();
    EXPECT_FALSE(bluetoothOn());
    EXPECT_EQ(count(kOffLine), 1u);
    EXPECT_TRUE(waitForLine("phone left: Test phone (Bluetooth): the link ended"));
    EXPECT_EQ(connections(), 0u);
    EXPECT_FALSE(phone.receive(100ms));
    EXPECT_TRUE(phone.closed()) << "the phone sees its subscription gone";

    // Wi-Fi goes on; without Bluetooth neither the pairing link nor the welcome offers it.
    EXPECT_FALSE(server->openPairing().first.bluetooth);
    // The pairing was opened just to look at its link, so it is closed again before the phone
    // connects.
    server->closePairingFromUI();
    auto wifi = tcpPhone(identity);
    EXPECT_FALSE(hasFeature(wifi->connectSession(store.identityPublicKey()), "ble"));
    wifi->close();

    radio.powerOn();
    EXPECT_TRUE(bluetoothOn());
    // One line is from the power-on in SetUp, the other from the one above.
    EXPECT_EQ(count("Bluetooth ready for phones"), 2u);
    PhoneClient back(bleLink(), identity);
    EXPECT_TRUE(hasFeature(back.connectSession(store.identityPublicKey()), "ble"));
}

TEST_F(BluetoothServerTest, ANinthPhoneInTheHandshakeTakesTheSlotOfTheOldestSilentOne) {
    std::vector<std::shared_ptr<BlePhoneTransport>> waiting;
    for (int i = 0; i < 8; ++i) {
        // The list keeps the transports alive. They open their links and send nothing, which makes
        // them the silent ones.
        waiting.push_back(bleLink());
        waiting.back()->open();
    }
    EXPECT_EQ(connections(), 8u);
    // The ninth is a phone that goes on with its handshake; the first of the silent eight goes.
    PhoneClient ninth(bleLink());
    ninth.handshake(store.identityPublicKey());
    EXPECT_TRUE(ninth.secured());
    // Eight silent phones plus the ninth, less the one that gave up its slot. The peripheral's own
    // count below must agree, or the dropped connection would have left its link behind.
    EXPECT_EQ(connections(), 8u);
    EXPECT_EQ(server->queue().sync([&] { return test::ServerProbe(*server).bluetooth()->linkCount(); }), 8u);
    EXPECT_TRUE(waitForLine("many connections are opening without a handshake"));
    // The first one's writes now go nowhere (yet are answered with success).
    EXPECT_EQ(waiting.front()->central()->write(BluetoothPeripheral::toComputerID(), bytesOf("ignored")),
              platform::ATTError::success);
}

}  // namespace
