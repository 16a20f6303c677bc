/*
 * Draws a ring in a borderless, see-through window centred on the pointer and fades it out. The
 * position is read once, so the ring stays put when the pointer moves on.
 */
#include "CorvaneConsoleMac/control/PointerFinder.h"

#include "Platform/AppKit/BorderlessWindow.h"
#include "Platform/AppKit/Events.h"

namespace corvane::PointerFinder {

namespace {
constexpr double ringSize = 120;
constexpr double ringWidth = 6;
constexpr double fadeSeconds = 1.0;
}  // namespace

void show() {
    auto at = platform::AppEvent::mouseLocation();
    // The origin is a corner, so half the size is taken off: a pointer at (500, 300) gives (440,
    // 240).
    auto window = platform::BorderlessWindow::make({{at.x - ringSize / 2, at.y - ringSize / 2}, ringSize, ringSize},
                                                   /*buffered*/ true, /*defer*/ false);
    window->opaque = false;
    window->backgroundColor = "clear";
    // Above everything, the menu bar included, and never in the way of a click.
    window->level = platform::screenSaverWindowLevel;
    window->ignoresMouseEvents = true;
    auto ring = std::make_shared<platform::LayerView>();
    ring->frame = {{0, 0}, ringSize, ringSize};
    ring->wantsLayer = true;
    // A radius of half the side turns the square layer into a circle.
    ring->layer.cornerRadius = ringSize / 2;
    ring->layer.borderWidth = ringWidth;
    ring->layer.borderColor = "systemBlue";
    window->contentView = ring;
    window->orderFrontRegardless();
    // The callback holds `window` until the fade ends.
    window->animateAlpha(0, fadeSeconds, [window] { window->orderOut(); });
}

}  // namespace corvane::PointerFinder
