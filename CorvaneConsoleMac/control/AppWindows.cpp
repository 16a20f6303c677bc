#include "CorvaneConsoleMac/control/AppWindows.h"

#include "Platform/ApplicationServices/Accessibility.h"

namespace corvane::AppWindows {

namespace AX = platform::Accessibility;

bool hasWindow(const platform::RunningApplication& app) {
    if (!AX::isProcessTrusted()) return true;
    auto element = AX::createApplication(app.processIdentifier);
    AX::setMessagingTimeout(element, 0.5);
    AX::Value windows;
    switch (AX::copyAttributeValue(element, "AXWindows", windows)) {
    case AX::Error::success: return windows.elements() && !windows.elements()->empty();
    // The app has no windows to list.
    case AX::Error::noValue:
    case AX::Error::attributeUnsupported: return false;
    // Busy or gone for a moment: better to act on it than to say it has nothing open.
    default: return true;
    }
}

}  // namespace corvane::AppWindows
