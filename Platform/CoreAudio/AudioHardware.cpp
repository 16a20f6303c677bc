/*
 * Keeps a whole audio system in memory: one State behind one mutex maps object ids to typed
 * properties and keeps taps, aggregate devices, I/O procs and listeners beside them. The hardware
 * calls and the Simulation helpers work on that same State, so a device a test adds can be read
 * through the property getters at once. A change collects the matching listeners while the lock is
 * held and hands them to their queues after unlocking, because a listener that reads a property
 * takes the same non-recursive mutex. Injected failures wait in the State until the matching call
 * consumes them.
 */
#include "Platform/CoreAudio/AudioHardware.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/UUID.h"

namespace corvane::platform::CoreAudio {

namespace {

using Simulation::Value;

enum class Kind { system, device, process, tap };

// With `failsRead` set the property still exists: hasProperty finds it and isPropertySettable
// answers, but the typed getters give nothing. put() clears the flag by replacing the whole entry,
// while write() changes only the value and leaves it set.
struct Stored {
    Value value;
    bool settable = false;
    bool failsRead = false;
};

struct Object {
    Kind kind = Kind::device;
    std::map<PropertyAddress, Stored> properties;
};

// The queue is borrowed, so it has to outlive the registration. The function is shared, so a call
// already handed to a queue keeps it alive after the listener is removed.
struct Listener {
    ObjectID object = 0;
    PropertyAddress address;
    DispatchQueue* queue = nullptr;
    std::shared_ptr<std::function<void()>> call;
};

// The block is shared so that runCycle can go on running a copy it took even if the proc is
// destroyed meanwhile.
struct Proc {
    ObjectID device = 0;
    std::shared_ptr<IOBlock> block;
    bool started = false;
};

// What a change has to tell, handed to the listeners' queues once the state is unlocked.
using Deliveries = std::vector<std::pair<DispatchQueue*, std::shared_ptr<std::function<void()>>>>;

struct State {
    std::mutex mutex;
    std::map<ObjectID, Object> objects;
    std::vector<ObjectID> deviceOrder;
    std::vector<ObjectID> processOrder;
    std::map<ObjectID, TapDescription> taps;
    std::map<ObjectID, nlohmann::json> aggregates;
    std::map<IOProcID, Proc> procs;
    std::map<ListenerToken, Listener> listeners;
    std::map<Simulation::Call, Status> failures;
    // Starts above noObject (0) and systemObject (1). clear() leaves the three counters alone, so
    // an id or token kept from before a reset does not name something made after it.
    ObjectID nextObject = 100;
    IOProcID nextProc = 1;
    ListenerToken nextListener = 1;

    State() { clear(); }

    // Also used by the constructor, so a new State and a reset one look the same: a system object
    // with two empty lists and three defaults at 0.
    void clear() {
        objects.clear();
        deviceOrder.clear();
        processOrder.clear();
        taps.clear();
        aggregates.clear();
        procs.clear();
        listeners.clear();
        failures.clear();
        auto& system = objects[systemObject];
        system.kind = Kind::system;
        system.properties[{Property::devices}] = {std::vector<ObjectID>{}};
        system.properties[{Property::processObjects}] = {std::vector<ObjectID>{}};
        // The defaults are settable, so setUInt32Property can change them; the two lists above are
        // not, and writing them gives illegalOperation.
        for (auto selector : {Property::defaultOutputDevice, Property::defaultSystemOutputDevice, Property::defaultInputDevice})
            system.properties[{selector}] = {std::uint32_t{0}, true};
    }

    // The pointer leads into the maps, so it holds only while the caller keeps the mutex and does
    // not erase the entry.
    const Stored* find(ObjectID object, const PropertyAddress& address) const {
        auto o = objects.find(object);
        if (o == objects.end()) return nullptr;
        auto p = o->second.properties.find(address);
        return p == o->second.properties.end() ? nullptr : &p->second;
    }

    // Consumes the failure, so it hits one call. Callers ask before they check their arguments, so
    // an injected status wins over badObject and the like.
    bool takeFailure(Simulation::Call call, Status& status) {
        auto it = failures.find(call);
        if (it == failures.end()) return false;
        status = it->second;
        failures.erase(it);
        return true;
    }

