// What the stand-ins keep of the calls made to them stays bounded however often the running
// program makes them: the newest calls are kept, in order, and the oldest forgotten.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Platform/AppKit/Workspace.h"
#include "Platform/AppleScript/AppleScript.h"
#include "Platform/CoreGraphics/Events.h"
#include "Platform/CoreServices/AppleEvents.h"
#include "Platform/Process/Launcher.h"

namespace corvane::platform {
namespace {

TEST(StandInRecords, KeepTheNewestCallsUpToTheirLimit) {
    struct Case {
        const char* what;
        std::size_t limit;
        std::function<void(int)> call;        // the n-th call
        std::function<std::size_t()> kept;    // how many are kept
        std::function<bool(int)> newestIs;    // whether the newest kept is the n-th call
        std::function<void()> reset;
    };
    // Each row puts n into something its record keeps, such as the event's x coordinate, the
    // script's text, the launch argument, the transaction ID or the path. That is how newestIs
    // tells the last call from those before it.
    const Case cases[] = {
        {"posted events", 4096,
         [](int n) {
             CoreGraphics::Event event;
             event.type = CoreGraphics::EventType::mouseMoved;
             event.location = {static_cast<double>(n), 0};
             CoreGraphics::eventPost(CoreGraphics::EventTapLocation::hid, event);
         },
         [] { return CoreGraphics::postedEvents().size(); },
         [](int n) { return CoreGraphics::postedEvents().back().event.location.x == n; }, CoreGraphics::resetEvents},
        {"scripts", 1024, [](int n) { AppleScript("set volume output volume " + std::to_string(n)).execute(); },
         [] { return AppleScript::executed().size(); },
         [](int n) { return AppleScript::executed().back() == "set volume output volume " + std::to_string(n); },
         AppleScript::reset},
        {"launches", 1024, [](int n) { Launcher::shared().launch(Launcher::pmset, {std::to_string(n)}); },
         [] { return Launcher::shared().launches().size(); },
         [](int n) { return Launcher::shared().launches().back().arguments == std::vector<std::string>{std::to_string(n)}; },
         [] { Launcher::shared().reset(); }},
        {"Apple events", 1024,
         [](int n) {
             AppleEvents::AppleEvent event;
             event.transactionID = n;
             AppleEvents::Descriptor reply = AppleEvents::Descriptor::null();
             AppleEvents::send(event, reply, 0, 0);
         },
         [] { return AppleEvents::sentEvents().size(); },
         [](int n) { return AppleEvents::sentEvents().back().event.transactionID == n; }, AppleEvents::resetAutomation},
        {"apps opened", 1024, [](int n) { Workspace::shared().openApplication("/Applications/" + std::to_string(n)); },
         [] { return Workspace::shared().opened().size(); },
         [](int n) { return Workspace::shared().opened().back() == "/Applications/" + std::to_string(n); },
         [] { Workspace::shared().resetApplications(); }},
    };
    for (const auto& c : cases) {
        // The records are shared by the whole process, so calls made by earlier tests have to go
        // first.
        c.reset();
        // The 7 keeps the total off a multiple of the limit: 1024 gives 3079 calls and 4096 gives
        // 12295. A record that emptied itself whenever it filled up would end with 7 entries, not
        // the full limit.
        const int calls = static_cast<int>(c.limit) * 3 + 7;
        for (int n = 1; n <= calls; ++n) c.call(n);
        EXPECT_EQ(c.kept(), c.limit) << c.what;
        EXPECT_TRUE(c.newestIs(calls)) << c.what;
        c.reset();
        EXPECT_EQ(c.kept(), 0u) << c.what;
    }
}

}  // namespace
}  // namespace corvane::platform
