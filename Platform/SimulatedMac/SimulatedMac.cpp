#include "Platform/SimulatedMac/SimulatedMac.h"

#include "Platform/CoreGraphics/Events.h"

namespace corvane::platform::SimulatedMac {

std::optional<MediaKey> mediaKeyPressed(const CoreGraphics::Event& event) {
    // As the system's media keys come: subtype 8, the key type in the high half of the first
    // datum and the key's state (0xA down, 0xB up) in its low half.
    constexpr std::int16_t mediaKeySubtype = 8;
    constexpr std::int64_t keyDownState = 0xA;
    if (event.type != CoreGraphics::EventType::systemDefined || event.subtype != mediaKeySubtype) return std::nullopt;
    if (((event.data1 & 0xFF00) >> 8) != keyDownState) return std::nullopt;
    switch (const auto type = static_cast<int>((event.data1 >> 16) & 0xFFFF); type) {
    case static_cast<int>(MediaKey::soundUp):
    case static_cast<int>(MediaKey::soundDown):
    case static_cast<int>(MediaKey::brightnessUp):
    case static_cast<int>(MediaKey::brightnessDown):
    case static_cast<int>(MediaKey::mute):
    case static_cast<int>(MediaKey::play):
    case static_cast<int>(MediaKey::next):
    case static_cast<int>(MediaKey::previous):
        return static_cast<MediaKey>(type);
    default:
        return std::nullopt;
    }
}

void setUp(Application& app) {
    setUpSound();
    setUpApps();
    setUpPlayers();
    setUpScreenLock(app);
    setUpClipboard(app);
    setUpDisplays();
}

}  // namespace corvane::platform::SimulatedMac
