/*
 * Simulates the peripheral side of Bluetooth LE: managers publish services and advertise, and
 * simulated centrals subscribe, read, write and receive updates through a shared radio. The
 * radio's mutex guards its own state and the managers' published state. Delegate calls travel as
 * events on each manager's queue, counted in `pending` so that settle() can wait until they are
 * handled. A central's request goes to the latest living manager, waits for the queue and then
 * picks up the answer that respond() stored. The radio mutex is released before events are posted
 * or waited for, because delegates call back into the manager.
 */
#include "Platform/CoreBluetooth/PeripheralManager.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <utility>

namespace corvane::platform {

// Only letter case is evened out, so "180f" and "180F" get the same text, but a short UUID and its
// long form stay different. The lambda takes unsigned char because toupper is undefined for
// negative values.
BluetoothUUID::BluetoothUUID(std::string_view text) : text_(text) {
    std::transform(text_.begin(), text_.end(), text_.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
}

std::string_view describe(ManagerState state) {
    switch (state) {
        case ManagerState::unknown: return "unknown";
        case ManagerState::resetting: return "resetting";
        case ManagerState::unsupported: return "unsupported";
        case ManagerState::unauthorized: return "unauthorized";
        case ManagerState::poweredOff: return "powered off";
        case ManagerState::poweredOn: return "powered on";
    }
    // Reached only by a value outside the enumeration.
    return "unknown";
}

// The central is matched by its identifier, the characteristic by the object itself.
struct Subscription {
    std::shared_ptr<const Central> central;
    std::shared_ptr<MutableCharacteristic> characteristic;
};

// Managers and centrals are held weakly, so the radio does not keep alive what a test or the
// program let go. `mutex` guards the simulated state and `pendingMutex` only the event count, so
// finishing an event does not need the radio's lock.
struct BluetoothRadio::Impl {
    mutable std::mutex mutex;
    ManagerState state = ManagerState::poweredOff;
    std::vector<std::weak_ptr<PeripheralManager::Impl>> managers;
    std::map<BluetoothUUID, std::weak_ptr<SimulatedCentral>> centrals;
    std::optional<std::string> failAdd;
    std::optional<std::string> failAdvertise;
    // Nothing means no limit, 0 refuses the next update, and n lets n more calls of updateValue
    // through.
    std::optional<std::size_t> room;
    std::size_t refused = 0;
    std::size_t servicesAdded = 0;
    std::size_t advertisingStarts = 0;
    // Not set back by reset(), so centrals made after a reset get new identifiers.
    std::uint64_t nextCentral = 1;

    // Events posted to a manager's queue and not yet handled; `settle` waits for zero.
    std::mutex pendingMutex;
    std::condition_variable pendingDone;
    std::size_t pending = 0;

    std::shared_ptr<PeripheralManager::Impl> latestManager() const;  // mutex held
    bool onManagerQueue() const;
    void settle();
};

// Kept apart from PeripheralManager so that a queued event can find out, through the weak
// reference and `owner`, that its manager is gone.
struct PeripheralManager::Impl {
    std::shared_ptr<BluetoothRadio::Impl> radio;
    std::weak_ptr<PeripheralManagerDelegate> delegate;
    DispatchQueue* queue;
    Options options;

    // Guards `owner` against the manager going away while an event is being delivered; recursive
    // because a delegate may drop its manager from inside a callback.
    std::recursive_mutex life;
    PeripheralManager* owner = nullptr;

    // The fields below are guarded by the radio's mutex.
    ManagerState state = ManagerState::unknown;
    std::vector<std::shared_ptr<MutableService>> services;
    std::optional<AdvertisementData> advertising;
    std::vector<Subscription> subscriptions;
    // Set when updateValue is refused for lack of room; readyAgain tells only the managers that
    // have it set.
    bool refusedSinceReady = false;
    // Requests a test-side operation waits on, with the delegate's answer once it gave one.
    std::map<const ATTRequest*, std::optional<ATTError>> responses;

    // Runs on the manager's queue with the delegate, or null when it is gone.
    using Event = std::function<void(PeripheralManagerDelegate*, PeripheralManager&)>;

    // Delivers an event to the delegate on the manager's queue, never inline.
    static void post(const std::shared_ptr<Impl>& self, Event event) {
        auto radio = self->radio;
        {
            std::lock_guard lock(radio->pendingMutex);
            // Counted before the event is queued; otherwise a settle() right after could see zero
            // and return too early.
            ++radio->pending;
        }
        // The event holds the manager's state weakly, so it does not prolong its life, but the
        // radio strongly, since the count must still be lowered when the manager is gone.
        self->queue->async([weak = std::weak_ptr<Impl>(self), radio, event = std::move(event)] {
            // Lowers the count on each way out, early returns and exceptions included. Declared
            // first, it is destroyed last, so settle() wakes after the locks and references below
            // are released.
            struct Done {
                BluetoothRadio::Impl* radio;
                ~Done() {
                    std::lock_guard lock(radio->pendingMutex);
                    if (--radio->pending == 0) radio->pendingDone.notify_all();
                }
            } done{radio.get()};
            auto impl = weak.lock();
            if (!impl) return;
            // Held for the whole callback, so a manager being destroyed on another thread waits
            // until the delegate returns.
            std::lock_guard life(impl->life);
            if (!impl->owner) return;
            // May be null. The event still runs then, because some events update the manager's
            // state as well as telling the delegate.
            auto delegate = impl->delegate.lock();
            event(delegate.get(), *impl->owner);
        });
    }

    // Caller holds the radio's mutex. If several characteristics share a UUID, the one in the
    // service added first is found.
    std::shared_ptr<MutableCharacteristic> published(const BluetoothUUID& uuid) const {
        for (const auto& service : services)
            for (const auto& c : service->characteristics)
                if (c->uuid == uuid) return c;
        return nullptr;
    }

    // Goes by object, so another characteristic with the same UUID does not count as published.
    bool isPublished(const MutableCharacteristic* characteristic) const {
        for (const auto& service : services)
            for (const auto& c : service->characteristics)
                if (c.get() == characteristic) return true;
        return false;
    }

    bool subscribed(const BluetoothUUID& central, const MutableCharacteristic* characteristic) const {
        return std::any_of(subscriptions.begin(), subscriptions.end(), [&](const Subscription& s) {
            return s.central->identifier() == central && s.characteristic.get() == characteristic;
        });
    }

    // Does `work` unless the radio is off or the test asked for this failure; the error if not.
    template <class Work>
    std::optional<BluetoothError> attempt(std::optional<std::string>& injected, Work work) {
        // `work` runs under the radio's mutex, so it must not call anything that takes it again.
        std::lock_guard lock(radio->mutex);
        // Checked before the injected failure, which therefore stays in store while the radio is
        // off and hits the first attempt after it is on.
        if (state != ManagerState::poweredOn) return BluetoothError{"Bluetooth is not powered on"};
        if (injected) return BluetoothError{*std::exchange(injected, std::nullopt)};
        work();
        return std::nullopt;
    }

    // What the system forgets when the radio goes down. The program has to add its services and
    // advertise again afterwards. Caller holds the radio's mutex.
    void dropPublished() {
        services.clear();
        advertising.reset();
        subscriptions.clear();
        refusedSinceReady = false;
    }
};

// Searches from the newest back and skips those already destroyed. While two managers live,
// centrals reach only the newer one.
std::shared_ptr<PeripheralManager::Impl> BluetoothRadio::Impl::latestManager() const {
    for (auto it = managers.rbegin(); it != managers.rend(); ++it)
        if (auto m = it->lock()) return m;
    return nullptr;
}

// Looks at the queues of all living managers, not just the latest, because settle() waits for the
// events of all of them.
bool BluetoothRadio::Impl::onManagerQueue() const {
    std::lock_guard lock(mutex);
    for (const auto& weak : managers)
        if (auto m = weak.lock(); m && m->queue->isCurrent()) return true;
    return false;
}

// Call it without holding the radio's mutex, which onManagerQueue() and the delegates' callbacks
// take. An event that posts another raises the count before its own end lowers it: 1, 2, 1, 0. The
// wait therefore covers the whole chain.
void BluetoothRadio::Impl::settle() {
    // A delegate that waited for its own queue would never return.
    if (onManagerQueue()) return;
    std::unique_lock lock(pendingMutex);
    pendingDone.wait(lock, [&] { return pending == 0; });
}

// ---- PeripheralManager -----------------------------------------------------------------------

PeripheralManager::PeripheralManager(std::weak_ptr<PeripheralManagerDelegate> delegate, DispatchQueue& queue,
                                     Options options)
    : PeripheralManager(std::move(delegate), queue, options, BluetoothRadio::shared()) {}

PeripheralManager::PeripheralManager(std::weak_ptr<PeripheralManagerDelegate> delegate, DispatchQueue& queue,
                                     Options options, BluetoothRadio& radio)
    : impl_(std::make_shared<Impl>()) {
    impl_->radio = radio.impl_;
    impl_->delegate = std::move(delegate);
    // Borrowed, so the queue must outlive the manager and its queued events.
    impl_->queue = &queue;
    impl_->options = options;
    impl_->owner = this;
    {
        std::lock_guard lock(impl_->radio->mutex);
        auto& managers = impl_->radio->managers;
        // Entries of destroyed managers are cleared out here, so the list does not grow with each
        // new manager.
        managers.erase(std::remove_if(managers.begin(), managers.end(), [](const auto& w) { return w.expired(); }),
                       managers.end());
        managers.push_back(impl_);
    }
    // The system reports its real state shortly after the manager is made.
    Impl::post(impl_, [impl = impl_.get()](PeripheralManagerDelegate* d, PeripheralManager& m) {
        {
            std::lock_guard lock(impl->radio->mutex);
            // Reads the radio's state when the event runs, not when it was posted. If
            // setState(poweredOn) came in between, this event already reports it, and the one
            // setState posted finds nothing new, so the delegate hears it once.
            if (impl->state == impl->radio->state) return;
            impl->state = impl->radio->state;
        }
        // Outside the lock, because a delegate typically adds its services here and add() takes
        // the same mutex.
        if (d) d->peripheralManagerDidUpdateState(m);
    });
}

// Waits for a callback running on another thread; inside a callback on this thread the recursive
// mutex lets it pass. Events still queued then find no owner and do nothing.
PeripheralManager::~PeripheralManager() {
    std::lock_guard life(impl_->life);
    impl_->owner = nullptr;
}

// Right after the radio changes this can still be the old state; it changes just before the
// delegate is told.
ManagerState PeripheralManager::state() const {
    std::lock_guard lock(impl_->radio->mutex);
    return impl_->state;
}

DispatchQueue& PeripheralManager::queue() const { return *impl_->queue; }

// The result comes through didAddService, with an error or none. On success the service is already
// visible to centrals when the callback runs.
void PeripheralManager::add(std::shared_ptr<MutableService> service) {
    auto error = impl_->attempt(impl_->radio->failAdd, [&] {
        impl_->services.push_back(service);
        // Counts successful adds only.
        ++impl_->radio->servicesAdded;
    });
    Impl::post(impl_, [service, error](PeripheralManagerDelegate* d, PeripheralManager& m) {
        if (d) d->didAddService(m, service, error);
    });
}

// Services go first, because isPublished() looks through what is left to decide which
// subscriptions to drop. The delegate gets no didUnsubscribe for those.
void PeripheralManager::remove(const std::shared_ptr<MutableService>& service) {
    std::lock_guard lock(impl_->radio->mutex);
    auto& services = impl_->services;
    services.erase(std::remove(services.begin(), services.end(), service), services.end());
    auto& subs = impl_->subscriptions;
    subs.erase(std::remove_if(subs.begin(), subs.end(),
                              [&](const Subscription& s) { return !impl_->isPublished(s.characteristic.get()); }),
               subs.end());
}

// Advertising goes on; only the services and their subscriptions are dropped.
void PeripheralManager::removeAllServices() {
    std::lock_guard lock(impl_->radio->mutex);
    impl_->services.clear();
    impl_->subscriptions.clear();
}

// While already advertising, a new call replaces the data and counts as another start.
void PeripheralManager::startAdvertising(AdvertisementData data) {
    auto error = impl_->attempt(impl_->radio->failAdvertise, [&] {
        impl_->advertising = std::move(data);
        ++impl_->radio->advertisingStarts;
    });
    Impl::post(impl_, [error](PeripheralManagerDelegate* d, PeripheralManager& m) {
        if (d) d->didStartAdvertising(m, error);
    });
}

void PeripheralManager::stopAdvertising() {
    std::lock_guard lock(impl_->radio->mutex);
    impl_->advertising.reset();
}

bool PeripheralManager::isAdvertising() const {
    std::lock_guard lock(impl_->radio->mutex);
    return impl_->advertising.has_value();
}

// False means try later: the radio is off or there is no room. True means the update was taken,
// even if no central got it.
bool PeripheralManager::updateValue(const Bytes& value, const std::shared_ptr<MutableCharacteristic>& characteristic,
                                    const std::vector<std::shared_ptr<const Central>>& centrals) {
    std::vector<std::pair<std::shared_ptr<SimulatedCentral>, Bytes>> deliveries;
    {
        auto& radio = *impl_->radio;
        std::lock_guard lock(radio.mutex);
        if (impl_->state != ManagerState::poweredOn) return false;
        if (!characteristic || !impl_->isPublished(characteristic.get()) ||
            !(characteristic->properties & CharacteristicProperty::notify))
            return true;  // nobody can be listening; the system drops it
        if (radio.room && *radio.room == 0) {
            ++radio.refused;
            // Remembered so that readyAgain() sends this manager isReadyToUpdateSubscribers.
            impl_->refusedSinceReady = true;
            return false;
        }
        // One call takes one place however many centrals it reaches. After setTransmitRoom(2), two
        // calls pass and the third is refused.
        if (radio.room) --*radio.room;
        for (const auto& s : impl_->subscriptions) {
            if (s.characteristic != characteristic) continue;
            // An empty list addresses all subscribers. Null entries match nobody, so a list of
            // only nulls reaches no one.
            if (!centrals.empty() && std::none_of(centrals.begin(), centrals.end(), [&](const auto& c) {
                    return c && c->identifier() == s.central->identifier();
                }))
                continue;
            // A subscription can outlast its simulated central, which the radio holds weakly, so
            // one that is gone is passed over.
            auto it = radio.centrals.find(s.central->identifier());
            auto target = it == radio.centrals.end() ? nullptr : it->second.lock();
            if (!target) continue;
            // The smallest ATT MTU (23) always carries 20 bytes of value, whatever the central reports.
            auto fits = std::max<std::size_t>(s.central->maximumUpdateValueLength(), 20);
            // What does not fit is dropped, not sent later. Of 50 bytes, a central reporting 182
            // gets all, and one reporting 10 gets 20.
            Bytes cut(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(std::min(value.size(), fits)));
            deliveries.emplace_back(std::move(target), std::move(cut));
        }
    }
    // Done after unlocking and on the caller's thread, since a central's handler may call back
    // into the radio or the manager.
    for (auto& [central, bytes] : deliveries) central->receive(bytes);
    return true;
}

// A null request is ignored. The answer is only stored here; the waiting central picks it up in
// takeResponse().
void PeripheralManager::respond(const std::shared_ptr<ATTRequest>& request, ATTError result) {
    if (!request) return;
    std::lock_guard lock(impl_->radio->mutex);
    auto it = impl_->responses.find(request.get());
    // Only the first answer counts; requests nobody waits for are not tracked.
    if (it != impl_->responses.end() && !it->second) it->second = result;
}

// ---- BluetoothRadio --------------------------------------------------------------------------

BluetoothRadio::BluetoothRadio() : impl_(std::make_shared<Impl>()) {}
// Managers and centrals share the inner state, so they can go on using it after the radio object
// itself is gone.
BluetoothRadio::~BluetoothRadio() = default;

BluetoothRadio& BluetoothRadio::shared() {
    static BluetoothRadio* radio = new BluetoothRadio();  // used by managers until the process ends
    return *radio;
}

// Waits for queued events first, so none of them changes the state being cleared. Managers that
// still live are detached: they keep their own state, but centrals and later state changes no
// longer reach them.
void BluetoothRadio::reset() {
    impl_->settle();
    std::lock_guard lock(impl_->mutex);
    impl_->state = ManagerState::poweredOff;
    impl_->managers.clear();
    impl_->centrals.clear();
    impl_->failAdd.reset();
    impl_->failAdvertise.reset();
    impl_->room.reset();
    impl_->refused = impl_->servicesAdded = impl_->advertisingStarts = 0;
}

// The radio changes at once, each manager when its event runs. The managers are collected under
// the lock and posted to after it is released.
void BluetoothRadio::setState(ManagerState state) {
    std::vector<std::shared_ptr<PeripheralManager::Impl>> managers;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->state = state;
        for (const auto& w : impl_->managers)
            if (auto m = w.lock()) managers.push_back(std::move(m));
    }
    for (const auto& m : managers) {
        PeripheralManager::Impl::post(m, [impl = m.get(), state](PeripheralManagerDelegate* d, PeripheralManager& pm) {
            {
                std::lock_guard lock(impl->radio->mutex);
                // The same state twice in a row gives no second callback.
                if (impl->state == state) return;
                // Done before the delegate is told, so in its callback isAdvertising() is already
                // false.
                if (impl->state == ManagerState::poweredOn) impl->dropPublished();
                impl->state = state;
            }
            if (d) d->peripheralManagerDidUpdateState(pm);
        });
    }
    // On return the delegates have handled the change, unless the caller is itself on a manager's
    // queue.
    impl_->settle();
}

ManagerState BluetoothRadio::state() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

void BluetoothRadio::settle() { impl_->settle(); }

bool BluetoothRadio::hasManager() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->latestManager() != nullptr;
}

