#pragma once
// Clipboard text that the user sends from the Mac's menu to one phone, and the phone turning it
// down. Every outcome the user must see is a warning; success shows only in the log.
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "CorvaneConsoleMac/link/ServerServices.h"
#include "CorvaneConsoleMac/requests/AreaTable.h"
#include "CorvaneConsoleMac/requests/RequestHandlers.h"

namespace corvane {

class TextOffers final : public Area, public TextOfferRequests {
public:
    explicit TextOffers(ServerServices& server) : server_(server) {}

    // From the main thread: pushes the text to the phone's session as "clip.push", or warns.
    void sendText(std::string text, bool truncated, const std::string& pid);
    // "clip.decline".
    void declined(Conn& conn, const Message& msg) override;

    void connectionClosed(Conn& conn) override { offers_.erase(&conn); }

private:
    // The offers of one connection that wait for an answer, and the number of the next.
    struct Offers {
        std::set<std::int64_t> waiting;
        std::int64_t next = 1;
    };

    ServerServices& server_;
    std::map<const Conn*, Offers> offers_;
};

}  // namespace corvane
