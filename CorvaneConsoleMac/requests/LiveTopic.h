#pragma once
// One live-state topic, as the area that feeds it provides it (`Area::topics`). The live state
// (LiveState.h) keeps who subscribes, and starts and stops the topic:
// - A read topic (`period()` set) is read on its queue once every period while some session
//   subscribes, and pushed to the subscribers only when its change key differs from the last one
//   pushed. Every "sub" that leaves it subscribed forgets that key and reads it at once, so the
//   subscribers get its current value.
// - An event topic (no period) pushes by itself, with `push`, whenever it has something new.
// A topic held while locked sends nothing while the Mac is locked; a read topic then pushes what
// is current at its first reading after unlocking.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/link/Types.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class Conn;

class LiveTopic {
public:
    // A reading: the key that tells one value from another, and how to make its message (made
    // only when the key changed).
    struct Reading {
        std::string key;
        std::function<Message()> message;
    };

    explicit LiveTopic(std::string name) : name_(std::move(name)) {}
    virtual ~LiveTopic() = default;
    LiveTopic(const LiveTopic&) = delete;
    LiveTopic& operator=(const LiveTopic&) = delete;

    // The name phones subscribe to with "sub".
    const std::string& name() const { return name_; }

    // The queue that `read`, `watching` and the timer of a read topic run on.
    virtual DispatchQueue& queue() const { return DispatchQueue::main(); }
    // How often the topic is read while subscribed; nothing for an event topic.
    virtual std::optional<Duration> period() const { return std::nullopt; }
    // Whether nothing is pushed while the Mac is locked.
    virtual bool heldWhileLocked() const { return false; }

    // On its queue: the current value, or nothing when nothing can be read (no push; the last
    // value pushed stays the one to differ from).
    virtual std::optional<Reading> read() { return std::nullopt; }
    // On its queue: the first session subscribed (`true`), or the last one left (`false`).
    virtual void watching(bool /*on*/) {}
    // Server queue: a "sub" has just added the topic to this session (one that sends a newcomer
    // the whole picture does so here).
    virtual void added(Conn& /*conn*/) {}

protected:
    // Server queue: sends `msg` to the topic's subscribers (nothing while held by the lock, or
    // before the topic is installed).
    void push(const Message& msg) const {
        if (pusher_) pusher_(msg);
    }

private:
    friend class LiveState;
    const std::string name_;
    std::function<void(const Message&)> pusher_;
};

}  // namespace corvane
