#pragma once
// DDC/CI over the I2C bus of an external display port: finding the ports' AV services in the
// I/O Kit registry, and the exchanges with a monitor (Get VCP feature, Set VCP feature, the
// capabilities string). An exchange blocks its thread with the waits monitors need between
// writing and reading, so it runs only on the screens controller's queue, never two at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/facilities/Ddc.h"
#include "CorvaneCore/link/Types.h"
#include "Platform/IOKit/AVService.h"

namespace corvane {

class DdcTransport {
public:
    // Blocks the calling thread for the given time. Tests pass one that only records.
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    // One external display port: its AV service and the product name the registry gives the
    // display on it ("?" when none was seen).
    struct Port {
        std::shared_ptr<platform::IOKit::AVService> service;
        std::string name;
    };

    // Every exchange makes at most this many attempts.
    static constexpr int attempts = 3;

    explicit DdcTransport(Sleep sleep = {});

    // The external ports, in registry order; none when the registry can't be walked.
    static std::vector<Port> ports();

    // One exchange: the request carrying `payload`, and a reply of `replyLength` bytes (none when
    // 0). Nothing when every attempt failed.
    std::optional<Bytes> exchange(platform::IOKit::AVService& service, const Bytes& payload, std::size_t replyLength);
    std::optional<Ddc::Value> vcp(platform::IOKit::AVService& service, std::uint8_t code);
    bool write(platform::IOKit::AVService& service, std::uint8_t code, std::int64_t value);
    // Nothing when any chunk failed or the monitor sent nothing.
    std::optional<std::string> capabilities(platform::IOKit::AVService& service);

private:
    Sleep sleep_;
};

}  // namespace corvane
