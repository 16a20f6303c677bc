#include "CorvaneConsoleMac/app/Areas.h"

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/InputArea.h"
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
    auto tvs = table.install(std::make_shared<TVControl>(server.store(), server.queue(), std::nullopt, false,
                                                         server.config().dryRun, server.logFunction()));
    installed.timers = table.install(std::make_shared<ButtonTimers>(server, actions, *tvs));
    auto live = table.install(std::make_shared<LiveState>(server));
    // The pushes read the very facilities the engine's native actions change.
    table.install(std::make_shared<SoundTopics>(actions.facilities()));
    installed.runs = table.install(std::make_shared<Runs>(server, actions, *installed.timers, live));
    table.install(std::make_shared<CommandButtons>(server));
    table.install(std::make_shared<SmallRequests>(server, actions));
    installed.files = table.install(std::make_shared<FileTransfers>(server));
    installed.textOffers = table.install(std::make_shared<TextOffers>(server));
    table.install(std::make_shared<Watchers>(
        server, [&catalogue = actions.catalogue](const std::string& appID) { return catalogue.familyOf(appID); }));
    installed.streaming = table.install(std::make_shared<StreamingArea>(server, actions))->streaming();
    return installed;
}

}  // namespace corvane
