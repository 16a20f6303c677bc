#pragma once
// The Bluetooth LE peripheral role: a GATT server that publishes services, advertises them, and
// talks to the centrals (phones) that connect to it.
//
// On a Mac this is the system's peripheral manager. Here there is no radio: `BluetoothRadio`
// simulates the Mac's Bluetooth controller and the air around it, in memory and deterministic.
// The program only creates a `PeripheralManager` and implements the delegate; tests take the
// phone's side through `BluetoothRadio` and `SimulatedCentral`: they switch the power, connect
// centrals with a chosen maximum update length, subscribe, write, read, and make the transmit
// queue full and later ready again.
//
// Threading: every delegate call is delivered on the queue the manager was created with, never
// inline from the caller of a test-side operation. The test-side operations wait until the
// delegate has handled what they delivered, so a test sees the program's reaction as soon as the
// call returns. The manager's own calls (`add`, `updateValue`, `respond`, ...) are made by the
// delegate on that queue.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneCore/link/Types.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane::platform {

// A 128-bit Bluetooth UUID in its text form; compared without regard to letter case.
class BluetoothUUID {
public:
    BluetoothUUID() = default;
    explicit BluetoothUUID(std::string_view text);
    // Upper-case with hyphens, as the system prints it.
    const std::string& text() const { return text_; }
    bool operator==(const BluetoothUUID&) const = default;
    bool operator<(const BluetoothUUID& other) const { return text_ < other.text_; }

private:
    std::string text_;
};

enum class ManagerState { unknown, resetting, unsupported, unauthorized, poweredOff, poweredOn };
std::string_view describe(ManagerState state);

// Characteristic properties and attribute permissions, with their GATT values.
namespace CharacteristicProperty {
inline constexpr std::uint32_t read = 0x02;
inline constexpr std::uint32_t writeWithoutResponse = 0x04;
inline constexpr std::uint32_t write = 0x08;
inline constexpr std::uint32_t notify = 0x10;
}  // namespace CharacteristicProperty
namespace AttributePermission {
inline constexpr std::uint32_t readable = 0x01;
inline constexpr std::uint32_t writeable = 0x02;
}  // namespace AttributePermission

// ATT results of a request.
enum class ATTError : std::uint8_t {
    success = 0x00,
    invalidHandle = 0x01,
    readNotPermitted = 0x02,
    writeNotPermitted = 0x03,
    requestNotSupported = 0x06,
    invalidOffset = 0x07,
    invalidAttributeValueLength = 0x0D,
    unlikelyError = 0x0E,
};

// A characteristic the peripheral publishes. Without a value, every read and write goes to the
// delegate; with one, the system answers reads itself. Identity matters: the manager hands the
// delegate the very object that was published.
struct MutableCharacteristic {
    BluetoothUUID uuid;
    std::uint32_t properties = 0;
    std::uint32_t permissions = 0;
    std::optional<Bytes> value;
};

struct MutableService {
    BluetoothUUID uuid;
    bool primary = true;
    std::vector<std::shared_ptr<MutableCharacteristic>> characteristics;
};

// A connected central (a phone). Its identifier stays the same while it is connected.
class Central {
public:
    Central(BluetoothUUID identifier, std::size_t maximumUpdateValueLength)
        : identifier_(std::move(identifier)), maximumUpdateValueLength_(maximumUpdateValueLength) {}
    const BluetoothUUID& identifier() const { return identifier_; }
    // The longest value one notification to this central can carry.
    std::size_t maximumUpdateValueLength() const { return maximumUpdateValueLength_; }

private:
    BluetoothUUID identifier_;
    std::size_t maximumUpdateValueLength_;
};

// One read or write request. For a read, the delegate puts the answer into `value` before it
// responds.
struct ATTRequest {
    std::shared_ptr<const Central> central;
    std::shared_ptr<MutableCharacteristic> characteristic;
    std::size_t offset = 0;
    Bytes value;
};

struct AdvertisementData {
    std::vector<BluetoothUUID> serviceUUIDs;
    std::optional<std::string> localName;
    bool operator==(const AdvertisementData&) const = default;
};

