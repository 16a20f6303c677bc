/*
 * Plays a DDC/CI monitor at the far end of an I2C port. The service made for a registry entry
 * passes bus calls on to that entry's monitor. A write decodes one request packet and leaves the
 * reply's body in `pending_`; a read frames that body to the length asked for and adds the
 * checksum. Reading does not use the body up, so repeated reads give the same answer until a write
 * replaces it. One mutex guards the monitor's state, and each call that reaches it is recorded,
 * failed ones included.
 */
#include "Platform/IOKit/AVService.h"

#include <algorithm>

#include "CorvaneCore/facilities/Ddc.h"

namespace corvane::platform::IOKit {

namespace {

constexpr std::size_t keptBusCalls = 512;
constexpr std::uint8_t monitorChip = 0x37;
constexpr std::uint8_t hostAddress = 0x51;
// The chip address shifted left by one bit (0x37 becomes 0x6E), as it appears in the checksum and
// at the start of replies.
constexpr std::uint8_t monitorAddress = 0x6E;
constexpr std::size_t chunkBytes = 32;

// The monitor may be null; each call then fails with the I/O error, as on a port with nothing
// behind it.
class PortService final : public AVService {
public:
    explicit PortService(std::shared_ptr<SimulatedMonitor> monitor) : monitor_(std::move(monitor)) {}
    int writeI2C(std::uint8_t chip, std::uint8_t data, const std::uint8_t* bytes, std::size_t length) override {
        return monitor_ ? monitor_->write(chip, data, bytes, length) : ioReturnError;
    }
    int readI2C(std::uint8_t chip, std::uint8_t data, std::uint8_t* buffer, std::size_t length) override {
        return monitor_ ? monitor_->read(chip, data, buffer, length) : ioReturnError;
    }

private:
    std::shared_ptr<SimulatedMonitor> monitor_;
};

// The first byte has its top bit set and counts the bytes between itself and the checksum. The
// checksum also covers the two addresses, which are not in the buffer, so it starts at 0x6E ^ 0x51
// = 0x3F. For 82 01 10 AC the length is 2 + 2 = 4, and 3F ^ 82 ^ 01 ^ 10 = AC.
bool packetValid(const std::uint8_t* bytes, std::size_t length) {
    if (length < 3 || !(bytes[0] & 0x80) || static_cast<std::size_t>(bytes[0] & 0x7F) + 2 != length) return false;
    std::uint8_t sum = monitorAddress ^ hostAddress;
    for (std::size_t i = 0; i + 1 < length; ++i) sum ^= bytes[i];
    return sum == bytes[length - 1];
}

}  // namespace

std::shared_ptr<AVService> createAVService(const RegistryEntry& entry) {
    if (entry.name != "DCPAVServiceProxy") return nullptr;
    return std::make_shared<PortService>(monitorOfEntry(entry.entryID));
}

SimulatedMonitor::SimulatedMonitor(std::map<std::uint8_t, Value> values, std::string capabilities)
    : values_(std::move(values)), capabilities_(std::move(capabilities)) {
    const auto start = std::chrono::steady_clock::now();
    now_ = [start] { return std::chrono::steady_clock::now() - start; };
}

// Must be called with `mutex_` held. The clock runs under that lock too.
void SimulatedMonitor::note(Call call) {
    call.at = now_();
    calls_.push_back(std::move(call));
    if (calls_.size() > keptBusCalls) calls_.pop_front();
}

int SimulatedMonitor::write(std::uint8_t chip, std::uint8_t data, const std::uint8_t* bytes, std::size_t length) {
    std::lock_guard lock(mutex_);
    Call call{true, std::vector<std::uint8_t>(bytes, bytes + length), 0, {}};
    // Records the failed call and leaves `pending_` as it was, so a reply to an earlier request
    // can still be read.
    auto fail = [&] {
        call.result = ioReturnError;
        note(std::move(call));
        return ioReturnError;
    };
    if (faults_.silent || chip != monitorChip || data != hostAddress) return fail();
    if (faults_.failedWrites > 0) {
        --faults_.failedWrites;
        return fail();
    }
    if (!packetValid(bytes, length)) {
        // A monitor drops a packet it cannot read and answers nothing to it.
        pending_.clear();
        note(std::move(call));
        return 0;
    }
    const std::uint8_t opcode = bytes[1];
    // The smallest length that holds the length byte, the opcode, the code and the checksum; the
    // branches below check theirs in the same way.
    if (opcode == 0x01 && length >= 4) {
        const std::uint8_t code = bytes[2];
        auto it = values_.find(code);
        if (it == values_.end()) {
            // A code the monitor lacks is still answered: the fourth byte is 1 instead of 0, and
            // the values are zero.
            pending_ = {monitorAddress, 0x88, 0x02, 0x01, code, 0x00, 0, 0, 0, 0};
        } else {
            // Maximum and current value go out as 16 bits each, high byte first: 100 and 50 become
            // 00 64 00 32. Higher bits are dropped.
            const auto max = static_cast<std::uint16_t>(it->second.max);
            const auto cur = static_cast<std::uint16_t>(it->second.cur);
            pending_ = {monitorAddress,
                        0x88,
                        0x02,
                        0x00,
                        code,
                        0x00,
                        static_cast<std::uint8_t>(max >> 8),
                        static_cast<std::uint8_t>(max & 0xFF),
                        static_cast<std::uint8_t>(cur >> 8),
                        static_cast<std::uint8_t>(cur & 0xFF)};
        }
    } else if (opcode == 0x03 && length >= 6) {
        const std::uint8_t code = bytes[2];
        if (faults_.refusedSets.count(code)) return fail();
        const std::int64_t value = bytes[3] << 8 | bytes[4];
        if (faults_.refuseUnlisted && (code == Ddc::colourPreset || code == Ddc::inputSource)) {
            // Only the low byte is compared with the listed values, so 0x0F11 passes where 0x11 is
            // listed.
            auto listed = Ddc::capabilityValues(capabilities_, code);
            if (std::find(listed.begin(), listed.end(), value & 0xFF) == listed.end()) return fail();
        }
        // The value is capped at the maximum, so 150 becomes 100 when that is the maximum; a
        // maximum of 0 means no cap. Setting a code the monitor lacks succeeds on the bus and
        // changes nothing.
        if (auto it = values_.find(code); it != values_.end())
            it->second.cur = it->second.max > 0 ? std::min(value, it->second.max) : value;
        pending_.clear();
    } else if (opcode == 0xF3 && length >= 5) {
        // The caller walks through the string by offset. One of 70 characters gives 32 at offset
        // 0, 32 at 32, 6 at 64 and an empty chunk at 70, which marks the end.
        const std::size_t offset = static_cast<std::size_t>(bytes[2] << 8 | bytes[3]);
        std::string chunk;
        if (faults_.endlessCapabilities) {
            const std::string text = capabilities_.empty() ? std::string("x") : capabilities_;
            for (std::size_t i = 0; i < chunkBytes; ++i) chunk.push_back(text[(offset + i) % text.size()]);
        } else if (offset < capabilities_.size()) {
            chunk = capabilities_.substr(offset, chunkBytes);
        }
        // The count covers the opcode, the two offset bytes and the chunk: 3 + 32 = 35 gives the
        // length byte 0xA3, and an empty chunk gives 0x83.
        pending_ = {monitorAddress, static_cast<std::uint8_t>(0x80 | (3 + chunk.size())), 0xE3, bytes[2], bytes[3]};
        pending_.insert(pending_.end(), chunk.begin(), chunk.end());
    } else {
        pending_.clear();
    }
    note(std::move(call));
    return 0;
}

// Must be called with `mutex_` held. Works on a copy of the pending body, so damage from an
// injected fault does not stay for the next read.
std::vector<std::uint8_t> SimulatedMonitor::reply(std::size_t length) {
    std::vector<std::uint8_t> body = pending_;
    // Nothing to say: the protocol's null message.
    if (body.empty()) body = {monitorAddress, 0x80};
    if (faults_.garbageReplies > 0) {
        --faults_.garbageReplies;
        for (auto& byte : body) {
            noise_ = noise_ * 1103515245 + 12345;
            byte = static_cast<std::uint8_t>(noise_ >> 16);
        }
    }
    std::vector<std::uint8_t> out(length, 0);
    if (length == 0) return out;
    // The body is cut or padded with zeros to one byte less than asked, and the checksum takes the
    // last byte. Replies start their sum at 0x50, not at the requests' 0x3F: the null message 6E
    // 80 gives 50 ^ 6E ^ 80 = BE, and zero padding leaves that unchanged.
    std::copy_n(body.begin(), std::min(body.size(), length - 1), out.begin());
    std::uint8_t sum = 0x50;
    for (std::size_t i = 0; i + 1 < length; ++i) sum ^= out[i];
    out[length - 1] = sum;
    if (faults_.badChecksums > 0) {
        --faults_.badChecksums;
        // Flipping every bit guarantees a mismatch, whatever the right sum was.
        out[length - 1] ^= 0xFF;
    }
    return out;
}

int SimulatedMonitor::read(std::uint8_t chip, std::uint8_t data, std::uint8_t* buffer, std::size_t length) {
    std::lock_guard lock(mutex_);
    Call call{false, {}, 0, {}};
    if (faults_.silent || chip != monitorChip || data != hostAddress || faults_.failedReads > 0) {
        // A silent monitor does not use up its pending read failures, so they still apply once it
        // answers again. The buffer is left untouched on failure.
        if (faults_.failedReads > 0 && !faults_.silent) --faults_.failedReads;
        call.result = ioReturnError;
        note(std::move(call));
        return ioReturnError;
    }
    call.bytes = reply(length);
    std::copy(call.bytes.begin(), call.bytes.end(), buffer);
    note(std::move(call));
    return 0;
}

// Looks at the state directly, not over the bus, so it works while faults are set and leaves no
// record.
std::optional<SimulatedMonitor::Value> SimulatedMonitor::value(std::uint8_t code) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(code);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void SimulatedMonitor::setValue(std::uint8_t code, Value value) {
    std::lock_guard lock(mutex_);
    values_[code] = value;
}

void SimulatedMonitor::removeCode(std::uint8_t code) {
    std::lock_guard lock(mutex_);
    values_.erase(code);
}

void SimulatedMonitor::setCapabilities(std::string capabilities) {
    std::lock_guard lock(mutex_);
    capabilities_ = std::move(capabilities);
}

SimulatedMonitor::Faults SimulatedMonitor::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

// Replaces the whole set, including counts that were partly used up.
void SimulatedMonitor::setFaults(Faults faults) {
    std::lock_guard lock(mutex_);
    faults_ = std::move(faults);
}

std::vector<SimulatedMonitor::Call> SimulatedMonitor::calls() const {
    std::lock_guard lock(mutex_);
    return {calls_.begin(), calls_.end()};
}

void SimulatedMonitor::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// Calls already recorded keep their stamps. `now` is run with the mutex held, so it must not call
// back into the monitor.
void SimulatedMonitor::setClock(std::function<std::chrono::nanoseconds()> now) {
    std::lock_guard lock(mutex_);
    now_ = std::move(now);
}

}  // namespace corvane::platform::IOKit
