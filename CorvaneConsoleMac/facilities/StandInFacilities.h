#pragma once
// Facilities kept in memory: a microphone, apps making sound, audio devices and displays that
// behave as the Mac's would, with the same checks and failures, but change nothing outside this
// process. The program uses them until the facilities that drive the Mac itself
// are built; tests set them up and look at what they were asked.
//
// Every member is safe from any thread.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/facilities/FacilityServices.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class StandInMic final : public MicService {
public:
    struct Device {
        int level = 75;
        bool muted = false;          // the device's own mute
        bool muteSettable = true;    // else muting goes through the input volume
        bool operator==(const Device&) const = default;
    };

    std::optional<Reading> read() override;
    void set(bool muted) override;
    void setLevel(std::int64_t level) override;

    // None: no default input device.
    void setDevice(std::optional<Device> device);
    std::optional<Device> device() const;
    // The input-volume script fails.
    void setScriptFails(bool fails);

private:
    mutable std::mutex mutex_;
    std::optional<Device> device_ = Device{};
    bool scriptFails_ = false;
    std::optional<int> levelBeforeMute_;
};

class StandInMixer final : public MixerService {
public:
    struct Setting {
        std::int64_t level = 100;
        bool muted = false;
        bool operator==(const Setting&) const = default;
    };

    StandInMixer(bool dryRun, LogFunction log);

    void setWatching(bool watching) override;
    void refresh() override {}
    Message message() override;
    void set(const std::string& app, std::optional<std::int64_t> level, std::optional<bool> muted) override;

    // The apps making sound now, by name.
    void setSoundingApps(std::vector<std::string> apps);
    void setSystemTooOld(bool tooOld);
    void setPermissionRefused(bool refused);
    std::map<std::string, Setting> settings() const;

private:
    const bool dryRun_;
    const LogFunction log_;
    mutable std::mutex mutex_;
    bool watching_ = false;
    bool tooOld_ = false;
    bool refused_ = false;
    std::vector<std::string> sounding_;
    std::map<std::string, Setting> settings_;
};

class StandInSound final : public SoundService {
public:
    std::pair<std::vector<Device>, std::vector<Device>> list() override;
    void use(const std::string& name, bool output, bool dryRun) override;

    void setDevices(std::vector<Device> outputs, std::vector<Device> inputs);
    // The system refuses to switch.
    void setRefusing(bool refusing);

private:
    mutable std::mutex mutex_;
    std::vector<Device> outputs_;
    std::vector<Device> inputs_;
    bool refusing_ = false;
};

class StandInScreens final : public ScreensService {
public:
    struct Display {
        std::uint32_t id = 1;
        std::string name = "Built-in Display";
        std::int64_t brightness = 50;
        bool ddc = false;  // answers the monitor protocol: contrast, preset and input
        std::int64_t contrast = 50;
        std::int64_t preset = 0;
        std::int64_t input = 0;
        std::int64_t nightBrightness = 30;
        bool operator==(const Display&) const = default;
    };
    struct Night {
        bool warm = false;
        std::int64_t warmth = 50;
        bool scheduled = false;
        std::int64_t nightWarmth = 50;
        bool operator==(const Night&) const = default;
    };

    StandInScreens();

    DispatchQueue& queue() override { return queue_; }
    void configure(bool dryRun, LogFunction log) override;
    void screensChanged() override;
    void watchNight() override;
    void run(const std::string& id, const Message& params) override;
    Message message() override;

    void setDisplays(std::vector<Display> displays);
    std::vector<Display> displays() const;
    void setNightShiftAvailable(bool available);
    Night night() const;
    // How often the displays were read again, and whether the night check runs.
    int readings() const;
    bool watchingNight() const;

private:
    std::vector<Display*> targets(const Message& params, bool named);
    void say(const std::string& line) const;

    DispatchQueue queue_;
    mutable std::mutex mutex_;
    bool dryRun_ = false;
    LogFunction log_;
    std::vector<Display> displays_{Display{}};
    bool nightShift_ = true;
    Night night_;
    int readings_ = 0;
    bool watchingNight_ = false;
};

}  // namespace corvane
