#pragma once
// How this Mac can be woken over the network, for the welcome of every session: the
// hardware addresses of its interfaces on the local network (wired ones first) and whether
// wake for network access is on. Read at most once a minute, because it runs
// "/usr/bin/pmset" on the caller's queue.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

struct WakeInfo {
    std::vector<std::string> macs;  // 1 to 4, "aa:bb:cc:dd:ee:ff"
    std::optional<bool> on;         // nothing when the setting cannot be read

    // {"macs":[...],"on":true|false|null}
    nlohmann::json json() const;
    bool operator==(const WakeInfo&) const = default;
};

namespace Wake {

// Nothing when no interface qualifies. Called on the server queue only; the answer is
// kept for 60 s of `clock`'s time, an empty answer included.
std::optional<WakeInfo> info(const Clock& clock = Clock::system());

// Tests: forget the kept answer.
void resetCache();

}  // namespace Wake

}  // namespace corvane
