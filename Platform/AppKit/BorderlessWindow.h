#pragma once
// A window without border or title that the program draws over everything, such as the ring
// that shows where the pointer is. Its content is one layer-backed view whose layer can be
// rounded and outlined. The stand-in keeps the windows that are on screen for tests to read;
// an alpha animation ends on the main queue's clock.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreGraphics/Events.h"

namespace corvane::platform {

// Window levels; a higher level is drawn above a lower one.
inline constexpr int normalWindowLevel = 0;
inline constexpr int screenSaverWindowLevel = 1000;

struct Layer {
    double cornerRadius = 0;
    double borderWidth = 0;
    std::string borderColor;               // a system colour by name, "systemBlue"
    std::string backgroundColor = "clear";
};

struct LayerView {
    CoreGraphics::Rect frame;
    bool wantsLayer = false;
    Layer layer;
};

class BorderlessWindow : public std::enable_shared_from_this<BorderlessWindow> {
public:
    // `contentRect` in screen coordinates (origin at the bottom left of the main screen).
    static std::shared_ptr<BorderlessWindow> make(CoreGraphics::Rect contentRect, bool buffered, bool defer);

    CoreGraphics::Rect frame() const { return frame_; }
    bool buffered() const { return buffered_; }
    bool deferred() const { return deferred_; }

    bool opaque = true;
    std::string backgroundColor = "windowBackground";
    int level = normalWindowLevel;
    bool ignoresMouseEvents = false;
    double alphaValue = 1;
    std::shared_ptr<LayerView> contentView;

    // Shows the window in front without activating the program.
    void orderFrontRegardless();
    void orderOut();
    bool isVisible() const;

    // Fades the window's alpha to `alpha` over `seconds`; `completion` runs on the main queue when
    // the animation is over.
    void animateAlpha(double alpha, double seconds, std::function<void()> completion);

    // Stand-in: the windows on screen, oldest first.
    static std::vector<std::shared_ptr<BorderlessWindow>> onScreen();

private:
    BorderlessWindow() = default;
    CoreGraphics::Rect frame_;
    bool buffered_ = true;
    bool deferred_ = false;
};

}  // namespace corvane::platform