// Destroyed managers may still be in the list until the next one is made, so they are filtered out
// here.
std::size_t BluetoothRadio::managerCount() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(
        std::count_if(impl_->managers.begin(), impl_->managers.end(), [](const auto& w) { return !w.expired(); }));
}

std::optional<PeripheralManager::Options> BluetoothRadio::managerOptions() const {
    std::lock_guard lock(impl_->mutex);
    auto m = impl_->latestManager();
    if (!m) return std::nullopt;
    return m->options;
}

// A copy of the latest manager's services; for a cached value it tells only whether there is one.
// Empty when there is no manager.
std::vector<PublishedService> BluetoothRadio::publishedServices() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<PublishedService> out;
    auto m = impl_->latestManager();
    if (!m) return out;
    for (const auto& s : m->services) {
        PublishedService p{s->uuid, s->primary, {}};
        for (const auto& c : s->characteristics)
            p.characteristics.push_back({c->uuid, c->properties, c->permissions, c->value.has_value()});
        out.push_back(std::move(p));
    }
    return out;
}

// Nothing can mean either no manager or one that is not advertising; hasManager() tells them
// apart.
std::optional<AdvertisementData> BluetoothRadio::advertisement() const {
    std::lock_guard lock(impl_->mutex);
    auto m = impl_->latestManager();
    if (!m) return std::nullopt;
    return m->advertising;
}

