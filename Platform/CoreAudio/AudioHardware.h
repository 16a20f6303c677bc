#pragma once
// The Mac's audio system as the program speaks to it: audio objects (the system object, devices,
// per-process audio objects, process taps) with properties named by four-character selectors in
// a scope and an element; listeners on those properties; process taps that capture an app's
// sound and private aggregate devices that play it again through an I/O proc.
//
// The stand-in simulates one audio system in memory. Tests build it (devices, processes, which of
// them play), change it as a user would (a new default output, an app that starts or stops), and
// observe what the program made of it (taps, aggregate devices, which processes are silenced, what
// an I/O cycle renders). Listeners fire on the queue they were given, after the change.
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "CorvaneCore/facilities/AudioBuffers.h"

namespace corvane {
class DispatchQueue;
}

namespace corvane::platform::CoreAudio {

using ObjectID = std::uint32_t;
using Status = std::int32_t;

constexpr std::uint32_t fourCC(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

inline constexpr ObjectID noObject = 0;
inline constexpr ObjectID systemObject = 1;

enum class Scope : std::uint32_t {
    global = fourCC("glob"),
    input = fourCC("inpt"),
    output = fourCC("outp"),
};
inline constexpr std::uint32_t mainElement = 0;

struct PropertyAddress {
    std::uint32_t selector = 0;
    Scope scope = Scope::global;
    std::uint32_t element = mainElement;

    auto operator<=>(const PropertyAddress&) const = default;
};

namespace Property {
// Of the system object.
inline constexpr std::uint32_t devices = fourCC("dev#");
inline constexpr std::uint32_t defaultOutputDevice = fourCC("dOut");
inline constexpr std::uint32_t defaultSystemOutputDevice = fourCC("sOut");
inline constexpr std::uint32_t defaultInputDevice = fourCC("dIn ");
inline constexpr std::uint32_t processObjects = fourCC("prs#");
// Of a device.
inline constexpr std::uint32_t hidden = fourCC("hidn");
inline constexpr std::uint32_t uid = fourCC("uid ");
inline constexpr std::uint32_t name = fourCC("lnam");
inline constexpr std::uint32_t streams = fourCC("stm#");
inline constexpr std::uint32_t canBeDefaultDevice = fourCC("dflt");
inline constexpr std::uint32_t transportType = fourCC("tran");
inline constexpr std::uint32_t dataSource = fourCC("ssrc");
inline constexpr std::uint32_t mute = fourCC("mute");
inline constexpr std::uint32_t volumeScalar = fourCC("volm");
// Of a process object.
inline constexpr std::uint32_t processPID = fourCC("ppid");
inline constexpr std::uint32_t processBundleID = fourCC("pbid");
inline constexpr std::uint32_t processIsRunningOutput = fourCC("piro");
// Of a process tap.
inline constexpr std::uint32_t tapUID = fourCC("tuid");
}  // namespace Property

namespace Transport {
inline constexpr std::uint32_t builtIn = fourCC("bltn");
inline constexpr std::uint32_t bluetooth = fourCC("blue");
inline constexpr std::uint32_t bluetoothLE = fourCC("blea");
inline constexpr std::uint32_t usb = fourCC("usb ");
inline constexpr std::uint32_t airPlay = fourCC("airp");
inline constexpr std::uint32_t hdmi = fourCC("hdmi");
inline constexpr std::uint32_t displayPort = fourCC("dprt");
inline constexpr std::uint32_t fireWire = fourCC("1394");
inline constexpr std::uint32_t pci = fourCC("pci ");
inline constexpr std::uint32_t thunderbolt = fourCC("thun");
inline constexpr std::uint32_t virtualDevice = fourCC("virt");
inline constexpr std::uint32_t aggregate = fourCC("grup");
inline constexpr std::uint32_t autoAggregate = fourCC("fgrp");
}  // namespace Transport

namespace DataSource {
inline constexpr std::uint32_t internalSpeakers = fourCC("ispk");
inline constexpr std::uint32_t headphones = fourCC("hdpn");
}  // namespace DataSource

namespace Error {
inline constexpr Status none = 0;
inline constexpr Status unknownProperty = static_cast<Status>(fourCC("who?"));
inline constexpr Status badObject = static_cast<Status>(fourCC("!obj"));
inline constexpr Status badDevice = static_cast<Status>(fourCC("!dev"));
inline constexpr Status illegalOperation = static_cast<Status>(fourCC("nope"));
inline constexpr Status unsupportedOperation = static_cast<Status>(fourCC("unop"));
}  // namespace Error

// Reads give nothing when the object or the property does not exist, the value has another type,
// or reading fails.
bool hasProperty(ObjectID object, const PropertyAddress& address);
std::optional<bool> isPropertySettable(ObjectID object, const PropertyAddress& address);
std::optional<std::uint32_t> uint32Property(ObjectID object, const PropertyAddress& address);
std::optional<float> float32Property(ObjectID object, const PropertyAddress& address);
std::optional<std::string> stringProperty(ObjectID object, const PropertyAddress& address);
std::optional<std::vector<ObjectID>> objectListProperty(ObjectID object, const PropertyAddress& address);

Status setUInt32Property(ObjectID object, const PropertyAddress& address, std::uint32_t value);
Status setFloat32Property(ObjectID object, const PropertyAddress& address, float value);

// Calls `listener` on `queue` after each change of the property. 0 when the object is unknown.
using ListenerToken = std::uint64_t;
ListenerToken addPropertyListener(ObjectID object, const PropertyAddress& address, DispatchQueue& queue,
                                  std::function<void()> listener);
// Later changes no longer call it; a call already queued still runs.
void removePropertyListener(ListenerToken token);

// What a process tap does to the tapped processes' own output.
enum class TapMuteBehavior : std::uint32_t { unmuted = 0, muted = 1, mutedWhenTapped = 2 };

struct TapDescription {
    // A stereo mixdown of these process objects, with a new UUID.
    static TapDescription stereoMixdown(std::vector<ObjectID> processes);

    std::vector<ObjectID> processes;
    bool mixdown = true;
    bool mono = false;
    std::string name;
    bool isPrivate = false;
    TapMuteBehavior muteBehavior = TapMuteBehavior::unmuted;
    std::string uuid;
};

// A failure has a non-zero status; success gives a non-zero id.
std::pair<Status, ObjectID> createProcessTap(const TapDescription& description);
Status destroyProcessTap(ObjectID tap);
// The description is the dictionary the system takes: "name", "uid", "master", "private",
// "stacked", "tapautostart", "subdevices" and "taps".
std::pair<Status, ObjectID> createAggregateDevice(const nlohmann::json& description);
Status destroyAggregateDevice(ObjectID device);

// One I/O cycle of a device: what it captured and the buffers to fill. Runs on the device's
// audio I/O thread, which must never wait.
using IOBlock = std::function<void(const AudioBufferList& input, AudioBufferList& output)>;
using IOProcID = std::uint64_t;
std::pair<Status, IOProcID> createIOProcWithBlock(ObjectID device, IOBlock block);
Status destroyIOProc(ObjectID device, IOProcID proc);
Status startDevice(ObjectID device, IOProcID proc);
Status stopDevice(ObjectID device, IOProcID proc);

// ---- The stand-in's simulated audio system -----------------------------------------------------
namespace Simulation {

struct Device {
    std::string uid;
    std::string name;
    std::uint32_t transport = Transport::builtIn;
    std::uint32_t inputChannels = 0;
    std::uint32_t outputChannels = 0;
    bool hidden = false;
    // The device's answer to "can be the default device" in each direction; none leaves the
    // property out.
    std::optional<std::uint32_t> canBeDefaultInput;
    std::optional<std::uint32_t> canBeDefaultOutput;
    // The output's data source (internal speakers, headphones); none leaves it out.
    std::optional<std::uint32_t> outputDataSource;
    // Each direction the device has gets a volume (0 to 1) and a mute for its main element.
    float volume = 0.5f;
    bool muteSettable = true;
};

using Value = std::variant<std::uint32_t, float, std::string, std::vector<ObjectID>>;

// Back to an empty system: no devices, processes, taps, listeners or pending failures.
void reset();

// Appended to the system's device list.
ObjectID addDevice(const Device& device);
void removeDevice(ObjectID device);
// As the user switches it in System Settings; 0 for none.
void setDefaultOutput(ObjectID device);
void setDefaultSystemOutput(ObjectID device);
void setDefaultInput(ObjectID device);

// A process that uses audio; its bundle id may be missing.
ObjectID addProcess(pid_t pid, std::optional<std::string> bundleID, bool runningOutput = false);
void setRunningOutput(ObjectID process, bool running);
void removeProcess(ObjectID process);

// Any property of any object, for what the helpers above don't cover (another element, a value
// of an odd type). Listeners on it fire.
void setProperty(ObjectID object, const PropertyAddress& address, Value value, bool settable = false);
void removeProperty(ObjectID object, const PropertyAddress& address);
// The property stays, but reading it fails.
void failReads(ObjectID object, const PropertyAddress& address);

enum class Call { setProperty, createProcessTap, createAggregateDevice, createIOProc, startDevice };
// The next such call fails with this status and changes nothing.
void failNext(Call call, Status status);

struct Tap {
    ObjectID id = 0;
    TapDescription description;
};
std::vector<Tap> taps();

struct Aggregate {
    ObjectID id = 0;
    nlohmann::json description;
    bool hasIOProc = false;
    bool running = false;
};
std::vector<Aggregate> aggregates();

// Whether a tap that mutes holds the process, so its own output is not heard.
bool isSilenced(ObjectID process);

// One I/O cycle of a running device: its started I/O procs turn `input` into `output`. False when
// the device runs none. Allocates nothing, so tests can watch the procs' own behaviour.
bool runCycle(ObjectID device, const AudioBufferList& input, AudioBufferList& output);

// Listeners registered and not removed.
std::size_t listenerCount();

}  // namespace Simulation

}  // namespace corvane::platform::CoreAudio
