// Night Shift and night mode of the screens controller: the Night Shift actions, the "warm"
// object of the push, and the check every 15 s that dims the displays to their night brightness
// when Night Shift's schedule turns it on and brings the day brightness back when it ends.
#include <algorithm>

#include "CorvaneConsoleMac/facilities/Screens.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {

namespace {

// Thrown by the actions that change the warmth right now, when no Night Shift client can be had.
const char* const cannotSwitch = "Night Shift can't be switched on this Mac";
const char* const cannotSchedule = "Night Shift can't be scheduled on this Mac";

// A phone that switched Night Shift this recently decided for itself: the check leaves it be.
constexpr Duration phoneSwitchGrace = std::chrono::seconds(5);

// The user defaults of night mode.
const char* const nightWarmthKey = "nightWarmth";
// One level per display, keyed by the display's id written as text.
const char* const nightBrightnessForKey = "nightBrightnessFor";
// A single level that nightBrightness takes as the starting value for a display with no entry of
// its own.
const char* const nightBrightnessKey = "nightBrightness";
// The levels from before the dimming, keyed like the night ones. The key's presence also marks
// that the displays are dimmed for the night, so it is set and removed with care.
const char* const dayBrightnessKey = "dayBrightness";

// Accepts a whole number from 0 to 100; a missing level, -1, 101 or 50.5 is a bad_request.
// Unsigned values are compared in their own type first, before the conversion to a signed one.
std::int64_t nightLevelParameter(const Message& params) {
    auto it = params.find("level");
    if (it == params.end() || !it->is_number_integer()) throw RunFailure("bad_request");
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > 100) throw RunFailure("bad_request");
    auto value = it->get<std::int64_t>();
    if (value < 0 || value > 100) throw RunFailure("bad_request");
    return value;
}

}  // namespace

std::shared_ptr<platform::CoreBrightness::BlueLightClient> Screens::blueLight() {
    // A failed attempt is made again next time: the framework may load later.
    if (!client_) client_ = platform::CoreBrightness::makeBlueLightClient();
    return client_;
}

// None when the client can't give its status, which callers treat like a Mac without Night Shift.
std::optional<DisplayRules::NightStatus> Screens::status(platform::CoreBrightness::BlueLightClient& client) {
    DisplayRules::StatusRecord record{};
    if (!client.getBlueLightStatus(&record)) return std::nullopt;
    return DisplayRules::decodeStatus(record);
}

// The warmth for scheduled nights. Until one is stored, the current strength is taken and stored,
// so a strength of 0.48 becomes 48 and later changes of the strength no longer move it.
std::int64_t Screens::nightLevel() {
    if (auto stored = defaults_.integerForKey(nightWarmthKey)) return *stored;
    std::int64_t level = 50;
    if (auto client = blueLight()) {
        // Starts at the middle, so a read that leaves it untouched yields 50.
        float strength = 0.5f;
        client->getStrength(&strength);
        level = DisplayRules::rounded(static_cast<double>(strength) * 100);
    }
    defaults_.setInteger(level, nightWarmthKey);
    return level;
}

std::map<std::string, std::int64_t> Screens::nightBrightnessFor() const {
    return defaults_.integerDictionaryForKey(nightBrightnessForKey).value_or(std::map<std::string, std::int64_t>{});
}

void Screens::setNightBrightnessFor(std::map<std::string, std::int64_t> values) {
    for (auto& [key, value] : values) value = std::clamp<std::int64_t>(value, 0, 100);
    defaults_.setIntegerDictionary(values, nightBrightnessForKey);
}

// The display's own entry wins, then the single earlier level, then its brightness at this moment,
// then 50. The outcome is stored at first use, so merely building the push can fix it: a display
// at 80 with nothing stored keeps 80 as its night brightness until a phone changes it.
std::int64_t Screens::nightBrightness(Monitor& m) {
    const auto key = std::to_string(m.id);
    auto values = nightBrightnessFor();
    if (auto it = values.find(key); it != values.end()) return it->second;
    std::int64_t v = 50;
    if (auto earlier = defaults_.integerForKey(nightBrightnessKey))
        v = *earlier;
    else if (auto now = current(m))
        v = *now;
    values[key] = v;
    setNightBrightnessFor(std::move(values));
    return v;
}

