// The Bluetooth LE peripheral and its links, driven through the Core Bluetooth stand-in, with a
// stand-in for the server that records what reaches the connections.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaneConsoleMac/link/BLELink.h"
#include "CorvaneConsoleMac/link/BluetoothPeripheral.h"
#include "Platform/CoreBluetooth/PeripheralManager.h"
#include "Platform/Dispatch/Dispatch.h"

using namespace corvane;
using namespace corvane::platform;
using namespace std::chrono_literals;

namespace {

// What a connection on a link would see.
struct ConnProbe {
    // Shared ownership keeps the link usable after the peripheral has dropped it, so a test can
    // still ask isDone() or outboxSize() of a link that has ended.
    std::shared_ptr<BLELink> link;
    std::vector<Bytes> chunks;
    int closes = 0;

    // Both callbacks capture this, so a probe must stay at one address once it has started.
    void start() {
        link->start([this](Bytes b) { chunks.push_back(std::move(b)); }, [this] { ++closes; });
    }
};

// The tests drive the peripheral by hand: time moves when a test advances the manual clock, the
// radio changes when a test tells it to, and the peripheral and its links are reached through
// blocks run on the queue. A subscription goes from the radio through the peripheral to the accept
// hook, which leaves a probe in conns.
class BluetoothPeripheralTest : public ::testing::Test {
protected:
    ManualClock clock;
    // The queue is built on the clock, so the clock has to be declared before it.
    DispatchQueue queue{"corvaneconsole.server", clock};
    BluetoothRadio radio;
    std::mutex mutex;
    std::vector<std::string> lines;
    // Probes live on the heap so that a growing vector doesn't move them: their callbacks and the
    // references the tests take from conns stay valid.
    std::vector<std::unique_ptr<ConnProbe>> conns;
    bool startLinks = true;   // as the server does; false leaves them unstarted (early writes)
    bool refuseLinks = false;  // as the server does with too many handshakes
    std::shared_ptr<BluetoothPeripheral> peripheral;

    const BluetoothUUID& toPhone = BluetoothPeripheral::toPhoneID();
    const BluetoothUUID& toComputer = BluetoothPeripheral::toComputerID();

    void SetUp() override {
        BluetoothPeripheral::ServerHooks hooks;
        hooks.acceptBluetooth = [this](std::shared_ptr<BLELink> link) {
            if (refuseLinks) {
                // Closing from inside the hook refuses the link while the peripheral is still
                // handing it over, and no probe is made for it.
                link->close();
                return;
            }
            conns.push_back(std::make_unique<ConnProbe>(ConnProbe{std::move(link), {}, 0}));
            if (startLinks) conns.back()->start();
        };
        // The answer is fixed, so reads at different offsets can be compared with the same text.
        hooks.bleInfo = [] { return bytesOf(R"({"pv":[1],"rid":"0123456789abcdef"})"); };
        hooks.log = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
        peripheral = std::make_shared<BluetoothPeripheral>(hooks, queue, radio);
        queue.sync([&] { peripheral->start(); });
        radio.settle();
    }
    void TearDown() override {
        // The probes and their links go before the peripheral, in one block on the queue so that
        // no other queued work runs in between.
        queue.sync([&] {
            conns.clear();
            peripheral.reset();
        });
    }

