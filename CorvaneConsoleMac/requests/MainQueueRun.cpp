/*
 * Puts work on the main queue and turns whatever it throws or reports into one optional RunFailure
 * for `done`. Both functions return before the work has started, and `done` is called on the main
 * queue in the first one, so a caller that needs another queue must hop itself.
 */
#include "CorvaneConsoleMac/requests/MainQueueRun.h"

#include "CorvaneCore/requests/Replies.h"

namespace corvane {

void runOnMain(ServerRef server, std::function<void()> work, std::function<void(const std::optional<RunFailure>&)> done) {
    DispatchQueue::main().async([server = std::move(server), work = std::move(work), done = std::move(done)] {
        std::optional<RunFailure> failure;
        try {
            work();
        } catch (const std::exception&) {
            failure = Replies::failureOf(std::current_exception(), "failed");
        }
        if (failure && failure->code() == "needs_permission") server.tellUI([](ServerUI& ui) { ui.needsPermission(); });
        done(failure);
    });
}

void runOnMainLater(ServerRef server, std::function<void(std::function<void(std::exception_ptr)>)> work,
                    std::function<void(const std::optional<RunFailure>&)> done) {
    DispatchQueue::main().async([server = std::move(server), work = std::move(work), done = std::move(done)] {
        // Holds its own copies of `server` and `done`, since the work may call it long after this
        // block has returned. The work must either throw or call it, and only once, or `done` runs
        // twice.
        auto ended = [server, done](std::exception_ptr error) {
            std::optional<RunFailure> failure;
            if (error) failure = Replies::failureOf(error, "failed");
            if (failure && failure->code() == "needs_permission") server.tellUI([](ServerUI& ui) { ui.needsPermission(); });
            done(failure);
        };
        try {
            work(ended);
        } catch (const std::exception&) {
            ended(std::current_exception());
        }
    });
}

}  // namespace corvane
