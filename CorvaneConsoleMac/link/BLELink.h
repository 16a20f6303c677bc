#pragma once
// The link of a phone that reached this Mac over Bluetooth LE. The phone's writes to the
// to-computer characteristic are the bytes towards the Mac; the Mac's bytes go back as
// notifications of the to-phone characteristic, cut into portions the phone can take, and wait in
// an outbox whenever the system's transmit queue is full.
//
// Everything here runs on the server queue: the peripheral delivers the phone's writes and the
// system's events there, and the connection above writes and closes there.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/link/Link.h"
#include "Platform/CoreBluetooth/PeripheralManager.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class BluetoothPeripheral;

class BLELink final : public Link, public std::enable_shared_from_this<BLELink> {
public:
    // One notification carries at least this much and at most this much, whatever the phone says.
    static constexpr std::size_t minimumPortion = 20;
    static constexpr std::size_t maximumPortion = 512;
    // How long close() lets the outbox drain before it drops the rest.
    static constexpr double closeGraceSeconds = 1.0;
    // A wait longer than this is logged, once per wait.
    static constexpr double stallSeconds = 2.0;

    BLELink(std::shared_ptr<const platform::Central> central, std::weak_ptr<BluetoothPeripheral> owner);

    const std::string& transport() const override { return transport_; }
    void start(std::function<void(Bytes)> onData, std::function<void()> onClose) override;
    void write(Bytes bytes) override;
    std::size_t queued() const override { return outboxSize(); }
    void close() override;

    const std::shared_ptr<const platform::Central>& central() const { return central_; }
    // The size of the notifications this phone gets.
    std::size_t portionSize() const;
    std::size_t outboxSize() const { return outbox_.size() - outboxHead_; }
    bool isDone() const { return done_; }

private:
    friend class BluetoothPeripheral;

    // A write of the phone: to the connection once it started the link, kept until then.
    void received(Bytes bytes);
    // Sends as much of the outbox as the system accepts.
    void pump();
    // Every 0.1 s, from the peripheral's retry timer.
    void retryIfWaiting();
    // Ends the link at once, dropping what was not sent.
    void finishClose();
    Bytes nextPortion() const;
    void dropPortion(std::size_t n);
    void clearOutbox();
    std::optional<TimePoint> now() const;

    std::string transport_ = "ble";
    std::shared_ptr<const platform::Central> central_;
    std::weak_ptr<BluetoothPeripheral> owner_;
    std::function<void(Bytes)> onData_;
    std::function<void()> onClose_;
    std::vector<Bytes> early_;
    // Bytes from outboxHead_ on are waiting; the sent front is cut off in large steps.
    Bytes outbox_;
    std::size_t outboxHead_ = 0;
    bool closing_ = false;
    bool done_ = false;
    std::optional<TimePoint> waitingSince_;
    bool reportedStall_ = false;
};

}  // namespace corvane
