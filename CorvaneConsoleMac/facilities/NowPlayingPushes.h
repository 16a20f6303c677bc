#pragma once
// The "now_playing" pushes: while some session subscribes, the watcher runs its helper and is
// read once a second on the main queue; the tracker decides which readings the phones hear of
// (a change of track or state, or a jump of the position) and sends each cover once. A session
// new to the topic gets everything at once, cover included. Pushed while the Mac is locked too.
#include <memory>
#include <vector>

#include "CorvaneConsoleMac/facilities/FacilityServices.h"
#include "CorvaneConsoleMac/link/ServerServices.h"
#include "CorvaneConsoleMac/requests/AreaTable.h"

namespace corvane {

class NowPlayingPushes final : public Area {
public:
    static constexpr Duration period = std::chrono::seconds(1);

    // `watcher` is the program's one, which the seek action moves too.
    NowPlayingPushes(ServerServices& server, std::shared_ptr<NowPlayingService> watcher);

    std::vector<std::shared_ptr<LiveTopic>> topics() override;

private:
    std::shared_ptr<LiveTopic> topic_;
};

}  // namespace corvane
