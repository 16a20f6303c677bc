#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/app/AppDelegate.h"
#include "CorvaneConsoleMac/app/EditMenu.h"
#include "CorvaneConsoleMac/link/Config.h"
#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/Security/Keychain.h"
#include "Platform/SimulatedMac/SimulatedMac.h"
#include "Platform/SystemConfiguration/Interfaces.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    corvane::Config cfg = corvane::Config::fromArguments(args);

    // Each log line must reach a pipe or terminal as soon as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // The addresses shown for pairing and advertised to phones must be ones they can reach.
    corvane::platform::SystemInterfaces::shared().useThisMachine();

    // The keys go to the Secret Service where one runs, before the store reads them.
    corvane::platform::Keychain::useThisMachine();

    auto& app = corvane::platform::Application::shared();
    // Links and files open on the desktop where there is one, else on the menu-bar page.
    corvane::platform::Workspace::shared().useThisMachine(app);
    // The Mac this program drives here: the stand-ins, set up as one Mac before anything reads it.
    corvane::platform::SimulatedMac::setUp(app);
    app.setActivationPolicy(corvane::platform::ActivationPolicy::accessory);
    corvane::EditMenu::install(app);
    static corvane::AppDelegate delegate(cfg);  // the application object does not own its delegate
    app.setDelegate(&delegate);
    app.run();
    // The delegate has logged its last line and drained the log; connections and queues end
    // with the process rather than being torn down under threads that still use them.
    std::fflush(stdout);
    std::_Exit(0);
}