// None without a client or a readable status. Strength, colour temperature and its range are each
// left out when their own read fails.
std::optional<Message> Screens::nightShift() {
    auto client = blueLight();
    if (!client) return std::nullopt;
    auto st = status(*client);
    if (!st) return std::nullopt;

    Message warm = {{"on", st->on}};
    Message screens = Message::array();
    for (const auto& m : monitors())
        screens.push_back({{"id", std::to_string(m->id)}, {"brightness", nightBrightness(*m)}});
    // This "on" says that a schedule is set, while the outer one says that the screen is warm now;
    // either can be true without the other.
    Message night = {{"on", st->mode != 0}, {"level", nightLevel()}, {"screens", screens}};
    if (!screens.empty()) night["brightness"] = screens[0]["brightness"];
    // Mode 2 is the schedule with its own hours, the only one sent with times; the others, 0
    // included, are sent as "sun".
    if (st->mode == 2) {
        night["from"] = DisplayRules::clockText(st->fromHour, st->fromMinute);
        night["to"] = DisplayRules::clockText(st->toHour, st->toMinute);
    } else {
        night["sun"] = true;
    }
    warm["night"] = std::move(night);

    float strength = 0;
    if (client->getStrength(&strength)) warm["level"] = DisplayRules::rounded(static_cast<double>(strength) * 100);
    float kelvin = 0;
    if (client->getCCT(&kelvin) && kelvin > 0) warm["kelvin"] = DisplayRules::rounded(kelvin);
    std::array<float, 4> range{};
    if (client->getCCTRange(&range)) {
        if (auto at = DisplayRules::kelvinRange(range[0], range[1], range[2])) warm["kelvin_at"] = *at;
    }
    return warm;
}

// Branches check parameters and support before the dry run return, so a dry run still reports
// bad_request and not_supported but changes nothing.
void Screens::runNight(const std::string& id, const Message& params, const std::vector<MonitorRef>& list) {
    const auto now = queue_.clock().now();
    if (id == "display.warm_on" || id == "display.warm_off") {
        auto client = blueLight();
        if (!client) throw RunFailure("not_supported", std::nullopt, cannotSwitch);
        if (dryRun_) return;
        const bool on = id == "display.warm_on";
        client->setEnabled(on);
        // Remembers that a phone turned the warmth on by hand. While it is set, the night actions
        // leave the strength alone; lookAtNight clears it once Night Shift is off.
        setNow_ = on;
        switchedAt_ = now;
    } else if (id == "display.set_warmth") {
        const auto level = nightLevelParameter(params);
        auto client = blueLight();
        if (!client) throw RunFailure("not_supported", std::nullopt, cannotSwitch);
        if (dryRun_) return;
        // Choosing a warmth also turns Night Shift on, and counts as switching it by hand.
        client->setEnabled(true);
        client->setStrength(static_cast<float>(level) / 100.0f, true);
        setNow_ = true;
        switchedAt_ = now;
    } else if (id == "display.night_on" || id == "display.night_off" || id == "display.set_night_warmth") {
        std::optional<std::int64_t> level;
        if (id == "display.set_night_warmth") level = nightLevelParameter(params);
        auto client = blueLight();
        auto st = client ? status(*client) : std::nullopt;
        if (!st) throw RunFailure("not_supported", std::nullopt, cannotSchedule);
        if (dryRun_) return;
        if (id == "display.night_on") {
            client->setMode(st->sunsetToSunriseAllowed ? 1 : 2);
            // Read again because setting the schedule may turn Night Shift on at once, when the
            // present time falls inside it.
            auto after = status(*client);
            if (after && after->on) {
                if (!setNow_) client->setStrength(static_cast<float>(nightLevel()) / 100.0f, true);
                dimForNight();
                // Keeps the next check from taking this for a fresh start of the night and dimming
                // again.
                wasOn_ = true;
            }
        } else if (id == "display.night_off") {
            client->setMode(0);
            // The status is the one from before the mode was cleared. Warmth that a phone turned
            // on by hand outlives the schedule.
            if (st->on && !setNow_) {
                client->setEnabled(false);
                switchedAt_ = now;
            }
            undimAfterNight();
        } else {
            defaults_.setInteger(std::clamp<std::int64_t>(*level, 0, 100), nightWarmthKey);
            // The stored level waits for the next night unless a scheduled night is running now
            // and no phone has set the warmth by hand.
            if (st->on && st->mode != 0 && !setNow_) client->setStrength(static_cast<float>(*level) / 100.0f, true);
        }
    } else if (id == "display.set_night_brightness") {
        const auto level = nightLevelParameter(params);
        if (!blueLight()) throw RunFailure("not_supported", std::nullopt, cannotSchedule);
        auto chosen = targets(list, params, false);
        if (dryRun_) return;
        auto values = nightBrightnessFor();
        for (const auto& m : chosen) values[std::to_string(m->id)] = level;
        setNightBrightnessFor(std::move(values));
        // At night the displays take their new night brightness at once.
        if (defaults_.integerDictionaryForKey(dayBrightnessKey)) {
            for (const auto& m : chosen) {
                // A display that refuses must not keep the others from changing; its new level is
                // stored already.
                try {
                    setBrightness(*m, level);
                } catch (const RunFailure&) {
                }
            }
        }
    } else {
        throw RunFailure("failed", std::nullopt, "Not built yet");
    }
}

