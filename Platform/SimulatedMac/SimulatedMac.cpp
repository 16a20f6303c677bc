#include "Platform/SimulatedMac/SimulatedMac.h"

namespace corvane::platform::SimulatedMac {

void setUp(Application& app) {
    setUpSound();
    setUpApps();
    setUpScreenLock(app);
}

}  // namespace corvane::platform::SimulatedMac
