#pragma once
// The transport under one phone connection: TCP or Bluetooth LE. The connection above sees
// only byte chunks, an end event, a write and a close.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "CorvaneCore/link/Types.h"

namespace corvane {

class DispatchQueue;

class Link {
public:
    virtual ~Link() = default;

    // "tcp" or "ble"; it goes into the Noise prologue and into log lines.
    virtual const std::string& transport() const = 0;

    // Begins delivering, on the server queue: `onData` gets non-empty chunks in stream order
    // (their boundaries mean nothing), `onClose` tells once that the transport has ended.
    // Called exactly once; bytes that arrived earlier are delivered first.
    virtual void start(std::function<void(Bytes)> onData, std::function<void()> onClose) = 0;

    // Called from `start`'s `onData`: whether every chunk after this one now reaches `onData` on
    // `queue` instead, in stream order, read there so that a busy peer's bytes cost the server
    // queue nothing. The chunk is the link's own read buffer, valid only during the call.
    // `onClose` still comes on the server queue. `onData` must keep `queue` alive.
    // `onData` returns whether to read on: after it says no, nothing more is read (the peer's
    // sending slows with the transport's own window) until the returned function is called on
    // `queue`. A link that cannot read elsewhere gives no function and keeps
    // delivering as before.
    using ReadMore = std::function<void()>;
    using OnArrival = std::function<bool(std::span<const std::uint8_t>)>;
    virtual ReadMore readOn(DispatchQueue& /*queue*/, OnArrival /*onData*/) { return {}; }

    // Hands what has already arrived to `onData` now, before returning, rather than when the
    // link's own read gets to it; used so that a connection is judged on what its peer sent
    // before it can be made to give way. A link that cannot does nothing.
    virtual void deliverArrived() {}

    // Queues the bytes for sending, in call order, without blocking. Failures are not reported.
    virtual void write(Bytes bytes) = 0;

    // Bytes written and not yet taken by the transport underneath: what a peer that does not
    // read leaves piling up here.
    virtual std::size_t queued() const = 0;

    // Ends the transport: what was written is still sent when possible, and the transport is
    // gone at the latest about 1 s later. `onClose` may still come once afterwards.
    virtual void close() = 0;
};

}  // namespace corvane
