/*
 * Drives a Bluetooth peripheral manager against a simulated radio. The test changes the radio's
 * state or acts as a connected central; the manager turns this into delegate calls on its queue,
 * where Recorder publishes, advertises, answers and notes each event. The test then reads those
 * notes through the same queue and compares them with the order it expects. The manager has to be
 * created first, since its first state report starts the exchange.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/CoreBluetooth/PeripheralManager.h"
#include "Platform/Dispatch/Dispatch.h"

using namespace corvane;
using namespace corvane::platform;

namespace {

// The identifiers differ only in the last digit of the first group. Centrals write to kIn, receive
// notifications from kOut and read kInfo.
const BluetoothUUID kService("0000aaaa-0000-1000-8000-00805f9b34fb");
const BluetoothUUID kIn("0000aaa1-0000-1000-8000-00805f9b34fb");
const BluetoothUUID kOut("0000aaa2-0000-1000-8000-00805f9b34fb");
const BluetoothUUID kInfo("0000aaa3-0000-1000-8000-00805f9b34fb");

// A delegate that publishes one service on power-on, records every event (on the queue, so no
// lock is needed once the test has settled) and answers requests as the test sets.
struct Recorder : PeripheralManagerDelegate {
    // Not owned. SetUp fills it in before a manager exists, because the first state report already
    // uses it.
    DispatchQueue* queue = nullptr;
    std::vector<std::string> events;
    // Kept because didSubscribe compares against this very object and update sends through it.
    // Each power-on replaces it with a new one.
    std::shared_ptr<MutableCharacteristic> out;
    // Grows with each subscription and is not shortened on unsubscribe, so the last entry is the
    // latest subscriber, not necessarily a current one.
    std::vector<std::shared_ptr<const Central>> subscribers;
    std::vector<Bytes> written;
    ATTError readAnswer = ATTError::success;
    Bytes readValue = bytesOf("0123456789");
    bool answerWrites = true;
    // When set, it goes into the characteristic as its fixed value. It is copied at power-on, so a
    // later change has no effect until the service is published again.
    std::optional<Bytes> cachedInfo;

    void peripheralManagerDidUpdateState(PeripheralManager& m) override {
        EXPECT_TRUE(queue->isCurrent());
        events.push_back("state " + std::string(describe(m.state())));
        // Any other state is only recorded. Publishing starts from scratch at each power-on, with
        // new characteristics and a new service.
        if (m.state() != ManagerState::poweredOn) return;
        auto in = std::make_shared<MutableCharacteristic>(MutableCharacteristic{
            kIn, CharacteristicProperty::write | CharacteristicProperty::writeWithoutResponse,
            AttributePermission::writeable, std::nullopt});
        out = std::make_shared<MutableCharacteristic>(
            MutableCharacteristic{kOut, CharacteristicProperty::notify, AttributePermission::readable, std::nullopt});
        auto info = std::make_shared<MutableCharacteristic>(
            MutableCharacteristic{kInfo, CharacteristicProperty::read, AttributePermission::readable, cachedInfo});
        m.add(std::make_shared<MutableService>(MutableService{kService, true, {in, out, info}}));
    }
    void didAddService(PeripheralManager& m, const std::shared_ptr<MutableService>& s,
                       const std::optional<BluetoothError>& error) override {
        events.push_back(error ? "add failed: " + error->description : "added " + s->uuid.text());
        // Advertising starts only from here, once the service is in place; a failed add ends the
        // chain and no advertising event follows.
        if (!error) m.startAdvertising({{kService}, std::nullopt});
    }
    void didStartAdvertising(PeripheralManager&, const std::optional<BluetoothError>& error) override {
        events.push_back(error ? "advertising failed: " + error->description : "advertising");
    }
    void didReceiveReadRequest(PeripheralManager& m, const std::shared_ptr<ATTRequest>& r) override {
        events.push_back("read " + std::to_string(r->offset));
        // The delegate applies the offset itself: with 0123456789 and offset 4 the answer is
        // 456789. The offset must not exceed the length of readValue, so a test that reads further
        // first sets readAnswer to an error, which skips this step.
        if (readAnswer == ATTError::success)
            r->value.assign(readValue.begin() + static_cast<std::ptrdiff_t>(r->offset), readValue.end());
        m.respond(r, readAnswer);
    }
    void didReceiveWriteRequests(PeripheralManager& m, const std::vector<std::shared_ptr<ATTRequest>>& rs) override {
        events.push_back("writes " + std::to_string(rs.size()));
        for (const auto& r : rs) written.push_back(r->value);
        // A batch gets one response, given on its first request. The values are recorded before
        // this, so an unanswered write is still kept.
        if (answerWrites) m.respond(rs.front(), ATTError::success);
    }
    void didSubscribe(PeripheralManager&, const std::shared_ptr<const Central>& c,
                      const std::shared_ptr<MutableCharacteristic>& ch) override {
        EXPECT_EQ(ch, out) << "the delegate gets the very characteristic it published";
        events.push_back("subscribe");
        subscribers.push_back(c);
    }
    void didUnsubscribe(PeripheralManager&, const std::shared_ptr<const Central>&,
                        const std::shared_ptr<MutableCharacteristic>&) override {
        events.push_back("unsubscribe");
    }
    void isReadyToUpdateSubscribers(PeripheralManager&) override { events.push_back("ready"); }
};

class PeripheralManagerTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the manager goes before the delegate, the radio
    // and the queue it was given.
    DispatchQueue queue{"test.bluetooth"};
    BluetoothRadio radio;
    std::shared_ptr<Recorder> delegate = std::make_shared<Recorder>();
    std::unique_ptr<PeripheralManager> manager;

    void SetUp() override { delegate->queue = &queue; }
    // Separate from SetUp so that a test can prepare the delegate first. settle lets the first
    // state report arrive before the test goes on.
    void make() {
        manager = std::make_unique<PeripheralManager>(delegate, queue, PeripheralManager::Options{false}, radio);
        radio.settle();
    }
    // Hands over the events since the last call and leaves the list empty. Reading on the queue
    // puts it behind the delegate calls already waiting there and keeps the list on one thread.
    std::vector<std::string> events() {
        return queue.sync([&] { return std::exchange(delegate->events, {}); });
    }
    // With an empty list the value goes to every subscriber, otherwise only to those named. The
    // result is false when the value was not taken, and the caller has to send it again.
    bool update(const Bytes& value, std::vector<std::shared_ptr<const Central>> to = {}) {
        return queue.sync([&] { return manager->updateValue(value, delegate->out, to); });
    }
};

TEST_F(PeripheralManagerTest, ReportsItsStateAndDropsWhatItPublishedWhenPowerGoes) {
    make();
    EXPECT_EQ(manager->state(), ManagerState::poweredOff);
    EXPECT_EQ(events(), std::vector<std::string>{"state powered off"}) << "the first update tells the real state";
    EXPECT_FALSE(radio.managerOptions()->showPowerAlert);

    radio.powerOn();
    EXPECT_EQ(events(), (std::vector<std::string>{"state powered on", "added " + kService.text(), "advertising"}));
    ASSERT_EQ(radio.publishedServices().size(), 1u);
    auto service = radio.publishedServices()[0];
    EXPECT_TRUE(service.primary);
    ASSERT_EQ(service.characteristics.size(), 3u);
    EXPECT_EQ(service.characteristics[0].uuid, kIn);
    // In the Bluetooth standard's property bits, write is 0x08 and write without response is 0x04,
    // together 0x0C; notify alone is 0x10.
    EXPECT_EQ(service.characteristics[0].properties, 0x0Cu);
    EXPECT_EQ(service.characteristics[1].properties, 0x10u);
    EXPECT_EQ(radio.advertisement(), (AdvertisementData{{kService}, std::nullopt}));

    auto phone = radio.connect();
    ASSERT_TRUE(phone->subscribe(kOut));
    radio.powerOn();  // no change, no event
    radio.setState(ManagerState::unauthorized);
    // Losing power or permission ends the subscription without an unsubscribe event, so a delegate
    // has to conclude it from the state change.
    EXPECT_EQ(events(), (std::vector<std::string>{"subscribe", "state unauthorized"}));
    EXPECT_TRUE(radio.publishedServices().empty());
    EXPECT_FALSE(radio.advertisement());
    EXPECT_FALSE(phone->isSubscribed(kOut));
    EXPECT_EQ(phone->write(kIn, bytesOf("x")), ATTError::unlikelyError);
}

TEST_F(PeripheralManagerTest, PublishingAndAdvertisingFailAsTheTestAsks) {
    make();
    // The delegate publishes nothing while the power is off, so this service is added by hand to
    // provoke the error.
    queue.sync([&] { manager->add(std::make_shared<MutableService>(MutableService{kService, true, {}})); });
    radio.settle();
    EXPECT_EQ(events().back(), "add failed: Bluetooth is not powered on");

    radio.failNextServiceAdd("the service is too large");
    radio.powerOn();
    EXPECT_EQ(events().back(), "add failed: the service is too large");
    radio.powerOff();
    // The request to fail is used up by one attempt: the next power-on advertises normally.
    radio.failNextAdvertising("advertising is busy");
    radio.powerOn();
    EXPECT_EQ(events().back(), "advertising failed: advertising is busy");
    EXPECT_FALSE(radio.advertisement());
    radio.powerOff();
    radio.powerOn();
    EXPECT_EQ(events().back(), "advertising");
    // Of four attempts the first two failed, by power and by request. The last two added the
    // service, even though advertising failed after the first of them.
    EXPECT_EQ(radio.servicesAdded(), 2u);
}

TEST_F(PeripheralManagerTest, CentralsSubscribeWriteAndReadThroughTheDelegate) {
    make();
    radio.powerOn();
    // Discards the events of starting up, so the list compared at the end begins with the first
    // subscription.
    events();
    auto phone = radio.connect(185);
    EXPECT_FALSE(phone->subscribe(kIn)) << "the write characteristic cannot notify";
    EXPECT_TRUE(phone->subscribe(kOut));
    EXPECT_TRUE(phone->subscribe(kOut)) << "a repeated subscription is delivered again";
    EXPECT_EQ(queue.sync([&] { return delegate->subscribers.back()->maximumUpdateValueLength(); }), 185u);

    EXPECT_EQ(phone->write(kIn, bytesOf("abc")), ATTError::success);
    // A write that asks for no response returns nothing even though the delegate answered it.
    // Further down the same empty result means that the delegate stayed silent.
    EXPECT_EQ(phone->write(kIn, bytesOf("def"), false), std::nullopt);
    EXPECT_EQ(phone->writeAll(kIn, {bytesOf("g"), bytesOf("h")}), ATTError::success);
    EXPECT_EQ(phone->write(kOut, bytesOf("no")), ATTError::writeNotPermitted);
    queue.sync([&] { delegate->answerWrites = false; });
    EXPECT_EQ(phone->write(kIn, bytesOf("i")), std::nullopt) << "no answer from the delegate";

    auto read = phone->read(kInfo, 4);
    EXPECT_EQ(read.result, ATTError::success);
    EXPECT_EQ(read.value, bytesOf("456789"));
    // Must come before the read at offset 99, which lies beyond the ten bytes the delegate would
    // otherwise copy from.
    queue.sync([&] { delegate->readAnswer = ATTError::invalidOffset; });
    EXPECT_EQ(phone->read(kInfo, 99).result, ATTError::invalidOffset);
    EXPECT_EQ(phone->read(kIn).result, ATTError::readNotPermitted);

    phone->disconnect();
    // The subscription to kIn, the write to kOut and the read of kIn are turned down before they
    // reach the delegate, so they are absent here. Two subscriptions to the same characteristic
    // end in one unsubscribe.
    EXPECT_EQ(events(), (std::vector<std::string>{"subscribe", "subscribe", "writes 1", "writes 1", "writes 2",
                                                  "writes 1", "read 4", "read 99", "unsubscribe"}));
    // The five are abc, def, g, h and i; the last counts although it was not answered.
    EXPECT_EQ(queue.sync([&] { return delegate->written.size(); }), 5u);
}

TEST_F(PeripheralManagerTest, ACachedValueIsAnsweredByTheSystem) {
    // Has to be set before power-on, when the characteristic is built.
    delegate->cachedInfo = bytesOf("cached");
    make();
    radio.powerOn();
    events();
    auto phone = radio.connect();
    auto read = phone->read(kInfo, 2);
    EXPECT_EQ(read.result, ATTError::success);
    // The system applies the offset here: two bytes into cached leaves ched, and 7 lies past its
    // six bytes. The empty event list shows that the delegate was not asked.
    EXPECT_EQ(read.value, bytesOf("ched"));
    EXPECT_EQ(phone->read(kInfo, 7).result, ATTError::invalidOffset);
    EXPECT_TRUE(events().empty());
}

TEST_F(PeripheralManagerTest, NotificationsReachSubscribersCutToTheirLengthUntilTheQueueIsFull) {
    make();
    radio.powerOn();
    auto small = radio.connect(24);
    auto large = radio.connect(512);
    auto absent = radio.connect(512);
    small->subscribe(kOut);
    large->subscribe(kOut);

    auto tiny = radio.connect(4);
    tiny->subscribe(kOut);
    const auto value = bytesOf("abcdefghijklmnopqrstuvwxyz");
    EXPECT_TRUE(update(value));
    // The value has 26 letters and this central takes 24, so the last two are cut off, not sent in
    // a second notification.
    EXPECT_EQ(small->takeNotifications(), std::vector<Bytes>{bytesOf("abcdefghijklmnopqrstuvwx")});
    EXPECT_EQ(tiny->takeNotifications(), std::vector<Bytes>{bytesOf("abcdefghijklmnopqrst")})
        << "20 bytes always fit";
    EXPECT_EQ(large->takeNotifications(), std::vector<Bytes>{value});
    EXPECT_EQ(absent->notificationCount(), 0u);
    EXPECT_TRUE(update(bytesOf("only"), {large->central()}));
    EXPECT_EQ(small->notificationCount() + tiny->notificationCount(), 0u);
    EXPECT_EQ(large->takeReceived(), bytesOf("only"));

    // There is room for one value, so the first is taken and the next two are refused and counted.
    // Refused values are not kept, which is why only 1 arrives.
    radio.setTransmitRoom(1);
    events();
    EXPECT_TRUE(update(bytesOf("1"), {large->central()}));
    EXPECT_FALSE(update(bytesOf("2"), {large->central()}));
    EXPECT_FALSE(update(bytesOf("3"), {large->central()}));
    EXPECT_EQ(large->takeReceived(), bytesOf("1"));
    EXPECT_EQ(radio.refusedUpdates(), 2u);
    radio.readyAgain();
    // Two refusals lead to a single ready event.
    EXPECT_EQ(events(), std::vector<std::string>{"ready"});
    radio.readyAgain();
    EXPECT_TRUE(events().empty()) << "no refusal, no ready event";
    EXPECT_TRUE(update(bytesOf("2"), {large->central()}));
    EXPECT_TRUE(large->waitForBytes(1, Duration::zero()));

    radio.powerOff();
    EXPECT_FALSE(update(bytesOf("off")));
}

TEST_F(PeripheralManagerTest, EventsForADelegateThatIsGoneAreDroppedButTheStateFollows) {
    make();
    // The manager does not keep its delegate alive, so this destroys the recorder. From here on
    // the test must not call events or update, as both go through the delegate pointer.
    delegate.reset();
    radio.powerOn();
    EXPECT_EQ(manager->state(), ManagerState::poweredOn);
    manager.reset();
    EXPECT_FALSE(radio.hasManager());
    // The radio has to accept a change of state with no manager attached.
    radio.powerOff();
}

}  // namespace
