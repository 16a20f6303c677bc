#pragma once
// How the areas run the action engine: on the main queue, where it lives, with the one mapping
// of its failures and the nudge to allow control when one needs the permission.
#include <functional>
#include <optional>

#include "CorvaneConsoleMac/link/LinkServices.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {

// Runs `work` on the main queue, then `done` there with its failure (any exception other than a
// `RunFailure` counting as "failed"), or nothing when it succeeded. A failure "needs_permission"
// has the user asked to allow control first.
void runOnMain(LinkRef link, std::function<void()> work, std::function<void(const std::optional<RunFailure>&)> done);

}  // namespace corvane
