#pragma once
// Which runs a locked Mac still lets a phone start: those whose every step only does what sound,
// music, power and the displays do without showing anything of the user's. The dispatcher's lock
// gate and the button timers that fall due while the Mac is locked ask the same question.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::LockedRuns {

using Message = nlohmann::json;

// The catalogue actions allowed while locked.
const std::set<std::string>& allowedActions();

// Whether these steps may run while the screen is locked. `streamingAllows` says whether the
// connected streaming app performs a "stream." action by itself; such an action is allowed only
// then. TV steps are allowed, and so are timer and wait steps in a run that has a TV step.
bool allowed(const std::vector<Message>& steps, const std::function<bool(const std::string& action)>& streamingAllows);

}  // namespace corvane::LockedRuns
