// The natives of the screens: brightness, warmth, night shift, contrast, presets and inputs.
#include "CorvaneConsoleMac/control/NativeActions.h"
#include "CorvaneConsoleMac/facilities/FacilityServices.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

namespace {

// The displays are only ever touched on their own queue; the run waits for it.
void onScreens(const NativeContext& c, const Message& params, const char* id) {
    auto screens = c.facilities().screens;
    screens->queue().sync([&] { screens->run(id, params); });
}

#define CORVANE_DISPLAY_NATIVE(id) \
    NativeAction { id, NativeNeed::screens, [](const NativeContext& c, const Message& p) { onScreens(c, p, id); } }

constexpr NativeAction displayList[] = {
    CORVANE_DISPLAY_NATIVE("display.set_brightness"),   CORVANE_DISPLAY_NATIVE("display.brightness_up"),
    CORVANE_DISPLAY_NATIVE("display.brightness_down"),  CORVANE_DISPLAY_NATIVE("display.warm_on"),
    CORVANE_DISPLAY_NATIVE("display.warm_off"),         CORVANE_DISPLAY_NATIVE("display.set_warmth"),
    CORVANE_DISPLAY_NATIVE("display.night_on"),         CORVANE_DISPLAY_NATIVE("display.night_off"),
    CORVANE_DISPLAY_NATIVE("display.set_night_warmth"), CORVANE_DISPLAY_NATIVE("display.set_night_brightness"),
    CORVANE_DISPLAY_NATIVE("display.set_contrast"),     CORVANE_DISPLAY_NATIVE("display.set_preset"),
    CORVANE_DISPLAY_NATIVE("display.set_input"),
};

#undef CORVANE_DISPLAY_NATIVE

}  // namespace

std::span<const NativeAction> displayNatives() { return displayList; }

}  // namespace corvane