// An error the system reports with a callback.
struct BluetoothError {
    std::string description;
};

class PeripheralManager;

class PeripheralManagerDelegate {
public:
    virtual ~PeripheralManagerDelegate() = default;
    virtual void peripheralManagerDidUpdateState(PeripheralManager& manager) = 0;
    virtual void didAddService(PeripheralManager&, const std::shared_ptr<MutableService>&,
                               const std::optional<BluetoothError>&) {}
    virtual void didStartAdvertising(PeripheralManager&, const std::optional<BluetoothError>&) {}
    virtual void didReceiveReadRequest(PeripheralManager&, const std::shared_ptr<ATTRequest>&) {}
    virtual void didReceiveWriteRequests(PeripheralManager&, const std::vector<std::shared_ptr<ATTRequest>>&) {}
    virtual void didSubscribe(PeripheralManager&, const std::shared_ptr<const Central>&,
                              const std::shared_ptr<MutableCharacteristic>&) {}
    virtual void didUnsubscribe(PeripheralManager&, const std::shared_ptr<const Central>&,
                                const std::shared_ptr<MutableCharacteristic>&) {}
    virtual void isReadyToUpdateSubscribers(PeripheralManager&) {}
};

class BluetoothRadio;

class PeripheralManager {
public:
    struct Options {
        // Whether the system asks the user to switch Bluetooth on when it is off.
        bool showPowerAlert = true;
    };

    // Starts in state `unknown`; the real state follows as the first state update.
    // The delegate is held weakly; events for a delegate that is gone are dropped.
    PeripheralManager(std::weak_ptr<PeripheralManagerDelegate> delegate, DispatchQueue& queue, Options options,
                      BluetoothRadio& radio);
    PeripheralManager(std::weak_ptr<PeripheralManagerDelegate> delegate, DispatchQueue& queue, Options options);
    ~PeripheralManager();
    PeripheralManager(const PeripheralManager&) = delete;
    PeripheralManager& operator=(const PeripheralManager&) = delete;

    ManagerState state() const;
    DispatchQueue& queue() const;

    // Publishes a service; `didAddService` follows.
    void add(std::shared_ptr<MutableService> service);
    void remove(const std::shared_ptr<MutableService>& service);
    void removeAllServices();

    // `didStartAdvertising` follows.
    void startAdvertising(AdvertisementData data);
    void stopAdvertising();
    bool isAdvertising() const;

    // Sends `value` as a notification of `characteristic` to `centrals` (all subscribers when
    // empty). False when the transmit queue is full: nothing was sent, and
    // `isReadyToUpdateSubscribers` follows once there is room again. A value longer than a
    // central's maximum update length (never less than 20, the smallest ATT MTU's) is cut to
    // that length, as the system does.
    bool updateValue(const Bytes& value, const std::shared_ptr<MutableCharacteristic>& characteristic,
                     const std::vector<std::shared_ptr<const Central>>& centrals);

    // Answers a read or write request.
    void respond(const std::shared_ptr<ATTRequest>& request, ATTError result);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

class SimulatedCentral;

// What the system would have published: a snapshot for tests.
struct PublishedCharacteristic {
    BluetoothUUID uuid;
    std::uint32_t properties = 0;
    std::uint32_t permissions = 0;
    bool hasValue = false;
};
struct PublishedService {
    BluetoothUUID uuid;
    bool primary = true;
    std::vector<PublishedCharacteristic> characteristics;
};

// The Mac's Bluetooth controller and the air around it. Thread-safe.
class BluetoothRadio {
public:
    BluetoothRadio();
    ~BluetoothRadio();
    BluetoothRadio(const BluetoothRadio&) = delete;
    BluetoothRadio& operator=(const BluetoothRadio&) = delete;

    // The one the program's managers use. It starts powered off: there is no radio here.
    static BluetoothRadio& shared();
    // Back to a powered-off radio without centrals or injected failures; managers that still
    // exist keep running but see no further events from before.
    void reset();

    // Switches the controller's state and tells every manager (waits until each delegate has
    // handled the update). Leaving `poweredOn` drops every published service, stops
    // advertising and forgets every subscription without unsubscribe events, as the system does.
    void setState(ManagerState state);
    ManagerState state() const;
    void powerOn() { setState(ManagerState::poweredOn); }
    void powerOff() { setState(ManagerState::poweredOff); }

