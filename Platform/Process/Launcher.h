#pragma once
// Starting the Mac's own programs by path ("/usr/bin/pmset", "/usr/bin/ditto", Mission Control)
// without waiting for them and without reading their output.
//
// These programs exist only on a Mac, so the stand-in starts nothing: it knows which of them are
// installed (all three until a test says otherwise) and records the launches with their arguments
// exactly as given (the newest 1,024).
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/StandIn/Record.h"

namespace corvane::platform {

class Launcher {
public:
    static constexpr const char* pmset = "/usr/bin/pmset";
    static constexpr const char* ditto = "/usr/bin/ditto";
    static constexpr const char* missionControl =
        "/System/Applications/Mission Control.app/Contents/MacOS/Mission Control";

    static Launcher& shared();

    // Whether an executable file is at `path`.
    bool isExecutableFile(const std::string& path) const;
    // Starts the program with `arguments` and returns at once; false when it can't be started.
    bool launch(const std::string& path, const std::vector<std::string>& arguments);

    // Stand-in: the launches so far, oldest first, and which programs are installed.
    struct Launch {
        std::string path;
        std::vector<std::string> arguments;
        bool operator==(const Launch&) const = default;
    };
    std::vector<Launch> launches() const;
    void setInstalled(const std::string& path, bool installed);
    // Stand-in: the three programs installed and nothing launched.
    void reset();

private:
    Launcher();
    mutable std::mutex mutex_;
    std::set<std::string> installed_;
    Record<Launch> launches_{1024};
};

}  // namespace corvane::platform
