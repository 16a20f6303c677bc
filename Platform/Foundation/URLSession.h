#pragma once
// Downloads over HTTPS, as the shared URL session makes them: the server's certificate chain is
// verified against the trust store and must name the host; only https is fetched. What a download
// may cost is bounded: a body above `maxBytes`, a status other than 200, or no complete answer
// within `timeout` gives no body.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "CorvaneCore/link/Types.h"

namespace corvane::platform::URLSession {

struct Options {
    // 4 MiB: a cover image is far smaller.
    std::size_t maxBytes = 4 * 1024 * 1024;
    std::chrono::milliseconds timeout{15000};
    // A PEM file of trusted certificates; the system's trust store when none (tests use their own).
    std::optional<std::string> trustStore;
};

// Fetches `url` off the caller's queue and calls `done` once, from the session's own queue, with
// the body or nothing.
void download(const std::string& url, std::function<void(std::optional<Bytes>)> done, Options options = {});

}  // namespace corvane::platform::URLSession
