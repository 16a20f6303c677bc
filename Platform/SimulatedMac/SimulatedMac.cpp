#include "Platform/SimulatedMac/SimulatedMac.h"

namespace corvane::platform::SimulatedMac {

void setUp(Application& app) {
    setUpSound();
    setUpApps();
    setUpPlayers();
    setUpScreenLock(app);
    setUpClipboard(app);
    setUpDisplays();
}

}  // namespace corvane::platform::SimulatedMac