    std::vector<std::string> takeLog() {
        std::lock_guard lock(mutex);
        // Taking the lines also empties the list, so each check sees just what was logged since
        // the last call.
        return std::exchange(lines, {});
    }
    bool isOn() {
        return queue.sync([&] { return peripheral->isOn(); });
    }
    // A phone that connects and subscribes; its link is conns.back().
    std::shared_ptr<SimulatedCentral> subscribed(std::size_t maximumUpdateLength = 185) {
        // Subscribing to toPhone, not connecting, is what creates the link. The accept hook has
        // added the probe to conns by the time subscribe returns, unless refuseLinks is set.
        auto phone = radio.connect(maximumUpdateLength);
        EXPECT_TRUE(phone->subscribe(toPhone));
        return phone;
    }
    void write(ConnProbe& conn, Bytes bytes) {
        queue.sync([&] { conn.link->write(std::move(bytes)); });
    }
    std::size_t outbox(ConnProbe& conn) {
        return queue.sync([&] { return conn.link->outboxSize(); });
    }
    static Bytes pattern(std::size_t n) {
        Bytes out(n);
        // i * 7 alone would repeat every 256 bytes; i / 251 shifts the later rounds. Byte 0 is 0
        // but byte 256 is 1, so portions that are lost or swapped show up in a comparison.
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        return out;
    }
};

TEST_F(BluetoothPeripheralTest, PublishesTheServiceOnEveryPowerOnAndEndsLinksWhenPowerGoes) {
    EXPECT_TRUE(takeLog().empty()) << "Bluetooth off at start logs nothing";
    EXPECT_FALSE(isOn());
    EXPECT_FALSE(radio.managerOptions()->showPowerAlert);

    radio.powerOn();
    EXPECT_TRUE(isOn());
    EXPECT_EQ(takeLog(), std::vector<std::string>{"Bluetooth ready for phones"});
    auto services = radio.publishedServices();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].uuid, BluetoothUUID("33336387-05b3-4113-8457-fbcf1235d775"));
    EXPECT_TRUE(services[0].primary);
    ASSERT_EQ(services[0].characteristics.size(), 3u);
    const auto& cs = services[0].characteristics;
    EXPECT_EQ(cs[0].uuid, toComputer);
    // In Core Bluetooth's bits 0x0C is write (0x08) together with write without response (0x04),
    // 0x10 is notify and 0x02 is read. For permissions, 0x01 is readable and 0x02 writeable.
    EXPECT_EQ(cs[0].properties, 0x0Cu);
    EXPECT_EQ(cs[0].permissions, 0x02u);
    EXPECT_EQ(cs[1].uuid, toPhone);
    EXPECT_EQ(cs[1].properties, 0x10u);
    EXPECT_EQ(cs[1].permissions, 0x01u);
    EXPECT_EQ(cs[2].uuid, BluetoothPeripheral::infoID());
    EXPECT_EQ(cs[2].properties, 0x02u);
    EXPECT_EQ(cs[2].permissions, 0x01u);
    // Core Bluetooth answers reads of a characteristic that has a fixed value by itself. Without
    // one, reads come to the peripheral, which the info characteristic needs to give the server's
    // current answer.
    for (const auto& c : cs) EXPECT_FALSE(c.hasValue);
    EXPECT_EQ(radio.advertisement(), (AdvertisementData{{BluetoothPeripheral::service()}, std::nullopt}));

    // Two phones, to show that losing the radio ends all links and not just the latest.
    auto a = subscribed();
    auto b = subscribed();
    ASSERT_EQ(conns.size(), 2u);
    // Losing permission counts as going off, just like powerOff() below, and closes each link
    // exactly once.
    radio.setState(ManagerState::unauthorized);
    EXPECT_FALSE(isOn());
    EXPECT_EQ(takeLog(), std::vector<std::string>{"Bluetooth is off or not allowed; phones can still use Wi-Fi"});
    for (auto& c : conns) {
        EXPECT_EQ(c->closes, 1);
        EXPECT_TRUE(c->link->isDone());
    }
    EXPECT_EQ(queue.sync([&] { return peripheral->linkCount(); }), 0u);
    radio.powerOff();
    EXPECT_TRUE(takeLog().empty()) << "the off line comes once";

    radio.powerOn();
    EXPECT_EQ(takeLog(), std::vector<std::string>{"Bluetooth ready for phones"});
    EXPECT_EQ(radio.servicesAdded(), 2u);
    EXPECT_EQ(radio.publishedServices().size(), 1u) << "earlier services are removed first";
}

TEST_F(BluetoothPeripheralTest, PublishingAndAdvertisingErrorsAreLoggedAndLeaveItOff) {
    radio.failNextServiceAdd("no room for the service");
    radio.powerOn();
    EXPECT_FALSE(isOn());
    EXPECT_EQ(takeLog(), std::vector<std::string>{"couldn't offer the Bluetooth service: no room for the service"});
    // The service was never offered, so there is no change from on to off and no off line.
    radio.powerOff();
    EXPECT_TRUE(takeLog().empty());
    // This time adding the service succeeds and the next step fails: isOn() needs both the service
    // and the advertising.
    radio.failNextAdvertising("advertising is busy");
    radio.powerOn();
    EXPECT_FALSE(isOn());
    EXPECT_EQ(takeLog(), std::vector<std::string>{"couldn't advertise over Bluetooth: advertising is busy"});
}