std::size_t BluetoothRadio::servicesAdded() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->servicesAdded;
}

std::size_t BluetoothRadio::advertisingStarts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->advertisingStarts;
}

// Kept until an add uses it up, and a second description replaces the first. An add tried while
// the radio is off does not use it.
void BluetoothRadio::failNextServiceAdd(std::string description) {
    std::lock_guard lock(impl_->mutex);
    impl_->failAdd = std::move(description);
}

void BluetoothRadio::failNextAdvertising(std::string description) {
    std::lock_guard lock(impl_->mutex);
    impl_->failAdvertise = std::move(description);
}

// The limit holds until readyAgain() or reset() lifts it.
void BluetoothRadio::setTransmitRoom(std::size_t n) {
    std::lock_guard lock(impl_->mutex);
    impl_->room = n;
}

void BluetoothRadio::readyAgain() {
    std::vector<std::shared_ptr<PeripheralManager::Impl>> refused;
    {
        std::lock_guard lock(impl_->mutex);
        // Lifted before the events go out, so a delegate that sends again from its callback gets
        // through.
        impl_->room.reset();
        for (const auto& w : impl_->managers)
            if (auto m = w.lock(); m && m->refusedSinceReady) {
                // Cleared before the event is posted, so a refusal that comes later marks the
                // manager anew and is not lost.
                m->refusedSinceReady = false;
                refused.push_back(std::move(m));
            }
    }
    for (const auto& m : refused)
        PeripheralManager::Impl::post(
            m, [](PeripheralManagerDelegate* d, PeripheralManager& pm) { if (d) d->isReadyToUpdateSubscribers(pm); });
    impl_->settle();
}

