#pragma once
// The Mac's audio devices: the outputs and inputs a phone can pick from, and switching the
// default device of either direction. It keeps nothing; every call asks the audio system anew.
#include <optional>
#include <string>

#include "CorvaneConsoleMac/facilities/FacilityServices.h"
#include "Platform/CoreAudio/AudioHardware.h"

namespace corvane {

class Sound final : public SoundService {
public:
    // The most devices listed per direction.
    static constexpr std::size_t maxDevices = 16;
    // The uid prefix of the mixer's own aggregate devices, which are never offered.
    static constexpr const char* mixerDevicePrefix = "app.corvaneconsole.mixer.";

    // (outputs, inputs), each in the system's order: visible devices with a uid and a name that
    // can serve that direction. Nothing readable gives two empty lists.
    std::pair<std::vector<Device>, std::vector<Device>> list() override;
    // `name` is a device's uid, else its name ignoring case. In dry run only the lookup happens;
    // the caller logs what would have been switched.
    void use(const std::string& name, bool output, bool dryRun) override;

    // The "audio" push of a listing, and the text that tells one listing from the next (cheaper
    // than the message, so the message is built only once the key changed).
    static Message message(const std::vector<Device>& outputs, const std::vector<Device>& inputs);
    static std::string changeKey(const std::vector<Device>& outputs, const std::vector<Device>& inputs);

    // The kind phones show for a device: its transport, told apart further by the data source
    // of a built-in output and by the name of a USB device.
    static std::string kindOf(platform::CoreAudio::ObjectID device, const std::string& name);

private:
    static std::vector<platform::CoreAudio::ObjectID> allDevices();
    // A text property, trimmed and cut to 100 characters; nothing when empty or unreadable.
    static std::optional<std::string> string(platform::CoreAudio::ObjectID device, std::uint32_t selector);
    static std::optional<std::uint32_t> uint32(platform::CoreAudio::ObjectID device, std::uint32_t selector,
                                               platform::CoreAudio::Scope scope);
    // Not hidden, with streams that way, and not saying it can't be the default that way.
    static bool serves(platform::CoreAudio::ObjectID device, platform::CoreAudio::Scope scope);
};

}  // namespace corvane
