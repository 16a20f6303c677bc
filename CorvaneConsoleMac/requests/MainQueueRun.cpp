#include "CorvaneConsoleMac/requests/MainQueueRun.h"

#include "CorvaneCore/requests/Replies.h"

namespace corvane {

void runOnMain(LinkRef link, std::function<void()> work, std::function<void(const std::optional<RunFailure>&)> done) {
    DispatchQueue::main().async([link = std::move(link), work = std::move(work), done = std::move(done)] {
        std::optional<RunFailure> failure;
        try {
            work();
        } catch (const std::exception&) {
            failure = Replies::failureOf(std::current_exception(), "failed");
        }
        if (failure && failure->code() == "needs_permission") link.tellUI([](ServerUI& ui) { ui.needsPermission(); });
        done(failure);
    });
}

}  // namespace corvane
