/*
 * Turns raw sensor readings into one averaged CPU and one averaged GPU temperature. The first read
 * settles where they come from, and every later read stays with that choice. On the controller
 * path the connection is opened on demand, the usable keys are searched for until a search
 * succeeds, and from then on each read queries just those keys.
 */
#include "CorvaneConsoleMac/facilities/TemperatureSensors.h"

#include <cstring>

#include "CorvaneCore/facilities/Temperatures.h"

namespace corvane {

namespace SMC = platform::IOKit::SMC;

namespace {

constexpr std::uint8_t readBytes = 5;
constexpr std::uint8_t keyAtIndex = 8;
constexpr std::uint8_t keyInformation = 9;
constexpr std::uint32_t mostKeys = 19'999;

// Copies four bytes in the host's byte order; memcpy avoids an unaligned or aliasing access into
// the byte buffer.
std::uint32_t u32At(const SMC::Structure& s, std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, s.data() + offset, 4);
    return v;
}

void putU32At(SMC::Structure& s, std::size_t offset, std::uint32_t v) { std::memcpy(s.data() + offset, &v, 4); }

}  // namespace

TemperatureSensors::TemperatureSensors(StatsSource& source, LogFunction log) : source_(source), log_(std::move(log)) {}

TemperatureSensors::~TemperatureSensors() {
    if (conn_) SMC::close(conn_);
}

std::pair<std::optional<double>, std::optional<double>> TemperatureSensors::read() {
    if (place_ != Place::controller) {
        if (auto sensors = source_.sensors()) {
            if (place_ == Place::undecided && log_) log_("temperatures from " + source_.sensorsPlace());
            place_ = Place::machine;
            std::vector<double> cpu, gpu;
            for (const auto& s : *sensors) {
                auto chip = Temperatures::linuxChip(s.chip);
                if (chip == Temperatures::Chip::cpu) cpu.push_back(s.celsius);
                if (chip == Temperatures::Chip::gpu) gpu.push_back(s.celsius);
            }
            return {Temperatures::average(cpu), Temperatures::average(gpu)};
        }
        // Once the machine's sensors have been chosen, a failed reading yields two empty values
        // instead of switching to the controller.
        if (place_ == Place::machine) return {};
        if (log_) log_("temperatures from the System Management Controller");
        place_ = Place::controller;
    }
    return readController();
}

bool TemperatureSensors::open() {
    if (conn_) return true;
    if (unavailable_) return false;
    conn_ = SMC::open();
    // A failed open is remembered, so later reads give up at once instead of trying again.
    if (!conn_) unavailable_ = true;
    return conn_ != 0;
}

// Sends one request in a zeroed structure: key at byte 0, data size at 28, command at 42, index at
// 44. Success needs both a zero return from the call and a zero in byte 40 of the reply.
std::optional<SMC::Structure> TemperatureSensors::call(std::uint32_t key, std::uint8_t command, std::uint32_t index,
                                                       std::uint32_t size) {
    SMC::Structure in{};
    SMC::Structure out{};
    putU32At(in, 0, key);
    putU32At(in, 28, size);
    in[42] = command;
    putU32At(in, 44, index);
    if (SMC::call(conn_, in, out) != 0 || out[40] != 0) return std::nullopt;
    return out;
}

std::optional<std::pair<std::vector<TemperatureSensors::Key>, std::vector<TemperatureSensors::Key>>>
TemperatureSensors::findKeys() {
    const auto countKey = Temperatures::fourCharCode("#KEY");
    auto info = call(countKey, keyInformation);
    if (!info) return std::nullopt;
    auto bytes = call(countKey, readBytes, 0, u32At(*info, 28));
    if (!bytes) return std::nullopt;
    // The count arrives as data from byte 48 on, most significant byte first, so u32At would
    // misread it on a little-endian host. Bytes 0, 0, 4, 210 give 4 * 256 + 210 = 1234.
    const std::uint32_t count = static_cast<std::uint32_t>((*bytes)[48]) << 24 |
                                static_cast<std::uint32_t>((*bytes)[49]) << 16 |
                                static_cast<std::uint32_t>((*bytes)[50]) << 8 | (*bytes)[51];
    if (count == 0 || count > mostKeys) return std::nullopt;
    const auto flt = Temperatures::fourCharCode("flt ");
    const auto sp78 = Temperatures::fourCharCode("sp78");
    std::vector<Key> cpu, gpu;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto at = call(0, keyAtIndex, i);
        if (!at) continue;
        const auto code = u32At(*at, 0);
        // The first character sits in the top byte, so other keys are skipped before a further
        // call is spent on them.
        if ((code >> 24) != 'T') continue;
        auto chip = Temperatures::chip(Temperatures::fourCharText(code));
        if (!chip) continue;
        auto keyInfo = call(code, keyInformation);
        if (!keyInfo) continue;
        const auto size = u32At(*keyInfo, 28);
        const auto type = u32At(*keyInfo, 32);
        if (!((type == flt && size == 4) || (type == sp78 && size == 2))) continue;
        (*chip == Temperatures::Chip::cpu ? cpu : gpu).push_back({code, type, size});
    }
    // Returning nothing leaves keys_ unset, so the next reading searches again.
    if (cpu.empty() && gpu.empty()) return std::nullopt;
    return std::pair{std::move(cpu), std::move(gpu)};
}

std::pair<std::optional<double>, std::optional<double>> TemperatureSensors::readController() {
    if (!open()) return {};
    if (!keys_) keys_ = findKeys();
    if (!keys_) return {};
    auto average = [&](const std::vector<Key>& keys) {
        std::vector<double> values;
        for (const auto& key : keys) {
            auto out = call(key.code, readBytes, 0, key.size);
            // A key that fails now is left out of this average but stays in the list for the next
            // reading.
            if (!out) continue;
            if (auto v = Temperatures::value(key.type, out->data() + 48, key.size)) values.push_back(*v);
        }
        return Temperatures::average(values);
    };
    return {average(keys_->first), average(keys_->second)};
}

}  // namespace corvane