TEST_F(BluetoothPeripheralTest, TheInfoCharacteristicIsReadFromTheServerAtEachOffset) {
    radio.powerOn();
    auto phone = radio.connect();
    const auto info = bytesOf(R"({"pv":[1],"rid":"0123456789abcdef"})");
    auto whole = phone->read(BluetoothPeripheral::infoID());
    EXPECT_EQ(whole.result, ATTError::success);
    EXPECT_EQ(whole.value, info);
    // The first 10 bytes are {"pv":[1], so this read starts at "rid" and returns the other 25 of
    // the 35 bytes.
    auto tail = phone->read(BluetoothPeripheral::infoID(), 10);
    EXPECT_EQ(tail.value, Bytes(info.begin() + 10, info.end()));
    // An offset equal to the length, 35 here, is still valid and gives an empty value. One
    // further, 36, is an invalid offset.
    auto end = phone->read(BluetoothPeripheral::infoID(), info.size());
    EXPECT_EQ(end.result, ATTError::success);
    EXPECT_TRUE(end.value.empty());
    EXPECT_EQ(phone->read(BluetoothPeripheral::infoID(), info.size() + 1).result, ATTError::invalidOffset);
}

TEST_F(BluetoothPeripheralTest, NotificationsAreCutToWhatThePhoneTakes) {
    radio.powerOn();
    struct Case {
        std::size_t reported;
        std::size_t portion;
    };
    // The portion is the reported length held between 20 and 512: 10 is raised to 20 and 1000 is
    // lowered to 512.
    for (auto [reported, portion] : {Case{185, 185}, Case{10, 20}, Case{20, 20}, Case{1000, 512}, Case{512, 512}}) {
        SCOPED_TRACE(reported);
        auto phone = subscribed(reported);
        auto& conn = *conns.back();
        EXPECT_EQ(conn.link->portionSize(), portion);
        auto data = pattern(2000);
        write(conn, data);
        auto notes = phone->takeNotifications();
        // Division rounded up: at 185 bytes, 2000 bytes take (2000 + 184) / 185 = 11
        // notifications, ten full ones and a last one of 2000 - 1850 = 150 bytes.
        ASSERT_EQ(notes.size(), (data.size() + portion - 1) / portion);
        Bytes joined;
        for (std::size_t i = 0; i < notes.size(); ++i) {
            EXPECT_EQ(notes[i].size(), i + 1 < notes.size() ? portion : data.size() - portion * i);
            joined.insert(joined.end(), notes[i].begin(), notes[i].end());
        }
        EXPECT_EQ(joined, data);
        EXPECT_EQ(outbox(conn), 0u);
    }
}

