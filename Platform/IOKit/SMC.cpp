/*
 * Answers key requests made through 80-byte structures from a table held in memory. A request
 * passes the connection check, has its key looked up, and is then handled by its command byte.
 * Failure shows in two places: the return value reports a missing controller, while an unknown
 * key, index or command returns 0 and sets the result byte at offset 40. The table, the
 * availability and both counters sit behind one mutex.
 */
#include "Platform/IOKit/SMC.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace corvane::platform::IOKit::SMC {

namespace {

constexpr int smcNotFound = static_cast<int>(0xE00002F0);
constexpr std::uint8_t keyNotFound = 0x84;

// Packs the first character into the highest byte, so "Tp01" becomes 0x54703031. Shorter text is
// filled with zero bytes at the end and anything past four characters is ignored.
std::uint32_t codeOf(const std::string& text) {
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < 4; ++i) code = (code << 8) | (i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
    return code;
}

// Keeps the float in the machine's own byte order, unlike the count of "#KEY", which is written
// highest byte first.
std::vector<std::uint8_t> floatBytes(float value) {
    std::vector<std::uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

std::vector<SimulatedKey> startingKeys() {
    return {
        {"TB0T", "flt ", floatBytes(31.0f)},  // the battery: neither chip
        {"Te05", "flt ", floatBytes(44.5f)},
        {"Tp01", "flt ", floatBytes(48.25f)},
        {"Tp05", "flt ", floatBytes(51.75f)},
        {"Tp09", "flt ", floatBytes(40.0f)},  // an idle sensor's placeholder
        {"Tg0f", "sp78", {0x2A, 0x80}},       // 42.5
    };
}

struct Controller {
    std::mutex mutex;
    bool available = true;
    std::vector<SimulatedKey> keys = startingKeys();
    int opens = 0;
    int calls = 0;
};

Controller& controller() {
    static Controller c;
    return c;
}

// Copied with memcpy because the byte array promises no alignment for a 32-bit read.
std::uint32_t u32(const Structure& s, std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, s.data() + offset, 4);
    return v;
}

void putU32(Structure& s, std::size_t offset, std::uint32_t v) { std::memcpy(s.data() + offset, &v, 4); }

}  // namespace

// An attempt is counted even when it yields 0.
Connection open() {
    auto& c = controller();
    std::lock_guard lock(c.mutex);
    ++c.opens;
    return c.available ? 0x1503 : 0;
}

void close(Connection) {}

int call(Connection connection, const Structure& in, Structure& out) {
    auto& c = controller();
    std::lock_guard lock(c.mutex);
    ++c.calls;
    // The call is already counted here, and the caller's output stays untouched.
    if (connection == 0 || !c.available) return smcNotFound;
    // Starting from the input keeps the fields a command doesn't set; the result byte is cleared
    // so that a value passed in can't look like an error.
    out = in;
    out[40] = 0;
    const std::uint32_t key = u32(in, 0);
    const std::uint8_t command = in[42];
    const SimulatedKey* found = nullptr;
    std::vector<std::uint8_t> countBytes;
    SimulatedKey countKey{"#KEY", "ui32", {}};
    if (key == codeOf("#KEY")) {
        const auto n = static_cast<std::uint32_t>(c.keys.size());
        // With six keys in the table the bytes are 0, 0, 0, 6. The count key itself is not
        // included.
        countKey.bytes = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        found = &countKey;
    } else {
        // The scan runs on after a match, so among duplicate codes the last one answers.
        for (const auto& k : c.keys)
            if (codeOf(k.code) == key) found = &k;
    }
    switch (command) {
        case 8: {
            const std::uint32_t index = u32(in, 44);
            // Valid indexes run from 0 to the table's size minus one, in table order.
            if (index >= c.keys.size()) {
                out[40] = keyNotFound;
                return 0;
            }
            putU32(out, 0, codeOf(c.keys[index].code));
            return 0;
        }
        case 9:
            if (!found) {
                out[40] = keyNotFound;
                return 0;
            }
            putU32(out, 28, static_cast<std::uint32_t>(found->bytes.size()));
            putU32(out, 32, codeOf(found->type));
            return 0;
        case 5:
            if (!found) {
                out[40] = keyNotFound;
                return 0;
            }
            // Clears what was copied from the input, so a two-byte value is followed by zeros. At
            // most 32 bytes fit before the structure ends.
            std::memset(out.data() + 48, 0, 32);
            std::memcpy(out.data() + 48, found->bytes.data(), std::min<std::size_t>(found->bytes.size(), 32));
            return 0;
        default:
            out[40] = keyNotFound;
            return 0;
    }
}

void setKeys(std::vector<SimulatedKey> keys) {
    std::lock_guard lock(controller().mutex);
    controller().keys = std::move(keys);
}

void setAvailable(bool available) {
    std::lock_guard lock(controller().mutex);
    controller().available = available;
}

int opens() {
    std::lock_guard lock(controller().mutex);
    return controller().opens;
}

int calls() {
    std::lock_guard lock(controller().mutex);
    return controller().calls;
}

void resetSMC() {
    std::lock_guard lock(controller().mutex);
    auto& c = controller();
    c.available = true;
    c.keys = startingKeys();
    c.opens = 0;
    c.calls = 0;
}

}  // namespace corvane::platform::IOKit::SMC