std::size_t BluetoothRadio::refusedUpdates() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->refused;
}

std::shared_ptr<SimulatedCentral> BluetoothRadio::connect(std::size_t maximumUpdateValueLength) {
    std::lock_guard lock(impl_->mutex);
    char id[40];
    // The counter fills the last twelve places in hexadecimal: the first central ends in
    // 000000000001, the 26th in 00000000001A. The 36 characters and the terminator fit the buffer.
    std::snprintf(id, sizeof id, "0000CE17-0000-4000-8000-%012llX",
                  static_cast<unsigned long long>(impl_->nextCentral++));
    auto central = std::make_shared<const Central>(BluetoothUUID(id), maximumUpdateValueLength);
    auto simulated = std::make_shared<SimulatedCentral>(impl_, central);
    // Held weakly, so the caller must keep the returned central for updates to reach it.
    impl_->centrals[central->identifier()] = simulated;
    return simulated;
}

// ---- SimulatedCentral ------------------------------------------------------------------------

SimulatedCentral::SimulatedCentral(std::shared_ptr<BluetoothRadio::Impl> radio, std::shared_ptr<const Central> central)
    : radio_(std::move(radio)), central_(std::move(central)) {}

// False when there is no powered manager or the characteristic is missing or cannot notify. A
// repeated call adds no second entry, so one update still arrives once.
bool SimulatedCentral::subscribe(const BluetoothUUID& uuid) {
    std::shared_ptr<PeripheralManager::Impl> m;
    std::shared_ptr<MutableCharacteristic> c;
    {
        std::lock_guard lock(radio_->mutex);
        m = radio_->latestManager();
        if (!m || m->state != ManagerState::poweredOn) return false;
        c = m->published(uuid);
        if (!c || !(c->properties & CharacteristicProperty::notify)) return false;
        // A phone that lost its link without the system noticing subscribes again: the event is
        // delivered again even though the subscription is already known.
        if (!m->subscribed(central_->identifier(), c.get())) m->subscriptions.push_back({central_, c});
    }
    // Holds the characteristic itself, so the delegate gets it even if its service is removed
    // before the event runs.
    PeripheralManager::Impl::post(m, [central = central_, c](PeripheralManagerDelegate* d, PeripheralManager& pm) {
        if (d) d->didSubscribe(pm, central, c);
    });
    radio_->settle();
    return true;
}

