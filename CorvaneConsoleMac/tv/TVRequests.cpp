/*
 * Routes a phone's TV requests to the area serving them: find and add pass straight through, while
 * a removal is checked here first.
 */
#include "CorvaneConsoleMac/tv/TVRequests.h"

#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/ServerServices.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/Replies.h"

namespace corvane {

namespace {

// 64 lowercase hexadecimal characters: the SHA-256 digest of a TV's certificate.
bool isTVCert(const std::string& text) {
    if (text.size() != 64) return false;
    // Uppercase is refused, not converted, because the digest is later compared with the saved
    // ones as exact text.
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

void TVRequests::addRoutes(MessageRoutes& routes, Served<TVRequests> tvs) {
    routes.add("tv.find", Gates::network, [tvs](Request& r) { tvs->find(r.conn, r.msg); });
    routes.add("tv.add", Gates::network, [tvs](Request& r) { tvs->add(r.conn, r.msg); });
    routes.add("tv.remove", Gates::atOnce, [tvs](Request& r) {
        auto cert = Fields::string(r.msg, "cert");
        if (!cert || !isTVCert(*cert)) return r.err("bad_request");
        bool saved = false;
        for (const auto& tv : r.server.store().tvs()) saved = saved || tv.cert == *cert;
        if (!saved) return r.err("not_found");
        // Fetched before "ok" goes out: with no area the phone is to hear "not_supported", and
        // must not get both answers.
        TVRequests& area = *tvs;
        r.conn.send(Replies::ok(r.id));
        area.removeTV(*cert);
    });
}

}  // namespace corvane
