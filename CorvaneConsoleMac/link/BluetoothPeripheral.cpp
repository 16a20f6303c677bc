/*
 * Publishes the Bluetooth service and sends each system event to the link of the phone it
 * concerns. Setup is a chain of callbacks: start() creates the manager, power-on adds the service,
 * the added service starts advertising, and only its success sets `isOn_`. A subscription puts a
 * link in `links_` under the phone's identifier. Writes are looked up there, and an unsubscribe, a
 * new subscription or the loss of power ends the link. Outgoing bytes pass through notify(). After
 * it has refused some, the system's ready event and the retry timer prompt the links again.
 */
#include "CorvaneConsoleMac/link/BluetoothPeripheral.h"

#include <chrono>
#include <cstdio>

#include "CorvaneCore/link/Spec.h"

namespace corvane {

using namespace platform;

BluetoothPeripheral::BluetoothPeripheral(ServerHooks server, DispatchQueue& queue, BluetoothRadio& radio)
    : server_(std::move(server)), queue_(queue), radio_(radio) {}

BluetoothPeripheral::~BluetoothPeripheral() = default;

const BluetoothUUID& BluetoothPeripheral::service() {
    static const BluetoothUUID id(Spec::bleService);
    return id;
}
const BluetoothUUID& BluetoothPeripheral::toComputerID() {
    static const BluetoothUUID id(Spec::bleToComputer);
    return id;
}
const BluetoothUUID& BluetoothPeripheral::toPhoneID() {
    static const BluetoothUUID id(Spec::bleToPhone);
    return id;
}
const BluetoothUUID& BluetoothPeripheral::infoID() {
    static const BluetoothUUID id(Spec::bleInfo);
    return id;
}

void BluetoothPeripheral::log(const std::string& line) const {
    if (server_.log) server_.log(line);
}

void BluetoothPeripheral::start() {
    // A second call keeps the manager and timer that already exist.
    if (manager_) return;
    // The system is not to ask the user to switch Bluetooth on: phones can use Wi-Fi.
    manager_ = std::make_unique<PeripheralManager>(weak_from_this(), queue_, PeripheralManager::Options{false}, radio_);
    // The timer belongs to this object, so its block holds only a weak reference; a strong one
    // would keep the peripheral alive for good.
    retry_.emplace(queue_, seconds(retryInterval), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        for (const auto& link : self->currentLinks()) link->retryIfWaiting();
    });
}

