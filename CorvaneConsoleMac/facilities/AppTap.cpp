/*
 * Plays one app's sound through a private device at a level of its own. The constructor taps the
 * app's processes, which silences their direct output, and makeDevice() joins the tap and the real
 * output in an aggregate device whose callback applies the gains. apply() sets the target gain and
 * starts or stops the device; moveTo() rebuilds the device for another output and keeps the tap.
 * The callback and the methods share only the atomic values in gains_.
 */
#include "CorvaneConsoleMac/facilities/AppTap.h"

#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/Foundation/UUID.h"

namespace corvane {

namespace CA = platform::CoreAudio;

std::string AppTap::describe(const RunFailure& failure) { return failure.code() + ": " + failure.msg().value_or(""); }

AppTap::AppTap(std::string appID, std::vector<CA::ObjectID> processes, std::string outputUID, LogFunction log,
               const Clock& clock)
    : appID_(std::move(appID)), processes_(std::move(processes)), outputUID_(std::move(outputUID)),
      log_(std::move(log)), clock_(clock) {
    auto description = CA::TapDescription::stereoMixdown(processes_);
    description.name = deviceName;
    description.isPrivate = true;
    // The app's own output goes quiet while the tap exists, whether or not its device plays.
    description.muteBehavior = CA::TapMuteBehavior::muted;
    auto [status, tap] = CA::createProcessTap(description);
    if (status != CA::Error::none || tap == 0) throw RunFailure("failed", std::nullopt, "tap " + std::to_string(status));
    tapID_ = tap;
    tapUID_ = description.uuid;
    try {
        makeDevice();
    } catch (const RunFailure&) {
        // The destructor doesn't run when a constructor throws, so the device and the tap are
        // released here, the device first because it uses the tap.
        dropDevice();
        CA::destroyProcessTap(tapID_);
        throw;
    }
}

AppTap::~AppTap() {
    dropDevice();
    if (tapID_) CA::destroyProcessTap(tapID_);
}

void AppTap::makeDevice() {
    const nlohmann::json description = {
        {"name", deviceName},
        {"uid", "app.corvaneconsole.mixer." + platform::newUUIDString()},
        {"master", outputUID_},
        {"private", true},
        {"stacked", false},
        {"tapautostart", true},
        {"subdevices", nlohmann::json::array({{{"uid", outputUID_}}})},
        {"taps", nlohmann::json::array({{{"drift", true}, {"uid", tapUID_}}})},
    };
    auto [status, device] = CA::createAggregateDevice(description);
    if (status != CA::Error::none || device == 0)
        throw RunFailure("failed", std::nullopt, "device " + std::to_string(status));
    // Kept before the next step, so that dropDevice() can remove the device if the callback can't
    // be made.
    aggID_ = device;
    auto [procStatus, proc] = CA::createIOProcWithBlock(
        aggID_, [gains = gains_](const AudioBufferList& input, AudioBufferList& output) {
            AppMixer::cycle(input, output, *gains);
        });
    if (procStatus != CA::Error::none || proc == 0)
        throw RunFailure("failed", std::nullopt, "callback " + std::to_string(procStatus));
    procID_ = proc;
}

// Undoes makeDevice() in reverse: stop, callback, device. Clearing the ids makes a second call do
// nothing.
void AppTap::dropDevice() {
    if (running_) {
        CA::stopDevice(aggID_, procID_);
        running_ = false;
    }
    if (procID_ && aggID_) CA::destroyIOProc(aggID_, procID_);
    procID_ = 0;
    if (aggID_) CA::destroyAggregateDevice(aggID_);
    aggID_ = 0;
}

void AppTap::start() {
    if (running_ || !hasDevice()) return;
    // The first cycle fades in from silence rather than jumping to the level.
    gains_->applied.store(0, std::memory_order_relaxed);
    if (auto status = CA::startDevice(aggID_, procID_); status != CA::Error::none) {
        log_("couldn't play " + appID_ + "'s sound: " + std::to_string(status));
        return;
    }
    running_ = true;
}

void AppTap::apply(const AppMixer::Setting& setting, bool playing) {
    gains_->target.store(AppMixer::gain(setting), std::memory_order_relaxed);
    audible_ = setting.audible();
    playing_ = playing;
    if (playing) lastPlayed_ = clock_.now();
    // An audible app's device keeps running until quietLimit has passed since it last played, so a
    // short pause doesn't stop it. A muted one stops at once.
    if (audible_ && (playing || !quietFor(quietLimit))) {
        start();
    } else if (running_) {
        CA::stopDevice(aggID_, procID_);
        running_ = false;
    }
}

// An app that has never played counts as quiet for any age.
bool AppTap::quietFor(Duration age) const { return !lastPlayed_ || clock_.now() - *lastPlayed_ >= age; }

void AppTap::moveTo(const std::string& outputUID) {
    // Read first, because dropDevice() clears running_.
    const bool wasRunning = running_;
    dropDevice();
    outputUID_ = outputUID;
    try {
        makeDevice();
    } catch (const RunFailure& failure) {
        log_("couldn't move " + appID_ + "'s sound to the new output: " + describe(failure));
        return;
    }
    if (wasRunning) start();
}

}  // namespace corvane
