/*
 * Lists the Mac's audio devices for each direction and switches the default one, through Core
 * Audio properties read afresh at every call. Listing and switching share the same test of whether
 * a device can serve a direction, so the choices follow one rule. A listing can then be turned
 * into the push message or into a compact key for comparing it with another listing.
 */
#include "CorvaneConsoleMac/facilities/Sound.h"

#include "CorvaneCore/facilities/NameText.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {

namespace CA = platform::CoreAudio;

namespace {

constexpr std::size_t maxTextCharacters = 100;

// The system answers with the null object when there is no default, which becomes none here, so no
// listed device is marked in use.
std::optional<CA::ObjectID> defaultDevice(std::uint32_t selector) {
    auto device = CA::uint32Property(CA::systemObject, {selector});
    if (!device || *device == CA::noObject) return std::nullopt;
    return *device;
}

}  // namespace

std::vector<CA::ObjectID> Sound::allDevices() {
    return CA::objectListProperty(CA::systemObject, {CA::Property::devices}).value_or(std::vector<CA::ObjectID>{});
}

// Text that is blank after trimming counts as missing. Since list and use both read through here,
// a long uid is cut the same way in both and still matches.
std::optional<std::string> Sound::string(CA::ObjectID device, std::uint32_t selector) {
    auto text = CA::stringProperty(device, {selector});
    if (!text) return std::nullopt;
    auto shown = NameText::trimmedAndCut(*text, maxTextCharacters);
    if (shown.empty()) return std::nullopt;
    return shown;
}

std::optional<std::uint32_t> Sound::uint32(CA::ObjectID device, std::uint32_t selector, CA::Scope scope) {
    return CA::uint32Property(device, {selector, scope});
}

// Unreadable properties are judged differently: no hidden flag counts as visible, no stream list
// as unable to serve.
bool Sound::serves(CA::ObjectID device, CA::Scope scope) {
    if (uint32(device, CA::Property::hidden, CA::Scope::global) == 1u) return false;
    auto streams = CA::objectListProperty(device, {CA::Property::streams, scope});
    if (!streams || streams->empty()) return false;
    // Only an explicit 0 rules the device out; an empty optional differs from 0, so a device that
    // doesn't say passes.
    return uint32(device, CA::Property::canBeDefaultDevice, scope) != 0u;
}

std::string Sound::kindOf(CA::ObjectID device, const std::string& name) {
    auto transport = uint32(device, CA::Property::transportType, CA::Scope::global);
    if (!transport) return "other";
    switch (*transport) {
        case CA::Transport::builtIn:
            // Built-in output is one device whose data source tells whether headphones are plugged
            // in; when that can't be read, it is "built_in".
            return uint32(device, CA::Property::dataSource, CA::Scope::output) == CA::DataSource::headphones
                       ? "headphones"
                       : "built_in";
        case CA::Transport::bluetooth:
        case CA::Transport::bluetoothLE:
            return "bluetooth";
        case CA::Transport::usb:
            // USB doesn't tell a headset from other audio devices, so the name decides: "USB
            // Headset" is a "headset", "USB Audio" is "usb".
            return NameText::containsIgnoringCase(name, "headset") ? "headset" : "usb";
        case CA::Transport::airPlay:
            return "airplay";
        case CA::Transport::hdmi:
        case CA::Transport::displayPort:
            return "display";
        case CA::Transport::fireWire:
        case CA::Transport::pci:
        case CA::Transport::thunderbolt:
            return "speakers";
        case CA::Transport::virtualDevice:
        case CA::Transport::aggregate:
        case CA::Transport::autoAggregate:
            return "virtual";
        default:
            return "other";
    }
}

