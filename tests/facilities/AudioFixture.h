#pragma once
// A simulated Mac's audio for the sound facilities' tests: the audio system, the permission, the
// responsible-process lookup, the running apps and the user defaults all start fresh, and the
// facility's main queue runs on a manual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/CoreAudio/AudioHardware.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/ProcessInfo.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Process/Responsibility.h"
#include "Platform/TCC/TCC.h"
#include "tests/support/TestFiles.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/SimulatedSound.h"

namespace corvane::test {

namespace CA = platform::CoreAudio;
namespace Sim = platform::CoreAudio::Simulation;

class AudioFixture : public ::testing::Test, protected test::LogRecorder {
protected:
    AudioFixture() { resetSimulatedSound(); }
    ~AudioFixture() override {
        queue.sync([] {});
        resetSimulatedSound();
    }

    // Runs `work` on the facility's queue, where the program's main thread would run it.
    template <class F>
    auto onMain(F&& work) {
        return queue.sync(std::forward<F>(work));
    }

    // The failure `work` throws on the main queue, or nothing.
    template <class F>
    std::optional<RunFailure> failure(F&& work) {
        return onMain([&]() -> std::optional<RunFailure> {
            try {
                work();
            } catch (const RunFailure& f) {
                return f;
            }
            return std::nullopt;
        });
    }


    ManualClock clock;
    DispatchQueue queue{"test.main", clock};
    TempFolder folder;
    platform::UserDefaults defaults{folder / "Preferences/prefs.json"};
    std::mutex mutex;
};

// AppleScript's volume settings as a Mac answers them: the input volume is the default input
// device's volume in percent. Every other script is an error.
class VolumeSettings {
public:
    std::optional<std::string> operator()(const std::string& source) {
        ran.push_back(source);
        if (failing) return std::nullopt;
        const auto device = CA::uint32Property(CA::systemObject, {CA::Property::defaultInputDevice}).value_or(0);
        const CA::PropertyAddress volume{CA::Property::volumeScalar, CA::Scope::input};
        if (source == "input volume of (get volume settings)") {
            auto scalar = CA::float32Property(device, volume);
            return scalar ? std::to_string(std::lround(*scalar * 100)) : "missing value";
        }
        const std::string set = "set volume input volume ";
        if (source.starts_with(set)) {
            const long level = std::clamp(std::stol(source.substr(set.size())), 0L, 100L);
            CA::setFloat32Property(device, volume, static_cast<float>(level) / 100);
            return "";
        }
        return std::nullopt;
    }

    std::vector<std::string> ran;
    bool failing = false;
};

}  // namespace corvane::test
