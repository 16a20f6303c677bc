#pragma once
// The small requests that need the Mac itself. The clipboard both ways works on the main queue,
// where the pasteboard belongs, and the reply leaves from the server queue. The installed apps,
// the shortcuts and the wake signal come with the areas that know them; until then these
// requests are answered "not_supported".
#include "CorvaneConsoleMac/requests/RequestHandlers.h"

namespace corvane {

class MacSmallRequests final : public MacRequests {
public:
    explicit MacSmallRequests(bool dryRun) : dryRun_(dryRun) {}

    void appsList(Conn& conn, const Message& msg) override;
    // "clip.set": the text goes on the pasteboard (not in dry run); answered "ok".
    void clipSet(Conn& conn, const Message& msg) override;
    // "clip.get": the pasteboard's text, cut to the clipboard limit.
    void clipGet(Conn& conn, const Message& msg) override;
    void shortcutsList(Conn& conn, const Message& msg) override;
    void wakeSend(Conn& conn, const Message& msg) override;

private:
    bool dryRun_;
};

}  // namespace corvane