// Needs a known subscription but not a powered radio. The entry is gone before the delegate hears
// of it, so an update sent from that callback no longer reaches this central.
bool SimulatedCentral::unsubscribe(const BluetoothUUID& uuid) {
    std::shared_ptr<PeripheralManager::Impl> m;
    std::shared_ptr<MutableCharacteristic> c;
    {
        std::lock_guard lock(radio_->mutex);
        m = radio_->latestManager();
        if (!m) return false;
        c = m->published(uuid);
        if (!c || !m->subscribed(central_->identifier(), c.get())) return false;
        auto& subs = m->subscriptions;
        subs.erase(std::remove_if(subs.begin(), subs.end(),
                                  [&](const Subscription& s) {
                                      return s.central->identifier() == central_->identifier() && s.characteristic == c;
                                  }),
                   subs.end());
    }
    PeripheralManager::Impl::post(m, [central = central_, c](PeripheralManagerDelegate* d, PeripheralManager& pm) {
        if (d) d->didUnsubscribe(pm, central, c);
    });
    radio_->settle();
    return true;
}

bool SimulatedCentral::isSubscribed(const BluetoothUUID& uuid) const {
    std::lock_guard lock(radio_->mutex);
    auto m = radio_->latestManager();
    if (!m) return false;
    auto c = m->published(uuid);
    return c && m->subscribed(central_->identifier(), c.get());
}

