#include "CorvaneConsoleMac/requests/Dispatcher.h"

#include <string_view>
#include <unordered_map>

#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneConsoleMac/requests/MessageTypes.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/Replies.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {

namespace {

// The feature area for this type is not part of this build; answered "not_supported".
struct NotSupported {};

template <class Handler>
Handler& need(const std::shared_ptr<Handler>& handler) {
    if (!handler) throw NotSupported{};
    return *handler;
}

// 64 lowercase hexadecimal characters: the SHA-256 digest of a TV's certificate.
bool isCert(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string buttonOf(const Message& msg) {
    auto b = Fields::string(msg, "b");
    return b && (*b == "left" || *b == "right" || *b == "middle") ? *b : "left";
}

std::string required(std::optional<std::string> text) {
    if (!text) throw RunFailure("bad_request");
    return std::move(*text);
}

constexpr std::size_t maxTypedTextBytes = 4000;

// The types taken before the gates, in the order the dispatcher tests them, and those after.
enum class Kind {
    ping, held, dlAck, fileDecline, clipDecline, fileCancel, bye, timerCancel, tvFind, wakeSend, tvAdd,
    tvRemove, sub, phoneInfo,
    // Gated from here on.
    ptrMove, ptrScroll, ptrZoom, ptrClick, ptrDown, ptrUp, keyTap, keyDown, keyUp, textType, run, appsList,
    clipSet, clipGet, cmdPropose, shortcutsList, cmdList, fileUpload, filesList, fileGet, fileTake, unknown
};

Kind kindOf(std::string_view t) {
    static const std::unordered_map<std::string_view, Kind> kinds{
        {"ping", Kind::ping},           {"held", Kind::held},
        {"dl.ack", Kind::dlAck},        {"file.decline", Kind::fileDecline},
        {"clip.decline", Kind::clipDecline}, {"file.cancel", Kind::fileCancel},
        {"bye", Kind::bye},             {"timer.cancel", Kind::timerCancel},
        {"tv.find", Kind::tvFind},      {"wake.send", Kind::wakeSend},
        {"tv.add", Kind::tvAdd},        {"tv.remove", Kind::tvRemove},
        {"sub", Kind::sub},             {"phone.info", Kind::phoneInfo},
        {"ptr.move", Kind::ptrMove},    {"ptr.scroll", Kind::ptrScroll},
        {"ptr.zoom", Kind::ptrZoom},    {"ptr.click", Kind::ptrClick},
        {"ptr.down", Kind::ptrDown},    {"ptr.up", Kind::ptrUp},
        {"key.tap", Kind::keyTap},      {"key.down", Kind::keyDown},
        {"key.up", Kind::keyUp},        {"text.type", Kind::textType},
        {"run", Kind::run},             {"apps.list", Kind::appsList},
        {"clip.set", Kind::clipSet},    {"clip.get", Kind::clipGet},
        {"cmd.propose", Kind::cmdPropose}, {"shortcuts.list", Kind::shortcutsList},
        {"cmd.list", Kind::cmdList},    {"file.begin", Kind::fileUpload},
        {"file.chunk", Kind::fileUpload}, {"file.end", Kind::fileUpload},
        {"files.list", Kind::filesList}, {"file.get", Kind::fileGet},
        {"file.take", Kind::fileTake},
    };
    auto it = kinds.find(t);
    return it == kinds.end() ? Kind::unknown : it->second;
}

// One message on its way through the dispatcher.
struct Dispatch {
    LinkServices& link;
    const RequestHandlers& handlers;
    Conn& conn;
    const Message& msg;
    const std::string t;
    const std::optional<std::int64_t> id;
    const Kind kind;

    // The dispatcher's own error: "id" only when the request had one.
    void err(const std::string& code, const std::optional<std::string>& detail = std::nullopt,
             const std::optional<std::string>& message = std::nullopt) {
        conn.send(Replies::error(code, id, detail, message));
    }
    // The same, but left unsent when the request had no "id".
    void errWithID(const std::string& code) {
        if (id) err(code);
    }

    void run();
    bool atOnce();
    bool passesGates();
    void nudge();
    void gated();
};

}  // namespace

void Dispatcher::handle(Conn& conn, const Message& msg) {
    const std::string t = Fields::type(msg);
    Dispatch d{link_, areas_.handlers(), conn, msg, t, Fields::id(msg), kindOf(t)};
    d.run();
}

namespace {

void Dispatch::run() {
    try {
        if (atOnce()) return;
        if (!passesGates()) return;
        nudge();
        gated();
    } catch (const NotSupported&) {
        if (id) err("not_supported", t);
    } catch (const RunFailure& failure) {
        if (id) conn.send(Replies::error(failure, id));
    } catch (const std::exception&) {
        errWithID("bad_request");
    }
}

bool Dispatch::atOnce() {
    switch (kind) {
    case Kind::ping: {
        auto ts = msg.find("ts");
        conn.send({{"t", "pong"}, {"id", id.value_or(0)}, {"ts", ts == msg.end() ? Message(0) : *ts}});
        return true;
    }
    case Kind::held:
        // The connection renewed the hold lease as the message arrived.
        return true;
    case Kind::dlAck:
        need(handlers.files).ack(conn, msg);
        return true;
    case Kind::fileDecline:
        need(handlers.files).decline(conn, msg);
        return true;
    case Kind::clipDecline:
        need(handlers.textOffers).declined(conn, msg);
        return true;
    case Kind::fileCancel:
        if (id) need(handlers.files).cancel(conn, *id);
        return true;
    case Kind::bye: {
        auto reason = Fields::string(msg, "reason");
        conn.close("the phone said bye (" + reason.value_or("no reason") + ")");
        return true;
    }
    case Kind::timerCancel:
        need(handlers.timers).cancel(conn, msg);
        return true;
    case Kind::tvFind:
    case Kind::wakeSend:
    case Kind::tvAdd:
        // Searching, waking and adding reach out onto the network, so pausing stops them even though
        // they pass the other gates; the phone hears of it whether or not it gave an "id".
        if (link.paused()) {
            err("paused");
        } else if (kind == Kind::tvFind) {
            need(handlers.tvs).find(conn, msg);
        } else if (kind == Kind::tvAdd) {
            need(handlers.tvs).add(conn, msg);
        } else {
            need(handlers.mac).wakeSend(conn, msg);
        }
        return true;
    case Kind::tvRemove: {
        auto cert = Fields::string(msg, "cert");
        if (!cert || !isCert(*cert)) {
            err("bad_request");
            return true;
        }
        bool saved = false;
        for (const auto& tv : link.store().tvs()) saved = saved || tv.cert == *cert;
        if (!saved) {
            err("not_found");
            return true;
        }
        TVRequests& tvs = need(handlers.tvs);
        conn.send(Replies::ok(id));
        tvs.removeTV(*cert);
        return true;
    }
    case Kind::sub: {
        const bool hadScreens = conn.topics.contains("screens");
        const bool hadNowPlaying = conn.topics.contains("now_playing");
        auto topics = Fields::strings(msg, "topics");
        conn.topics = std::set<std::string>(topics.begin(), topics.end());
        need(handlers.liveState)
            .subscribed(conn, !hadScreens && conn.topics.contains("screens"),
                        !hadNowPlaying && conn.topics.contains("now_playing"));
        return true;
    }
    case Kind::phoneInfo:
        need(handlers.mac).phoneInfo(conn, msg);
        return true;
    default:
        return false;
    }
}

bool Dispatch::passesGates() {
    const bool isInput = MessageTypes::inputTypes().contains(t);
    if (link.approvalOnScreen() && (isInput || kind == Kind::run)) {
        // A dialog asks the user something: a tap meant for the phone's screen must not land on it.
        if (kind == Kind::run) err("approval_on_screen");
        return false;
    }
    if (link.locked()) {
        bool allowed = false;
        if (kind == Kind::run && handlers.runs) allowed = handlers.runs->mayRunWhileLocked(Fields::objects(msg, "steps"));
        if (!allowed) {
            errWithID("locked");
            return false;
        }
    }
    if (link.paused()) {
        errWithID("paused");
        return false;
    }
    return true;
}

void Dispatch::nudge() {
    const bool trusted = handlers.permission && handlers.permission->trusted();
    if (trusted || link.config().dryRun || !MessageTypes::inputMessages().contains(t)) return;
    link.tellUI([](ServerUI& ui) { ui.needsPermission(); });
}

void Dispatch::gated() {
    const auto pid = [&] { return conn.phone->pid; };
    auto now = [&] { return link.queue().clock().now(); };
    switch (kind) {
    case Kind::ptrMove:
    case Kind::ptrScroll: {
        auto dx = Fields::number(msg, "dx");
        auto dy = Fields::number(msg, "dy");
        if (!dx || !dy) throw RunFailure("bad_request");
        auto& input = need(handlers.input);
        if (kind == Kind::ptrMove) input.move(*dx, *dy);
        else input.scroll(*dx, *dy);
        return;
    }
    case Kind::ptrZoom: {
        auto dir = Fields::string(msg, "dir");
        if (dir != "in" && dir != "out") throw RunFailure("bad_request");
        need(handlers.input).tap(*dir == "in" ? "equals" : "minus", {"primary"});
        return;
    }
    case Kind::ptrClick:
        need(handlers.input).click(buttonOf(msg), Fields::integer(msg, "n").value_or(1));
        return;
    case Kind::ptrDown:
        need(handlers.input).buttonDown(pid(), buttonOf(msg));
        conn.lastHeld = now();
        return;
    case Kind::ptrUp:
        need(handlers.input).buttonUp(pid(), buttonOf(msg));
        return;
    case Kind::keyTap:
    case Kind::keyDown: {
        std::string k = required(Fields::string(msg, "k"));
        auto mods = Fields::strings(msg, "mods");
        auto& input = need(handlers.input);
        if (kind == Kind::keyTap) {
            input.tap(k, mods);
        } else {
            input.keyDown(pid(), k, mods);
            conn.lastHeld = now();
        }
        return;
    }
    case Kind::keyUp:
        if (auto k = Fields::string(msg, "k")) need(handlers.input).keyUp(pid(), *k);
        return;
    case Kind::textType: {
        std::string s = required(Fields::string(msg, "s"));
        if (s.size() > maxTypedTextBytes) throw RunFailure("too_large");
        need(handlers.input).type(s);
        return;
    }
    case Kind::run:
        need(handlers.runs).run(conn, msg);
        return;
    case Kind::appsList:
        need(handlers.mac).appsList(conn, msg);
        return;
    case Kind::clipSet:
        need(handlers.mac).clipSet(conn, msg);
        return;
    case Kind::clipGet:
        need(handlers.mac).clipGet(conn, msg);
        return;
    case Kind::shortcutsList:
        need(handlers.mac).shortcutsList(conn, msg);
        return;
    case Kind::cmdPropose:
        need(handlers.commands).propose(conn, msg);
        return;
    case Kind::cmdList:
        need(handlers.commands).list(conn, msg);
        return;
    case Kind::fileUpload:
        need(handlers.files).upload(conn, msg);
        return;
    case Kind::filesList:
        need(handlers.files).list(conn, msg);
        return;
    case Kind::fileGet:
        need(handlers.files).get(conn, msg);
        return;
    case Kind::fileTake:
        need(handlers.files).take(conn, msg);
        return;
    default:
        errWithID("unknown_type");
        return;
    }
}

}  // namespace

}  // namespace corvane
