#include "CorvaneConsoleMac/facilities/StandInFacilities.h"

#include <algorithm>
#include <cctype>

#include "CorvaneCore/control/Parameters.h"
#include "CorvaneCore/requests/Characters.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {

namespace {

constexpr std::int64_t mixerMax = 200;
constexpr std::size_t maxDevices = 16;
constexpr std::size_t maxDeviceName = 100;
constexpr std::size_t maxScreens = 8;

std::int64_t wholeNumber(const Message& params, const char* key) {
    auto value = Parameters::whole(params, key);
    if (!value) throw RunFailure("bad_request");
    return *value;
}

std::string quoted(const std::string& name) { return "\xE2\x80\x9C" + name + "\xE2\x80\x9D"; }

}  // namespace

// ---- microphone ------------------------------------------------------------------------------

std::optional<MicService::Reading> StandInMic::read() {
    std::lock_guard lock(mutex_);
    if (!device_) return std::nullopt;
    return Reading{device_->level, device_->level < 1 || device_->muted};
}

void StandInMic::set(bool muted) {
    std::lock_guard lock(mutex_);
    if (!device_) throw RunFailure("failed", std::nullopt, "No microphone");
    if (device_->muteSettable) {
        device_->muted = muted;
        return;
    }
    // Without a mute of its own the device is muted by its input volume, keeping the level to
    // come back to.
    if (scriptFails_) throw RunFailure("failed", std::nullopt, "Couldn't change the microphone");
    if (muted) {
        if (device_->level > 0) levelBeforeMute_ = device_->level;
        device_->level = 0;
    } else if (device_->level <= 0) {
        device_->level = levelBeforeMute_.value_or(75);
    }
}

void StandInMic::setLevel(std::int64_t level) {
    std::lock_guard lock(mutex_);
    if (!device_) throw RunFailure("failed", std::nullopt, "No microphone");
    if (scriptFails_) throw RunFailure("failed", std::nullopt, "Couldn't change the microphone");
    device_->level = static_cast<int>(std::clamp<std::int64_t>(level, 0, 100));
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
    if (tooOld_) return {{"t", "mixer"}, {"apps", Message::array()}, {"problem", "system_too_old"}};
    if (!dryRun_ && refused_) return {{"t", "mixer"}, {"apps", Message::array()}, {"problem", "needs_permission"}};
    Message apps = Message::array();
    for (const auto& name : sounding_) {
        auto setting = settings_.find(name);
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
        Setting setting = current == settings_.end() ? Setting{} : current->second;
        if (level) setting.level = std::clamp<std::int64_t>(*level, 0, mixerMax);
        // A level alone unmutes: the user moved the slider to hear the app.
        if (muted)
            setting.muted = *muted;
        else if (level)
            setting.muted = false;
        const std::string ending = setting.muted ? "muted" : std::to_string(setting.level) + "%";
        if (dryRun_) {
            line = "would set " + app + " to " + ending;
        } else {
            if (setting == Setting{})
                settings_.erase(app);
            else
                settings_[app] = setting;
            line = app + ": " + ending;
        }
    }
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
        return Characters::firstCharacters(Characters::trimmed(d.name), maxDeviceName) == name;
    });
    if (found == devices.end()) throw RunFailure("not_found", std::nullopt, quoted(name) + " isn't connected");
    if (dryRun) return;
    if (refusing_) throw RunFailure("failed", std::nullopt, "The Mac didn't switch to that device");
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

// ---- displays --------------------------------------------------------------------------------

StandInScreens::StandInScreens() : queue_("app.corvaneconsole.screens") {}

void StandInScreens::configure(bool dryRun, LogFunction log) {
    std::lock_guard lock(mutex_);
    dryRun_ = dryRun;
    log_ = std::move(log);
}

void StandInScreens::screensChanged() {
    std::lock_guard lock(mutex_);
    ++readings_;
}

void StandInScreens::watchNight() {
    std::lock_guard lock(mutex_);
    watchingNight_ = true;
}

void StandInScreens::say(const std::string& line) const {
    if (log_) log_(line);
}

// The displays an action applies to: the one "screen" names (by number, else by name ignoring
// case), or all of them when it names none and the action allows that.
std::vector<StandInScreens::Display*> StandInScreens::targets(const Message& params, bool named) {
    std::string screen;
    if (auto it = params.find("screen"); it != params.end() && it->is_string()) screen = it->get<std::string>();
    std::vector<Display*> all;
    for (auto& display : displays_) all.push_back(&display);
    if (screen.empty()) {
        if (named) throw RunFailure("bad_request");
        return all;
    }
    for (auto* display : all)
        if (std::to_string(display->id) == screen) return {display};
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    for (auto* display : all)
        if (lower(display->name) == lower(screen)) return {display};
    throw RunFailure("not_found", std::nullopt, "That screen isn't connected");
}