void Screens::dimForNight() {
    if (dryRun_) return;
    auto list = monitors();
    // Levels already stored are kept. On a second call, or after a restart during the night, the
    // displays are dim, and saving again would make the night levels the day ones.
    if (!defaults_.integerDictionaryForKey(dayBrightnessKey)) {
        std::map<std::string, std::int64_t> day;
        for (const auto& m : list) {
            std::optional<std::int64_t> level;
            if (m->builtIn) {
                level = systemBrightness(m->id);
            } else {
                // Only a monitor not yet asked is read here, which spares a slow exchange with the
                // others.
                if (!m->answers) read(*m);
                if (m->answers == true && m->brightness) {
                    level = DisplayRules::percentOf(m->brightness->cur, m->brightness->max);
                } else {
                    auto dimmed = dimmed_.find(m->id);
                    // Without DDC/CI the level is the one last set by dimming the colour transfer;
                    // no entry means undimmed, so 100.
                    level = dimmed != dimmed_.end() ? dimmed->second : 100;
                }
            }
            if (level) day[std::to_string(m->id)] = *level;
        }
        // Must come before the loop below, which changes the very levels being saved.
        defaults_.setIntegerDictionary(day, dayBrightnessKey);
    }
    for (const auto& m : list) {
        try {
            setBrightness(*m, nightBrightness(*m));
        } catch (const RunFailure&) {
        }
    }
    say("Night mode: screens dimmed");
}

void Screens::undimAfterNight() {
    if (dryRun_) return;
    auto day = defaults_.integerDictionaryForKey(dayBrightnessKey);
    if (!day) return;
    // Removed first, so the restoring runs once per night; the checks that follow while Night
    // Shift is off find no key and return at once.
    defaults_.removeObjectForKey(dayBrightnessKey);
    for (const auto& m : monitors()) {
        auto saved = day->find(std::to_string(m->id));
        // A display connected since the dimming has no saved level and stays as it is.
        if (saved == day->end()) continue;
        try {
            setBrightness(*m, saved->second);
        } catch (const RunFailure&) {
        }
    }
    say("Night mode: brightness back");
}

// Acts on the change from off to on, told by wasOn_. That is unset at the first check, so a
// program started while Night Shift is already on sets neither warmth nor brightness.
void Screens::lookAtNight() {
    auto client = blueLight();
    if (!client) return;
    auto st = status(*client);
    if (!st) return;
    if (!st->on) {
        setNow_ = false;
        undimAfterNight();
        wasOn_ = false;
        return;
    }
    // Night Shift came on since the last check: by its schedule, unless a phone just switched it.
    if (wasOn_ == false && st->mode != 0) {
        const bool phoneJustSwitched = switchedAt_ && queue_.clock().now() - *switchedAt_ <= phoneSwitchGrace;
        if (!phoneJustSwitched && !dryRun_) {
            const auto level = nightLevel();
            client->setStrength(static_cast<float>(level) / 100.0f, true);
            say("Night mode: warmth " + std::to_string(level));
            dimForNight();
        }
    }
    // Set even when a phone's switch or a dry run held the dimming back, so that the same start
    // isn't taken up again at the next check.
    wasOn_ = true;
}

// The first look happens at once, not after 15 s. The timer holds only a weak reference, so it
// doesn't keep the controller alive.
void Screens::watchNight() {
    std::weak_ptr<Screens> weak = weak_from_this();
    queue_.async([weak] {
        auto self = weak.lock();
        // An existing timer makes a repeated call harmless. Without a client no timer starts, and
        // a later call tries again.
        if (!self || self->nightTimer_ || !self->blueLight()) return;
        self->lookAtNight();
        self->nightTimer_.emplace(self->queue_, nightCheckEvery, [weak] {
            if (auto s = weak.lock()) s->lookAtNight();
        });
    });
}

}  // namespace corvane
