#pragma once
// The table the dispatcher routes by: every message type an installed area handles, with the
// gates it passes first and the handler it goes to. Areas fill it when they are installed
// (`Requests::declare`); nothing else lists message types.
//
// Everything here runs on the server queue.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneCore/link/Messages.h"

namespace corvane {

class Conn;
class ServerServices;

// The gates a message type passes before its handler, tested in this order: an approval on
// screen, the lock, pausing; then the Accessibility nudge. A type with no gate is taken at once.
enum class Gate : unsigned {
    none = 0,
    // While an approval is on screen, dropped without a word (a tap meant for the phone's screen
    // must not land on the dialog).
    approvalDrops = 1u << 0,
    // While an approval is on screen, refused "approval_on_screen", with or without an "id".
    approvalRefuses = 1u << 1,
    // While the Mac is locked, refused "locked" (answered only when the request has an "id"),
    // unless the route's lock rule lets this message through.
    locked = 1u << 2,
    // While control is paused, refused "paused" (answered only when the request has an "id").
    paused = 1u << 3,
    // While control is paused, refused "paused" whether or not the request has an "id": for
    // types that reach out onto the network, which the phone must hear were stopped.
    pausedAnswered = 1u << 4,
    // Input that does nothing without the Accessibility permission: while it is missing, the
    // user is nudged to allow control (the message still goes on).
    nudges = 1u << 5,
};

constexpr Gate operator|(Gate a, Gate b) { return Gate(unsigned(a) | unsigned(b)); }
constexpr bool operator&(Gate a, Gate b) { return (unsigned(a) & unsigned(b)) != 0; }

namespace Gates {
// Taken at once, whatever the gates say.
inline constexpr Gate atOnce = Gate::none;
// Refused while locked or paused: what most requests pass.
inline constexpr Gate standard = Gate::locked | Gate::paused;
// Pointer and keyboard input: dropped while an approval is on screen, refused while locked or
// paused. Add `Gate::nudges` for the input that needs the Accessibility permission.
inline constexpr Gate input = Gate::approvalDrops | Gate::locked | Gate::paused;
// Reaching out onto the network: stopped by pausing alone, which the phone always hears of.
inline constexpr Gate network = Gate::pausedAnswered;
}  // namespace Gates

// The first of `gates` that is closed now (`Gate::approvalDrops` or `Gate::approvalRefuses`,
// `Gate::locked`, `Gate::paused` or `Gate::pausedAnswered`), or none. `passesLock` says whether
// this message may pass the lock; none: it may not. What a closed gate means for the phone is up
// to the caller: the dispatcher answers, a button timer logs.
std::optional<Gate> closedGate(const ServerServices& server, Gate gates, const std::function<bool()>& passesLock = {});

// Thrown by a handler whose area is not installed: answered "not_supported" with the type.
struct NotSupported {};

// One phone request on its way through the dispatcher.
struct Request {
    ServerServices& server;
    Conn& conn;
    const Message& msg;
    const std::string& type;
    const std::optional<std::int64_t> id;

    // An error of the dispatcher's kind: "id" only when the request had one.
    void err(const std::string& code, const std::optional<std::string>& detail = std::nullopt,
             const std::optional<std::string>& message = std::nullopt) const;
    // The same, but left unsent when the request had no "id".
    void errWithID(const std::string& code) const;
};

// An area as its routes hold it: once the table is cleared, every call through it throws
// `NotSupported`, so the routes may outlive the area.
template <class I>
class Served {
public:
    Served() : area_(std::make_shared<I*>(nullptr)) {}
    explicit Served(std::shared_ptr<I*> area) : area_(std::move(area)) {}
    bool present() const { return *area_ != nullptr; }
    I& operator*() const {
        if (!*area_) throw NotSupported{};
        return **area_;
    }
    I* operator->() const { return &**this; }

private:
    std::shared_ptr<I*> area_;
};

class MessageRoutes {
public:
    // Handles one request after its gates. A `RunFailure` it throws is answered with its code, a
    // `NotSupported` with "not_supported", anything else with "bad_request" (each only when the
    // request has an "id").
    using Handler = std::function<void(Request&)>;
    // Whether a message of a `Gate::locked` type may pass while the Mac is locked.
    using LockRule = std::function<bool(const Request&)>;

    struct Route {
        Gate gates = Gates::standard;
        Handler handle;
        LockRule passesLock;
    };

    // Routes `type` to `handler` after `gates`; a later declaration of the same type replaces it.
    void add(std::string type, Gate gates, Handler handler, LockRule passesLock = {});
    // The route of a type, or none for a type no area declared.
    const Route* find(std::string_view type) const;

    // How a route holds its area: capture the result, never the area's `this`.
    template <class I>
    Served<I> serve(I& area) {
        auto slot = std::make_shared<I*>(&area);
        withdrawals_.push_back([slot] { *slot = nullptr; });
        return Served<I>(slot);
    }
    // Every area leaves its routes: the types stay declared, and are answered "not_supported".
    void withdraw();

private:
    std::map<std::string, Route, std::less<>> routes_;
    std::vector<std::function<void()>> withdrawals_;
};

// What an area that handles phone requests implements: it declares the types it handles.
// Request interfaces derive from it virtually, so an area implementing several declares them all.
class Requests {
public:
    virtual ~Requests() = default;
    // Once, when the area is installed, on the thread that installs it.
    virtual void declare(MessageRoutes& routes) = 0;
};

}  // namespace corvane
