/*
 * Answers the microphone, mixer and sound-device interfaces from plain values held in three
 * classes. Each class guards its values with one mutex, taken by each method that reads or changes
 * them. The setters outside the interfaces put a situation in place, such as no microphone or a
 * refused permission, and later calls test for it and throw RunFailure. Those tests come before
 * the change, so a call that is refused leaves the values as they were.
 */
#include "CorvaneConsoleMac/facilities/StandInFacilities.h"

#include <algorithm>

#include "CorvaneCore/requests/Characters.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {

namespace {

// set() clamps to this and message() sends it as max, so a slider built from the message fits what
// set() stores.
constexpr std::int64_t mixerMax = 200;
// The cut is made by list() alone, for outputs and inputs separately; use() looks through all the
// devices.
constexpr std::size_t maxDevices = 16;
constexpr std::size_t maxDeviceName = 100;

// The escapes are the UTF-8 bytes of the curly quotes U+201C and U+201D.
std::string quoted(const std::string& name) { return "\xE2\x80\x9C" + name + "\xE2\x80\x9D"; }

}  // namespace

// ---- microphone ------------------------------------------------------------------------------

std::optional<MicService::Reading> StandInMic::read() {
    std::lock_guard lock(mutex_);
    if (!device_) return std::nullopt;
    // A level of 0 reads as muted even with the device's own mute off, which is how a mute made
    // through the level shows up here.
    return Reading{device_->level, device_->level < 1 || device_->muted};
}

void StandInMic::set(bool muted) {
    std::lock_guard lock(mutex_);
    if (!device_) throw RunFailure("failed", std::nullopt, "No microphone");
    // With a mute of its own the level stays untouched, and scriptFails_ doesn't matter because no
    // volume script would be needed.
    if (device_->muteSettable) {
        device_->muted = muted;
        return;
    }
    // Without a mute of its own the device is muted by its input volume, keeping the level to
    // come back to.
    if (scriptFails_) throw RunFailure("failed", std::nullopt, "Couldn't change the microphone");
    if (muted) {
        // Muting twice must not keep 0 as the level to return to: at 60, the first call keeps 60
        // and sets 0, and the second finds 0 and leaves the 60 alone.
        if (device_->level > 0) levelBeforeMute_ = device_->level;
        device_->level = 0;
    } else if (device_->level <= 0) {
        // Reached only at level 0, so unmuting a device that already has a level changes nothing.
        // If no level was ever kept, it comes back at 75.
        device_->level = levelBeforeMute_.value_or(75);
    }
}

void StandInMic::setLevel(std::int64_t level) {
    std::lock_guard lock(mutex_);
    if (!device_) throw RunFailure("failed", std::nullopt, "No microphone");
    if (scriptFails_) throw RunFailure("failed", std::nullopt, "Couldn't change the microphone");
    // Clamped while still 64 bits wide, so a huge value becomes 100 instead of wrapping in the
    // cast to int.
    device_->level = static_cast<int>(std::clamp<std::int64_t>(level, 0, 100));
    // Raising the level also lifts the device's own mute; setting 0 leaves that mute as it is.
    if (device_->level > 0 && device_->muteSettable) device_->muted = false;
}

void StandInMic::setDevice(std::optional<Device> device) {
    std::lock_guard lock(mutex_);
    device_ = device;
}

std::optional<StandInMic::Device> StandInMic::device() const {
    std::lock_guard lock(mutex_);
    return device_;
}

void StandInMic::setScriptFails(bool fails) {
    std::lock_guard lock(mutex_);
    scriptFails_ = fails;
}

// ---- per-app mixer ---------------------------------------------------------------------------

StandInMixer::StandInMixer(bool dryRun, LogFunction log) : dryRun_(dryRun), log_(std::move(log)) {}

void StandInMixer::setWatching(bool watching) {
    std::lock_guard lock(mutex_);
    watching_ = watching;
}

Message StandInMixer::message() {
    std::lock_guard lock(mutex_);
    // Too old is tested before refused, here and in set(). Both answers carry an empty list and no
    // max.
    if (tooOld_) return {{"t", "mixer"}, {"apps", Message::array()}, {"problem", "system_too_old"}};
    if (!dryRun_ && refused_) return {{"t", "mixer"}, {"apps", Message::array()}, {"problem", "needs_permission"}};
    Message apps = Message::array();
    for (const auto& name : sounding_) {
        auto setting = settings_.find(name);
        // An app without a stored setting is shown at the defaults, 100 and not muted.
        Setting s = setting == settings_.end() ? Setting{} : setting->second;
        apps.push_back({{"name", name}, {"level", s.level}, {"muted", s.muted}});
    }
    return {{"t", "mixer"}, {"max", mixerMax}, {"apps", apps}};
}

