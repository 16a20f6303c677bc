/*
 * Builds the server's feature areas one after another and puts them in a single table that the
 * server is given before the first area goes in. The order follows what the constructors take: the
 * TVs come before the button timers, and the timers and the live state before the runs. The caller
 * gets back shared pointers to the areas it drives or looks at; the others are handed to the table
 * alone.
 */
#include "CorvaneConsoleMac/app/Areas.h"

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/InputArea.h"
#include "CorvaneConsoleMac/facilities/DisplayTopics.h"
#include "CorvaneConsoleMac/facilities/NotesPushes.h"
#include "CorvaneConsoleMac/facilities/NowPlayingPushes.h"
#include "CorvaneConsoleMac/link/Server.h"
#include "CorvaneConsoleMac/requests/ButtonTimers.h"
#include "CorvaneConsoleMac/requests/CommandButtons.h"
#include "CorvaneConsoleMac/requests/FileTransfers.h"
#include "CorvaneConsoleMac/requests/LiveState.h"
#include "CorvaneConsoleMac/requests/Runs.h"
#include "CorvaneConsoleMac/requests/SmallRequests.h"
#include "CorvaneConsoleMac/requests/SoundTopics.h"
#include "CorvaneConsoleMac/requests/TextOffers.h"
#include "CorvaneConsoleMac/requests/Watchers.h"
#include "CorvaneConsoleMac/streaming/StreamingArea.h"
#include "CorvaneConsoleMac/tv/TVControl.h"

namespace corvane {

InstalledAreas installAreas(Server& server, Input& input, Actions& actions) {
    InstalledAreas installed;
    installed.table = std::make_shared<AreaTable>(server);
    AreaTable& table = *installed.table;
    server.attach(installed.table);
    table.install(std::make_shared<InputArea>(server, input));
    // TVs are never reached over loopback, whatever the intake allows.
    auto tvs = table.install(std::make_shared<TVControl>(server));
    installed.timers = table.install(std::make_shared<ButtonTimers>(server, actions, *tvs));
    installed.tvs = tvs;
    // A removed TV takes its button timers with it.
    tvs->onTVRemoved(
        [timers = std::weak_ptr(installed.timers)](const std::string& cert) {
            // The TV area stores these callbacks, and a strong pointer in them would keep the
            // timers alive for as long as it does. Once the timers are gone nothing is left to
            // drop, so the count is 0.
            auto t = timers.lock();
            return t ? t->dropForTV(cert) : std::size_t{0};
        },
        [timers = std::weak_ptr(installed.timers)] {
            if (auto t = timers.lock()) t->refreshAwake();
        });
    auto live = table.install(std::make_shared<LiveState>(server));
    // The pushes read the very facilities the engine's native actions change.
    table.install(std::make_shared<SoundTopics>(actions.facilities()));
    table.install(std::make_shared<ScreensPush>(actions.facilities().screens));
    table.install(std::make_shared<StatsPush>(server.logFunction()));
    table.install(std::make_shared<NowPlayingPushes>(server, actions.facilities().nowPlaying));
    table.install(std::make_shared<NotesPushes>(server.config().dryRun));
    installed.runs = table.install(std::make_shared<Runs>(server, actions, *installed.timers, live));
    table.install(std::make_shared<CommandButtons>(server));
    table.install(std::make_shared<SmallRequests>(server, actions));
    installed.files = table.install(std::make_shared<FileTransfers>(server));
    installed.textOffers = table.install(std::make_shared<TextOffers>(server));
    // The lambda refers to the catalogue inside `actions` rather than copying it, so `actions`
    // must outlive the watchers.
    table.install(std::make_shared<Watchers>(
        server, [&catalogue = actions.catalogue](const std::string& appID) { return catalogue.familyOf(appID); }));
    // The area itself goes to the table; what is kept here is the controller it exposes, which the
    // streaming window attaches to.
    installed.streaming = table.install(std::make_shared<StreamingArea>(server, actions))->streaming();
    return installed;
}

}  // namespace corvane
