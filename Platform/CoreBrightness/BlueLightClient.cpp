/*
 * Simulates Night Shift in memory: one process-wide state, guarded by one mutex, holds the
 * settings, the failure switches and a bounded record of calls. Clients carry no data of their
 * own, so all of them, and the control functions at the end, act on that same state. No timer
 * runs: when the clock is followed, the schedule is applied only inside setMode and
 * getBlueLightStatus, so the other readers do not notice a passed schedule end until one of these
 * two runs.
 */
#include "Platform/CoreBrightness/BlueLightClient.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>

namespace corvane::platform::CoreBrightness {

namespace {

constexpr std::size_t keptCalls = 256;

struct Simulated {
    std::mutex mutex;
    NightShiftState state;
    bool framework = true;
    bool statusFails = false;
    bool followClock = false;
    std::optional<bool> lastNight;  // what the clock said at the last look, for its transitions
    std::deque<std::string> calls;

    // The caller holds the mutex. The 257th call pushes out the first.
    void note(std::string call) {
        calls.push_back(std::move(call));
        if (calls.size() > keptCalls) calls.pop_front();
    }
};

Simulated& simulated() {
    static Simulated s;
    return s;
}

// Whether the schedule of `state` says it is night at this local time.
bool nightByClock(const NightShiftState& state) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    ::localtime_r(&now, &local);
    const int minute = local.tm_hour * 60 + local.tm_min;
    // Ends are minutes since midnight: 1140 and 420 here, replaced below when the mode is 2.
    int from = 19 * 60;
    int to = 7 * 60;
    if (state.mode == 2) {
        from = state.fromHour * 60 + state.fromMinute;
        to = state.toHour * 60 + state.toMinute;
    }
    // Equal ends mean no night at all; without this line the wrapped test below would be true at
    // every minute.
    if (from == to) return false;
    // The start counts as night, the end does not. From 22:00 to 7:00 gives 1320 and 420, so the
    // night wraps past midnight: 23:30 (1410) passes the first test, 3:00 (180) the second, 12:00
    // (720) neither.
    return from < to ? minute >= from && minute < to : minute >= from || minute < to;
}

// Under the clock's schedule, Night Shift switches at the schedule's ends; in between it stays as
// the user or a phone left it. The caller holds the mutex.
void followSchedule(Simulated& s) {
    if (!s.followClock || s.state.mode == 0) {
        s.lastNight.reset();
        return;
    }
    const bool night = nightByClock(s.state);
    // An empty lastNight differs from both true and false, so the first look after a reset applies
    // the clock at once. Later looks change the state only when the answer flips, which keeps a
    // manual switch made in between.
    if (s.lastNight != night) s.state.on = night;
    s.lastNight = night;
}

// Copies the bytes in the machine's own order, since the byte array promises no alignment for an
// int. The offset must leave room for four bytes; nothing checks it.
void putInt(std::array<std::uint8_t, 64>& record, std::size_t offset, std::int32_t value) {
    std::memcpy(record.data() + offset, &value, sizeof value);
}

class SimulatedClient final : public BlueLightClient {
public:
    bool setEnabled(bool enabled) override {
        auto& s = simulated();
        std::lock_guard lock(s.mutex);
        s.state.on = enabled;
        s.note(std::string("setEnabled ") + (enabled ? "1" : "0"));
        return true;
    }
    bool setMode(std::int32_t mode) override {
        auto& s = simulated();
        std::lock_guard lock(s.mutex);
        // A refused mode changes nothing and is not recorded.
        if (mode < 0 || mode > 2) return false;
        s.state.mode = mode;
        // Forgetting the last look makes followSchedule apply the new schedule now, not at its
        // next end.
        s.lastNight.reset();
        followSchedule(s);
        s.note("setMode " + std::to_string(mode));
        return true;
    }
    bool getStrength(float* strength) override {
        auto& s = simulated();
        std::lock_guard lock(s.mutex);
        *strength = s.state.strength;
        return true;
    }
    bool setStrength(float strength, bool commit) override {
        auto& s = simulated();
        std::lock_guard lock(s.mutex);
        // The state takes the clamped strength while the record keeps the number as passed: 1.5 is
        // stored as 1 but noted as 1.5. An uncommitted call changes the state just the same.
        s.state.strength = std::clamp(strength, 0.0f, 1.0f);
        std::ostringstream line;
        line << "setStrength " << strength << (commit ? "" : " uncommitted");
        s.note(line.str());
        return true;
    }
    bool getBlueLightStatus(std::array<std::uint8_t, 64>* record) override {
        auto& s = simulated();
        std::lock_guard lock(s.mutex);
        // Leaves before the schedule is applied, so a failed read changes neither the caller's
        // record nor the state.
        if (s.statusFails) return false;
        followSchedule(s);
        record->fill(0);
        (*record)[0] = 1;  // the record's own flag, which the program does not read
        (*record)[1] = s.state.on ? 1 : 0;
        (*record)[2] = s.state.sunsetToSunriseAllowed ? 1 : 0;
        putInt(*record, 4, s.state.mode);
        putInt(*record, 8, s.state.fromHour);
        putInt(*record, 12, s.state.fromMinute);
        putInt(*record, 16, s.state.toHour);
        putInt(*record, 20, s.state.toMinute);
        return true;
    }
    bool getCCT(float* kelvin) override {
        auto& s = simulated();
        std::lock_guard lock(s.mutex);
        // The temperature falls linearly from the highest as strength grows: with 2700 to 6500 and
        // strength 0.5 it is 6500 - 0.5 * 3800 = 4600. When off, strength has no effect.
        const auto& st = s.state;
        *kelvin = st.on ? st.highestKelvin - st.strength * (st.highestKelvin - st.lowestKelvin) : st.highestKelvin;
        return true;
    }
    bool getCCTRange(std::array<float, 4>* range) override {
        auto& s = simulated();
        std::lock_guard lock(s.mutex);
        *range = {s.state.lowestKelvin, s.state.highestKelvin, s.state.middleKelvin, 0};
        return true;
    }
};

}  // namespace