std::shared_ptr<BLELink> BluetoothPeripheral::link(const BluetoothUUID& central) const {
    auto it = links_.find(central);
    return it == links_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<BLELink>> BluetoothPeripheral::currentLinks() const {
    std::vector<std::shared_ptr<BLELink>> out;
    out.reserve(links_.size());
    for (const auto& [id, link] : links_) out.push_back(link);
    return out;
}

void BluetoothPeripheral::endAllLinks() {
    // Ending a link closes its connection, which may call back here: work on a copy.
    auto links = currentLinks();
    // Emptied before the first link is ended, so a call back into this object finds no entry left;
    // the local copy keeps the links alive until the loop is through.
    links_.clear();
    for (const auto& link : links) link->finishClose();
}

void BluetoothPeripheral::peripheralManagerDidUpdateState(PeripheralManager& manager) {
    if (manager.state() == ManagerState::poweredOn) {
        auto toComputer = std::make_shared<MutableCharacteristic>(MutableCharacteristic{
            toComputerID(), CharacteristicProperty::write | CharacteristicProperty::writeWithoutResponse,
            AttributePermission::writeable, std::nullopt});
        auto toPhone = std::make_shared<MutableCharacteristic>(MutableCharacteristic{
            toPhoneID(), CharacteristicProperty::notify, AttributePermission::readable, std::nullopt});
        // No fixed value is given, so the system passes reads on to didReceiveReadRequest instead
        // of answering them itself.
        auto info = std::make_shared<MutableCharacteristic>(
            MutableCharacteristic{infoID(), CharacteristicProperty::read, AttributePermission::readable, std::nullopt});
        auto published = std::make_shared<MutableService>(MutableService{service(), true, {toComputer, toPhone, info}});
        // Kept because notify() must name the published characteristic object when it sends.
        toPhone_ = toPhone;
        // Power can come on more than once in a run; without this the service would be added a
        // second time.
        manager.removeAllServices();
        manager.add(published);
        return;
    }
    // `isOn_` is tested before it is cleared, so a series of states without power logs the line
    // once, and not at all if advertising never began.
    if (isOn_) log("Bluetooth is off or not allowed; phones can still use Wi-Fi");
    isOn_ = false;
    endAllLinks();
    toPhone_.reset();
}

void BluetoothPeripheral::didAddService(PeripheralManager& manager, const std::shared_ptr<MutableService>&,
                                        const std::optional<BluetoothError>& error) {
    // The chain stops here on an error: nothing is advertised, and the next power-on event is what
    // starts it again.
    if (error) {
        log("couldn't offer the Bluetooth service: " + error->description);
        return;
    }
    manager.startAdvertising(AdvertisementData{{service()}, std::nullopt});
}

void BluetoothPeripheral::didStartAdvertising(PeripheralManager&, const std::optional<BluetoothError>& error) {
    if (error) {
        log("couldn't advertise over Bluetooth: " + error->description);
        return;
    }
    isOn_ = true;
    log("Bluetooth ready for phones");
}

void BluetoothPeripheral::didReceiveReadRequest(PeripheralManager& manager, const std::shared_ptr<ATTRequest>& request) {
    if (!request->characteristic || request->characteristic->uuid != infoID()) {
        manager.respond(request, ATTError::requestNotSupported);
        return;
    }
    Bytes value = server_.bleInfo ? server_.bleInfo() : Bytes{};
    // An offset equal to the size is valid and gives an empty rest. With a 30-byte value, offset
    // 22 returns the last 8 bytes, 30 returns none with success, and 31 is refused.
    if (request->offset > value.size()) {
        manager.respond(request, ATTError::invalidOffset);
        return;
    }
    request->value.assign(value.begin() + static_cast<std::ptrdiff_t>(request->offset), value.end());
    manager.respond(request, ATTError::success);
}

void BluetoothPeripheral::didReceiveWriteRequests(PeripheralManager& manager,
                                                  const std::vector<std::shared_ptr<ATTRequest>>& requests) {
    // The answer below goes to the first request, so there must be one.
    if (requests.empty()) return;
    for (const auto& request : requests) {
        if (!request->characteristic || request->characteristic->uuid != toComputerID() || request->value.empty())
            continue;
        auto link = this->link(request->central->identifier());
        // Bytes from a phone that has not subscribed, or whose link has ended, are dropped.
        if (!link || link->isDone()) continue;
        link->received(request->value);
    }
    // The phone waits for an answer to the list, whatever became of its parts.
    manager.respond(requests.front(), ATTError::success);
}

void BluetoothPeripheral::didSubscribe(PeripheralManager&, const std::shared_ptr<const Central>& central,
                                       const std::shared_ptr<MutableCharacteristic>& characteristic) {
    if (!characteristic || characteristic->uuid != toPhoneID()) return;
    // A phone that subscribes again has lost its earlier link, whatever the system noticed.
    if (auto old = link(central->identifier())) {
        links_.erase(central->identifier());
        old->finishClose();
    }
    auto fresh = std::make_shared<BLELink>(central, weak_from_this());
    // Registered before the server hears of it, so link() and incoming writes already find it
    // while the server takes it in.
    links_[central->identifier()] = fresh;
    if (server_.acceptBluetooth) server_.acceptBluetooth(fresh);
}

void BluetoothPeripheral::didUnsubscribe(PeripheralManager&, const std::shared_ptr<const Central>& central,
                                         const std::shared_ptr<MutableCharacteristic>& characteristic) {
    if (!characteristic || characteristic->uuid != toPhoneID()) return;
    log("Bluetooth: a phone unsubscribed (it disconnected or closed the session)");
    auto it = links_.find(central->identifier());
    if (it == links_.end()) return;
    auto link = it->second;
    // The entry goes first and the local pointer keeps the link alive, so whatever finishClose()
    // sets off no longer meets it in `links_`.
    links_.erase(it);
    link->finishClose();
}

void BluetoothPeripheral::isReadyToUpdateSubscribers(PeripheralManager&) {
    auto now = queue_.clock().now();
    // Full since 10.0 s and ready at 11.5 s logs 1.5 s; ready at 10.8 s logs nothing.
    if (fullSince_ && now - *fullSince_ > seconds(fullQueueReportSeconds)) {
        double waited = std::chrono::duration<double>(now - *fullSince_).count();
        char line[80];
        std::snprintf(line, sizeof line, "Bluetooth: the send queue was full for %.1f s", waited);
        log(line);
    }
    // Cleared before pumping, because a pump may fill the queue again and notify() must then
    // record a new start.
    fullSince_.reset();
    for (const auto& link : currentLinks()) link->pump();
}

bool BluetoothPeripheral::notify(const Bytes& bytes, const std::shared_ptr<const Central>& central) {
    // Without a published characteristic the bytes count as taken and are dropped; false would
    // tell the link to wait for room in the queue.
    if (!manager_ || !toPhone_) return true;
    if (!manager_->updateValue(bytes, toPhone_, {central})) {
        // Only the first refusal sets the time, so later ones don't shorten the measured wait.
        if (!fullSince_) fullSince_ = queue_.clock().now();
        return false;
    }
    return true;
}

void BluetoothPeripheral::forget(const BLELink& link) {
    auto it = links_.find(link.central()->identifier());
    // The pointer is compared too: after a phone subscribes again, its old link has the same
    // identifier and must not remove the new one.
    if (it != links_.end() && it->second.get() == &link) links_.erase(it);
}

}  // namespace corvane
