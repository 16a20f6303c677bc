#pragma once
// Live state: the pushes of the topics phones subscribe to with "sub". The dispatcher has already
// replaced the session's topics when `subscribed` is called; this area starts and stops what
// feeds them.
//
// "volume", "mic", "audio" and "mixer" are read on the main queue, where their readers live, once
// a second while some session subscribes, and pushed only when their text differs from the last
// one sent; every "sub" that leaves a topic subscribed pushes its current value at once. The
// other topics are kept in a session's subscription but nothing feeds them in this build, except
// "front_app", which the watchers publish by themselves.
//
// Work crosses between the two queues only as finished messages and flags: who subscribes, the
// lock and every send belong to the server queue; the timers, the last values and the mixer's
// watching flag to the main queue.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneConsoleMac/facilities/FacilityServices.h"
#include "CorvaneConsoleMac/link/LinkServices.h"
#include "CorvaneConsoleMac/requests/AreaTable.h"
#include "CorvaneConsoleMac/requests/RequestHandlers.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

// What a run asks of the live pushes once it has changed something phones may be watching.
class LivePolls {
public:
    virtual ~LivePolls() = default;
    // Main thread. Reads the mixer again now, when some phone watches it, so that a change a run
    // made reaches the phones without waiting for the next second; nothing otherwise.
    virtual void pollMixer() = 0;
};

class LiveState final : public Area,
                        public LiveStateRequests,
                        public LivePolls,
                        public std::enable_shared_from_this<LiveState> {
public:
    // How often the polled topics are read while subscribed.
    static constexpr Duration pollInterval = std::chrono::seconds(1);

    // `facilities` are the program's one microphone, device list and mixer, read on the main queue.
    LiveState(LinkServices& link, FacilityServices facilities);

    void subscribed(Conn& conn, bool freshScreens, bool freshNowPlaying) override;
    void connectionClosed(Conn& conn) override;

    void pollMixer() override;

private:
    // One polled topic, on the main queue: its timer while subscribed, and the change key of the
    // last value pushed (none: the next reading is pushed whatever it is).
    struct Polled {
        std::optional<RepeatingTimer> timer;
        std::optional<std::string> last;
    };
    using Poll = void (LiveState::*)();

    // Server queue.
    bool hasSubscriber(const std::string& topic) const;
    // The end of every push: to the subscribers, or the topic's stop step when there is none
    // left, or its held step while the Mac is locked.
    void deliver(LinkServices& link, Polled LiveState::*polled, const std::string& topic, const Message& msg);

    // Main queue.
    // Starts the topic's detection again (and its timer when it has none), or stops its timer.
    void watch(Polled LiveState::*polled, bool subscribed, Poll poll);
    void watchMixer(bool subscribed);
    void pollVolume();
    void pollMic();
    void pollAudio();
    // Pushes the message `build` makes when `key` differs from the last one of `polled`.
    template <class Build>
    void offer(Polled LiveState::*polled, const std::string& topic, std::string key, Build&& build);
    // The topic has no subscriber left: its timer goes, and the mixer is no longer watched.
    void stop(Polled LiveState::*polled);

    // Runs `work` on the main queue while this area exists.
    void onMain(std::function<void(LiveState&)> work);

    const LinkRef linkRef_;
    Clock& clock_;
    const FacilityServices facilities_;

    // Server queue: the sessions that ever subscribed, until they close.
    std::map<const Conn*, std::weak_ptr<Conn>> sessions_;

    // Main queue.
    Polled volume_;
    Polled mic_;
    Polled audio_;
    Polled mixer_;
    bool mixerWatched_ = false;  // what this area last told the mixer
};

}  // namespace corvane
