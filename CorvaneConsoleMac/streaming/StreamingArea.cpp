/*
 * Builds the streaming controller from the server's settings or a preset environment and joins it
 * to the rest of the program. Two live topics carry its state and its audio levels to subscribers,
 * and hooks let the action engine and the mixer put questions to it. The area owns the controller
 * and the topics; topics and hooks hold the controller weakly, and once it is gone they do
 * nothing, answer empty or refuse. The constructor does the wiring, while start and stop are
 * posted to the main queue.
 */
#include "CorvaneConsoleMac/streaming/StreamingArea.h"

#include <cstdlib>
#include <mutex>

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "Platform/Foundation/Files.h"

namespace corvane {

namespace {

// Guards testEnvironment. The constructor copies the value out under this lock, so a later change
// reaches areas made afterwards but not one that already exists.
std::mutex environmentMutex;
std::optional<StreamingEnvironment> testEnvironment;

}  // namespace

void setStreamingEnvironment(std::optional<StreamingEnvironment> environment) {
    std::lock_guard lock(environmentMutex);
    testEnvironment = std::move(environment);
}

std::string obsSettingsFolder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // An absolute path is required: /tmp/cfg gives /tmp/cfg/obs-studio, while an unset, empty or
    // relative value such as cfg falls back to .config in the home folder.
    std::string base = xdg && *xdg == '/' ? std::string(xdg) : platform::homeDirectory() + "/.config";
    return base + "/obs-studio";
}

// Read on the main queue every `stateInterval` while subscribed, and at once on every "sub" that
// keeps it: a flood of changes from the app reaches a phone as the newest state at most that often.
class StreamingArea::StateTopic final : public LiveTopic {
public:
    explicit StateTopic(std::weak_ptr<Streaming> streaming) : LiveTopic("streaming"), streaming_(std::move(streaming)) {}

    std::optional<Duration> period() const override { return stateInterval; }

    std::optional<Reading> read() override {
        if (streaming_.expired()) return std::nullopt;
        // The text is the change count, so it stays the same while just the clocks move on. The
        // message is made when the function is called, which may be later, so the controller is
        // locked again and an empty object stands in if it has gone.
        return Reading{std::to_string(changes_), [weak = streaming_] {
                           auto streaming = weak.lock();
                           return streaming ? streaming->state().message(streaming->now()) : Message::object();
                       }};
    }

    // The controller's state changed in more than its clocks. Main queue.
    void changed() { ++changes_; }

private:
    const std::weak_ptr<Streaming> streaming_;
    std::uint64_t changes_ = 0;
};

class StreamingArea::MetersTopic final : public LiveTopic, public std::enable_shared_from_this<MetersTopic> {
public:
    MetersTopic(ServerRef server, std::weak_ptr<Streaming> streaming, Clock& clock)
        : LiveTopic("stream_meters"), server_(std::move(server)), streaming_(std::move(streaming)), clock_(clock) {}

    void watching(bool on) override {
        auto streaming = streaming_.lock();
        if (!streaming) return;
        streaming->setWantsMeters(on);
        if (!on) {
            timer_.reset();
            return;
        }
        // A repeated "on" keeps the running timer and the levels gathered so far.
        if (timer_) return;
        // Levels gathered before anyone watched are old news.
        streaming->meters().take({});
        // The timer belongs to this topic, so its callback must not own the topic, or neither
        // would ever be freed.
        std::weak_ptr<MetersTopic> weak = weak_from_this();
        timer_.emplace(DispatchQueue::main(), clock_, metersInterval, [weak] {
            if (auto self = weak.lock()) self->send();
        });
    }

private:
    void send() {
        auto streaming = streaming_.lock();
        if (!streaming) return;
        std::vector<std::string> order;
        // The meters are taken in the order in which the state lists its sources.
        for (const auto& source : streaming->state().sources) order.push_back(source.name);
        auto entries = streaming->meters().take(order);
        // One empty list goes out after the last levels, so meters can fall to rest. With levels,
        // none, none on three ticks, the first two are sent and the third is not.
        if (entries.empty() && !wereSent_) return;
        wereSent_ = !entries.empty();
        Message msg = {{"t", "stream_meters"}, {"meters", Message(std::move(entries))}};
        std::weak_ptr<MetersTopic> weak = weak_from_this();
        // The levels are read on the main queue, but the push is handed to the server; the topic
        // may be gone by the time it runs.
        server_.async([weak, msg = std::move(msg)](ServerServices&) {
            if (auto self = weak.lock()) self->push(msg);
        });
    }

    const ServerRef server_;
    const std::weak_ptr<Streaming> streaming_;
    Clock& clock_;
    std::optional<RepeatingTimer> timer_;
    bool wereSent_ = false;
};

StreamingArea::StreamingArea(ServerServices& server, Actions& actions) : serverRef_(server) {
    StreamingEnvironment environment;
    {
        std::lock_guard lock(environmentMutex);
        if (testEnvironment) environment = *testEnvironment;
    }
    Streaming::Options options;
    options.dryRun = server.config().dryRun;
    options.log = server.logFunction();
    options.clock = &server.queue().clock();
    options.apps = environment.apps ? environment.apps : systemStreamingApps(*options.clock);
    options.obsFolder = environment.obsFolder.value_or(obsSettingsFolder());
    options.passwords = environment.passwords ? environment.passwords
                                              : std::make_shared<StreamPasswords>(server.store().dir(),
                                                                                  platform::Keychain::shared());
    options.streamlabsPort = environment.streamlabsPort;
    streaming_ = Streaming::make(options);

    std::weak_ptr<Streaming> weak = streaming_;
    stateTopic_ = std::make_shared<StateTopic>(weak);
    metersTopic_ = std::make_shared<MetersTopic>(serverRef_, weak, *options.clock);
    // Without a controller, an action that has no keys to fall back on fails as not connected. One
    // with keys is refused if locked, and otherwise returns nothing, meaning no app work.
    actions.streamingApp = [weak](const std::string& id, const Message& action, const Message& params, bool hasKeys,
                                  bool locked) -> std::optional<Actions::AppWork> {
        auto streaming = weak.lock();
        if (!streaming) {
            if (!hasKeys) throw RunFailure("not_connected", std::nullopt, "Open OBS or Streamlabs on this Mac first.");
            if (locked) throw RunFailure("locked");
            return std::nullopt;
        }
        return streaming->run(id, action, params, hasKeys, locked);
    };
    if (auto mixer = actions.facilities().mixer)
        mixer->readConnectedStreamingApp([weak]() -> std::optional<std::string> {
            auto streaming = weak.lock();
            return streaming ? streaming->connectedApp() : std::nullopt;
        });
    actions.streamingGoesToApp = [weak](const Message* action) {
        auto streaming = weak.lock();
        return streaming && streaming->goesToApp(action);
    };
}

StreamingArea::~StreamingArea() = default;

std::vector<std::shared_ptr<LiveTopic>> StreamingArea::topics() { return {stateTopic_, metersTopic_}; }

void StreamingArea::start() {
    std::weak_ptr<StateTopic> topic = stateTopic_;
    // The block shares ownership of the controller, so it can still run if the area is destroyed
    // first. onChange is set before start, so that changes made while starting are counted too.
    DispatchQueue::main().async([streaming = streaming_, topic] {
        // The state follows the controller from the start, whether or not anyone subscribes.
        streaming->onChange = [topic] {
            if (auto t = topic.lock()) t->changed();
        };
        streaming->start();
    });
}

void StreamingArea::stop() {
    DispatchQueue::main().async([streaming = streaming_] { streaming->stop(); });
}

}  // namespace corvane
