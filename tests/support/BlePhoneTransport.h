#pragma once
// A phone's Bluetooth LE link to the Mac, through the Core Bluetooth stand-in: it subscribes to
// the to-phone characteristic, writes the stream to the to-computer characteristic and reads the
// Mac's notifications back as a stream. Give it to PhoneClient to run the same phone over
// Bluetooth LE as over TCP.
#include <memory>

#include "Platform/CoreBluetooth/PeripheralManager.h"
#include "tests/support/PhoneClient.h"

namespace corvane::test {

class BlePhoneTransport final : public PhoneTransport {
public:
    explicit BlePhoneTransport(platform::BluetoothRadio& radio, std::size_t maximumUpdateValueLength = 185);
    ~BlePhoneTransport() override;

    std::string name() const override { return "ble"; }
    void open() override;
    bool isOpen() const override;
    void send(const Bytes& bytes) override;
    // A phone learns that the Mac ended its link only when the subscription goes away (Bluetooth
    // off); a link the Mac closed otherwise just falls silent.
    std::optional<Bytes> receive(Millis wait) override;
    void close() override;

    // The phone's side of the connection, once open.
    const std::shared_ptr<platform::SimulatedCentral>& central() const { return central_; }

    // The longest value one write carries (an ATT attribute value's limit).
    static constexpr std::size_t maximumWrite = 512;

private:
    platform::BluetoothRadio& radio_;
    std::size_t maximumUpdateValueLength_;
    std::shared_ptr<platform::SimulatedCentral> central_;
    bool subscribed_ = false;
};

}  // namespace corvane::test
