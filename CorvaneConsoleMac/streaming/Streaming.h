#pragma once
// The streaming-apps controller: it follows which of OBS Studio and Streamlabs Desktop runs,
// picks one, connects to it (OBSLink, SLLink), retries on fixed delays when it cannot, and keeps
// the state phones see. The "stream." actions come here first: the connected app carries them
// out, or the action engine types the action's keys instead.
//
// Everything but `meters()`, `connectedApp()` and `goesToApp()` belongs to the main queue. The
// links call back on their own queues and hop here; OBS's audio levels go straight into the
// meter store on the OBS link's queue. Reading an app's whole state blocks, so it runs on a queue
// of its own, one read at a time, and its result is applied here only while the same link is
// still current and signed in. An action's requests never block: each answer, or its time-out,
// comes back to the main queue, which serves others meanwhile.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/streaming/OBSLink.h"
#include "CorvaneConsoleMac/streaming/SLLink.h"
#include "CorvaneConsoleMac/streaming/StreamPasswords.h"
#include "CorvaneConsoleMac/streaming/StreamingApps.h"
#include "CorvaneCore/link/Types.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "CorvaneCore/streaming/StreamMeters.h"
#include "CorvaneCore/streaming/StreamState.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class Streaming : public std::enable_shared_from_this<Streaming> {
public:
    struct Options {
        bool dryRun = false;
        LogFunction log;
        Clock* clock = &Clock::system();
        std::shared_ptr<StreamingApps> apps;
        // OBS's settings folder.
        std::string obsFolder;
        std::shared_ptr<StreamPasswords> passwords;
        std::uint16_t streamlabsPort = corvane::streamlabsPort;
    };

    // Time-outs of the requests to the apps, in seconds.
    static constexpr double requestTimeout = 3;
    static constexpr double streamlabsRecordTimeout = 10;
    static constexpr double streamlabsStreamTimeout = 15;

    static std::shared_ptr<Streaming> make(Options options);
    ~Streaming();

    // Main queue. Once; later calls do nothing.
    void start();
    // Main queue: lets go of both links and every timer (the server goes).
    void stop();

    const StreamState& state() const { return state_; }
    // Called on the main queue after a change phones can see (more than the clocks).
    std::function<void()> onChange;
    // Told of every change, the clocks' alone included; main queue. Returns a key for `unobserve`.
    std::uint64_t observe(std::function<void()> changed);
    void unobserve(std::uint64_t key);

    // Some phone watches the audio meters: a new OBS link subscribes to them, and the current
    // one is asked to change its subscription. Main queue.
    void setWantsMeters(bool wants);
    bool wantsMeters() const { return wantsMeters_; }
    // Any thread.
    StreamMeters& meters() { return *meters_; }
    std::optional<std::string> connectedApp() const;
    // Whether the app connected now would carry out this catalogue action itself; any thread.
    bool goesToApp(const Message* action) const;

    // How the app's work on an action ended: null, or its failure. Called once, on the main queue.
    using Answered = std::function<void(std::exception_ptr failure)>;
    // The app's work on an action, started with the function that hears how it ended.
    using AppWork = std::function<void(Answered answered)>;
    // A "stream." action: the app's work when the app carries it out, nothing when the engine is
    // to type the action's keys. Throws RunFailure. Main queue; the work waits for the app's
    // answers off it, each for the request's time-out at most.
    std::optional<AppWork> run(const std::string& id, const Message& action, const Message& params, bool hasKeys,
                               bool locked);
    // The window saved or removed a password or token.
    void passwordChanged();
    RunFailure notConnectedFailure() const;

    StreamPasswords& passwords() { return *options_.passwords; }
    // The controller's calendar time: what the clocks of the state count to.
    StreamTime now() const { return options_.clock->wallNow(); }

private:
    explicit Streaming(Options options);

    std::optional<std::string> wantedApp();
    void check(bool soon);
    void connect(std::int64_t port, std::optional<std::string> password, bool triedStored);
    void connectStreamlabs();
    void ready(const std::shared_ptr<OBSLink>& link);
    void obsEnded(const std::shared_ptr<OBSLink>& link, OBSEnding ending, const std::string& reason);
    void slEnded(const std::shared_ptr<SLLink>& link, SLEnding ending, const std::string& reason);
    void schedule(Duration after);
    void stopRetry();
    void closeLinks();
    void set(StreamState next);
    StreamState fresh(std::optional<std::string> problem);
    void reload(bool all);
    void say(const std::string& line) const {
        if (options_.log) options_.log(line);
    }

    // OBS: reading, events and actions.
    static StreamState read(OBSLink& link, StreamState base, bool all, StreamTime now);
    static std::vector<StreamSource> readSources(OBSLink& link);
    void event(const std::string& type, const Message& data);
    void runOBS(const std::string& id, const Message& params, std::shared_ptr<OBSLink> link, Answered answered);

    // Streamlabs: reading, events and actions.
    static StreamState readStreamlabs(SLLink& link, StreamState base, std::optional<std::string> version,
                                      StreamTime now);
    static std::vector<StreamSource> readStreamlabsSources(SLLink& link);
    void streamlabsEvent(const std::string& resource, const std::optional<Message>& data);
    void runStreamlabs(const std::string& id, const Message& params, std::shared_ptr<SLLink> link, Answered answered);

    Options options_;
    StreamState state_;
    std::shared_ptr<StreamMeters> meters_ = std::make_shared<StreamMeters>();
    std::shared_ptr<OBSLink> link_;
    std::shared_ptr<SLLink> slLink_;
    bool signedIn_ = false;
    // What the current OBS link signs in with, for a second try with the stored password.
    std::int64_t linkPort_ = 0;
    std::optional<std::string> linkPassword_;
    bool linkTriedStored_ = false;
    TimerHandle retry_;
    bool started_ = false;
    bool stopped_ = false;
    bool wantsMeters_ = false;
    std::unique_ptr<DispatchQueue> reads_;
    // A read of the whole state is under way; one more is asked for (true: with everything).
    bool reading_ = false;
    std::optional<bool> readAgain_;
    std::map<std::uint64_t, std::function<void()>> observers_;
    std::uint64_t nextObserver_ = 1;

    mutable std::mutex lock_;
    std::optional<std::string> connectedApp_;
};

}  // namespace corvane