    // Compares the whole address: a listener on the output volume is not told of a change to the
    // input volume. It only collects; the caller passes `out` to deliver() once the mutex is
    // released.
    void changed(ObjectID object, const PropertyAddress& address, Deliveries& out) const {
        for (const auto& [token, l] : listeners)
            if (l.object == object && l.address == address) out.emplace_back(l.queue, l.call);
    }

    // Adds or replaces a property and reports it even when the value is the same as before.
    // Indexing would create a missing object, so callers make sure it exists first.
    void put(ObjectID object, const PropertyAddress& address, Value value, bool settable, Deliveries& out) {
        auto& stored = objects[object].properties[address];
        stored = {std::move(value), settable, false};
        changed(object, address, out);
    }

    // Publishes a copy of `deviceOrder`, so it has to run after the order was edited. Only the
    // value is assigned, which keeps the settable and failsRead flags of the list.
    void relist(Deliveries& out) {
        objects[systemObject].properties[{Property::devices}].value = deviceOrder;
        changed(systemObject, {Property::devices}, out);
    }

    // Gives the object an id and a kind only. It shows up in the system's lists once the caller
    // appends it to an order and publishes that.
    ObjectID add(Kind kind) {
        const ObjectID id = nextObject++;
        objects[id].kind = kind;
        return id;
    }

    bool isDevice(ObjectID id) const {
        auto o = objects.find(id);
        return o != objects.end() && o->second.kind == Kind::device;
    }

    // One started proc is enough; a device whose procs are all stopped does not run.
    bool deviceRuns(ObjectID device) const {
        return std::any_of(procs.begin(), procs.end(),
                           [&](const auto& p) { return p.second.device == device && p.second.started; });
    }

    // A device that no longer exists is no one's default any more.
    void forgetDefault(ObjectID device, Deliveries& out) {
        // Only the selectors that named the device change and fire. If device 100 was both default
        // output and default system output, those two become 0 and the input's listeners hear
        // nothing.
        for (auto selector : {Property::defaultOutputDevice, Property::defaultSystemOutputDevice, Property::defaultInputDevice}) {
            auto& stored = objects[systemObject].properties[{selector}];
            // std::get throws if a default holds something other than a uint32_t, so these three
            // properties have to keep that type.
            if (std::get<std::uint32_t>(stored.value) == device) {
                stored.value = std::uint32_t{0};
                changed(systemObject, {selector}, out);
            }
        }
    }

    // The device leaves `deviceOrder` before relist(), or the published list would still name it.
    // Its procs go too, so a later stopDevice or destroyIOProc gives badObject. Listeners
    // registered on the device stay until their tokens are removed.
    void removeDevice(ObjectID device, Deliveries& out) {
        std::erase_if(procs, [&](const auto& p) { return p.second.device == device; });
        objects.erase(device);
        aggregates.erase(device);
        std::erase(deviceOrder, device);
        relist(out);
        forgetDefault(device, out);
    }
};

// Built on first use, which C++ guarantees happens once even when several threads get here
// together.
State& state() {
    static State s;
    return s;
}

// Call it with the state mutex released. The lambda holds its own reference to the function, so
// removing the listener before the queue gets to it does not destroy it.
void deliver(const Deliveries& deliveries) {
    // Plain locals, not structured bindings, for the lambda: clang before 16 cannot capture those.
    for (const auto& delivery : deliveries) {
        auto call = delivery.second;
        delivery.first->async([call] { (*call)(); });
    }
}

// Copies the value out under the lock. The type has to match exactly: a volume stored as float
// gives nothing when asked for as uint32_t, with no conversion.
template <class T>
std::optional<T> read(ObjectID object, const PropertyAddress& address) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const Stored* stored = s.find(object, address);
    if (!stored || stored->failsRead) return std::nullopt;
    if (const T* value = std::get_if<T>(&stored->value)) return *value;
    return std::nullopt;
}

// The system object's default devices take only devices that can play (or record) that way.
bool acceptsDefault(const State& s, const PropertyAddress& address, std::uint32_t device) {
    // 0 stands for no device, so clearing a default is accepted.
    if (device == 0) return true;
    if (!s.isDevice(device)) return false;
    // Any selector but the default input is checked against output streams, so a microphone with
    // no output channels is refused as default output.
    const Scope scope = address.selector == Property::defaultInputDevice ? Scope::input : Scope::output;
    const Stored* streams = s.find(device, {Property::streams, scope});
    auto* list = streams ? std::get_if<std::vector<ObjectID>>(&streams->value) : nullptr;
    return list && !list->empty();
}

// The checks run from general to specific, and the first that fails decides the status: injected
// failure, unknown object, unknown property, not settable or wrong type, unsuitable default
// device. Nothing has changed when an error is returned. A successful write fires the listeners
// even if the value is the same.
template <class T>
Status write(ObjectID object, const PropertyAddress& address, T value) {
    auto& s = state();
    Deliveries out;
    {
        std::lock_guard lock(s.mutex);
        Status failure = 0;
        if (s.takeFailure(Simulation::Call::setProperty, failure)) return failure;
        if (!s.objects.contains(object)) return Error::badObject;
        auto& properties = s.objects[object].properties;
        auto it = properties.find(address);
        if (it == properties.end()) return Error::unknownProperty;
        if (!it->second.settable || !std::holds_alternative<T>(it->second.value)) return Error::illegalOperation;
        // Only uint32_t values can be device ids; for a float this check is not compiled at all.
        if constexpr (std::is_same_v<T, std::uint32_t>) {
            if (object == systemObject && !acceptsDefault(s, address, value)) return Error::badDevice;
        }
        it->second.value = value;
        s.changed(object, address, out);
    }
    deliver(out);
    return Error::none;
}

// Callers look only at whether the list is empty: 2 channels give {2}, 0 channels give {}. That is
// how acceptsDefault and createAggregateDevice tell whether a direction exists.
std::vector<ObjectID> streamList(std::uint32_t channels) {
    // One stream stands for all of a direction's channels; its id only has to be there.
    return channels > 0 ? std::vector<ObjectID>{channels} : std::vector<ObjectID>{};
}

}  // namespace

