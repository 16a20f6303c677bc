#pragma once
// Where the dispatcher hands each message type after its gates. Every feature area that answers
// phone requests implements one or more of these interfaces; the area table (AreaTable.h) puts it
// in their slots when the area is installed.
//
// An area that is not installed (its pointer is empty) does not exist in this build: the
// dispatcher answers its requests with {"t":"err","id":id,"code":"not_supported","detail":type}
// when they carry an "id", and says nothing otherwise.
//
// All calls come on the server queue, after the dispatcher's gates (or before them, for the
// types the dispatcher takes at once), in the order the phone sent its messages. A handler that
// works on another queue hops back to the server queue before it replies through `Conn::send`.
// Errors: a `RunFailure` or any other exception thrown here is answered by the dispatcher as its
// own error (with "id" only when the request had one; "bad_request" for non-`RunFailure`s).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CorvaneCore/link/Messages.h"

namespace corvane {

class Conn;

// "run", and the rule the lock gate applies to runs.
class RunRequests {
public:
    virtual ~RunRequests() = default;
    virtual void run(Conn& conn, const Message& msg) = 0;
    // Whether these steps may run while the screen is locked; `steps` is empty when the
    // request's "steps" is absent or not a list of objects.
    virtual bool mayRunWhileLocked(const std::vector<Message>& steps) = 0;
};

// "timer.cancel" (taken before the gates).
class TimerRequests {
public:
    virtual ~TimerRequests() = default;
    virtual void cancel(Conn& conn, const Message& msg) = 0;
};

// "cmd.propose" and "cmd.list".
class CommandRequests {
public:
    virtual ~CommandRequests() = default;
    virtual void propose(Conn& conn, const Message& msg) = 0;
    virtual void list(Conn& conn, const Message& msg) = 0;
};

// The small requests: "apps.list", "clip.set", "clip.get", "shortcuts.list" (after the gates),
// "wake.send" (before them, already past its pause check) and "phone.info" (before them).
class MacRequests {
public:
    virtual ~MacRequests() = default;
    virtual void phoneInfo(Conn& conn, const Message& msg) = 0;
    virtual void appsList(Conn& conn, const Message& msg) = 0;
    virtual void clipSet(Conn& conn, const Message& msg) = 0;
    virtual void clipGet(Conn& conn, const Message& msg) = 0;
    virtual void shortcutsList(Conn& conn, const Message& msg) = 0;
    virtual void wakeSend(Conn& conn, const Message& msg) = 0;
};

// File transfer in both directions. "dl.ack", "file.decline" and "file.cancel" come before the
// gates; the rest after them. `cancel` gets only requests that carry an "id".
class FileRequests {
public:
    virtual ~FileRequests() = default;
    // "file.begin", "file.chunk", "file.end".
    virtual void upload(Conn& conn, const Message& msg) = 0;
    virtual void list(Conn& conn, const Message& msg) = 0;     // "files.list"
    virtual void get(Conn& conn, const Message& msg) = 0;      // "file.get"
    virtual void take(Conn& conn, const Message& msg) = 0;     // "file.take"
    virtual void ack(Conn& conn, const Message& msg) = 0;      // "dl.ack"
    virtual void decline(Conn& conn, const Message& msg) = 0;  // "file.decline"
    virtual void cancel(Conn& conn, std::int64_t id) = 0;      // "file.cancel"
};

// "clip.decline": the phone turned down a clipboard-text offer.
class TextOfferRequests {
public:
    virtual ~TextOfferRequests() = default;
    virtual void declined(Conn& conn, const Message& msg) = 0;
};

// "sub": the dispatcher has already replaced `conn.topics`; this starts or stops the pushes.
// `freshScreens` and `freshNowPlaying` are true when this very message added the topic.
class LiveStateRequests {
public:
    virtual ~LiveStateRequests() = default;
    virtual void subscribed(Conn& conn, bool freshScreens, bool freshNowPlaying) = 0;
};

// What the dispatcher reads of the permission watcher: the Accessibility trust at its last look,
// which decides whether input from a phone nudges the user to allow control.
class PermissionState {
public:
    virtual ~PermissionState() = default;
    virtual bool trusted() const = 0;
};

// TV requests. "tv.find" and "tv.add" come already past their pause check. `removeTV` comes after
// the dispatcher has checked the certificate, found the TV saved and answered "ok".
class TVRequests {
public:
    virtual ~TVRequests() = default;
    virtual void find(Conn& conn, const Message& msg) = 0;
    virtual void add(Conn& conn, const Message& msg) = 0;
    virtual void removeTV(const std::string& cert) = 0;
};

// Pointer and keyboard input, after the dispatcher has read and checked the fields. `phone` is
// the device ID of the phone that holds the key or button. Throw `RunFailure` for failures the
// phone should see by code; any other exception (an unknown key, say) is answered "bad_request".
class InputRequests {
public:
    virtual ~InputRequests() = default;
    virtual void move(double dx, double dy) = 0;
    virtual void scroll(double dx, double dy) = 0;
    virtual void tap(const std::string& key, const std::vector<std::string>& mods) = 0;
    virtual void click(const std::string& button, std::int64_t count) = 0;
    virtual void buttonDown(const std::string& phone, const std::string& button) = 0;
    virtual void buttonUp(const std::string& phone, const std::string& button) = 0;
    virtual void keyDown(const std::string& phone, const std::string& key, const std::vector<std::string>& mods) = 0;
    virtual void keyUp(const std::string& phone, const std::string& key) = 0;
    virtual void type(const std::string& text) = 0;
};

struct RequestHandlers {
    std::shared_ptr<RunRequests> runs;
    std::shared_ptr<TimerRequests> timers;
    std::shared_ptr<CommandRequests> commands;
    std::shared_ptr<MacRequests> mac;
    std::shared_ptr<FileRequests> files;
    std::shared_ptr<TextOfferRequests> textOffers;
    std::shared_ptr<LiveStateRequests> liveState;
    std::shared_ptr<TVRequests> tvs;
    std::shared_ptr<InputRequests> input;
    std::shared_ptr<PermissionState> permission;
};

}  // namespace corvane
