/*
 * Decides whether a list of steps may run on a locked Mac, refusing at the first step that is not
 * covered. Named actions go through a fixed list, streaming actions through the caller's callback,
 * and timer and wait steps depend on a TV step elsewhere in the same list.
 */
#include "CorvaneCore/requests/LockedRuns.h"

#include <algorithm>

#include "CorvaneCore/requests/Fields.h"

namespace corvane::LockedRuns {

namespace {

bool has(const Message& step, const char* key) { return step.is_object() && step.contains(key); }

}  // namespace

const std::set<std::string>& allowedActions() {
    static const std::set<std::string> allowed{
        "media.play_pause", "media.next", "media.previous", "media.volume_up", "media.volume_down", "media.mute",
        "media.mute_on", "media.mute_off", "media.set_volume", "media.seek_back", "media.seek_forward",
        "media.seek_to", "power.sleep", "power.display_off", "power.wake_screen", "power.sleep_timer",
        "power.sleep_timer_cancel", "power.screen_off_timer", "power.screen_off_timer_cancel",
        "power.lock_timer_cancel", "music.repeat_off", "music.repeat_all", "music.repeat_one", "music.shuffle_on",
        "music.shuffle_off", "display.set_brightness", "display.brightness_up", "display.brightness_down",
        "display.warm_on", "display.warm_off", "display.set_warmth", "display.night_on", "display.night_off",
        "display.set_night_warmth", "display.set_night_brightness"};
    return allowed;
}

bool allowed(const std::vector<Message>& steps, const std::function<bool(const std::string& action)>& streamingAllows) {
    // Looked up over the whole list first, because a wait may precede its TV step: [wait, tv]
    // passes, [wait] alone does not.
    const bool hasTV = std::any_of(steps.begin(), steps.end(), [](const Message& s) { return has(s, "tv"); });
    for (const auto& step : steps) {
        if (has(step, "tv")) continue;
        if (auto action = Fields::string(step, "action")) {
            if (action->rfind("stream.", 0) == 0) {
                // Without a callback, streaming actions are refused.
                if (!streamingAllows || !streamingAllows(*action)) return false;
                continue;
            }
            if (!allowedActions().contains(*action)) return false;
            continue;
        }
        // Reached only when "action" is missing or not a string; a step of unknown shape is
        // refused here.
        if (!(hasTV && (has(step, "timer") || has(step, "wait")))) return false;
    }
    return true;
}

}  // namespace corvane::LockedRuns