std::pair<std::vector<SoundService::Device>, std::vector<SoundService::Device>> Sound::list() {
    const auto defaultOutput = defaultDevice(CA::Property::defaultOutputDevice);
    const auto defaultInput = defaultDevice(CA::Property::defaultInputDevice);
    std::vector<Device> outputs, inputs;
    for (CA::ObjectID device : allDevices()) {
        if (uint32(device, CA::Property::hidden, CA::Scope::global) == 1u) continue;
        auto uid = string(device, CA::Property::uid);
        // A device without a uid is skipped because the uid is the id a phone sends back to choose
        // it.
        if (!uid || uid->starts_with(mixerDevicePrefix)) continue;
        auto name = string(device, CA::Property::name);
        if (!name) continue;
        const std::string kind = kindOf(device, *name);
        // The directions are filled independently, so a device with both microphone and speakers
        // appears in both lists. The limit is tested first, which spares the property reads once a
        // list holds 16.
        if (outputs.size() < maxDevices && serves(device, CA::Scope::output))
            outputs.push_back({*uid, *name, kind, device == defaultOutput});
        // Headphones that can also record are shown as a headset among the inputs.
        if (inputs.size() < maxDevices && serves(device, CA::Scope::input))
            inputs.push_back({*uid, *name, kind == "headphones" ? "headset" : kind, device == defaultInput});
    }
    return {outputs, inputs};
}

void Sound::use(const std::string& name, bool output, bool dryRun) {
    const CA::Scope scope = output ? CA::Scope::output : CA::Scope::input;
    std::vector<CA::ObjectID> candidates;
    for (CA::ObjectID device : allDevices())
        if (serves(device, scope)) candidates.push_back(device);

    std::optional<CA::ObjectID> match;
    // All uids are tried before any name, so a device that happens to be named like another's uid
    // can't take its place. Among devices of the same name the first in the system's order wins.
    for (CA::ObjectID device : candidates) {
        if (string(device, CA::Property::uid) == name) {
            match = device;
            break;
        }
    }
    if (!match) {
        for (CA::ObjectID device : candidates) {
            auto deviceName = string(device, CA::Property::name);
            if (deviceName && NameText::equalIgnoringCase(*deviceName, name)) {
                match = device;
                break;
            }
        }
    }
    if (!match) throw RunFailure("not_found", std::nullopt, "\u201c" + name + "\u201d isn't connected");
    // Comes after the lookup, so a dry run still reports a device that isn't connected.
    if (dryRun) return;

    const std::uint32_t selector = output ? CA::Property::defaultOutputDevice : CA::Property::defaultInputDevice;
    if (CA::setUInt32Property(CA::systemObject, {selector}, *match) != CA::Error::none)
        throw RunFailure("failed", std::nullopt, "The Mac didn't switch to that device");
    // Alerts and sound effects follow the output; if they can't, the switch itself still stands.
    if (output) CA::setUInt32Property(CA::systemObject, {CA::Property::defaultSystemOutputDevice}, *match);
}

Message Sound::message(const std::vector<Device>& outputs, const std::vector<Device>& inputs) {
    auto devices = [](const std::vector<Device>& list) {
        Message array = Message::array();
        for (const auto& d : list) array.push_back({{"id", d.id}, {"name", d.name}, {"kind", d.kind}, {"in_use", d.inUse}});
        return array;
    };
    return Message{{"t", "audio"}, {"outputs", devices(outputs)}, {"inputs", devices(inputs)}};
}

std::string Sound::changeKey(const std::vector<Device>& outputs, const std::vector<Device>& inputs) {
    // Each field is written with its length, so no name can make two different lists read alike.
    std::string key;
    // With lengths, "ab" and "c" become "2:ab1:c", while "a" and "bc" become "1:a2:bc"; simply
    // joined, both would read "abc".
    auto add = [&key](const std::string& field) {
        key += std::to_string(field.size());
        key += ':';
        key += field;
    };
    // The brackets keep the directions apart, so a device moving from outputs to inputs changes
    // the key.
    for (const auto* list : {&outputs, &inputs}) {
        key += '[';
        for (const auto& d : *list) {
            add(d.id);
            add(d.name);
            add(d.kind);
            // The flag is part of the key, so switching the default alone counts as a change. A
            // device in use with id "a", name "Mic" and kind "usb" adds "1:a3:Mic3:usb1".
            key += d.inUse ? '1' : '0';
        }
        key += ']';
    }
    return key;
}

}  // namespace corvane