// True as well for a property whose reads were made to fail.
bool hasProperty(ObjectID object, const PropertyAddress& address) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.find(object, address) != nullptr;
}

// Nothing means there is no such property; false means it exists but cannot be written.
std::optional<bool> isPropertySettable(ObjectID object, const PropertyAddress& address) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const Stored* stored = s.find(object, address);
    if (!stored) return std::nullopt;
    return stored->settable;
}

std::optional<std::uint32_t> uint32Property(ObjectID object, const PropertyAddress& address) {
    return read<std::uint32_t>(object, address);
}
std::optional<float> float32Property(ObjectID object, const PropertyAddress& address) {
    return read<float>(object, address);
}
std::optional<std::string> stringProperty(ObjectID object, const PropertyAddress& address) {
    return read<std::string>(object, address);
}
std::optional<std::vector<ObjectID>> objectListProperty(ObjectID object, const PropertyAddress& address) {
    return read<std::vector<ObjectID>>(object, address);
}

// The argument's type picks the instance of write(), and with it the type the stored value must
// have.
Status setUInt32Property(ObjectID object, const PropertyAddress& address, std::uint32_t value) {
    return write(object, address, value);
}
Status setFloat32Property(ObjectID object, const PropertyAddress& address, float value) {
    return write(object, address, value);
}

// Tokens start at 1, which leaves 0 free to report an unknown object. The property itself need not
// exist yet; the listener fires once something puts it there.
ListenerToken addPropertyListener(ObjectID object, const PropertyAddress& address, DispatchQueue& queue,
                                  std::function<void()> listener) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.objects.contains(object)) return 0;
    const ListenerToken token = s.nextListener++;
    s.listeners[token] = {object, address, &queue, std::make_shared<std::function<void()>>(std::move(listener))};
    return token;
}

// A token that is 0 or already removed matches nothing and is ignored.
void removePropertyListener(ListenerToken token) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.listeners.erase(token);
}

// The member defaults already describe a stereo mixdown (`mixdown` true, `mono` false), so only
// the processes and the UUID are filled in. The tap starts unmuted; callers set the rest before
// createProcessTap.
TapDescription TapDescription::stereoMixdown(std::vector<ObjectID> processes) {
    TapDescription description;
    description.processes = std::move(processes);
    description.uuid = newUUIDString();
    return description;
}

