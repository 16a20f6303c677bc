#pragma once
// Live state: the pushes of the topics phones subscribe to with "sub". The dispatcher has already
// replaced the session's topics when `subscribed` is called; this area starts and stops what
// feeds them. No topic is fed yet beyond "front_app", which the watchers publish by themselves.
#include "CorvaneConsoleMac/link/LinkServices.h"
#include "CorvaneConsoleMac/requests/AreaTable.h"
#include "CorvaneConsoleMac/requests/RequestHandlers.h"

namespace corvane {

class LiveState final : public Area, public LiveStateRequests {
public:
    explicit LiveState(LinkServices& link) : link_(link) {}

    void subscribed(Conn& conn, bool freshScreens, bool freshNowPlaying) override;

private:
    [[maybe_unused]] LinkServices& link_;
};

}  // namespace corvane
