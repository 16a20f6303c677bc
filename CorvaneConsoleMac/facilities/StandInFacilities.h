#pragma once
// Facilities kept in memory: a microphone, apps making sound and audio devices that behave as
// the Mac's would, with the same checks and failures, but change nothing outside this process.
// The program uses them until the facilities that drive the Mac itself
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

}  // namespace corvane
