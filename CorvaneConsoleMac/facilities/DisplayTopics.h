#pragma once
// The live pushes of the displays and of the machine's load.
//
// "screens" is read on the screens controller's queue every 2 s while some phone subscribes, and
// pushed only when its JSON text (keys sorted) differs from the last one sent; a run that changed
// a display has it read again at once.
//
// "stats" is sampled on the statistics queue once a second while some phone subscribes and
// pushed every time; nothing is sent while the Mac is locked, and the sampler forgets its
// counters when the last subscriber leaves, so a later subscription starts without old rates.
#include <cstdint>
#include <memory>

#include "CorvaneConsoleMac/facilities/FacilityServices.h"
#include "CorvaneConsoleMac/facilities/StatsSampler.h"
#include "CorvaneConsoleMac/requests/AreaTable.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class ScreensPush final : public Area {
public:
    static constexpr Duration period = std::chrono::seconds(2);

    // The program's one screens controller, which the display natives drive.
    explicit ScreensPush(std::shared_ptr<ScreensService> screens) : screens_(std::move(screens)) {}

    std::vector<std::shared_ptr<LiveTopic>> topics() override;

private:
    const std::shared_ptr<ScreensService> screens_;
};

class StatsPush final : public Area {
public:
    static constexpr Duration period = std::chrono::seconds(1);

    // `source` is where the sampler reads; this machine's own when none.
    explicit StatsPush(LogFunction log, std::unique_ptr<StatsSource> source = nullptr);

    std::vector<std::shared_ptr<LiveTopic>> topics() override;

private:
    struct Sampling;
    std::shared_ptr<Sampling> sampling_;
};

}  // namespace corvane
