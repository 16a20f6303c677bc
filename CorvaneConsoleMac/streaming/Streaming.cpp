/*
 * Chooses between OBS and Streamlabs, holds a link to the chosen one and turns what it reads there
 * into the state phones see. check() is the hub: app changes, retries and new passwords lead to
 * it, and it connects or publishes why it can't. A link that signs in starts reload(), whose
 * result goes through set(); a link that ends goes through obsEnded() or slEnded(), which arm a
 * retry back to check(). The handlers for sign-in, end and finished reads compare their link with
 * the current one, because it may have been replaced before they reach the main queue. run()
 * decides who carries out an action.
 */
#include "CorvaneConsoleMac/streaming/Streaming.h"

#include "CorvaneCore/streaming/OBSProtocol.h"

namespace corvane {

namespace {

// Anything but "obs", an empty optional included, gives "Streamlabs", so callers pass an app they
// have already settled on.
std::string personName(const std::optional<std::string>& app) { return app == "obs" ? "OBS" : "Streamlabs"; }

// The major number of a version text ("27.2.4" is 27); nothing when it can't be read.
std::optional<long> majorVersion(const std::optional<std::string>& version) {
    if (!version) return std::nullopt;
    // Leading dots are skipped, so ".27.1" still gives 27. With no further dot, find() returns
    // npos and substr() takes the rest of the text.
    std::size_t start = version->find_first_not_of('.');
    if (start == std::string::npos) return std::nullopt;
    std::string first = version->substr(start, version->find('.', start) - start);
    // Nine digits at most fit even a 32-bit long, so stol() below can't throw.
    if (first.empty() || first.size() > 9 || first.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stol(first);
}

// A version that can't be read doesn't count as too old: "27.2.4" is refused, "28.0" and a missing
// version go on to connect.
bool tooOld(const std::optional<std::string>& version) {
    auto major = majorVersion(version);
    return major && *major <= 27;
}

}  // namespace

// The constructor is private, which rules out make_shared. The object has to be owned by a
// shared_ptr, because the callbacks are built on weak_from_this().
std::shared_ptr<Streaming> Streaming::make(Options options) {
    return std::shared_ptr<Streaming>(new Streaming(std::move(options)));
}

Streaming::Streaming(Options options)
    : options_(std::move(options)),
      reads_(std::make_unique<DispatchQueue>("app.corvaneconsole.streaming.reads", *options_.clock)) {}

Streaming::~Streaming() {
    retry_.cancel();
    if (options_.apps) options_.apps->stop();
}

// The observer is registered before the first check, so a launch right after that check is still
// heard. A launch passes true to check(), which then waits before connecting; other changes are
// acted on at once.
void Streaming::start() {
    if (started_) return;
    started_ = true;
    std::weak_ptr<Streaming> weak = weak_from_this();
    if (options_.apps) {
        options_.apps->observe([weak](const std::string&, bool launched) {
            if (auto self = weak.lock(); self && !self->stopped_) self->check(launched);
        });
    }
    check(false);
}

// stopped_ is set first: a retry or app change already queued on the main queue then finds check()
// returning at its first line and can't open a new link.
void Streaming::stop() {
    stopped_ = true;
    if (options_.apps) options_.apps->stop();
    stopRetry();
    closeLinks();
}

std::uint64_t Streaming::observe(std::function<void()> changed) {
    observers_[nextObserver_] = std::move(changed);
    return nextObserver_++;
}

void Streaming::unobserve(std::uint64_t key) { observers_.erase(key); }

// Reads the copy that set() keeps under the lock, not state_, which belongs to the main queue.
std::optional<std::string> Streaming::connectedApp() const {
    std::lock_guard guard(lock_);
    return connectedApp_;
}

// With one app running, that one is wanted. With both, the frontmost wins, then the only one with
// a window, then the one launched last.
std::optional<std::string> Streaming::wantedApp() {
    if (!options_.apps) return std::nullopt;
    auto obs = options_.apps->running("obs");
    auto streamlabs = options_.apps->running("streamlabs");
    if (obs && !streamlabs) return "obs";
    if (streamlabs && !obs) return "streamlabs";
    if (!obs) return std::nullopt;
    if (auto front = options_.apps->frontmost(); front == "obs" || front == "streamlabs") return front;
    bool obsWindow = options_.apps->hasWindow("obs"), slWindow = options_.apps->hasWindow("streamlabs");
    if (obsWindow != slWindow) return obsWindow ? "obs" : "streamlabs";
    // A missing launch time counts as the zero of StreamTime, earlier than a present-day launch.
    // When the times are equal, or both are missing, the comparison is false and Streamlabs is
    // chosen.
    const StreamTime distant{};
    return obs->launched.value_or(distant) > streamlabs->launched.value_or(distant) ? "obs" : "streamlabs";
}

// Starts from a default StreamState, so nothing read over an earlier link carries over into the
// state that reports a problem.
StreamState Streaming::fresh(std::optional<std::string> problem) {
    StreamState s;
    s.app = wantedApp();
    s.problem = std::move(problem);
    return s;
}

// Brings the link in line with the app wanted now. It may be called at any moment on the main
// queue: a link to the right app, signed in or still signing in, is left alone. `soon` is for an
// app that has just launched and is given three seconds before the first try.
void Streaming::check(bool soon) {
    if (stopped_) return;
    auto wanted = wantedApp();
    if (!wanted) {
        closeLinks();
        stopRetry();
        set(StreamState());
        return;
    }
    // The wanted app has changed while the other one is linked. The old link and its retry go
    // first, or the next test would return with the wrong app still connected.
    if ((link_ && *wanted == "streamlabs") || (slLink_ && *wanted == "obs")) {
        say("now using " + personName(wanted));
        closeLinks();
        stopRetry();
    }
    if (link_ || slLink_) return;
    if (soon) {
        schedule(std::chrono::seconds(3));
        set(fresh(std::nullopt));
        return;
    }
    if (*wanted == "streamlabs") return connectStreamlabs();

    auto obs = options_.apps->running("obs");
    if (!obs) return;
    if (tooOld(obs->version)) {
        // No retry is armed here, since waiting doesn't change the version of a running OBS. The
        // next app change or passwordChanged() leads to another check.
        stopRetry();
        set(fresh("too_old"));
        return;
    }
    auto settings = OBSServerSettings::read(options_.obsFolder);
    // The port range matters beyond this test: connect() narrows the number to 16 bits, where
    // 65537 would turn into 1.
    if (!settings || !settings->enabled || settings->port < 1 || settings->port > 65535) {
        schedule(std::chrono::seconds(3));
        set(fresh("needs_setup"));
        return;
    }
    std::optional<std::string> password;
    if (settings->authRequired) {
        // The password in OBS's own settings comes before the stored one. The last argument of
        // connect() is true when the settings held none, as there is then no second password to
        // fall back on in obsEnded().
        password = settings->password ? settings->password : options_.passwords->get("obs");
        if (!password) {
            schedule(std::chrono::seconds(10));
            set(fresh("needs_password"));
            return;
        }
    }
    connect(settings->port, password, !settings->password.has_value());
}

// Makes the link current and remembers its port and password for a second try. The port must be
// within 1 to 65535. No state is published here; that waits for the first read or for the link's
// end.
void Streaming::connect(std::int64_t port, std::optional<std::string> password, bool triedStored) {
    auto link = OBSLink::make(static_cast<std::uint16_t>(port), password,
                              wantsMeters_ ? obsEventsWithMeters : obsEventsWithoutMeters, *options_.clock);
    link_ = link;
    linkPort_ = port;
    linkPassword_ = std::move(password);
    linkTriedStored_ = triedStored;
    std::weak_ptr<Streaming> weak = weak_from_this();
    // The link owns these callbacks, so a strong pointer to it inside them would keep it alive for
    // good. The callbacks are set before start(), so none of its reports can be missed.
    std::weak_ptr<OBSLink> weakLink = link;
    std::weak_ptr<StreamMeters> meters = meters_;
    link->onReady = [weak, weakLink] {
        DispatchQueue::main().async([weak, weakLink] {
            auto self = weak.lock();
            auto l = weakLink.lock();
            if (self && l) self->ready(l);
        });
    };
    link->onEvent = [weak, meters](const std::string& type, const Message& data) {
        // Levels go straight to the meter store on the link's queue instead of taking a turn on
        // the main queue. A message without "inputs" is passed on as an empty list.
        if (type == "InputVolumeMeters") {
            auto store = meters.lock();
            if (!store) return;
            auto inputs = data.find("inputs");
            store->add(inputs != data.end() ? *inputs : Message::array());
            return;
        }
        DispatchQueue::main().async([weak, type, data] {
            if (auto self = weak.lock()) self->event(type, data);
        });
    };
    link->onEnd = [weak, weakLink](OBSEnding ending, const std::string& reason) {
        DispatchQueue::main().async([weak, weakLink, ending, reason] {
            auto self = weak.lock();
            auto l = weakLink.lock();
            if (self && l) self->obsEnded(l, ending, reason);
        });
    };
    link->start();
}

// Streamlabs signs in with a token from the stored secrets only. Without one, the store is looked
// at again every ten seconds.
void Streaming::connectStreamlabs() {
    auto token = options_.passwords->get("streamlabs");
    if (!token) {
        schedule(std::chrono::seconds(10));
        set(fresh("needs_password"));
        return;
    }
    auto link = SLLink::make(std::move(*token), *options_.clock, options_.streamlabsPort);
    slLink_ = link;
    std::weak_ptr<Streaming> weak = weak_from_this();
    std::weak_ptr<SLLink> weakLink = link;
    link->onReady = [weak, weakLink] {
        DispatchQueue::main().async([weak, weakLink] {
            auto self = weak.lock();
            auto l = weakLink.lock();
            // A sign-in counts once, and only for the link still in use. A link replaced while
            // this waited for the main queue is ignored.
            if (!self || !l || l != self->slLink_ || self->signedIn_) return;
            self->signedIn_ = true;
            self->stopRetry();
            self->say("connected to Streamlabs");
            self->reload(true);
        });
    };
    link->onEvent = [weak](const std::string& resource, const std::optional<Message>& data) {
        DispatchQueue::main().async([weak, resource, data] {
            if (auto self = weak.lock()) self->streamlabsEvent(resource, data);
        });
    };
    link->onEnd = [weak, weakLink](SLEnding ending, const std::string& reason) {
        DispatchQueue::main().async([weak, weakLink, ending, reason] {
            auto self = weak.lock();
            auto l = weakLink.lock();
            if (self && l) self->slEnded(l, ending, reason);
        });
    };
    link->start();
}

void Streaming::ready(const std::shared_ptr<OBSLink>& link) {
    // OBS answers every Reidentify with Identified, and may say it again unasked: once signed in,
    // the link stays as it is.
    if (link != link_ || signedIn_) return;
    signedIn_ = true;
    stopRetry();
    say("connected to OBS");
    reload(true);
}

// Frees the slot, so the next check() may connect again, and picks the delay by the kind of
// ending: two seconds after a plain close, three when refused, ten after a wrong password. An
// ending of a link that is no longer current changes nothing.
void Streaming::obsEnded(const std::shared_ptr<OBSLink>& link, OBSEnding ending, const std::string& reason) {
    if (link != link_) return;
    link_.reset();
    const bool wasSignedIn = signedIn_;
    signedIn_ = false;
    std::optional<std::string> problem;
    Duration next = std::chrono::seconds(2);
    switch (ending) {
        case OBSEnding::refused:
            problem = "needs_setup";
            next = std::chrono::seconds(3);
            break;
        case OBSEnding::wrongPassword: {
            if (!linkTriedStored_) {
                auto stored = options_.passwords->get("obs");
                // The settings' password failed, so a different stored one is tried at once,
                // without a delay or a new state. Passing true limits this to one extra try: if
                // that is refused too, the code below reports needs_password.
                if (stored && stored != linkPassword_) return connect(linkPort_, stored, true);
            }
            say("OBS refused the password");
            problem = "needs_password";
            next = std::chrono::seconds(10);
            break;
        }
        case OBSEnding::closed:
            if (wasSignedIn) say("the connection to OBS ended: " + reason);
            break;
    }
    schedule(next);
    set(fresh(problem));
}

// Works like obsEnded(), but there is only one token, so a refusal goes straight to
// needs_password.
void Streaming::slEnded(const std::shared_ptr<SLLink>& link, SLEnding ending, const std::string& reason) {
    if (link != slLink_) return;
    slLink_.reset();
    const bool wasSignedIn = signedIn_;
    signedIn_ = false;
    std::optional<std::string> problem;
    Duration next = std::chrono::seconds(2);
    switch (ending) {
        case SLEnding::refused:
            problem = "needs_setup";
            next = std::chrono::seconds(3);
            break;
        case SLEnding::wrongToken:
            say("Streamlabs refused the token");
            problem = "needs_password";
            next = std::chrono::seconds(10);
            break;
        case SLEnding::closed:
            if (wasSignedIn) say("the connection to Streamlabs ended: " + reason);
            break;
    }
    schedule(next);
    set(fresh(problem));
}

// The retry is armed before the state that names its problem is published, so whoever sees the
// state can count on the retry being there.
void Streaming::schedule(Duration after) {
    // At most one retry is armed: a new one replaces the old, so repeated checks don't add up to
    // several timers.
    stopRetry();
    std::weak_ptr<Streaming> weak = weak_from_this();
    retry_ = options_.clock->schedule(DispatchQueue::main(), after, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // This timer has fired, so its handle is dropped before check(), which may arm the next
        // one.
        self->retry_ = TimerHandle();
        self->check(false);
    });
}

void Streaming::stopRetry() {
    retry_.cancel();
    retry_ = TimerHandle();
}

// Each pointer is emptied before close() runs. An end the link may then report is no longer from
// the current link, so obsEnded() and slEnded() ignore it and no retry is armed.
void Streaming::closeLinks() {
    if (auto link = std::exchange(link_, nullptr)) link->close();
    if (auto link = std::exchange(slLink_, nullptr)) link->close();
    signedIn_ = false;
}

void Streaming::set(StreamState next) {
    // Compared before the move, while state_ still holds the old state. Observers hear about each
    // call; onChange only about differences that sameForPhone() sees.
    const bool differs = !next.sameForPhone(state_);
    state_ = std::move(next);
    {
        std::lock_guard guard(lock_);
        connectedApp_ = state_.connected ? state_.app : std::nullopt;
    }
    // The loop runs over a copy, so an observer may add or remove observers without upsetting it;
    // one removed during the round is still called in that round. The lock is already released, so
    // observers can call connectedApp().
    auto observers = observers_;
    for (auto& [key, changed] : observers) changed();
    if (differs && onChange) onChange();
}

// Reading the whole state takes a dozen requests or more, each up to the time-out: reloads asked
// for while one is under way fold into one that follows it, reading everything when any of them
// asked for that.
void Streaming::reload(bool all) {
    if (!signedIn_) return;
    if (reading_) {
        // If reload(false) and then reload(true) arrive during a read, this ends up true and one
        // full read follows.
        readAgain_ = readAgain_.value_or(false) || all;
        return;
    }
    StreamState base = state_;
    std::weak_ptr<Streaming> weak = weak_from_this();
    // On the main queue, once a read is done: whether the result still counts, then the next read.
    auto readDone = [weak](const std::function<void(Streaming&)>& apply) {
        auto self = weak.lock();
        if (!self) return;
        self->reading_ = false;
        apply(*self);
        // This runs even when apply() dropped its result. If a new link signs in while the old
        // link's read is still under way, its reload(true) was only noted in readAgain_, and this
        // is where its first read starts.
        if (auto again = std::exchange(self->readAgain_, std::nullopt)) self->reload(*again);
    };
    if (auto link = link_) {
        reading_ = true;
        // The read gets its own copy of the state and a strong pointer to the link, so it touches
        // nothing that belongs to the main queue and the link outlives it.
        reads_->async([readDone, link, base = std::move(base), all, now = now()]() mutable {
            StreamState result = read(*link, std::move(base), all, now);
            DispatchQueue::main().async([readDone, link, result = std::move(result)]() mutable {
                readDone([&](Streaming& self) {
                    if (link != self.link_ || !self.signedIn_) return;
                    // An OBS that says it is older than 28 counts as one whose version was read first.
                    if (tooOld(result.version)) {
                        self.closeLinks();
                        self.stopRetry();
                        StreamState old = self.fresh("too_old");
                        // fresh() asks again which app is wanted, and that may have changed during
                        // the read. The problem is about OBS, so the app is named here.
                        old.app = "obs";
                        return self.set(std::move(old));
                    }
                    self.set(std::move(result));
                });
            });
        });
    } else if (auto sl = slLink_) {
        // The version comes from the running process and is looked up before the hop, on the main
        // queue.
        std::optional<std::string> version;
        if (options_.apps) {
            if (auto run = options_.apps->running("streamlabs")) version = run->version;
        }
        reading_ = true;
        reads_->async([readDone, sl, base = std::move(base), version, now = now()]() mutable {
            StreamState result = readStreamlabs(*sl, std::move(base), version, now);
            DispatchQueue::main().async([readDone, sl, result = std::move(result)]() mutable {
                readDone([&](Streaming& self) {
                    if (sl != self.slLink_ || !self.signedIn_) return;
                    self.set(std::move(result));
                });
            });
        });
    }
}

// The wish is kept even without an OBS link; connect() uses it to choose the next link's events.
void Streaming::setWantsMeters(bool wants) {
    if (wants == wantsMeters_) return;
    wantsMeters_ = wants;
    if (link_) link_->subscribe(wants ? obsEventsWithMeters : obsEventsWithoutMeters);
}

// A working sign-in is left alone. Otherwise the attempt or wait in progress is dropped, so the
// new secret is tried now and not after up to ten seconds.
void Streaming::passwordChanged() {
    if (signedIn_) return;
    closeLinks();
    stopRetry();
    check(false);
}

bool Streaming::goesToApp(const Message* action) const {
    auto app = connectedApp();
    if (!app || !action || !action->is_object()) return false;
    auto via = action->find("via_app");
    if (via == action->end() || !via->is_object()) return false;
    auto entry = via->find(*app);
    // Only the text "keys" means the app won't take the action. A missing entry gives true as
    // well: run() refuses such an action for the connected app instead of typing keys.
    if (entry == via->end() || !entry->is_string()) return true;
    return entry->get<std::string>() != "keys";
}

// Decides by the action's "via_app" entry for the connected app: "keys" leaves it to the engine, a
// missing or null entry throws not_supported, anything else returns work that asks the app.
// Nothing is sent until the caller starts that work. With no app connected, the action falls back
// on its keys if it has any.
std::optional<Streaming::AppWork> Streaming::run(const std::string& id, const Message& action, const Message& params,
                                                 bool hasKeys, bool locked) {
    const bool connected = signedIn_ && state_.connected && state_.app && (link_ || slLink_);
    bool keys = false;
    if (connected) {
        const std::string app = *state_.app;
        auto via = action.is_object() ? action.find("via_app") : action.end();
        const Message* entry = nullptr;
        if (via != action.end() && via->is_object()) {
            auto found = via->find(app);
            if (found != via->end()) entry = &*found;
        }
        if (entry && entry->is_string() && entry->get<std::string>() == "keys") {
            keys = true;
        } else if (!entry || entry->is_null()) {
            throw RunFailure("not_supported", app, personName(app) + " can't do this from another app.");
        } else {
            if (options_.dryRun) {
                std::string line = "would ask " + personName(app) + ": " + id;
                // The replace handler keeps dump() from throwing when a parameter holds invalid
                // UTF-8.
                if (params.is_object() && !params.empty()) line += " " + params.dump(-1, ' ', false, Message::error_handler_t::replace);
                say(line);
                return AppWork([](const Answered& answered) { answered(nullptr); });
            }
            std::weak_ptr<Streaming> weak = weak_from_this();
            if (auto obs = link_) {
                // The work holds the link that was current at this moment, not whichever one is
                // current when it starts. If the controller is gone by then, the caller still gets
                // its one answer, a failure.
                return AppWork([weak, id, params, obs](Answered answered) {
                    if (auto self = weak.lock()) return self->runOBS(id, params, obs, std::move(answered));
                    answered(std::make_exception_ptr(RunFailure("failed", std::nullopt, "OBS didn't answer. Is it still open?")));
                });
            }
            return AppWork([weak, id, params, sl = slLink_](Answered answered) {
                if (auto self = weak.lock()) return self->runStreamlabs(id, params, sl, std::move(answered));
                answered(std::make_exception_ptr(
                    RunFailure("failed", std::nullopt, "Streamlabs didn't answer. Is it still open?")));
            });
        }
    }
    // Typing keys is refused while locked; work handed to the app has already returned above and
    // doesn't depend on it.
    if (keys || hasKeys) {
        if (locked) throw RunFailure("locked");
        return std::nullopt;
    }
    throw notConnectedFailure();
}

// Turns the current state into advice for the user. An app without a problem listed here is taken
// to be still connecting, which includes the wait after a launch.
RunFailure Streaming::notConnectedFailure() const {
    const auto& app = state_.app;
    const std::string problem = state_.problem.value_or("");
    if (app == "streamlabs") {
        if (problem == "needs_setup")
            return RunFailure("not_connected", app,
                              "Turn on Streamlabs' Remote Control: in Streamlabs, Settings › Remote Control, then click "
                              "the QR code.");
        if (problem == "needs_password")
            return RunFailure("not_connected", app,
                              "Enter Streamlabs' Remote Control token in Corvane Remote's menu, Streaming apps…");
        return RunFailure("not_connected", app, "Corvane Remote is still connecting to Streamlabs. Try again in a moment.");
    }
    if (app == "obs") {
        if (problem == "needs_setup")
            return RunFailure("not_connected", app,
                              "Turn on OBS's WebSocket server: in OBS, Tools › WebSocket Server Settings › Enable "
                              "WebSocket server.");
        if (problem == "needs_password")
            return RunFailure("not_connected", app,
                              "Corvane Remote couldn't sign in to OBS. Enter OBS's server password in Corvane Remote's "
                              "menu, Streaming apps…");
        if (problem == "too_old") return RunFailure("not_connected", app, "This needs OBS 28 or later.");
        return RunFailure("not_connected", app, "Corvane Remote is still connecting to OBS. Try again in a moment.");
    }
    return RunFailure("not_connected", std::nullopt, "Open OBS or Streamlabs on this Mac first.");
}

}  // namespace corvane
