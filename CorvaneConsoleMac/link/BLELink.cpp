/*
 * Carries a byte stream to and from one Bluetooth central. Outgoing bytes collect in an outbox
 * that is sent portion by portion until the peripheral refuses one; a later pump resumes from the
 * same byte. Incoming bytes are held until start supplies the handlers. Closing lets the outbox
 * drain first, but only for a limited grace period.
 */
#include "CorvaneConsoleMac/link/BLELink.h"

#include <algorithm>

#include "CorvaneConsoleMac/link/BluetoothPeripheral.h"

namespace corvane {

BLELink::BLELink(std::shared_ptr<const platform::Central> central, std::weak_ptr<BluetoothPeripheral> owner)
    : central_(std::move(central)), owner_(std::move(owner)) {}

std::size_t BLELink::portionSize() const {
    return std::clamp(central_->maximumUpdateValueLength(), minimumPortion, maximumPortion);
}

std::optional<TimePoint> BLELink::now() const {
    if (auto owner = owner_.lock()) return owner->queue().clock().now();
    return std::nullopt;
}

void BLELink::start(std::function<void(Bytes)> onData, std::function<void()> onClose) {
    onData_ = std::move(onData);
    onClose_ = std::move(onClose);
    // The held chunks move to a local first, because a handler that closes the link makes
    // finishClose clear early_ during this loop.
    auto early = std::move(early_);
    early_.clear();
    for (auto& chunk : early) {
        if (done_) break;
        onData_(std::move(chunk));
    }
}

void BLELink::received(Bytes bytes) {
    if (done_) return;
    if (onData_)
        onData_(std::move(bytes));
    else
        early_.push_back(std::move(bytes));
}

void BLELink::write(Bytes bytes) {
    if (done_) return;
    outbox_.insert(outbox_.end(), bytes.begin(), bytes.end());
    pump();
}

// Copies the front of the outbox without removing it, so a refused portion is still there for the
// next attempt.
Bytes BLELink::nextPortion() const {
    auto begin = outbox_.begin() + static_cast<std::ptrdiff_t>(outboxHead_);
    auto n = std::min(portionSize(), outboxSize());
    return Bytes(begin, begin + static_cast<std::ptrdiff_t>(n));
}

// Sent bytes are first only skipped by moving the head. With 9000 bytes stored, the front is cut
// off once the head reaches 4500, since 4500 * 2 >= 9000, and the head returns to 0.
void BLELink::dropPortion(std::size_t n) {
    outboxHead_ += n;
    if (outboxHead_ == outbox_.size()) {
        clearOutbox();
    } else if (outboxHead_ >= 4096 && outboxHead_ * 2 >= outbox_.size()) {
        // Cut the sent front off now and then, not per portion, so a long wait stays linear.
        outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(outboxHead_));
        outboxHead_ = 0;
    }
}

void BLELink::clearOutbox() {
    outbox_.clear();
    outboxHead_ = 0;
}

void BLELink::pump() {
    // Keeps this link alive through a close that the last portion may set off.
    auto self = shared_from_this();
    // Marks when the outbox stopped being empty; further writes keep the earlier time until it has
    // drained completely.
    if (!waitingSince_ && outboxSize() > 0) waitingSince_ = now();
    for (;;) {
        if (outboxSize() == 0 || done_) {
            if (outboxSize() == 0) {
                waitingSince_.reset();
                reportedStall_ = false;
                if (closing_) finishClose();
            }
            return;
        }
        auto portion = nextPortion();
        auto owner = owner_.lock();
        // Without its peripheral the link has nowhere to send: the bytes count as sent.
        if (owner && !owner->notify(portion, central_)) return;  // the next ready event or retry pumps again
        dropPortion(portion.size());
    }
}

void BLELink::retryIfWaiting() {
    if (outboxSize() == 0 || done_) {
        waitingSince_.reset();
        reportedStall_ = false;
        return;
    }
    auto owner = owner_.lock();
    auto at = now();
    if (owner && waitingSince_ && at && *at - *waitingSince_ > seconds(stallSeconds) && !reportedStall_) {
        reportedStall_ = true;
        owner->log("Bluetooth: " + std::to_string(outboxSize()) + " bytes for a phone have waited over 2 s");
    }
    pump();
}

// An empty outbox finishes the close inside pump. Otherwise the timer ends it, dropping whatever
// is still unsent; it holds a weak pointer so that it does not prolong the link's life.
void BLELink::close() {
    if (done_ || closing_) return;
    closing_ = true;
    pump();
    if (done_) return;
    auto owner = owner_.lock();
    if (!owner) return;
    owner->queue().asyncAfter(seconds(closeGraceSeconds), [weak = weak_from_this()] {
        if (auto link = weak.lock()) link->finishClose();
    });
}

void BLELink::finishClose() {
    if (done_) return;
    auto self = shared_from_this();
    // Set before the owner and the close handler are called, so a nested or later call returns
    // early and onClose_ runs at most once.
    done_ = true;
    clearOutbox();
    early_.clear();
    if (auto owner = owner_.lock()) owner->forget(*this);
    if (onClose_) onClose_();
}

}  // namespace corvane
