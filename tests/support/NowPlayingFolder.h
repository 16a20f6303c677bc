#pragma once
// A folder of the test's own holding the now-playing helper and the simulated Mac's media
// framework beside it, as the program finds them, with the scenario the framework answers from.
// Each test writes its own scenario, so tests running at once never share one.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "Platform/MediaRemote/StandInFramework/Scenario.h"
#include "tests/support/TestFiles.h"

namespace corvane::test {

class NowPlayingFolder {
public:
    // `withInfo` false: the framework lacks one of the calls the helper needs.
    explicit NowPlayingFolder(bool withInfo = true) {
        namespace fs = std::filesystem;
        fs::create_directories(framework());
        fs::copy_file(CORVANE_HELPER_LIBRARY, library());
        fs::copy_file(withInfo ? CORVANE_MEDIA_FRAMEWORK : CORVANE_MEDIA_FRAMEWORK_WITHOUT_INFO,
                      framework() + "/MediaRemote");
    }

    std::string path() const { return folder_.path(); }
    std::string library() const { return path() + "/libCorvaneNowPlaying.dylib"; }
    std::string framework() const { return path() + "/MediaRemote.framework"; }

    // What plays from now on.
    void play(const platform::NowPlayingScenario::Fields& fields) const {
        platform::NowPlayingScenario::write(framework(), fields);
    }
    platform::NowPlayingScenario::Fields scenario() const { return platform::NowPlayingScenario::read(framework()); }
    // A file beside the scenario, such as the artwork it names.
    void put(const std::string& name, const std::string& bytes) const {
        std::ofstream(framework() + "/" + name, std::ios::binary) << bytes;
    }

private:
    TempFolder folder_;
};

}  // namespace corvane::test