void StandInScreens::run(const std::string& id, const Message& params) {
    std::lock_guard lock(mutex_);
    const Message none = Message::object();
    const Message& p = params.is_object() ? params : none;
    auto brightness = [&](std::vector<Display*> displays, auto next) {
        for (auto* d : displays) {
            auto level = std::clamp<std::int64_t>(next(*d), 0, 100);
            if (dryRun_)
                say("brightness " + std::to_string(level) + " on " + d->name + " (dry run)");
            else
                d->brightness = level;
        }
    };
    auto monitor = [&](std::int64_t Display::*field, int code, std::int64_t value) {
        Display* d = targets(p, true).front();
        if (!d->ddc) throw RunFailure("not_supported", std::nullopt, "This screen doesn't let other apps change that");
        if (dryRun_)
            say("monitor setting " + std::to_string(code) + " = " + std::to_string(value) + " on " + d->name +
                " (dry run)");
        else
            d->*field = value;
    };
    auto nightShift = [&](const char* problem) {
        if (!nightShift_) throw RunFailure("not_supported", std::nullopt, problem);
        return !dryRun_;
    };
    const char* switched = "Night Shift can't be switched on this Mac";
    const char* scheduled = "Night Shift can't be scheduled on this Mac";

    if (id == "display.set_brightness") {
        auto level = Parameters::wholeIn(p, "level", 0, 100);
        brightness(targets(p, false), [&](const Display&) { return level; });
    } else if (id == "display.brightness_up" || id == "display.brightness_down") {
        const std::int64_t step = id == "display.brightness_up" ? 10 : -10;
        brightness(targets(p, false), [&](const Display& d) { return d.brightness + step; });
    } else if (id == "display.set_contrast") {
        monitor(&Display::contrast, 0x12, Parameters::wholeIn(p, "level", 0, 100));
    } else if (id == "display.set_preset") {
        monitor(&Display::preset, 0x14, wholeNumber(p, "preset"));
    } else if (id == "display.set_input") {
        monitor(&Display::input, 0x60, wholeNumber(p, "input"));
    } else if (id == "display.warm_on" || id == "display.warm_off") {
        if (nightShift(switched)) night_.warm = id == "display.warm_on";
    } else if (id == "display.set_warmth") {
        auto level = Parameters::wholeIn(p, "level", 0, 100);
        if (nightShift(switched)) {
            night_.warm = true;
            night_.warmth = level;
        }
    } else if (id == "display.night_on" || id == "display.night_off") {
        if (nightShift(scheduled)) night_.scheduled = id == "display.night_on";
    } else if (id == "display.set_night_warmth") {
        auto level = Parameters::wholeIn(p, "level", 0, 100);
        if (nightShift(scheduled)) night_.nightWarmth = level;
    } else if (id == "display.set_night_brightness") {
        auto level = Parameters::wholeIn(p, "level", 0, 100);
        nightShift(scheduled);
        for (auto* d : targets(p, false))
            if (!dryRun_) d->nightBrightness = level;
    } else {
        throw RunFailure("failed", std::nullopt, "Not built yet");
    }
}

Message StandInScreens::message() {
    std::lock_guard lock(mutex_);
    Message screens = Message::array();
    for (std::size_t i = 0; i < displays_.size() && i < maxScreens; ++i) {
        const auto& d = displays_[i];
        screens.push_back({{"id", d.id}, {"name", d.name}, {"brightness", d.brightness}});
    }
    Message msg = {{"t", "screens"}, {"screens", screens}};
    if (nightShift_) msg["warm"] = night_.warm;
    return msg;
}

void StandInScreens::setDisplays(std::vector<Display> displays) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
}

std::vector<StandInScreens::Display> StandInScreens::displays() const {
    std::lock_guard lock(mutex_);
    return displays_;
}

void StandInScreens::setNightShiftAvailable(bool available) {
    std::lock_guard lock(mutex_);
    nightShift_ = available;
}

StandInScreens::Night StandInScreens::night() const {
    std::lock_guard lock(mutex_);
    return night_;
}

int StandInScreens::readings() const {
    std::lock_guard lock(mutex_);
    return readings_;
}

bool StandInScreens::watchingNight() const {
    std::lock_guard lock(mutex_);
    return watchingNight_;
}

}  // namespace corvane
