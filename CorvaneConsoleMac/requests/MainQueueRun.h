#pragma once
// How the areas run the action engine: on the main queue, where it lives, with the one mapping
// of its failures and the nudge to allow control when one needs the permission.
#include <exception>
#include <functional>
#include <optional>

#include "CorvaneConsoleMac/link/ServerServices.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {

// Runs `work` on the main queue, then `done` there with its failure (any exception other than a
// `RunFailure` counting as "failed"), or nothing when it succeeded. A failure "needs_permission"
// has the user asked to allow control first.
void runOnMain(ServerRef server, std::function<void()> work, std::function<void(const std::optional<RunFailure>&)> done);

// The same for work that ends later, on the main queue (a run that waits between its steps):
// `work` starts it and is handed the function to call once it has ended, with its failure or null.
void runOnMainLater(ServerRef server, std::function<void(std::function<void(std::exception_ptr)>)> work,
                    std::function<void(const std::optional<RunFailure>&)> done);

}  // namespace corvane
