// The engine's side of the native actions: the joined lists, and what a handler reaches.
#include <map>
#include <stdexcept>

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/Input.h"
#include "CorvaneConsoleMac/control/NativeActions.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/ApplicationServices/CoreDock.h"

namespace corvane {

// Joined once, at the first call, and left unchanged after that, so pointers to its elements stay
// valid; Actions::native() keeps such pointers.
const std::vector<NativeAction>& allNatives() {
    static const std::vector<NativeAction> all = [] {
        std::vector<NativeAction> joined;
        std::set<std::string_view> ids;
        for (auto list : {systemNatives(), powerNatives(), musicNatives(), soundNatives(), displayNatives(),
                          streamingNatives()})
            for (const auto& native : list) {
                // A throw leaves the static uninitialised, so a later call joins the lists again
                // and fails in the same way.
                if (!ids.insert(native.id).second)
                    throw std::logic_error("the native action " + std::string(native.id) + " is declared twice");
                joined.push_back(native);
            }
        return joined;
    }();
    return all;
}

const std::set<std::string>& Actions::builtNatives() {
    static const std::set<std::string> built = [] {
        std::set<std::string> ids;
        for (const auto& native : allNatives()) ids.emplace(native.id);
        return ids;
    }();
    return built;
}

// Runs one native in a fixed order: look up the id, log it, check the facility it needs, then call
// the handler. An unknown id fails before the log line; a missing facility fails after it.
void Actions::native(const std::string& id, const Message& params) {
    static const std::map<std::string_view, const NativeAction*> byID = [] {
        std::map<std::string_view, const NativeAction*> map;
        // The keys view the ids held by the lists and the values point into allNatives(), so the
        // map copies neither.
        for (const auto& native : allNatives()) map.emplace(native.id, &native);
        return map;
    }();
    auto found = byID.find(id);
    if (found == byID.end()) throw RunFailure("failed", std::nullopt, "Not built yet in this test version");
    say("native " + id);
    const NativeAction& native = *found->second;
    bool present = true;
    // Only the facilities named here are checked. An input, scripts, power or music need, or none,
    // goes straight to the handler.
    switch (native.needs) {
    case NativeNeed::mic: present = facilities_.mic != nullptr; break;
    case NativeNeed::sound: present = facilities_.sound != nullptr; break;
    case NativeNeed::mixer: present = facilities_.mixer != nullptr; break;
    case NativeNeed::screens: present = facilities_.screens != nullptr; break;
    case NativeNeed::nowPlaying: present = facilities_.nowPlaying != nullptr; break;
    // The streaming app carries its natives out before a Mac step is reached.
    case NativeNeed::streamingApp: present = false; break;
    // Without an injector, the handler's first key says so ("not_supported").
    default: break;
    }
    if (!present) throw RunFailure("failed", std::nullopt, "Not built yet");
    // The context is a temporary that lives for this call alone. A handler that leaves work for
    // later has to copy out what that work uses.
    native.run(NativeContext(*this), params);
}

// ---- what a handler reaches ------------------------------------------------------------------

bool NativeContext::dryRun() const { return engine_.dryRun; }
void NativeContext::say(const std::string& line) const { engine_.say(line); }
Input& NativeContext::input() const { return engine_.input(); }
// Gives null rather than throwing, for natives that can do without the injector or will test for
// it later.
Input* NativeContext::inputIfAny() const { return engine_.input_; }
void NativeContext::keys(const std::string& combo) const { engine_.keys(combo); }
void NativeContext::openBundle(const std::vector<std::string>& ids) const { engine_.openBundle(ids); }
const Scripts& NativeContext::scripts() const { return engine_.scripts_; }
PowerTimers& NativeContext::power() const { return *engine_.power_; }
Music& NativeContext::music() const { return *engine_.music_; }
const FacilityServices& NativeContext::facilities() const { return engine_.facilities_; }
Clock& NativeContext::clock() const { return engine_.clock(); }
std::weak_ptr<int> NativeContext::life() const { return engine_.life_; }

// Does nothing in dry run or when the engine was given no way to show the pointer.
void NativeContext::showPointer() const {
    if (!engine_.dryRun && engine_.showPointer_) engine_.showPointer_();
}

// There are two layers of optional: an empty outer one means not looked up yet, an empty inner one
// means the Dock has no such call. A failed lookup is therefore remembered too and isn't repeated.
const std::optional<std::function<void(const std::string&, int)>>& NativeContext::dockSend() const {
    if (!engine_.dockSend_) engine_.dockSend_ = platform::CoreDock::lookUpSendNotification();
    return *engine_.dockSend_;
}

}  // namespace corvane