std::pair<Status, ObjectID> createProcessTap(const TapDescription& description) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    Status failure = 0;
    if (s.takeFailure(Simulation::Call::createProcessTap, failure)) return {failure, 0};
    // Each id is checked before the tap object is made, so a bad one leaves no half-built tap
    // behind. An empty list passes.
    for (ObjectID process : description.processes) {
        auto o = s.objects.find(process);
        if (o == s.objects.end() || o->second.kind != Kind::process) return {Error::badObject, 0};
    }
    const ObjectID id = s.add(Kind::tap);
    // The tap's UID can be read as a property as well as through Simulation::taps(); both come
    // from the same description.
    s.objects[id].properties[{Property::tapUID}] = {description.uuid};
    s.taps[id] = description;
    return {Error::none, id};
}

Status destroyProcessTap(ObjectID tap) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Erasing from `taps` first doubles as the check: an id that is not a tap stops here, before
    // the object map is touched.
    if (!s.taps.erase(tap)) return Error::badObject;
    s.objects.erase(tap);
    return Error::none;
}

// Needs an object with a non-empty string "uid", and a "master" that is the uid of a listed device
// with output streams. Otherwise it gives illegalOperation for the first and badDevice for the
// second, before an id is used up.
std::pair<Status, ObjectID> createAggregateDevice(const nlohmann::json& description) {
    auto& s = state();
    Deliveries out;
    ObjectID id = 0;
    {
        std::lock_guard lock(s.mutex);
        Status failure = 0;
        if (s.takeFailure(Simulation::Call::createAggregateDevice, failure)) return {failure, 0};
        auto uid = description.find("uid");
        if (!description.is_object() || uid == description.end() || !uid->is_string() || uid->get<std::string>().empty())
            return {Error::illegalOperation, 0};
        // It plays through its main sub-device, so it can play wherever that one can.
        std::uint32_t channels = 0;
        if (auto master = description.find("master"); master != description.end() && master->is_string()) {
            for (ObjectID device : s.deviceOrder) {
                const Stored* deviceUID = s.find(device, {Property::uid});
                const auto* text = deviceUID ? std::get_if<std::string>(&deviceUID->value) : nullptr;
                if (!text || *text != master->get<std::string>()) continue;
                const Stored* streams = s.find(device, {Property::streams, Scope::output});
                const auto* list = streams ? std::get_if<std::vector<ObjectID>>(&streams->value) : nullptr;
                // The figure does not follow the sub-device's own channel count; it only makes the
                // output stream list non-empty, so the aggregate can become the default output.
                if (list && !list->empty()) channels = 2;
            }
        }
        if (channels == 0) return {Error::badDevice, 0};
        id = s.add(Kind::device);
        auto name = description.value("name", std::string());
        // No volume, mute or can-be-default property is set, so hasProperty is false for those on
        // an aggregate.
        s.objects[id].properties = {
            {{Property::uid}, {uid->get<std::string>()}},
            {{Property::name}, {name}},
            {{Property::transportType}, {Transport::aggregate}},
            {{Property::hidden}, {std::uint32_t{0}}},
            {{Property::streams, Scope::output}, {streamList(channels)}},
            {{Property::streams, Scope::input}, {streamList(0)}},
        };
        // This entry is what lets destroyAggregateDevice tell an aggregate from a device made by
        // addDevice, which it refuses.
        s.aggregates[id] = description;
        s.deviceOrder.push_back(id);
        s.relist(out);
    }
    deliver(out);
    return {Error::none, id};
}

// Goes through State::removeDevice, so the aggregate's procs go with it and a default that named
// it falls back to 0.
Status destroyAggregateDevice(ObjectID device) {
    auto& s = state();
    Deliveries out;
    {
        std::lock_guard lock(s.mutex);
        if (!s.aggregates.contains(device)) return Error::badObject;
        s.removeDevice(device, out);
    }
    deliver(out);
    return Error::none;
}

// The new proc is stopped; it takes part in runCycle only after startDevice. An empty block is
// refused, since calling one would throw.
std::pair<Status, IOProcID> createIOProcWithBlock(ObjectID device, IOBlock block) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    Status failure = 0;
    if (s.takeFailure(Simulation::Call::createIOProc, failure)) return {failure, 0};
    if (!s.isDevice(device) || !block) return {Error::badObject, 0};
    const IOProcID id = s.nextProc++;
    s.procs[id] = {device, std::make_shared<IOBlock>(std::move(block)), false};
    return {Error::none, id};
}

