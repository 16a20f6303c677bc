#pragma once
// The screens controller: the program's model of the Mac's displays, the built-in panel and any
// external monitors. It lists them with their names, builds the "screens" push, and runs every
// "display." action: brightness (the panel through DisplayServices, a monitor over DDC/CI,
// anything else by dimming its colour transfer), contrast, colour preset and input of monitors,
// Night Shift, and the night mode that dims the displays while Night Shift's schedule runs.
//
// Everything runs on the controller's own queue: actions (the engine waits for them there), the
// push, the 15 s night check. DDC/CI exchanges block that queue for tens of milliseconds each,
// so monitors are read at most every 10 s and their capabilities once.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/facilities/DdcTransport.h"
#include "CorvaneConsoleMac/facilities/FacilityServices.h"
#include "CorvaneCore/facilities/Ddc.h"
#include "CorvaneCore/facilities/DisplayRules.h"
#include "Platform/CoreBrightness/BlueLightClient.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"

namespace corvane {

class Screens final : public ScreensService, public std::enable_shared_from_this<Screens> {
public:
    // How often a subscribed push reads an external monitor at most, and the night check's period.
    static constexpr Duration readEvery = std::chrono::seconds(10);
    static constexpr Duration nightCheckEvery = std::chrono::seconds(15);

    // `clock` times the queue, the monitors' reads and the night check; `sleep` is the waits of
    // DDC/CI exchanges; `defaults` keeps the night settings.
    Screens(Clock& clock = Clock::system(), DdcTransport::Sleep sleep = {},
            platform::UserDefaults defaults = platform::UserDefaults::standard());
    ~Screens() override;

    DispatchQueue& queue() override { return queue_; }
    void configure(bool dryRun, LogFunction log) override;
    void screensChanged() override;
    void watchNight() override;
    void run(const std::string& id, const Message& params) override;
    Message message() override;

private:
    struct Monitor {
        std::uint32_t id = 0;
        std::string name = "Display";
        bool builtIn = false;
        std::shared_ptr<platform::IOKit::AVService> service;
        std::optional<bool> answers;
        std::optional<std::string> caps;
        std::optional<Ddc::Value> brightness;
        std::optional<Ddc::Value> contrast;
        std::optional<std::int64_t> preset;
        std::optional<std::int64_t> input;
        std::optional<TimePoint> readAt;  // none: the distant past
    };
    using MonitorRef = std::shared_ptr<Monitor>;

    // Displays and DDC/CI.
    std::vector<MonitorRef> monitors();
    void matchServices();
    void read(Monitor& m);
    void monitorSet(Monitor& m, std::uint8_t code, std::optional<std::int64_t> value);
    std::vector<std::int64_t> listed(const Monitor& m, int code) const;
    bool due(const Monitor& m) const;
    std::vector<MonitorRef> targets(const std::vector<MonitorRef>& listed, const Message& params, bool named) const;

    // Brightness and dimming.
    std::optional<std::int64_t> current(Monitor& m);
    std::optional<std::int64_t> systemBrightness(std::uint32_t id);
    void setBrightness(Monitor& m, std::int64_t level);
    void dim(std::uint32_t id, std::int64_t level);

    // Night Shift and night mode.
    std::shared_ptr<platform::CoreBrightness::BlueLightClient> blueLight();
    static std::optional<DisplayRules::NightStatus> status(platform::CoreBrightness::BlueLightClient& client);
    std::int64_t nightLevel();
    std::map<std::string, std::int64_t> nightBrightnessFor() const;
    void setNightBrightnessFor(std::map<std::string, std::int64_t> values);
    std::int64_t nightBrightness(Monitor& m);
    std::optional<Message> nightShift();
    void runNight(const std::string& id, const Message& params, const std::vector<MonitorRef>& listed);
    void dimForNight();
    void undimAfterNight();
    void lookAtNight();

    void say(const std::string& line) const;

    DispatchQueue queue_;
    DdcTransport ddc_;
    platform::UserDefaults defaults_;
    bool dryRun_ = false;
    LogFunction log_;

    std::map<std::uint32_t, MonitorRef> known_;
    std::map<std::uint32_t, std::int64_t> dimmed_;
    std::map<std::uint32_t, std::string> names_;

    bool setNow_ = false;
    std::optional<TimePoint> switchedAt_;
    std::optional<bool> wasOn_;
    std::optional<RepeatingTimer> nightTimer_;

    std::shared_ptr<platform::CoreBrightness::BlueLightClient> client_;
    std::optional<bool> displayServices_;
};

}  // namespace corvane
