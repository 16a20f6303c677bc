#pragma once
// What the link tells the rest of the program. The server reaches everything past the link only
// through the one `LinkEvents` it is given (the table of feature areas), and never includes it.
//
// Every call comes on the server queue, except `start` and `startWatching`, which come on the
// main thread as the server starts.
#include <cstddef>
#include <functional>
#include <string>

#include "CorvaneCore/link/Messages.h"

namespace corvane {

class Conn;
struct PairedPhone;

class LinkEvents {
public:
    virtual ~LinkEvents() = default;

    // The server starts, before it listens; then it listens and its housekeeping runs.
    virtual void start() = 0;
    virtual void startWatching() = 0;
    // The server goes: nothing is told any more afterwards.
    virtual void stop() = 0;

    // A message of an active session, in the order the phone sent them.
    virtual void message(Conn& conn, const Message& msg) = 0;

    // What takes a session's file chunks straight from the queue its reading moved to, when it
    // began moving a file, so that a phone's upload never waits behind the queue every phone
    // shares, nor holds it. It is offered a decoded "file.chunk" on that queue only once every
    // message the phone sent before it has been handled here, so a chunk never overtakes its
    // "file.begin" and its "file.end" never overtakes it. With the chunk comes its weight, already
    // counted in the connection's `uploads`: taken (true), the chunk is the shortcut's, and so is
    // releasing that weight once it is written or dropped; refused (false: a gate that answers
    // here is closed, or nothing takes uploads any more), it goes on as every other message does.
    // The chunks taken go on their way at `send`, all taken since the last together, so the queue
    // that writes them wakes once for them: the reading queue calls it once they weigh a write's
    // worth, before it hands any later message to `message`, before it stops reading for the disk,
    // and within a few milliseconds of taking the first of them. Both are called on that queue
    // only.
    // Asked once per session, as its reading moves; none: everything comes through `message`.
    // A chunk's "data" up to `decodeUpTo` characters comes decoded, as the parser may give it
    // (`Messages::decodePadded`), whichever way the chunk then goes.
    struct ChunkShortcut {
        std::function<bool(Message& chunk, std::size_t weight)> take;
        std::function<void()> send;
        std::size_t decodeUpTo = 0;
        explicit operator bool() const { return static_cast<bool>(take); }
    };
    virtual ChunkShortcut chunkShortcut(Conn& /*conn*/) { return {}; }
    // What a session's welcome and first "state" carry besides the link's own.
    virtual void addToWelcome(Message& welcome) = 0;
    virtual void addToStartingState(const PairedPhone& phone, Message& state) = 0;
    // A connection ended, after its last message.
    virtual void connectionClosed(Conn& conn) = 0;
    // The user removed a paired phone.
    virtual void phoneRemoved(const std::string& pid) = 0;
    // Control was paused or the Mac locked (`code` is "paused" or "locked").
    virtual void controlStopped(const std::string& code) = 0;
    // An approval is about to come on screen; while it is there input is dropped.
    virtual void approvalShown() = 0;
};

}  // namespace corvane