TEST_F(BluetoothPeripheralTest, AFullTransmitQueueHoldsTheBytesAndIsLoggedOnce) {
    radio.powerOn();
    auto phone = subscribed(100);
    auto& conn = *conns.back();
    takeLog();

    // Room for two portions: the pump stops at the first refusal instead of spinning.
    radio.setTransmitRoom(2);
    // At 100 bytes a portion, two go out and the third is refused, which leaves 800 of the 1000
    // bytes in the outbox.
    write(conn, pattern(1000));
    EXPECT_EQ(phone->notificationCount(), 2u);
    EXPECT_EQ(radio.refusedUpdates(), 1u);
    EXPECT_EQ(outbox(conn), 800u);
    write(conn, pattern(200));  // several writes queue behind each other
    EXPECT_EQ(outbox(conn), 1000u);

    // A wait of exactly 2 s is not reported yet; the line comes in the next 100 ms.
    clock.advance(2s);
    EXPECT_TRUE(takeLog().empty());
    clock.advance(100ms);
    EXPECT_EQ(takeLog(), std::vector<std::string>{"Bluetooth: 1000 bytes for a phone have waited over 2 s"});
    clock.advance(3s);
    EXPECT_TRUE(takeLog().empty()) << "once per wait";

    // The wait has lasted 2 + 0.1 + 3 = 5.1 s, and the ready event sends the whole outbox in the
    // order it was written.
    radio.readyAgain();
    EXPECT_EQ(takeLog(), std::vector<std::string>{"Bluetooth: the send queue was full for 5.1 s"});
    EXPECT_EQ(outbox(conn), 0u);
    auto expected = pattern(1000);
    auto more = pattern(200);
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(phone->takeReceived(), expected);

    // A new wait is reported again; a short one is not.
    radio.setTransmitQueueFull();
    write(conn, pattern(30));
    clock.advance(2100ms);
    EXPECT_EQ(takeLog(), std::vector<std::string>{"Bluetooth: 30 bytes for a phone have waited over 2 s"});
    radio.readyAgain();
    // Drops what the end of the long wait logged, so the short wait below starts from an empty
    // log.
    takeLog();
    // takeReceived() also empties the phone's record; otherwise the count of notifications below
    // would include earlier ones.
    EXPECT_EQ(phone->takeReceived(), pattern(30));
    radio.setTransmitQueueFull();
    write(conn, pattern(10));
    write(conn, pattern(10));
    // Half a second stays under the 2 s limit, so neither the waiting line nor the line about the
    // full queue is logged.
    clock.advance(500ms);
    radio.readyAgain();
    EXPECT_TRUE(takeLog().empty());
    auto shared = phone->takeNotifications();
    ASSERT_EQ(shared.size(), 1u) << "small writes that waited share one notification";
    EXPECT_EQ(shared[0].size(), 20u);
}

TEST_F(BluetoothPeripheralTest, TheRetryTimerResumesWithoutTheReadyEvent) {
    radio.powerOn();
    auto phone = subscribed(50);
    auto& conn = *conns.back();
    radio.setTransmitQueueFull();
    write(conn, pattern(120));
    EXPECT_EQ(phone->notificationCount(), 0u);
    // Room comes back without readyAgain(), so the retry within the next 100 ms has to notice it
    // by itself and send the 120 bytes, cut at 50.
    radio.setTransmitRoom(100);
    clock.advance(100ms);
    EXPECT_EQ(phone->takeReceived(), pattern(120));
}

TEST_F(BluetoothPeripheralTest, WritesBeforeTheConnectionStartsAreDeliveredAtStart) {
    radio.powerOn();
    startLinks = false;
    auto phone = subscribed();
    auto& conn = *conns.back();
    EXPECT_EQ(phone->write(toComputer, bytesOf("one")), ATTError::success);
    // The empty write is answered with success like the others but never becomes a chunk: "three"
    // follows "two" directly in the result below.
    EXPECT_EQ(phone->writeAll(toComputer, {bytesOf("two"), Bytes{}, bytesOf("three")}), ATTError::success);
    EXPECT_TRUE(conn.chunks.empty());
    queue.sync([&] { conn.start(); });
    phone->write(toComputer, bytesOf("four"), false);
    // An empty block returns after the work queued ahead of it, so "four" has arrived before the
    // chunks are compared.
    queue.sync([] {});
    EXPECT_EQ(conn.chunks, (std::vector<Bytes>{bytesOf("one"), bytesOf("two"), bytesOf("three"), bytesOf("four")}));

    // A phone without a link is answered but not heard.
    auto stranger = radio.connect();
    EXPECT_EQ(stranger->write(toComputer, bytesOf("who")), ATTError::success);
    EXPECT_EQ(conn.chunks.size(), 4u);
}

