#include "CorvaneConsoleMac/requests/LiveState.h"

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/facilities/Mixer.h"
#include "CorvaneConsoleMac/facilities/Sound.h"
#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneCore/facilities/LevelMessages.h"

namespace corvane {

namespace {

constexpr const char* volumeTopic = "volume";
constexpr const char* micTopic = "mic";
constexpr const char* audioTopic = "audio";
constexpr const char* mixerTopic = "mixer";

}  // namespace

LiveState::LiveState(LinkServices& link, FacilityServices facilities)
    : linkRef_(link), clock_(link.queue().clock()), facilities_(std::move(facilities)) {}

// ---- server queue ------------------------------------------------------------------------------

void LiveState::subscribed(Conn& conn, bool, bool) {
    sessions_[&conn] = conn.weak_from_this();
    const bool volume = hasSubscriber(volumeTopic);
    const bool mic = hasSubscriber(micTopic);
    const bool audio = hasSubscriber(audioTopic);
    const bool mixer = hasSubscriber(mixerTopic);
    // Every topic is looked at on every "sub", whatever this one changed: a topic still subscribed
    // starts its detection again, so its subscribers get its current value at once.
    onMain([=](LiveState& live) {
        live.watch(&LiveState::volume_, volume, &LiveState::pollVolume);
        live.watch(&LiveState::mic_, mic, &LiveState::pollMic);
        live.watch(&LiveState::audio_, audio, &LiveState::pollAudio);
        live.watchMixer(mixer);
    });
}

void LiveState::connectionClosed(Conn& conn) { sessions_.erase(&conn); }

bool LiveState::hasSubscriber(const std::string& topic) const {
    for (const auto& [key, weak] : sessions_) {
        auto conn = weak.lock();
        if (conn && conn->state == Conn::State::active && conn->topics.contains(topic)) return true;
    }
    return false;
}

void LiveState::deliver(LinkServices& link, Polled LiveState::*polled, const std::string& topic, const Message& msg) {
    // A subscriber that left without a new "sub" is noticed here, by the next change.
    if (!hasSubscriber(topic)) return onMain([polled](LiveState& live) { live.stop(polled); });
    if (polled == &LiveState::mixer_ && link.locked()) {
        // Held back, and forgotten, so that the first poll after unlocking pushes what is current.
        return onMain([](LiveState& live) { live.mixer_.last.reset(); });
    }
    link.publish(topic, msg);
}

// ---- main queue --------------------------------------------------------------------------------

void LiveState::onMain(std::function<void(LiveState&)> work) {
    DispatchQueue::main().async([weak = weak_from_this(), work = std::move(work)] {
        if (auto live = weak.lock()) work(*live);
    });
}

void LiveState::watch(Polled LiveState::*member, bool subscribed, Poll poll) {
    Polled& polled = this->*member;
    if (!subscribed) {
        polled.timer.reset();
        return;
    }
    polled.last.reset();
    if (!polled.timer) {
        // Timed like everything else of the areas, by the server queue's clock, though it ticks on
        // the main queue, where the readers live.
        polled.timer.emplace(DispatchQueue::main(), clock_, pollInterval, [weak = weak_from_this(), poll] {
            if (auto live = weak.lock()) ((*live).*poll)();
        });
    }
    (this->*poll)();
}

void LiveState::watchMixer(bool subscribed) {
    // The mixer reads the audio system only while someone watches it (or it has settings or taps).
    if (facilities_.mixer && subscribed != mixerWatched_) {
        mixerWatched_ = subscribed;
        facilities_.mixer->setWatching(subscribed);
        facilities_.mixer->refresh();
    }
    watch(&LiveState::mixer_, subscribed, &LiveState::pollMixer);
}

void LiveState::stop(Polled LiveState::*polled) {
    (this->*polled).timer.reset();
    if (polled != &LiveState::mixer_ || !facilities_.mixer) return;
    const bool was = mixerWatched_;
    mixerWatched_ = false;
    facilities_.mixer->setWatching(false);
    if (was) facilities_.mixer->refresh();
}

template <class Build>
void LiveState::offer(Polled LiveState::*polled, const std::string& topic, std::string key, Build&& build) {
    auto& last = (this->*polled).last;
    if (last == key) return;
    last = std::move(key);
    linkRef_.async([weak = weak_from_this(), polled, topic, msg = build()](LinkServices& link) {
        if (auto live = weak.lock()) live->deliver(link, polled, topic, msg);
    });
}

void LiveState::pollVolume() {
    // Nothing readable (an output without a volume): no push, and the last value stays.
    auto volume = Actions::readVolume();
    if (!volume) return;
    offer(&LiveState::volume_, volumeTopic, LevelMessages::changeKey(volume->level, volume->muted),
          [&] { return LevelMessages::message(volumeTopic, volume->level, volume->muted); });
}

void LiveState::pollMic() {
    if (!facilities_.mic) return;
    auto mic = facilities_.mic->read();
    if (!mic) return;
    offer(&LiveState::mic_, micTopic, LevelMessages::changeKey(mic->level, mic->muted),
          [&] { return LevelMessages::message(micTopic, mic->level, mic->muted); });
}

void LiveState::pollAudio() {
    if (!facilities_.sound) return;
    auto [outputs, inputs] = facilities_.sound->list();
    // The message is built only once the cheaper key has changed.
    offer(&LiveState::audio_, audioTopic, Sound::changeKey(outputs, inputs),
          [&] { return Sound::message(outputs, inputs); });
}

void LiveState::pollMixer() {
    // A run's call comes after the last subscriber went: nothing to read for.
    if (!mixer_.timer || !facilities_.mixer) return;
    Message msg = facilities_.mixer->message();
    offer(&LiveState::mixer_, mixerTopic, Mixer::changeKey(msg), [&] { return std::move(msg); });
}

}  // namespace corvane