void StandInMixer::set(const std::string& app, std::optional<std::int64_t> level, std::optional<bool> muted) {
    std::string line;
    {
        std::lock_guard lock(mutex_);
        if (tooOld_)
            throw RunFailure("not_supported", std::nullopt, "Setting each app's volume needs macOS 14.2 or later.");
        if (std::find(sounding_.begin(), sounding_.end(), app) == sounding_.end())
            throw RunFailure("not_found", std::nullopt, quoted(app) + " isn't making sound.");
        if (refused_)
            throw RunFailure("needs_permission", std::string("system_audio"),
                             "Allow Corvane Remote in System Settings \xE2\x80\xBA Privacy & Security \xE2\x80\xBA "
                             "Screen & System Audio Recording, under System Audio Recording Only.");
        auto current = settings_.find(app);
        // Starts from what is stored, so whichever of level and mute is not given keeps its value,
        // apart from the unmuting below.
        Setting setting = current == settings_.end() ? Setting{} : current->second;
        if (level) setting.level = std::clamp<std::int64_t>(*level, 0, mixerMax);
        // A level alone unmutes: the user moved the slider to hear the app.
        if (muted)
            setting.muted = *muted;
        else if (level)
            setting.muted = false;
        const std::string ending = setting.muted ? "muted" : std::to_string(setting.level) + "%";
        // A dry run has passed the same checks and logs the outcome, but stores nothing.
        if (dryRun_) {
            line = "would set " + app + " to " + ending;
        } else {
            // Only settings that differ from the defaults are stored: an app put back to 100 and
            // unmuted leaves the map.
            if (setting == Setting{})
                settings_.erase(app);
            else
                settings_[app] = setting;
            line = app + ": " + ending;
        }
    }
    // Logged after the lock is released, so a log function that calls back into the mixer can't
    // deadlock.
    if (log_) log_(line);
}

void StandInMixer::setSoundingApps(std::vector<std::string> apps) {
    std::lock_guard lock(mutex_);
    sounding_ = std::move(apps);
}

void StandInMixer::setSystemTooOld(bool tooOld) {
    std::lock_guard lock(mutex_);
    tooOld_ = tooOld;
}

void StandInMixer::setPermissionRefused(bool refused) {
    std::lock_guard lock(mutex_);
    refused_ = refused;
}

std::map<std::string, StandInMixer::Setting> StandInMixer::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

// ---- audio devices ---------------------------------------------------------------------------

std::pair<std::vector<SoundService::Device>, std::vector<SoundService::Device>> StandInSound::list() {
    std::lock_guard lock(mutex_);
    auto firstOf = [](const std::vector<Device>& devices) {
        return std::vector<Device>(devices.begin(), devices.begin() + std::min(devices.size(), maxDevices));
    };
    return {firstOf(outputs_), firstOf(inputs_)};
}

void StandInSound::use(const std::string& name, bool output, bool dryRun) {
    std::lock_guard lock(mutex_);
    auto& devices = output ? outputs_ : inputs_;
    auto found = std::find_if(devices.begin(), devices.end(), [&](const Device& d) {
        // The stored name is trimmed and cut before the comparison, so the caller must pass it in
        // that form. Among equal names the first wins.
        return Characters::firstCharacters(Characters::trimmed(d.name), maxDeviceName) == name;
    });
    if (found == devices.end()) throw RunFailure("not_found", std::nullopt, quoted(name) + " isn't connected");
    // Placed after the lookup and before the refusal: a dry run reports a missing device but not a
    // system that won't switch.
    if (dryRun) return;
    if (refusing_) throw RunFailure("failed", std::nullopt, "The Mac didn't switch to that device");
    // Compares addresses, not names, so of two devices with the same name only the one found is
    // marked in use and all others are cleared.
    for (auto& device : devices) device.inUse = &device == &*found;
}

void StandInSound::setDevices(std::vector<Device> outputs, std::vector<Device> inputs) {
    std::lock_guard lock(mutex_);
    outputs_ = std::move(outputs);
    inputs_ = std::move(inputs);
}

void StandInSound::setRefusing(bool refusing) {
    std::lock_guard lock(mutex_);
    refusing_ = refusing;
}

}  // namespace corvane
