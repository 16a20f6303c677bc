/*
 * Keeps one process-wide list of the windows on screen, behind a mutex. The list is a co-owner of
 * its windows, so a shown window outlives its maker's pointer until it is ordered out.
 */
#include "Platform/AppKit/BorderlessWindow.h"

#include <algorithm>
#include <mutex>

#include "Platform/Dispatch/Dispatch.h"

namespace corvane::platform {

namespace {
std::mutex mutex;
// The window server keeps a window alive while it is on screen.
std::vector<std::shared_ptr<BorderlessWindow>>& shown() {
    static std::vector<std::shared_ptr<BorderlessWindow>> windows;
    return windows;
}
}  // namespace

std::shared_ptr<BorderlessWindow> BorderlessWindow::make(CoreGraphics::Rect contentRect, bool buffered, bool defer) {
    // The private constructor means windows start out under a shared_ptr, which shared_from_this
    // needs in the methods below; make_shared could not reach that constructor.
    std::shared_ptr<BorderlessWindow> window(new BorderlessWindow());
    window->frame_ = contentRect;
    window->buffered_ = buffered;
    window->deferred_ = defer;
    return window;
}

void BorderlessWindow::orderFrontRegardless() {
    std::lock_guard lock(mutex);
    auto& windows = shown();
    // A window already shown keeps its place and is not added twice.
    if (std::find(windows.begin(), windows.end(), shared_from_this()) == windows.end())
        windows.push_back(shared_from_this());
}

void BorderlessWindow::orderOut() {
    std::lock_guard lock(mutex);
    auto& windows = shown();
    windows.erase(std::remove(windows.begin(), windows.end(), shared_from_this()), windows.end());
}

bool BorderlessWindow::isVisible() const {
    std::lock_guard lock(mutex);
    auto& windows = shown();
    return std::any_of(windows.begin(), windows.end(), [this](const auto& w) { return w.get() == this; });
}

void BorderlessWindow::animateAlpha(double alpha, double seconds, std::function<void()> completion) {
    // The model value changes at once, as with an animator; what is drawn follows over time.
    alphaValue = alpha;
    // The block holds the window until the delay is over, even if it is ordered out meanwhile; an
    // empty completion is allowed.
    DispatchQueue::main().asyncAfter(corvane::seconds(seconds), [self = shared_from_this(), completion = std::move(completion)] {
        if (completion) completion();
    });
}

std::vector<std::shared_ptr<BorderlessWindow>> BorderlessWindow::onScreen() {
    std::lock_guard lock(mutex);
    // Returns a copy made under the lock, so the caller can walk it while windows come and go.
    return shown();
}

}  // namespace corvane::platform
