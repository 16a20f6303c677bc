// The simulated Mac's displays: the built-in panel, a monitor that answers DDC/CI, Night Shift,
// and the brightness keys, which step the built-in panel as a Mac's keyboard does.
#include "Platform/SimulatedMac/SimulatedMac.h"

#include <algorithm>
#include <map>

#include "Platform/CoreBrightness/BlueLightClient.h"
#include "Platform/CoreGraphics/Displays.h"
#include "Platform/CoreGraphics/Events.h"
#include "Platform/DisplayServices/DisplayServices.h"
#include "Platform/IOKit/AVService.h"
#include "Platform/IOKit/Registry.h"

namespace corvane::platform::SimulatedMac {

namespace {

void pressBrightnessKey(MediaKey key) {
    if (key != MediaKey::brightnessUp && key != MediaKey::brightnessDown) return;
    constexpr float step = 1.0f / 16;
    const float now = DisplayServices::panelBrightness(Displays::builtInID);
    DisplayServices::setPanelBrightness(Displays::builtInID,
                                        std::clamp(now + (key == MediaKey::brightnessUp ? step : -step), 0.0f, 1.0f));
}

}  // namespace

Displays setUpDisplays() {
    Displays mac;
    mac.monitor = std::make_shared<IOKit::SimulatedMonitor>(
        std::map<std::uint8_t, IOKit::SimulatedMonitor::Value>{
            {0x10, {60, 100}}, {0x12, {75, 100}}, {0x14, {5, 13}}, {0x60, {0x0F, 0x1B}}},
        "(prot(monitor)type(lcd)model(U2723QE)cmds(01 02 03 07 0C E3 F3)vcp(02 04 05 08 10 12 14(01 04 05 06 08 0B) "
        "16 18 1A 52 60(0F 11 1B) AA(01 02 04) AC AE B2 B6 C6 C8 C9 D6(01 04 05) DC(00 03 05) DF "
        "E0 E1 E2(00 1D 02 04 0E 12 14 23 24 27) F0(00 0C) F1 F2 FD)mccs_ver(2.1))");
    // Like a monitor that has no such input, it takes only the presets and inputs it lists.
    mac.monitor->setFaults({.refuseUnlisted = true});
    IOKit::setDisplayPorts({{std::string("Color LCD"), false, nullptr}, {std::string(Displays::monitorName), true, mac.monitor}});
    DisplayServices::resetDisplayServices();
    CoreBrightness::resetNightShift();
    CoreBrightness::followLocalTime(true);
    CoreGraphics::setSimulatedDisplays({
        {Displays::builtInID, CoreGraphics::Rect{{0, 0}, 1512, 982}, true, std::string("Built-in Retina Display")},
        {Displays::monitorID, CoreGraphics::Rect{{1512, -600}, 2560, 1440}, false,
         std::string(Displays::monitorName)},
    });
    CoreGraphics::addReceiver([](CoreGraphics::EventTapLocation, const CoreGraphics::Event& event) {
        if (auto key = mediaKeyPressed(event)) pressBrightnessKey(*key);
    });
    return mac;
}

}  // namespace corvane::platform::SimulatedMac
