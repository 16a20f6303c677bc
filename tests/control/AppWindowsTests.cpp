// Whether an app shows a window, as the Accessibility interface answers, fails or times out.
#include "CorvaneConsoleMac/control/AppWindows.h"

#include <gtest/gtest.h>

#include "tests/control/MacApps.h"

namespace corvane::test {
namespace {

TEST(AppWindows, TheAnswerFollowsTheWindowsListAndItsErrors) {
    resetMacApps();
    const platform::RunningApplication app{"com.example.Editor", "Editor", 41};
    auto noWindows = [] { return appWithWindows(0); };
    auto failing = [](AX::Error error) {
        auto app = AX::Node::make("AXApplication");
        app->failures["AXWindows"] = error;
        return app;
    };
    struct Case {
        const char* what;
        NodeRef tree;
        double answerSeconds;
        bool hasWindow;
    };
    const Case cases[] = {
        {"two windows", appWithWindows(2), 0, true},
        {"an empty list", noWindows(), 0, false},
        {"no value", failing(AX::Error::noValue), 0, false},
        {"unsupported", failing(AX::Error::attributeUnsupported), 0, false},
        {"no list", AX::Node::make("AXApplication", {{"AXWindows", std::string("window")}}), 0, false},
        {"another error", failing(AX::Error::failure), 0, true},
        // Slower than the 0.5 s time-out, though well within the system's default.
        {"no answer in time", noWindows(), 0.7, true},
        {"an answer just in time", noWindows(), 0.5, false},
    };
    for (const auto& c : cases) {
        AX::setApplication(app.processIdentifier, c.tree, c.answerSeconds);
        EXPECT_EQ(AppWindows::hasWindow(app), c.hasWindow) << c.what;
    }

    // Without the permission nothing can be asked, and no app is held against.
    AX::setApplication(app.processIdentifier, noWindows());
    AX::setProcessTrusted(false);
    auto reads = AX::attributeReads("AXWindows");
    EXPECT_TRUE(AppWindows::hasWindow(app));
    EXPECT_EQ(AX::attributeReads("AXWindows"), reads);
    resetMacApps();
}

}  // namespace
}  // namespace corvane::test
