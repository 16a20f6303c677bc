#include "CorvaneConsoleMac/requests/Dispatcher.h"

#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/Replies.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {

namespace {

// The link's own types, taken before any area's; whether `r` was one.
bool linkOwn(Request& r) {
    if (r.type == "ping") {
        auto ts = r.msg.find("ts");
        r.conn.send({{"t", "pong"}, {"id", r.id.value_or(0)}, {"ts", ts == r.msg.end() ? Message(0) : *ts}});
        return true;
    }
    // The connection renewed the hold lease as the message arrived.
    if (r.type == "held") return true;
    if (r.type == "bye") {
        auto reason = Fields::string(r.msg, "reason");
        r.conn.close("the phone said bye (" + reason.value_or("no reason") + ")");
        return true;
    }
    return false;
}

// Whether the request passes the gates of its type (of an unknown type: the standard ones); a
// request stopped here has had its answer.
bool passesGates(const Request& r, const MessageRoutes::Route* route) {
    const Gate gates = route ? route->gates : Gates::standard;
    std::function<bool()> passesLock;
    if (route && route->passesLock) passesLock = [&] { return route->passesLock(r); };
    auto closed = closedGate(r.server, gates, passesLock);
    if (!closed) return true;
    if (*closed == Gate::approvalRefuses) r.err("approval_on_screen");
    else if (*closed == Gate::locked) r.errWithID("locked");
    else if (*closed == Gate::paused) r.errWithID("paused");
    else if (*closed == Gate::pausedAnswered) r.err("paused");
    return false;
}

}  // namespace

void Dispatcher::handle(Conn& conn, const Message& msg) {
    const std::string type = Fields::type(msg);
    Request r{server_, conn, msg, type, Fields::id(msg)};
    try {
        if (linkOwn(r)) return;
        const MessageRoutes::Route* route = areas_.routes().find(type);
        if (!passesGates(r, route)) return;
        if (route && (route->gates & Gate::nudges) && !server_.config().dryRun) {
            const PermissionState* permission = areas_.permission();
            if (!permission || !permission->trusted()) server_.tellUI([](ServerUI& ui) { ui.needsPermission(); });
        }
        if (!route) return r.errWithID("unknown_type");
        route->handle(r);
    } catch (const NotSupported&) {
        if (r.id) r.err("not_supported", type);
    } catch (const std::exception&) {
        if (r.id) conn.send(Replies::error(Replies::failureOf(std::current_exception(), "bad_request"), r.id));
    }
}

}  // namespace corvane