// The proc must belong to the given device. A started one can be destroyed without stopping it
// first.
Status destroyIOProc(ObjectID device, IOProcID proc) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.procs.find(proc);
    if (it == s.procs.end() || it->second.device != device) return Error::badObject;
    s.procs.erase(it);
    return Error::none;
}

// Starting sets a flag, so starting twice equals starting once, and one stopDevice undoes both.
Status startDevice(ObjectID device, IOProcID proc) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    Status failure = 0;
    if (s.takeFailure(Simulation::Call::startDevice, failure)) return failure;
    auto it = s.procs.find(proc);
    if (it == s.procs.end() || it->second.device != device) return Error::badObject;
    it->second.started = true;
    return Error::none;
}

Status stopDevice(ObjectID device, IOProcID proc) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.procs.find(proc);
    if (it == s.procs.end() || it->second.device != device) return Error::badObject;
    it->second.started = false;
    return Error::none;
}

namespace Simulation {

// Listeners are dropped without being told. Calls already on a queue hold their own function and
// still run.
void reset() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.clear();
}

// The device's own properties are written directly, as nobody can be listening to an id that was
// only just made. The change reported is that of the system's device list.
ObjectID addDevice(const Device& device) {
    auto& s = state();
    Deliveries out;
    ObjectID id = 0;
    {
        std::lock_guard lock(s.mutex);
        id = s.add(Kind::device);
        auto& p = s.objects[id].properties;
        p[{Property::uid}] = {device.uid};
        p[{Property::name}] = {device.name};
        p[{Property::transportType}] = {device.transport};
        p[{Property::hidden}] = {std::uint32_t{device.hidden ? 1u : 0u}};
        p[{Property::streams, Scope::input}] = {streamList(device.inputChannels)};
        p[{Property::streams, Scope::output}] = {streamList(device.outputChannels)};
        // An optional left empty leaves the property out, which a reader can tell from a stored 0.
        if (device.canBeDefaultInput) p[{Property::canBeDefaultDevice, Scope::input}] = {*device.canBeDefaultInput};
        if (device.canBeDefaultOutput) p[{Property::canBeDefaultDevice, Scope::output}] = {*device.canBeDefaultOutput};
        if (device.outputDataSource) p[{Property::dataSource, Scope::output}] = {*device.outputDataSource};
        // A device with 0 input and 2 output channels gets volume and mute for output only, though
        // the stream lists above exist in both scopes.
        for (auto [scope, channels] : {std::pair{Scope::input, device.inputChannels}, std::pair{Scope::output, device.outputChannels}}) {
            if (channels == 0) continue;
            p[{Property::volumeScalar, scope}] = {device.volume, true};
            p[{Property::mute, scope}] = {std::uint32_t{0}, device.muteSettable};
        }
        s.deviceOrder.push_back(id);
        s.relist(out);
    }
    deliver(out);
    return id;
}

// Ids that are not devices are ignored, so the system object, processes and taps cannot be removed
// this way. Aggregates count as devices here.
void removeDevice(ObjectID device) {
    auto& s = state();
    Deliveries out;
    {
        std::lock_guard lock(s.mutex);
        if (!s.isDevice(device)) return;
        s.removeDevice(device, out);
    }
    deliver(out);
}

namespace {

// Uses put() and so skips acceptsDefault: a test can make any id the default, even one without
// streams.
void setDefault(std::uint32_t selector, ObjectID device) {
    auto& s = state();
    Deliveries out;
    {
        std::lock_guard lock(s.mutex);
        s.put(systemObject, {selector}, std::uint32_t{device}, true, out);
    }
    deliver(out);
}

}  // namespace

void setDefaultOutput(ObjectID device) { setDefault(Property::defaultOutputDevice, device); }
void setDefaultSystemOutput(ObjectID device) { setDefault(Property::defaultSystemOutputDevice, device); }
void setDefaultInput(ObjectID device) { setDefault(Property::defaultInputDevice, device); }

