/*
 * Keeps one process-wide window list behind a mutex: the setter replaces it whole, and the query
 * copies out matching entries in stored order.
 */
#include "Platform/CoreGraphics/WindowList.h"

#include <mutex>

namespace corvane::platform::CoreGraphics {

namespace {
std::mutex mutex;
std::vector<WindowInfo>& windows() {
    static std::vector<WindowInfo> list;
    return list;
}
}  // namespace

std::vector<WindowInfo> windowListCopyWindowInfo(WindowListOption options) {
    std::lock_guard lock(mutex);
    std::vector<WindowInfo> listed;
    for (const auto& window : windows()) {
        // Each bit only removes entries, so options of 0 return the whole list.
        if ((options & windowListOptionOnScreenOnly) && !window.onScreen) continue;
        if ((options & windowListExcludeDesktopElements) && window.desktopElement) continue;
        listed.push_back(window);
    }
    return listed;
}

void setWindowList(std::vector<WindowInfo> list) {
    std::lock_guard lock(mutex);
    windows() = std::move(list);
}

}  // namespace corvane::platform::CoreGraphics