void SimulatedCentral::disconnect() {
    // Collected first, because unsubscribe() takes the mutex itself and edits the list being
    // walked.
    std::vector<BluetoothUUID> subscribed;
    {
        std::lock_guard lock(radio_->mutex);
        if (auto m = radio_->latestManager())
            for (const auto& s : m->subscriptions)
                if (s.central->identifier() == central_->identifier()) subscribed.push_back(s.characteristic->uuid);
    }
    // One at a time through the normal path, so the delegate gets a didUnsubscribe for each
    // characteristic.
    for (const auto& uuid : subscribed) unsubscribe(uuid);
    std::lock_guard lock(radio_->mutex);
    // From here on updateValue finds no target under this identifier.
    radio_->centrals.erase(central_->identifier());
}

std::optional<ATTError> SimulatedCentral::write(const BluetoothUUID& uuid, const Bytes& value, bool withResponse) {
    return sendWrites(uuid, {value}, withResponse);
}

std::optional<ATTError> SimulatedCentral::writeAll(const BluetoothUUID& uuid, const std::vector<Bytes>& values) {
    return sendWrites(uuid, values, true);
}

// Hands the whole list to the delegate in one event. Errors found here are returned without asking
// it; nothing is returned when no response was wanted or none was given by the time the queue
// settled.
std::optional<ATTError> SimulatedCentral::sendWrites(const BluetoothUUID& uuid, const std::vector<Bytes>& values,
                                                     bool withResponse) {
    std::shared_ptr<PeripheralManager::Impl> m;
    std::vector<std::shared_ptr<ATTRequest>> requests;
    // Worked out before locking, since onManagerQueue() takes the same mutex. On a manager's queue
    // the answer cannot be waited for, as the event runs only after the current one ends.
    bool waits = withResponse && !values.empty() && !radio_->onManagerQueue();
    {
        std::lock_guard lock(radio_->mutex);
        m = radio_->latestManager();
        if (!m || m->state != ManagerState::poweredOn) return ATTError::unlikelyError;
        auto c = m->published(uuid);
        if (!c) return ATTError::invalidHandle;
        auto needed = withResponse ? CharacteristicProperty::write : CharacteristicProperty::writeWithoutResponse;
        if (!(c->properties & needed) || !(c->permissions & AttributePermission::writeable))
            return ATTError::writeNotPermitted;
        for (const auto& v : values) requests.push_back(std::make_shared<ATTRequest>(ATTRequest{central_, c, 0, v}));
        // The answer to a list is the answer to its first request.
        if (waits) m->responses[requests.front().get()] = std::nullopt;
    }
    PeripheralManager::Impl::post(m, [requests](PeripheralManagerDelegate* d, PeripheralManager& pm) {
        if (d) d->didReceiveWriteRequests(pm, requests);
    });
    radio_->settle();
    if (!waits) return std::nullopt;
    return takeResponse(*m, *requests.front());
}

