/*
 * Checks the fields of each input message and passes them to the handler behind `input`. Bad
 * fields throw before the handler is called, so a refused message injects nothing. Downs also
 * renew the session's hold lease, which taps, clicks and moves leave alone.
 */
#include "CorvaneConsoleMac/control/InputRequests.h"

#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/ServerServices.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {

namespace {

constexpr std::size_t maxTypedTextBytes = 4000;

// A missing or unknown button counts as left, so the handler gets one of three names.
std::string buttonOf(const Message& msg) {
    auto b = Fields::string(msg, "b");
    return b && (*b == "left" || *b == "right" || *b == "middle") ? *b : "left";
}

std::string requiredText(std::optional<std::string> text) {
    if (!text) throw RunFailure("bad_request");
    return std::move(*text);
}

// Needs a connection whose phone is already known.
const std::string& pidOf(const Request& r) { return r.conn.phone->pid; }

// A key or button that went down renews the session's hold lease.
void heldNow(Request& r) { r.conn.lastHeld = r.server.queue().clock().now(); }

}  // namespace

void InputRequests::addRoutes(MessageRoutes& routes, Served<InputRequests> input) {
    // Letting go (ptr.up, key.up) needs no permission, so only the rest nudge.
    constexpr Gate pressing = Gates::input | Gate::nudges;
    auto pointer = [input](Request& r) {
        auto dx = Fields::number(r.msg, "dx");
        auto dy = Fields::number(r.msg, "dy");
        if (!dx || !dy) throw RunFailure("bad_request");
        if (r.type == "ptr.move") input->move(*dx, *dy);
        else input->scroll(*dx, *dy);
    };
    routes.add("ptr.move", pressing, pointer);
    routes.add("ptr.scroll", pressing, pointer);
    routes.add("ptr.zoom", pressing, [input](Request& r) {
        auto dir = Fields::string(r.msg, "dir");
        // A missing direction equals neither word, so it is refused here and can be read below.
        if (dir != "in" && dir != "out") throw RunFailure("bad_request");
        input->tap(*dir == "in" ? "equals" : "minus", {"primary"});
    });
    routes.add("ptr.click", pressing, [input](Request& r) {
        input->click(buttonOf(r.msg), Fields::integer(r.msg, "n").value_or(1));
    });
    routes.add("ptr.down", pressing, [input](Request& r) {
        input->buttonDown(pidOf(r), buttonOf(r.msg));
        heldNow(r);
    });
    routes.add("ptr.up", Gates::input, [input](Request& r) { input->buttonUp(pidOf(r), buttonOf(r.msg)); });
    routes.add("key.tap", pressing, [input](Request& r) {
        std::string k = requiredText(Fields::string(r.msg, "k"));
        input->tap(k, Fields::strings(r.msg, "mods"));
    });
    routes.add("key.down", pressing, [input](Request& r) {
        std::string k = requiredText(Fields::string(r.msg, "k"));
        input->keyDown(pidOf(r), k, Fields::strings(r.msg, "mods"));
        // Comes after keyDown, which throws for an unknown key, so a failed press renews nothing.
        heldNow(r);
    });
    routes.add("key.up", Gates::input, [input](Request& r) {
        // Without a key name there is nothing to let go, and the message is ignored rather than
        // refused.
        if (auto k = Fields::string(r.msg, "k")) input->keyUp(pidOf(r), *k);
    });
    routes.add("text.type", pressing, [input](Request& r) {
        std::string s = requiredText(Fields::string(r.msg, "s"));
        // Counts UTF-8 bytes, not characters: 1000 emoji of four bytes each just fit.
        if (s.size() > maxTypedTextBytes) throw RunFailure("too_large");
        input->type(s);
    });
}

}  // namespace corvane
