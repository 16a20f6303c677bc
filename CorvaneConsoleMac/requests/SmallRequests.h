#pragma once
// The small requests: the phone's name, and those that need the Mac itself. The installed apps and
// the clipboard both ways are read on the main queue, where the pasteboard and the app list belong,
// and the reply leaves from the server queue. The wake signal goes out through TV control's
// Wake-on-LAN sender, on its network queue.
#include <utility>
#include <vector>

#include "CorvaneConsoleMac/link/ServerServices.h"
#include "CorvaneConsoleMac/requests/RequestHandlers.h"

namespace corvane {

class Actions;

class SmallRequests final : public MacRequests {
public:
    SmallRequests(ServerServices& server, Actions& actions) : server_(server), actions_(actions) {}

    // "phone.info": the phone tells its name. Trimmed and cut to 60 characters; a real change is
    // stored and shown in the menu's list of connected phones. Never answered.
    void phoneInfo(Conn& conn, const Message& msg) override;

    // A page of the installed apps must stay well inside one message: each app costs its bytes as
    // the message writes them and a fixed overhead, on top of the reply's own.
    static constexpr std::size_t appsPageBudget = 12000;
    static constexpr std::size_t appsPageStart = 200;
    static constexpr std::size_t appsPerAppCost = 30;

    // "apps.list": the page of installed apps from "offset", with "next" when more follow.
    void appsList(Conn& conn, const Message& msg) override;
    static Message appsPage(const std::vector<std::pair<std::string, std::string>>& apps, std::int64_t offset,
                            std::int64_t id);
    // "clip.set": the text goes on the pasteboard (not in dry run); answered "ok".
    void clipSet(Conn& conn, const Message& msg) override;
    // "clip.get": the pasteboard's text, cut to the clipboard limit.
    void clipGet(Conn& conn, const Message& msg) override;
    // "shortcuts.list": the names of the user's shortcuts, read on a background queue since the
    // tool may take a while; "failed" when they can't be read. At most 500 names, and only as many
    // as one message holds: each costs its bytes as written and a quote, comma and quote more.
    static constexpr std::size_t maxShortcuts = 500;
    static constexpr std::size_t shortcutsBudget = 15000;
    static Message shortcutsReply(std::vector<std::string> names, std::int64_t id);
    void shortcutsList(Conn& conn, const Message& msg) override;
    void wakeSend(Conn& conn, const Message& msg) override;

private:
    ServerServices& server_;
    Actions& actions_;
};

}  // namespace corvane