// No entry and no answer both come out as nothing. The entry is erased either way, so a late
// respond() finds nothing, and a new request at the same address does not inherit an old answer.
std::optional<ATTError> SimulatedCentral::takeResponse(PeripheralManager::Impl& manager, const ATTRequest& request) {
    std::lock_guard lock(radio_->mutex);
    auto it = manager.responses.find(&request);
    if (it == manager.responses.end()) return std::nullopt;
    auto result = it->second;
    manager.responses.erase(it);
    return result;
}

// The checks go from the radio to the characteristic to its rights, and the first that fails gives
// the result. Without a cached value the delegate is asked and has to fill in the request's value
// before it responds.
SimulatedCentral::ReadResult SimulatedCentral::read(const BluetoothUUID& uuid, std::size_t offset) {
    std::shared_ptr<PeripheralManager::Impl> m;
    std::shared_ptr<ATTRequest> request;
    bool waits = !radio_->onManagerQueue();
    {
        std::lock_guard lock(radio_->mutex);
        m = radio_->latestManager();
        if (!m || m->state != ManagerState::poweredOn) return {ATTError::unlikelyError, {}};
        auto c = m->published(uuid);
        if (!c) return {ATTError::invalidHandle, {}};
        if (!(c->properties & CharacteristicProperty::read) || !(c->permissions & AttributePermission::readable))
            return {ATTError::readNotPermitted, {}};
        if (c->value) {
            // A cached value is answered by the system without asking the delegate.
            if (offset > c->value->size()) return {ATTError::invalidOffset, {}};
            // An offset equal to the size succeeds with no bytes. Of 5 bytes, offset 2 gives the
            // last 3, and offset 6 was refused above.
            return {ATTError::success, Bytes(c->value->begin() + static_cast<std::ptrdiff_t>(offset), c->value->end())};
        }
        request = std::make_shared<ATTRequest>(ATTRequest{central_, c, offset, {}});
        // Entered before the event is posted, or the delegate could respond before there is a
        // place for the answer.
        if (waits) m->responses[request.get()] = std::nullopt;
    }
    PeripheralManager::Impl::post(m, [request](PeripheralManagerDelegate* d, PeripheralManager& pm) {
        if (d) d->didReceiveReadRequest(pm, request);
    });
    radio_->settle();
    if (!waits) return {};
    ReadResult out;
    out.result = takeResponse(*m, *request);
    // The value counts only with a success answer; what a delegate wrote beside an error is left
    // out.
    if (out.result == ATTError::success) out.value = request->value;
    return out;
}

