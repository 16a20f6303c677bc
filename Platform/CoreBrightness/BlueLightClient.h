#pragma once
// Night Shift, through the client class of the private CoreBrightness framework
// ("CBBlueLightClient"). Every call returns whether it succeeded. The program makes one client
// and keeps it; making it fails when the framework or the class is missing.
//
// The stand-in simulates Night Shift: on or off, the schedule, the strength and the colour
// temperature that follows it. Tests (and the simulated Mac) move the clock past sunset or
// sunrise with `simulateScheduleReached`, and read back every call in a bounded record.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvane::platform::CoreBrightness {

inline constexpr const char* frameworkPath = "/System/Library/PrivateFrameworks/CoreBrightness.framework/CoreBrightness";

class BlueLightClient {
public:
    virtual ~BlueLightClient() = default;
    virtual bool setEnabled(bool enabled) = 0;
    // 0 no schedule, 1 sunset to sunrise, 2 the custom schedule.
    virtual bool setMode(std::int32_t mode) = 0;
    virtual bool getStrength(float* strength) = 0;
    virtual bool setStrength(float strength, bool commit) = 0;
    // Fills the 64-byte status record.
    virtual bool getBlueLightStatus(std::array<std::uint8_t, 64>* record) = 0;
    virtual bool getCCT(float* kelvin) = 0;
    // Fills a record of floats of which the first three are the range.
    virtual bool getCCTRange(std::array<float, 4>* range) = 0;
};

// Opens the framework; false when it is not there.
bool openFramework();
// A new client; none when the framework or its class is missing.
std::shared_ptr<BlueLightClient> makeBlueLightClient();

// Stand-in control. Safe from any thread.
struct NightShiftState {
    bool on = false;
    bool sunsetToSunriseAllowed = true;
    std::int32_t mode = 0;
    std::int32_t fromHour = 22, fromMinute = 0, toHour = 7, toMinute = 0;
    float strength = 0.5f;
    float lowestKelvin = 2700, middleKelvin = 4100, highestKelvin = 6500;
    bool operator==(const NightShiftState&) const = default;
};
NightShiftState nightShift();
void setNightShift(const NightShiftState& state);
// The scheduled time came: Night Shift comes on at the start of the night and goes off at its end,
// when a schedule is set.
void simulateScheduleReached(bool night);
// The schedule follows this computer's local time instead (sunset to sunrise counts as 19:00 to
// 07:00): Night Shift comes on and goes off as the clock passes the schedule's ends, and a schedule
// switched on at night switches it on at once. For the running program; tests move it themselves.
void followLocalTime(bool follow);
// Without the framework no client can be made; with `statusFails` the status can't be read.
void setAvailable(bool framework);
void setStatusFails(bool fails);
// The calls that changed something, oldest first ("setEnabled 1", "setMode 2", "setStrength 0.42");
// the last 256.
std::vector<std::string> calls();
// Back to the start: available, off, no schedule, strength 0.5, no calls.
void resetNightShift();

}  // namespace corvane::platform::CoreBrightness
