#include "CorvaneCore/link/Framing.h"

#include <algorithm>
#include <stdexcept>

namespace corvane {

Bytes Framing::frame(std::span<const std::uint8_t> payload) {
    if (payload.empty() || payload.size() > maxPayloadBytes)
        throw std::length_error("frame payload must hold 1 to 65535 bytes");
    Bytes out;
    out.reserve(payload.size() + 2);
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size() & 0xff));
#if defined(__GNUC__) && !defined(__clang__)
    // GCC 12 at -O3 follows insert()'s reallocation path, which reserve() has ruled out, and
    // reports a read from a region of size 0 there: a known false positive of that version.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
    out.insert(out.end(), payload.begin(), payload.end());
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    return out;
}

void FrameReader::compact() {
    if (head_ == 0) return;
    storage_.erase(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
}

void FrameReader::append(std::span<const std::uint8_t> bytes) {
    settle();
    compact();
    storage_.insert(storage_.end(), bytes.begin(), bytes.end());
}

void FrameReader::append(Bytes&& bytes) {
    if (head_ == storage_.size() && lent_.empty()) {
        storage_ = std::move(bytes);
        head_ = 0;
        return;
    }
    append(std::span<const std::uint8_t>(bytes));
}

void FrameReader::lend(std::span<const std::uint8_t> arrival) {
    settle();
    if (head_ < storage_.size()) {
        compact();
        // Whole frames still buffered (an owner that stopped taking them): the arrival goes behind.
        if (storage_.size() >= 2) {
            const std::size_t length = (std::size_t{storage_[0]} << 8) | storage_[1];
            if (length == 0 || storage_.size() >= length + 2) {
                storage_.insert(storage_.end(), arrival.begin(), arrival.end());
                return;
            }
        }
        // Only the frame already begun is completed here; the rest is read where it lies.
        auto take = [&](std::size_t wanted) {
            const std::size_t n = std::min(wanted, arrival.size());
            storage_.insert(storage_.end(), arrival.begin(), arrival.begin() + static_cast<std::ptrdiff_t>(n));
            arrival = arrival.subspan(n);
        };
        if (storage_.size() < 2) take(2 - storage_.size());
        if (storage_.size() >= 2) {
            const std::size_t length = (std::size_t{storage_[0]} << 8) | storage_[1];
            take(length + 2 - storage_.size());
        }
    }
    lent_ = arrival;
}

void FrameReader::settle() {
    if (lent_.empty()) return;
    compact();
    storage_.insert(storage_.end(), lent_.begin(), lent_.end());
    lent_ = {};
}

std::optional<Bytes> FrameReader::next() {
    auto payload = nextInPlace();
    if (!payload) return std::nullopt;
    Bytes copy(payload->begin(), payload->end());
    drained();
    return copy;
}

std::optional<std::span<const std::uint8_t>> FrameReader::nextInPlace() {
    drained();  // the payload last returned is no longer in use
    const bool fromBuffer = head_ < storage_.size();
    auto pending = buffer();
    if (pending.size() < 2) return std::nullopt;
    std::size_t length = (std::size_t{pending[0]} << 8) | pending[1];
    if (length == 0) throw Error(Failure::badLength);
    if (pending.size() < length + 2) return std::nullopt;
    if (fromBuffer)
        head_ += length + 2;
    else
        lent_ = lent_.subspan(length + 2);
    return pending.subspan(2, length);
}

void FrameReader::drained() {
    if (head_ == 0 || head_ != storage_.size()) return;
    Bytes().swap(storage_);
    head_ = 0;
}

}  // namespace corvane