TEST_F(BluetoothPeripheralTest, SubscribingAgainReplacesTheLinkAndUnsubscribingEndsIt) {
    radio.powerOn();
    auto phone = subscribed();
    takeLog();
    // The peripheral keeps one link for a phone's identifier, so the second subscription closes
    // the first link before the test looks at either.
    ASSERT_TRUE(phone->subscribe(toPhone));
    ASSERT_EQ(conns.size(), 2u);
    auto& first = *conns[0];
    auto& second = *conns[1];
    EXPECT_EQ(first.closes, 1);
    EXPECT_TRUE(first.link->isDone());
    EXPECT_EQ(queue.sync([&] { return peripheral->link(phone->identifier()); }), second.link);
    // A late close of the old link leaves the new one in place.
    queue.sync([&] { first.link->close(); });
    EXPECT_EQ(queue.sync([&] { return peripheral->linkCount(); }), 1u);
    phone->write(toComputer, bytesOf("hi"));
    EXPECT_TRUE(first.chunks.empty());
    EXPECT_EQ(second.chunks, std::vector<Bytes>{bytesOf("hi")});

    // A disconnect reaches the peripheral as an unsubscription: one log line, and the link closes.
    phone->disconnect();
    EXPECT_EQ(takeLog(), std::vector<std::string>{"Bluetooth: a phone unsubscribed (it disconnected or closed the session)"});
    EXPECT_EQ(second.closes, 1);
    EXPECT_EQ(queue.sync([&] { return peripheral->linkCount(); }), 0u);
}

TEST_F(BluetoothPeripheralTest, ALinkTheServerRefusesIsForgottenAndItsWritesIgnored) {
    radio.powerOn();
    refuseLinks = true;
    auto phone = subscribed();
    EXPECT_TRUE(conns.empty());
    EXPECT_EQ(queue.sync([&] { return peripheral->linkCount(); }), 0u);
    EXPECT_EQ(phone->write(toComputer, bytesOf("ignored")), ATTError::success);
    refuseLinks = false;
    // A refusal is not remembered. The phone gets a new link by subscribing afresh, and this one
    // is accepted.
    phone->unsubscribe(toPhone);
    phone->subscribe(toPhone);
    ASSERT_EQ(conns.size(), 1u);
    phone->write(toComputer, bytesOf("heard"));
    EXPECT_EQ(conns[0]->chunks, std::vector<Bytes>{bytesOf("heard")});
}

TEST_F(BluetoothPeripheralTest, CloseDrainsTheOutboxWithinOneSecond) {
    radio.powerOn();
    auto phone = subscribed(100);
    auto& idle = *conns.back();
    queue.sync([&] { idle.link->close(); });
    EXPECT_TRUE(idle.link->isDone()) << "nothing to send: done at once";
    EXPECT_EQ(idle.closes, 1);
    // Closing a finished link again must not report a second end to its connection.
    queue.sync([&] { idle.link->close(); });
    EXPECT_EQ(idle.closes, 1);

    // Full queue: the rest is dropped after 1 s.
    phone = subscribed(100);
    auto& stuck = *conns.back();
    radio.setTransmitQueueFull();
    write(stuck, pattern(300));
    queue.sync([&] { stuck.link->close(); });
    // The limit is exact: still open at 999 ms, done at 1000 ms.
    clock.advance(999ms);
    EXPECT_FALSE(queue.sync([&] { return stuck.link->isDone(); }));
    clock.advance(1ms);
    EXPECT_TRUE(queue.sync([&] { return stuck.link->isDone(); }));
    EXPECT_EQ(stuck.closes, 1);
    EXPECT_EQ(outbox(stuck), 0u);
    write(stuck, pattern(10));
    EXPECT_EQ(outbox(stuck), 0u) << "a done link takes nothing more";
    // The 300 bytes were dropped with the link, so room that comes now sends nothing.
    radio.readyAgain();
    EXPECT_EQ(phone->notificationCount(), 0u);

    // Room again before the second is up: what was written still goes out, then the link ends.
    phone = subscribed(100);
    auto& draining = *conns.back();
    radio.setTransmitQueueFull();
    write(draining, pattern(250));
    queue.sync([&] { draining.link->close(); });
    clock.advance(400ms);
    // At 400 ms the 250 bytes leave as 100, 100 and 50, and the emptied outbox ends the link
    // without waiting for the rest of the second.
    radio.readyAgain();
    EXPECT_TRUE(queue.sync([&] { return draining.link->isDone(); }));
    EXPECT_EQ(phone->takeReceived(), pattern(250));
    // Passes the one-second limit after the link has already ended; its close must not be reported
    // twice.
    clock.advance(1s);
    EXPECT_EQ(draining.closes, 1);
}

}  // namespace