    // Waits until every manager's queue has run what was delivered so far.
    void settle();

    // Observation of the most recent manager that still exists.
    bool hasManager() const;
    std::size_t managerCount() const;
    std::optional<PeripheralManager::Options> managerOptions() const;
    std::vector<PublishedService> publishedServices() const;
    std::optional<AdvertisementData> advertisement() const;
    // How many times a service was added and advertising started, over the radio's life.
    std::size_t servicesAdded() const;
    std::size_t advertisingStarts() const;

    // The next `add` or `startAdvertising` fails with this description.
    void failNextServiceAdd(std::string description);
    void failNextAdvertising(std::string description);

    // The transmit queue: unlimited until a test limits it. With room for `n` more notifications
    // the (n+1)th is refused. `setTransmitQueueFull()` is room for none.
    void setTransmitRoom(std::size_t n);
    void setTransmitQueueFull() { setTransmitRoom(0); }
    // Unlimited room again; the managers that were refused an update get
    // `isReadyToUpdateSubscribers` (waits until they handled it).
    void readyAgain();
    // Notifications refused since the radio started.
    std::size_t refusedUpdates() const;

    // A phone comes into range and connects; it talks to the most recent manager.
    std::shared_ptr<SimulatedCentral> connect(std::size_t maximumUpdateValueLength = 185);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    friend class PeripheralManager;
    friend class SimulatedCentral;
};

// The phone's side of one connection, for tests. Every operation delivers its event to the
// manager's queue and returns once the delegate has handled it.
class SimulatedCentral {
public:
    std::shared_ptr<const Central> central() const { return central_; }
    const BluetoothUUID& identifier() const { return central_->identifier(); }

    // False when the manager publishes no such characteristic or it cannot notify.
    bool subscribe(const BluetoothUUID& characteristic);
    bool unsubscribe(const BluetoothUUID& characteristic);
    bool isSubscribed(const BluetoothUUID& characteristic) const;
    // Goes out of range: unsubscribes from everything it was subscribed to.
    void disconnect();

    // A write request. The result is the delegate's answer (nothing when it gave none, or for a
    // write without response); the system itself refuses writes the characteristic does not allow.
    std::optional<ATTError> write(const BluetoothUUID& characteristic, const Bytes& value, bool withResponse = true);
    // Several writes delivered as one list, as the system does with queued writes.
    std::optional<ATTError> writeAll(const BluetoothUUID& characteristic, const std::vector<Bytes>& values);

    struct ReadResult {
        std::optional<ATTError> result;  // nothing when the delegate did not answer
        Bytes value;
    };
    ReadResult read(const BluetoothUUID& characteristic, std::size_t offset = 0);

    // Notifications received so far, each as it arrived, and taken out.
    std::vector<Bytes> takeNotifications();
    std::size_t notificationCount() const;
    // The received notifications joined into one stream, and taken out.
    Bytes takeReceived();
    // Waits until at least `n` bytes of notifications are waiting (or `timeout` passes); true when
    // they are. For end-to-end tests where the program answers on its own threads.
    bool waitForBytes(std::size_t n, Duration timeout);
    // Called on the manager's queue for every notification, in addition to keeping it.
    void onNotification(std::function<void(const Bytes&)> handler);

    SimulatedCentral(std::shared_ptr<BluetoothRadio::Impl> radio, std::shared_ptr<const Central> central);

private:
    friend class PeripheralManager;
    std::shared_ptr<BluetoothRadio::Impl> radio_;
    std::shared_ptr<const Central> central_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Bytes> notifications_;
    std::size_t waitingBytes_ = 0;
    std::function<void(const Bytes&)> handler_;
    void receive(const Bytes& value);
    std::optional<ATTError> sendWrites(const BluetoothUUID& characteristic, const std::vector<Bytes>& values,
                                       bool withResponse);
    std::optional<ATTError> takeResponse(PeripheralManager::Impl& manager, const ATTRequest& request);
};

}  // namespace corvane::platform