bool openFramework() {
    std::lock_guard lock(simulated().mutex);
    return simulated().framework;
}

std::shared_ptr<BlueLightClient> makeBlueLightClient() {
    // openFramework locks and releases the mutex itself, so it must not be called with the mutex
    // held. Availability is tested only here; a client already made keeps working after
    // setAvailable(false).
    if (!openFramework()) return nullptr;
    return std::make_shared<SimulatedClient>();
}

NightShiftState nightShift() {
    std::lock_guard lock(simulated().mutex);
    return simulated().state;
}

void setNightShift(const NightShiftState& state) {
    std::lock_guard lock(simulated().mutex);
    simulated().state = state;
}

void simulateScheduleReached(bool night) {
    std::lock_guard lock(simulated().mutex);
    if (simulated().state.mode != 0) simulated().state.on = night;
}

void followLocalTime(bool follow) {
    std::lock_guard lock(simulated().mutex);
    simulated().followClock = follow;
    // Makes the next look apply the clock even if following was already on.
    simulated().lastNight.reset();
}

void setAvailable(bool framework) {
    std::lock_guard lock(simulated().mutex);
    simulated().framework = framework;
}

void setStatusFails(bool fails) {
    std::lock_guard lock(simulated().mutex);
    simulated().statusFails = fails;
}

std::vector<std::string> calls() {
    std::lock_guard lock(simulated().mutex);
    return {simulated().calls.begin(), simulated().calls.end()};
}

void resetNightShift() {
    std::lock_guard lock(simulated().mutex);
    // Reset member by member because the mutex, held here, cannot be assigned.
    auto& s = simulated();
    s.state = NightShiftState{};
    s.framework = true;
    s.statusFails = false;
    s.followClock = false;
    s.lastNight.reset();
    s.calls.clear();
}

}  // namespace corvane::platform::CoreBrightness
