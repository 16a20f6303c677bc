#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/app/AppDelegate.h"
#include "CorvaneConsoleMac/app/EditMenu.h"
#include "CorvaneConsoleMac/link/Config.h"
#include "CorvaneConsoleMac/link/DataFolder.h"
#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Security/Keychain.h"
#include "Platform/SimulatedMac/SimulatedMac.h"
#include "Platform/SystemConfiguration/Interfaces.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const corvane::CommandLine line = corvane::CommandLine::read(args);
    const std::string program = argc > 0 ? std::string(argv[0]) : std::string("CorvaneConsoleMac");
    if (line.unknown) {
        std::fprintf(stderr, "%s: unknown option \"%s\"\n%s", program.c_str(), line.unknown->c_str(),
                     corvane::CommandLine::usage(program).c_str());
        return 2;
    }
    if (line.help) {
        std::fputs(corvane::CommandLine::usage(program).c_str(), stdout);
        return 0;
    }
    const corvane::Config& cfg = line.cfg;

    // One copy per data folder, before anything reads or writes there: a second copy would write
    // its own store over the running one's. The lock is held until the process ends.
    const std::string dataFolder = corvane::chooseDataFolder(corvane::platform::applicationSupportDirectory());
    const corvane::DataFolderLock folderLock = corvane::DataFolderLock::take(dataFolder);
    if (folderLock.heldElsewhere()) {
        const std::string holder = folderLock.holder() > 0 ? std::to_string(folderLock.holder()) : "unknown";
        std::fprintf(stderr,
                     "%s: Corvane Remote is already running with the data folder \"%s\" (process %s); quit it before "
                     "starting another copy\n",
                     program.c_str(), dataFolder.c_str(), holder.c_str());
        return 1;
    }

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