ObjectID addProcess(pid_t pid, std::optional<std::string> bundleID, bool runningOutput) {
    auto& s = state();
    Deliveries out;
    ObjectID id = 0;
    {
        std::lock_guard lock(s.mutex);
        id = s.add(Kind::process);
        auto& p = s.objects[id].properties;
        p[{Property::processPID}] = {static_cast<std::uint32_t>(pid)};
        if (bundleID) p[{Property::processBundleID}] = {*bundleID};
        p[{Property::processIsRunningOutput}] = {std::uint32_t{runningOutput ? 1u : 0u}};
        // Appended before put(), which publishes a copy of the order.
        s.processOrder.push_back(id);
        s.put(systemObject, {Property::processObjects}, s.processOrder, false, out);
    }
    deliver(out);
    return id;
}

void setRunningOutput(ObjectID process, bool running) {
    setProperty(process, {Property::processIsRunningOutput}, std::uint32_t{running ? 1u : 0u});
}

// The id must be a process's, as whatever object bears it is erased. Taps that list the process
// keep it in their description.
void removeProcess(ObjectID process) {
    auto& s = state();
    Deliveries out;
    {
        std::lock_guard lock(s.mutex);
        if (!s.objects.erase(process)) return;
        std::erase(s.processOrder, process);
        s.put(systemObject, {Property::processObjects}, s.processOrder, false, out);
    }
    deliver(out);
}

// Creates the property if it is missing, and makes it readable again after failReads. An unknown
// object is ignored.
void setProperty(ObjectID object, const PropertyAddress& address, Value value, bool settable) {
    auto& s = state();
    Deliveries out;
    {
        std::lock_guard lock(s.mutex);
        if (!s.objects.contains(object)) return;
        s.put(object, address, std::move(value), settable, out);
    }
    deliver(out);
}

// Listeners on the property are not told, and they stay registered.
void removeProperty(ObjectID object, const PropertyAddress& address) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (auto o = s.objects.find(object); o != s.objects.end()) o->second.properties.erase(address);
}

void failReads(ObjectID object, const PropertyAddress& address) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (auto o = s.objects.find(object); o != s.objects.end())
        if (auto p = o->second.properties.find(address); p != o->second.properties.end()) p->second.failsRead = true;
}

// One slot per kind of call: a second status set before the first was used replaces it.
void failNext(Call call, Status status) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.failures[call] = status;
}

std::vector<Tap> taps() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<Tap> out;
    for (const auto& [id, description] : s.taps) out.push_back({id, description});
    return out;
}

// `hasIOProc` counts stopped procs too, while `running` needs a started one, so a test can tell a
// device that was prepared from one that was started.
std::vector<Aggregate> aggregates() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<Aggregate> out;
    for (const auto& [aggregateID, description] : s.aggregates) {
        const ObjectID id = aggregateID;  // a plain local: clang before 16 cannot capture a binding
        const bool hasProc =
            std::any_of(s.procs.begin(), s.procs.end(), [&](const auto& p) { return p.second.device == id; });
        out.push_back({id, description, hasProc, s.deviceRuns(id)});
    }
    return out;
}

// Both muting behaviours count the same, from the tap's creation on, whether or not an I/O proc is
// running.
bool isSilenced(ObjectID process) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return std::any_of(s.taps.begin(), s.taps.end(), [&](const auto& t) {
        const auto& d = t.second;
        return d.muteBehavior != TapMuteBehavior::unmuted &&
               std::find(d.processes.begin(), d.processes.end(), process) != d.processes.end();
    });
}

// Copies the started blocks under the lock and calls them without it, so a block may use the calls
// above without deadlock. They run in order of creation on the same `output`, so a later one sees
// what an earlier one wrote. Started procs beyond the four slots are left out of the cycle.
bool runCycle(ObjectID device, const AudioBufferList& input, AudioBufferList& output) {
    // A device has one proc in practice; a few slots keep this free of allocation.
    std::array<std::shared_ptr<IOBlock>, 4> blocks;
    std::size_t count = 0;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        for (const auto& [id, proc] : s.procs)
            if (proc.device == device && proc.started && count < blocks.size()) blocks[count++] = proc.block;
    }
    for (std::size_t i = 0; i < count; ++i) (*blocks[i])(input, output);
    return count > 0;
}

// Includes listeners on objects that have since been removed, which helps a test find
// registrations left behind.
std::size_t listenerCount() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.listeners.size();
}

}  // namespace Simulation

}  // namespace corvane::platform::CoreAudio
