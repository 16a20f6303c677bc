// The small requests that need nothing of the Mac: the phone's name.
#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/Server.h"
#include "CorvaneConsoleMac/requests/SmallRequests.h"
#include "CorvaneCore/requests/Characters.h"
#include "CorvaneCore/requests/Fields.h"

namespace corvane {

namespace {
constexpr std::size_t maxPhoneNameCharacters = 60;
}

void phoneInfo(Server& server, Conn& conn, const Message& msg) {
    auto given = Fields::string(msg, "name");
    if (!given || !conn.phone) return;
    std::string name(Characters::firstCharacters(Characters::trimmed(*given), maxPhoneNameCharacters));
    // Phones repeat their name on every connect; only a real change touches the store.
    if (name.empty() || name == conn.phone->name) return;
    server.store.setPhoneName(conn.phone->pid, name);
    conn.phone->name = name;
    server.reportConnections();
}

}  // namespace corvane
