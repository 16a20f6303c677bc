#pragma once
// This Mac as a Bluetooth LE peripheral: one primary service with a characteristic the phone
// writes to, one the Mac notifies on and a readable info characteristic. Every phone that
// subscribes to the notify characteristic becomes a `BLELink`, handed to the server.
//
// All of it lives on the server queue: the peripheral manager delivers its events there, and the
// retry timer and the links' delayed closes run there.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "CorvaneConsoleMac/link/BLELink.h"
#include "CorvaneCore/link/Types.h"
#include "Platform/CoreBluetooth/PeripheralManager.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class BluetoothPeripheral final : public platform::PeripheralManagerDelegate,
                                  public std::enable_shared_from_this<BluetoothPeripheral> {
public:
    // What the peripheral uses of the server: intake of a new link, the info value and the log.
    struct ServerHooks {
        std::function<void(std::shared_ptr<BLELink>)> acceptBluetooth;
        std::function<Bytes()> bleInfo;
        LogFunction log;
    };

    static constexpr double retryInterval = 0.1;
    // A full transmit queue that lasted longer than this is logged when it clears.
    static constexpr double fullQueueReportSeconds = 1.0;

    // Make it with std::make_shared: `start` hands the manager a weak reference to it.
    BluetoothPeripheral(ServerHooks server, DispatchQueue& queue,
                        platform::BluetoothRadio& radio = platform::BluetoothRadio::shared());
    ~BluetoothPeripheral() override;

    static const platform::BluetoothUUID& service();
    static const platform::BluetoothUUID& toComputerID();
    static const platform::BluetoothUUID& toPhoneID();
    static const platform::BluetoothUUID& infoID();

    // Creates the peripheral manager and the retry timer; once.
    void start();
    // True while advertising runs. Server queue.
    bool isOn() const { return isOn_; }
    DispatchQueue& queue() const { return queue_; }

    // The link of a subscribed phone, if any. Server queue.
    std::shared_ptr<BLELink> link(const platform::BluetoothUUID& central) const;
    std::size_t linkCount() const { return links_.size(); }

    // The peripheral manager's events.
    void peripheralManagerDidUpdateState(platform::PeripheralManager& manager) override;
    void didAddService(platform::PeripheralManager& manager, const std::shared_ptr<platform::MutableService>& service,
                       const std::optional<platform::BluetoothError>& error) override;
    void didStartAdvertising(platform::PeripheralManager& manager,
                             const std::optional<platform::BluetoothError>& error) override;
    void didReceiveReadRequest(platform::PeripheralManager& manager,
                               const std::shared_ptr<platform::ATTRequest>& request) override;
    void didReceiveWriteRequests(platform::PeripheralManager& manager,
                                 const std::vector<std::shared_ptr<platform::ATTRequest>>& requests) override;
    void didSubscribe(platform::PeripheralManager& manager, const std::shared_ptr<const platform::Central>& central,
                      const std::shared_ptr<platform::MutableCharacteristic>& characteristic) override;
    void didUnsubscribe(platform::PeripheralManager& manager, const std::shared_ptr<const platform::Central>& central,
                        const std::shared_ptr<platform::MutableCharacteristic>& characteristic) override;
    void isReadyToUpdateSubscribers(platform::PeripheralManager& manager) override;

private:
    friend class BLELink;

    // One notification to one phone; false when the transmit queue is full.
    bool notify(const Bytes& bytes, const std::shared_ptr<const platform::Central>& central);
    // Removes the link from `links_` if it is still the entry of its central.
    void forget(const BLELink& link);
    // Ends every link at once (the connections above close with "the link ended").
    void endAllLinks();
    std::vector<std::shared_ptr<BLELink>> currentLinks() const;
    void log(const std::string& line) const;

    ServerHooks server_;
    DispatchQueue& queue_;
    platform::BluetoothRadio& radio_;
    std::unique_ptr<platform::PeripheralManager> manager_;
    std::shared_ptr<platform::MutableCharacteristic> toPhone_;
    std::map<platform::BluetoothUUID, std::shared_ptr<BLELink>> links_;
    bool isOn_ = false;
    std::optional<RepeatingTimer> retry_;
    std::optional<TimePoint> fullSince_;
};

}  // namespace corvane