void SimulatedCentral::receive(const Bytes& value) {
    std::function<void(const Bytes&)> handler;
    {
        std::lock_guard lock(mutex_);
        notifications_.push_back(value);
        waitingBytes_ += value.size();
        // Copied so that it runs without the lock; a handler may then call takeNotifications() or
        // replace itself.
        handler = handler_;
    }
    arrived_.notify_all();
    if (handler) handler(value);
}

// Empties the list and the byte count together, so waitForBytes() counts only what has not been
// taken.
std::vector<Bytes> SimulatedCentral::takeNotifications() {
    std::lock_guard lock(mutex_);
    waitingBytes_ = 0;
    return std::exchange(notifications_, {});
}

std::size_t SimulatedCentral::notificationCount() const {
    std::lock_guard lock(mutex_);
    return notifications_.size();
}

// Joins the notifications in order of arrival; where one ended and the next began is lost.
Bytes SimulatedCentral::takeReceived() {
    Bytes out;
    for (const auto& n : takeNotifications()) out.insert(out.end(), n.begin(), n.end());
    return out;
}

// Waits for the sum over untaken notifications: with n at 45, pieces of 20, 20 and 10 bytes
// satisfy it at the third. False means the time ran out first. It takes nothing.
bool SimulatedCentral::waitForBytes(std::size_t n, Duration timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return waitingBytes_ >= n; });
}

// Replaces the earlier handler, and an empty function removes it. Notifications that came before
// are not replayed.
void SimulatedCentral::onNotification(std::function<void(const Bytes&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

}  // namespace corvane::platform
