// The stand-ins that simulate other apps: Accessibility element trees behind their messaging
// time-outs, scriptable browsers behind Apple events, and the window server's window list.
#include <gtest/gtest.h>

#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/CoreGraphics/WindowList.h"
#include "Platform/CoreServices/AppleEvents.h"

namespace corvane {
namespace {

namespace AX = platform::Accessibility;
namespace AE = platform::AppleEvents;
namespace CG = platform::CoreGraphics;

// The third argument of setApplication is how long the app takes to answer. At 0.8 s it is within
// the handle's 1.0 s, so reads succeed; at 1.5 s it is not. The window was obtained through the
// app handle and takes over its 1.0 s, which is why reading the window later fails too.
TEST(AccessibilityTrees, ElementsReadThroughAHandleKeepItsTimeOut) {
    AX::resetApplications();
    auto button = AX::Node::make("AXButton", {{"AXTitle", std::string("OK")}});
    auto tree = AX::Node::make("AXApplication", {{"AXFocusedWindow", AX::Node::make("AXWindow", {}, {button})}});
    AX::setApplication(7, tree, 0.8);

    auto app = AX::createApplication(7);
    AX::setMessagingTimeout(app, 1.0);
    AX::Value value;
    ASSERT_EQ(AX::copyAttributeValue(app, "AXFocusedWindow", value), AX::Error::success);
    AX::Element window = *value.element();
    EXPECT_EQ(window.messagingTimeout(), 1.0);
    ASSERT_EQ(AX::copyAttributeValue(window, "AXChildren", value), AX::Error::success);
    EXPECT_EQ(AX::copyAttributeValue(value.elements()->at(0), "AXTitle", value), AX::Error::success);
    EXPECT_EQ(*value.text(), "OK");
    // The app did answer here, and the window simply has no title, so the error differs from the
    // one for an app that is too slow.
    EXPECT_EQ(AX::copyAttributeValue(window, "AXTitle", value), AX::Error::attributeUnsupported);

    // The app slows down: the 1 s handles give up, one with the system's default still waits.
    AX::setApplication(7, tree, 1.5);
    EXPECT_EQ(AX::copyAttributeValue(window, "AXChildren", value), AX::Error::cannotComplete);
    EXPECT_EQ(AX::copyAttributeValue(AX::createApplication(7), "AXFocusedWindow", value), AX::Error::success);
    // No application was set for process 8, and this reads the same as one that doesn't answer in
    // time. A handle that refers to nothing is rejected as a bad argument instead.
    EXPECT_EQ(AX::copyAttributeValue(AX::createApplication(8), "AXRole", value), AX::Error::cannotComplete);
    EXPECT_EQ(AX::performAction(AX::Element(), "AXPress"), AX::Error::illegalArgument);
    // Counts the first read and the one through the fresh default handle. The reads of other
    // attributes in between don't add to it.
    EXPECT_EQ(AX::attributeReads("AXFocusedWindow"), 2u);
    AX::resetApplications();
}

// The browser is registered with the code of its tab property, the code of its URL property and
// one URL, which gives it a single window to ask about.
TEST(ScriptableBrowsers, AGetDataEventIsResolvedThroughTheObjectModel) {
    AE::resetAutomation();
    AE::setScriptableBrowser(9, {AE::fourCharCode("cTab"), AE::fourCharCode("pURL"), {"https://one.example/"}});
    // Builds one step of an object path: what is wanted, the container it is in, how it is
    // selected, and the selector. The record becomes usable as a container or direct object once
    // coerced to an object specifier; the trailing space in that code is part of its four
    // characters.
    auto specifier = [](const char* want, AE::Descriptor from, const char* form, AE::Descriptor selector) {
        auto record = AE::Descriptor::record();
        record.setParam(AE::fourCharCode("want"), AE::Descriptor::typeCode(AE::fourCharCode(want)));
        record.setParam(AE::fourCharCode("from"), std::move(from));
        record.setParam(AE::fourCharCode("form"), AE::Descriptor::enumerated(AE::fourCharCode(form)));
        record.setParam(AE::fourCharCode("seld"), std::move(selector));
        return *record.coerced(AE::fourCharCode("obj "));
    };
    // Nests three specifiers from the inside out: the window by index in the application, which
    // the null container stands for, then its tab property, then that tab's URL. The direct object
    // carries the question in the event and the answer in the reply. A failed send returns its
    // status as text, so one string comparison covers both outcomes.
    auto ask = [&](std::int32_t window, const char* tab) {
        auto w = specifier("cwin", AE::Descriptor::null(), "indx", AE::Descriptor::int32(window));
        auto t = specifier("prop", w, "prop", AE::Descriptor::typeCode(AE::fourCharCode(tab)));
        AE::AppleEvent event{AE::fourCharCode("core"), AE::fourCharCode("getd"), AE::Descriptor::processIdentifier(9)};
        event.parameters.setParam(AE::keyDirectObject, specifier("prop", t, "prop", AE::Descriptor::typeCode(AE::fourCharCode("pURL"))));
        AE::Descriptor reply = AE::Descriptor::null();
        AE::OSStatus status = AE::send(event, reply, AE::kAEWaitReply, 60);
        return status == AE::noErr ? reply.param(AE::keyDirectObject)->stringValue().value_or("?") : std::to_string(status);
    };
    EXPECT_EQ(ask(1, "cTab"), "https://one.example/");
    // A window index past the end and a tab property this browser wasn't registered with give
    // different statuses, so a caller can tell them apart.
    EXPECT_EQ(ask(2, "cTab"), "-1719");
    EXPECT_EQ(ask(1, "acTa"), "-1728");
    EXPECT_EQ(AE::sentEvents().size(), 3u);
    // Being scriptable doesn't make process 9 known to the permission check, which still finds no
    // such process.
    EXPECT_EQ(AE::determinePermissionToAutomateTarget(AE::Descriptor::processIdentifier(9), 0, 0, true), AE::procNotFound);
    AE::resetAutomation();
}

// Windows 2 and 3 differ only in the false that puts 2 off screen, and window 1 is on screen but
// marked as part of the desktop. Each option therefore removes one window and 3 remains; with no
// options all three are listed.
TEST(WindowList, OptionsLeaveOutWindowsOffScreenAndTheDesktop) {
    CG::setWindowList({{1, "Finder", 3, -2147483603, true, true}, {2, "Notes", 4, 0, false}, {3, "Notes", 4, 0}});
    EXPECT_EQ(CG::windowListCopyWindowInfo(0).size(), 3u);
    auto shown = CG::windowListCopyWindowInfo(CG::windowListOptionOnScreenOnly | CG::windowListExcludeDesktopElements);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].number, 3u);
    CG::setWindowList({});
}

}  // namespace
}  // namespace corvane
