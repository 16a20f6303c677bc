#pragma once
// The AV service of an external display port, which carries I2C to the monitor (DDC/CI). Both
// calls report success as 0; a read fills exactly the bytes asked for.
//
// The stand-in's `SimulatedMonitor` answers the monitor control protocol as a monitor does: it
// takes request packets written to it (checksum checked), answers Get VCP feature, changes its
// values on Set VCP feature and hands its capabilities string out in 32-byte chunks. Faults can
// be injected (failed writes and reads, bad checksums, garbage, refused settings, codes it lacks,
// a capabilities string without its end) and every call is kept in a bounded record.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/IOKit/Registry.h"

namespace corvane::platform::IOKit {

class AVService {
public:
    virtual ~AVService() = default;
    virtual int writeI2C(std::uint8_t chipAddress, std::uint8_t dataAddress, const std::uint8_t* bytes,
                         std::size_t length) = 0;
    virtual int readI2C(std::uint8_t chipAddress, std::uint8_t dataAddress, std::uint8_t* buffer,
                        std::size_t length) = 0;
};

// The AV service of a registry entry; none when it has none.
std::shared_ptr<AVService> createAVService(const RegistryEntry& entry);

// The I/O Kit error a failed bus call returns.
inline constexpr int ioReturnError = static_cast<int>(0xE00002BC);

class SimulatedMonitor {
public:
    struct Value {
        std::int64_t cur = 0;
        std::int64_t max = 0;
        bool operator==(const Value&) const = default;
    };
    // One bus call as the monitor saw it.
    struct Call {
        bool write = false;
        std::vector<std::uint8_t> bytes;  // written, or handed back by a read
        int result = 0;
        std::chrono::nanoseconds at{};  // on the clock given to `setClock`
    };
    struct Faults {
        int failedWrites = 0;     // the next writes return an error
        int failedReads = 0;      // the next reads return an error
        int badChecksums = 0;     // the next replies carry a wrong checksum
        int garbageReplies = 0;   // the next replies are noise with a valid checksum
        std::set<std::uint8_t> refusedSets;  // Set VCP of these codes fails on the bus
        bool endlessCapabilities = false;    // never sends the empty chunk that ends the string
        bool refuseUnlisted = false;         // a preset or input its capabilities don't list fails on the bus
        bool silent = false;                 // nothing answers on the bus
    };

    // The codes it has, with their values, and its capabilities string ("" for none).
    SimulatedMonitor(std::map<std::uint8_t, Value> values, std::string capabilities);

    int write(std::uint8_t chipAddress, std::uint8_t dataAddress, const std::uint8_t* bytes, std::size_t length);
    int read(std::uint8_t chipAddress, std::uint8_t dataAddress, std::uint8_t* buffer, std::size_t length);

    std::optional<Value> value(std::uint8_t code) const;
    void setValue(std::uint8_t code, Value value);
    void removeCode(std::uint8_t code);
    void setCapabilities(std::string capabilities);
    Faults faults() const;
    void setFaults(Faults faults);
    // The last 512 calls, oldest first.
    std::vector<Call> calls() const;
    void clearCalls();
    // What stamps the calls; a steady clock from the monitor's making when none.
    void setClock(std::function<std::chrono::nanoseconds()> now);

private:
    void note(Call call);
    std::vector<std::uint8_t> reply(std::size_t length);

    mutable std::mutex mutex_;
    std::map<std::uint8_t, Value> values_;
    std::string capabilities_;
    Faults faults_;
    std::vector<std::uint8_t> pending_;  // the reply body to the last request, checksum not yet added
    std::deque<Call> calls_;
    std::function<std::chrono::nanoseconds()> now_;
    std::uint32_t noise_ = 0x2545F491;
};

}  // namespace corvane::platform::IOKit
