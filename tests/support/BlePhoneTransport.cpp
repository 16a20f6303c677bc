/*
 * Carries a phone's byte stream over a simulated Bluetooth LE connection. The first open() makes
 * the central, and later ones subscribe again on that same central. send() cuts outgoing bytes
 * into writes, and receive() collects what the notifications brought. The subscribed flag gates
 * both, and it falls on close() or when receive() finds the subscription gone.
 */
#include "tests/support/BlePhoneTransport.h"

#include <algorithm>

#include "CorvaneCore/link/Spec.h"

namespace corvane::test {

using platform::BluetoothUUID;

namespace {
const BluetoothUUID& toComputer() {
    static const BluetoothUUID id(Spec::bleToComputer);
    return id;
}
const BluetoothUUID& toPhone() {
    static const BluetoothUUID id(Spec::bleToPhone);
    return id;
}
}  // namespace

BlePhoneTransport::BlePhoneTransport(platform::BluetoothRadio& radio, std::size_t maximumUpdateValueLength)
    : radio_(radio), maximumUpdateValueLength_(maximumUpdateValueLength) {}

BlePhoneTransport::~BlePhoneTransport() { close(); }

void BlePhoneTransport::open() {
    if (!central_) central_ = radio_.connect(maximumUpdateValueLength_);
    if (!central_->subscribe(toPhone())) throw PhoneError("the Mac offers no Bluetooth LE service");
    subscribed_ = true;
}

bool BlePhoneTransport::isOpen() const { return subscribed_; }

void BlePhoneTransport::send(const Bytes& bytes) {
    if (!subscribed_) return;
    // 1200 bytes go out as writes of 512, 512 and 176; an empty input writes nothing.
    for (std::size_t at = 0; at < bytes.size(); at += maximumWrite) {
        auto end = std::min(bytes.size(), at + maximumWrite);
        central_->write(toComputer(), Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                            bytes.begin() + static_cast<std::ptrdiff_t>(end)));
    }
}

std::optional<Bytes> BlePhoneTransport::receive(Millis wait) {
    if (!subscribed_) return std::nullopt;
    // Notifications come in on the Mac's queue; look at the subscription now and then, so a
    // Bluetooth that went off ends the wait.
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        // Bytes are looked for before the subscription is checked, so data that came in ahead of a
        // loss is still delivered. A wait of zero looks once.
        if (central_->waitForBytes(1, std::clamp(left, Millis::zero(), Millis(50)))) return central_->takeReceived();
        if (!central_->isSubscribed(toPhone())) {
            subscribed_ = false;
            return std::nullopt;
        }
        // Empty bytes mean the time ran out with the link still up; nullopt means the link ended.
        if (left <= Millis::zero()) return Bytes{};
    }
}

void BlePhoneTransport::close() {
    if (!central_) return;
    if (subscribed_) central_->disconnect();
    subscribed_ = false;
}

}  // namespace corvane::test
