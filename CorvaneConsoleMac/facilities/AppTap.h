#pragma once
// One app's volume made real: a private process tap that captures the app's sound and silences
// its own output, and a private aggregate device on the current output whose I/O cycle plays the
// captured sound again at the app's gain. The mixer owns one per app it changes; everything here
// runs on the mixer's queue except the I/O cycle, which touches only the two shared gains.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/facilities/AppMixer.h"
#include "CorvaneCore/link/Types.h"
#include "Platform/CoreAudio/AudioHardware.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class RunFailure;

class AppTap {
public:
    // The name of both the tap and its device, as the system shows them.
    static constexpr const char* deviceName = "Corvane Remote app volume";
    // How long after its app last played a device keeps running.
    static constexpr Duration quietLimit = std::chrono::seconds(30);

    // Creates the tap and its device on `outputUID`; throws RunFailure "failed" ("tap ",
    // "device " or "callback " and the system's status) and leaves nothing behind.
    AppTap(std::string appID, std::vector<platform::CoreAudio::ObjectID> processes, std::string outputUID,
           LogFunction log, const Clock& clock);
    ~AppTap();
    AppTap(const AppTap&) = delete;
    AppTap& operator=(const AppTap&) = delete;

    // Sets the gain to reach, notes that the app plays, and runs the device while the setting is
    // audible and the app played within the quiet limit.
    void apply(const AppMixer::Setting& setting, bool playing);
    // Rebuilds the device on another output (or on the same one, when it had none), running again
    // if it ran; a failure is logged and leaves the tap without a device until the next try.
    void moveTo(const std::string& outputUID);

    const std::string& appID() const { return appID_; }
    const std::vector<platform::CoreAudio::ObjectID>& processes() const { return processes_; }
    const std::string& outputUID() const { return outputUID_; }
    bool hasDevice() const { return aggID_ != 0 && procID_ != 0; }
    bool running() const { return running_; }
    // Whether the app played when the setting was last applied.
    bool playing() const { return playing_; }
    // Whether the app was last heard at least `age` ago (or never).
    bool quietFor(Duration age) const;

    // A failure as the log shows it: its code and its message.
    static std::string describe(const RunFailure& failure);

private:
    void makeDevice();
    void dropDevice();
    void start();

    std::string appID_;
    std::vector<platform::CoreAudio::ObjectID> processes_;
    std::string outputUID_;
    LogFunction log_;
    const Clock& clock_;
    platform::CoreAudio::ObjectID tapID_ = 0;
    std::string tapUID_;
    platform::CoreAudio::ObjectID aggID_ = 0;
    platform::CoreAudio::IOProcID procID_ = 0;
    bool running_ = false;
    bool playing_ = false;
    std::optional<TimePoint> lastPlayed_;  // never, at first
    bool audible_ = false;
    // Shared with the I/O cycle, so it stays valid for as long as the system might still call it.
    std::shared_ptr<AppMixer::Gains> gains_ = std::make_shared<AppMixer::Gains>();
};

}  // namespace corvane
