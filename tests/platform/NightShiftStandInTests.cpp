// The simulated Night Shift of the running program: its schedule follows this computer's clock.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "CorvaneCore/facilities/DisplayRules.h"
#include "Platform/CoreBrightness/BlueLightClient.h"

namespace corvane {
namespace {

namespace NightShiftSim = platform::CoreBrightness;

bool statusOn(NightShiftSim::BlueLightClient& client) {
    DisplayRules::StatusRecord record{};
    EXPECT_TRUE(client.getBlueLightStatus(&record));
    return DisplayRules::decodeStatus(record).on;
}

TEST(NightShiftStandIn, AScheduleOnTheLocalClockSwitchesAtItsEndsAndLeavesThePhonesChoiceInBetween) {
    NightShiftSim::resetNightShift();
    NightShiftSim::followLocalTime(true);
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    ::localtime_r(&now, &local);
    // A custom night from two hours ago to two hours ahead: it is night now.
    auto state = NightShiftSim::nightShift();
    state.fromHour = (local.tm_hour + 22) % 24;
    state.fromMinute = 0;
    state.toHour = (local.tm_hour + 2) % 24;
    state.toMinute = 0;
    NightShiftSim::setNightShift(state);
    auto client = NightShiftSim::makeBlueLightClient();
    ASSERT_TRUE(client);
    EXPECT_FALSE(statusOn(*client)) << "no schedule yet";
    client->setMode(2);
    EXPECT_TRUE(statusOn(*client)) << "a schedule switched on at night switches Night Shift on";
    client->setEnabled(false);
    EXPECT_FALSE(statusOn(*client)) << "switched off by hand until the schedule's next end";

    // The same night, but later today: day now.
    state = NightShiftSim::nightShift();
    state.fromHour = (local.tm_hour + 2) % 24;
    state.toHour = (local.tm_hour + 4) % 24;
    NightShiftSim::setNightShift(state);
    client->setMode(2);
    EXPECT_FALSE(statusOn(*client));
    NightShiftSim::resetNightShift();
}

}  // namespace
}  // namespace corvane
