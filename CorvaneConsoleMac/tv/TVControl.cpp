/*
 * Keeps the Mac's list of saved TVs and serves it to phones, the menu and button timers. The
 * store, the key storage and the driver map are worked on from the server's queue, while pairing
 * and timer steps run as tasks on a separate TV queue and searches run on a network queue. Results
 * come back through `server.async`, where a weak `alive` pointer is checked before the control is
 * touched. One driver per certificate is made on demand and cached, and it is dropped whenever its
 * TV is added again or removed.
 */
#include "CorvaneConsoleMac/tv/TVControl.h"

#include <algorithm>

#include "CorvaneConsoleMac/control/Catalogue.h"
#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneConsoleMac/tv/LGTV.h"
#include "CorvaneConsoleMac/tv/TVKeys.h"
#include "CorvaneConsoleMac/tv/TVNetwork.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/Replies.h"
#include "CorvaneCore/tv/TVSearch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/IOKit/PowerAssertions.h"

namespace corvane {

namespace {

// The first place that holds a regular file decides. If that file can't be read or parsed the
// result is nothing, and later places aren't tried.
std::optional<TVCatalogue> loadCatalogue(const std::optional<std::filesystem::path>& file) {
    std::vector<std::string> places;
    if (file) {
        places.push_back(file->string());
    } else {
        for (const auto& place : Catalogue::resourcePlaces()) places.push_back(place + "/tv.json");
    }
    for (const auto& path : places) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error)) continue;
        std::string text = platform::readFile(path, error);
        if (error) return std::nullopt;
        try {
            return TVCatalogue::parse(text);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool isLoopbackIPv4(const std::string& address) {
    auto bytes = TVSearch::ipv4(address);
    return bytes && (*bytes)[0] == 127;
}

const Message* requestField(const Message& msg, const char* key) {
    auto it = msg.find(key);
    return it == msg.end() ? nullptr : &*it;
}

}  // namespace

TVControl::TVControl(ServerServices& server, std::optional<std::filesystem::path> catalogueFile, bool allowLoopback)
    : server_(server),
      catalogue_(loadCatalogue(catalogueFile)),
      allowLoopback_(allowLoopback),
      dryRun_(server.config().dryRun),
      // The TV queue keeps the server's time, so a test's manual clock times the TVs too.
      links_(std::make_unique<DispatchQueue>("corvaneconsole.tv", server.queue().clock())),
      repeatedLines_(LogFold::make(*links_, server.logFunction(),
                                   {"the same TV", "other TVs"}, maxRepeatingTVs)) {
    // The control still works as an object without a catalogue: `brands` is then empty, `driver`
    // gives null and `add` refuses, while listing and removing saved TVs go on working.
    if (!catalogue_) server_.log("TV control is off: the TV catalogue couldn't be read");
}

TVControl::~TVControl() {
    *alive_ = false;
    // Closed explicitly because a running timer may share a driver, so clearing the map alone
    // wouldn't end its session.
    for (auto& [cert, driver] : drivers_) driver->close();
    drivers_.clear();
}

// Emptying the map as well means a later `driver` call builds a new one from the store.
void TVControl::stop() {
    for (auto& [cert, driver] : drivers_) driver->close();
    drivers_.clear();
}

// Asks for the same thing `LGTV::make` needs, a brand "lg" with a connect address, so a brand
// offered here can also get a driver.
std::vector<std::string> TVControl::brands() const {
    if (!catalogue_) return {};
    auto lg = catalogue_->brands.find("lg");
    if (lg == catalogue_->brands.end() || !lg->second.connectURL) return {};
    return {"lg"};
}

// Phones get only the certificate, brand and name. The address and hardware addresses stay on the
// Mac.
Message TVControl::list() const {
    Message out = Message::array();
    for (const auto& tv : server_.store().tvs()) out.push_back({{"cert", tv.cert}, {"brand", tv.brand}, {"name", tv.name}});
    return out;
}

bool TVControl::isHome(const std::string& address) const {
    return TVSearch::isHomeIPv4(address) || (allowLoopback_ && isLoopbackIPv4(address));
}

void TVControl::setEnvironment(std::function<TVEnvironment(DispatchQueue&)> make) { makeEnvironment_ = std::move(make); }

// A factory set through `setEnvironment` replaces the live environment whole, including its
// `isHome`. The limits are set to the defaults in both cases, so limits chosen by a factory don't
// last.
TVEnvironment TVControl::environment() {
    TVEnvironment env = makeEnvironment_ ? makeEnvironment_(*links_) : liveTVEnvironment(*links_);
    if (!makeEnvironment_ && allowLoopback_) env.isHome = [this](const std::string& a) { return isHome(a); };
    env.limits = TVLimits{};
    return env;
}

// Gives null when there is no catalogue, the certificate isn't saved, or the brand isn't "lg". A
// null result isn't cached, so a TV saved later gets its driver on the next call.
std::shared_ptr<LGTV> TVControl::driver(const std::string& cert) {
    if (auto found = drivers_.find(cert); found != drivers_.end()) return found->second;
    if (!catalogue_) return nullptr;
    auto tvs = server_.store().tvs();
    auto tv = std::find_if(tvs.begin(), tvs.end(), [&](const SavedTV& t) { return t.cert == cert; });
    if (tv == tvs.end() || tv->brand != "lg") return nullptr;
    TVSaved saved{tv->address, TVKeys::get(cert), tv->macs};
    ServerRef server(server_);
    std::weak_ptr<bool> alive = alive_;
    // The driver reports what it learned on the TV queue, but `keep` changes the store, so the
    // report moves to the server's queue first. The weak pointer is checked there, because the
    // control may have gone in between.
    auto onSaved = [server, alive, this, cert](const TVSaved& learned) {
        server.async([alive, this, cert, learned](ServerServices&) {
            if (alive.lock()) keep(cert, learned);
        });
    };
    auto made = LGTV::make(cert, saved, *catalogue_, environment(), onSaved);
    if (!made) return nullptr;
    drivers_[cert] = made;
    return made;
}

// Repeated calls with the same value do nothing, so at most one assertion is held. An `awake_` of
// 0 means none: that is what test mode and a failed creation leave, and the release is then
// skipped.
void TVControl::stayAwake(bool on) {
    if (on == stayingAwake_) return;
    stayingAwake_ = on;
    if (on) {
        if (!dryRun_)
            awake_ = platform::IOKit::createAssertion("PreventUserIdleSystemSleep", platform::IOKit::assertionLevelOn,
                                                      "Corvane Remote: a TV timer is waiting")
                         .value_or(0);
        server_.log(std::string("staying awake while a TV timer waits") + (dryRun_ ? " (test mode: not really)" : ""));
    } else {
        if (awake_ != 0) platform::IOKit::releaseAssertion(awake_);
        awake_ = 0;
        server_.log("no TV timer waits now: the Mac may sleep by itself again");
    }
}

// Pairs with a TV and saves it only once pairing has succeeded. `done` is called at once for a
// refusal, otherwise later on the server's queue, and not at all if the control has gone by then.
void TVControl::add(const std::string& brand, const std::string& address, const std::string& cert,
                    const std::optional<std::string>& name, std::function<void(std::optional<Failure>)> done) {
    const auto available = brands();
    if (!catalogue_ || std::find(available.begin(), available.end(), brand) == available.end())
        return done(Failure{"bad_request", std::nullopt, std::nullopt});
    // `adding_` is set just before the pairing starts and cleared when its result arrives, so one
    // pairing runs at a time, whichever TV it is for.
    if (adding_) return done(Failure{"busy", std::nullopt, "Another TV is waiting for Allow on it."});
    auto tvs = server_.store().tvs();
    auto existing = std::find_if(tvs.begin(), tvs.end(), [&](const SavedTV& t) { return t.cert == cert; });
    std::optional<SavedTV> before = existing == tvs.end() ? std::nullopt : std::optional<SavedTV>(*existing);
    // Adding a saved TV again replaces its entry, so it isn't held to the limit. With a limit of 4
    // and 4 TVs saved, pairing one of those again passes and a fifth certificate is refused.
    if (!before && static_cast<std::int64_t>(tvs.size()) >= catalogue_->maxTVs)
        return done(Failure{"too_many_tvs", std::nullopt,
                            "This Mac already controls " + std::to_string(catalogue_->maxTVs) + " TVs. Remove one first."});
    ServerRef server(server_);
    std::weak_ptr<bool> alive = alive_;
    // On the TV queue, as often as the TV cares to ask.
    auto onAsking = [alive, repeated = repeatedLines_, cert] {
        if (alive.lock()) repeated->note(cert, "a TV is asking whether to allow this Mac");
    };
    TVSaved start{address, TVKeys::get(cert), before ? before->macs : std::vector<std::string>()};
    // This driver stays out of `drivers_` and gets no `onSaved`, so nothing it learns reaches the
    // store unless the whole pairing succeeds.
    auto pairing = LGTV::make(cert, start, *catalogue_, environment(), nullptr, onAsking);
    if (!pairing) return done(Failure{"failed", std::nullopt, std::nullopt});
    adding_ = cert;
    server_.log("adding a TV: connecting");

    auto finished = [this, alive, server, cert, brand, name, before, done](std::exception_ptr error, TVSaved learned) {
        server.async([=, this](ServerServices&) {
            if (!alive.lock()) return;
            // Cleared before the outcome is looked at, so a failed pairing doesn't keep later ones
            // busy.
            adding_.reset();
            if (error) {
                std::string text = "failed";
                try {
                    std::rethrow_exception(error);
                } catch (const TVError& e) {
                    text = e.description();
                } catch (const std::exception& e) {
                    text = e.what();
                }
                server_.log("adding a TV failed: " + text);
                return done(failure(error));
            }
            TVKeys::set(cert, learned.clientKey);
            SavedTV tv;
            tv.cert = cert;
            tv.brand = brand;
            // The name given now wins, then the name the TV had before, then plain "TV". The date
            // of first adding is kept in the same way.
            tv.name = name ? *name : before ? before->name : "TV";
            tv.address = learned.address;
            tv.macs = learned.macs;
            tv.added = before ? before->added : Date::fromWallTime(server_.queue().clock().wallNow());
            // The certificate identifies a TV, so a known one is replaced in its place in the list
            // and a new one goes to the end.
            server_.store().change([&](StoreFile& file) {
                auto at = std::find_if(file.tvs.begin(), file.tvs.end(), [&](const SavedTV& t) { return t.cert == cert; });
                if (at != file.tvs.end()) *at = tv;
                else file.tvs.push_back(tv);
            });
            // A cached driver still holds the old address and client key. Dropping it makes the
            // next `driver` call start from what was just saved.
            if (auto cached = drivers_.find(cert); cached != drivers_.end()) {
                cached->second->close();
                drivers_.erase(cached);
            }
            server_.log("TV added: " + tv.name +
                      (tv.macs.empty() ? " (it didn't give its hardware address, so it can't be turned on)" : ""));
            done(std::nullopt);
        });
    };
    // Takes the driver as a parameter and captures nothing: parameters are copied into the
    // coroutine's frame, while captures would end with the lambda object as soon as `add` returns.
    auto task = [](std::shared_ptr<LGTV> tv) -> Task<TVSaved> {
        std::exception_ptr error;
        TVSaved learned;
        try {
            learned = co_await tv->pair();
        } catch (...) {
            error = std::current_exception();
        }
        // Reached after success and failure alike, so the pairing session is closed before the
        // result is handed on.
        tv->close();
        if (error) std::rethrow_exception(error);
        co_return learned;
    };
    spawn(*links_, task(pairing), finished);
}

// Removes the saved entry, the client key and the cached driver, and gives false for an unknown
// certificate. Timers for the TV are left alone here; `removeTV` deals with them.
bool TVControl::remove(const std::string& cert) {
    auto tvs = server_.store().tvs();
    auto tv = std::find_if(tvs.begin(), tvs.end(), [&](const SavedTV& t) { return t.cert == cert; });
    if (tv == tvs.end()) return false;
    const std::string name = tv->name;
    server_.store().removeTV(cert);
    TVKeys::set(cert, std::nullopt);
    if (auto cached = drivers_.find(cert); cached != drivers_.end()) {
        cached->second->close();
        drivers_.erase(cached);
    }
    server_.log("TV removed: " + name);
    return true;
}

// Folds the driver's many error codes into the few a phone is told. For instance "unreachable" and
// "timeout" both become "not_found" with one message. A TV error with another code becomes
// "failed" with its own message, and any other exception becomes "failed" with none.
TVControl::Failure TVControl::failure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const TVError& e) {
        if (e.code == "not_home" || e.code == "bad_request") return {"bad_request", std::nullopt, e.message};
        if (e.code == "identity_changed")
            return {"identity_changed", std::nullopt, "A different TV answered at that address, so this Mac stopped."};
        if (e.code == "not_found" || e.code == "unreachable" || e.code == "timeout")
            return {"not_found", std::nullopt, "This Mac couldn't find the TV. Check they're on the same network."};
        if (e.code == "denied" || e.code == "no_answer")
            return {"denied", std::nullopt, "The TV didn't allow this Mac. Try again, and press Allow on the TV."};
        if (e.code == "needs_permission")
            return {"needs_permission", "local_network",
                    "Allow Corvane Remote on the local network: System Settings \u203A Privacy & Security \u203A Local Network."};
        return {"failed", std::nullopt, e.message};
    } catch (...) {
        return {"failed", std::nullopt, std::nullopt};
    }
}

// Saves what a driver learned while in use. A report for a TV that has since been removed is
// ignored, so it can't bring the TV back.
void TVControl::keep(const std::string& cert, const TVSaved& learned) {
    auto tvs = server_.store().tvs();
    auto tv = std::find_if(tvs.begin(), tvs.end(), [&](const SavedTV& t) { return t.cert == cert; });
    if (tv == tvs.end()) return;
    const auto stored = TVKeys::get(cert);
    // The stored key is written only when it differs. A report without a key deletes the stored
    // one, so the next driver starts without it.
    if (learned.clientKey && learned.clientKey != stored) TVKeys::set(cert, learned.clientKey);
    else if (!learned.clientKey && stored) TVKeys::set(cert, std::nullopt);
    SavedTV updated = *tv;
    if (learned.address != updated.address) server_.log("a TV was found at a new address");
    updated.address = learned.address;
    // An empty list means no addresses were learned, so the saved ones are kept; turning the TV on
    // depends on them.
    if (!learned.macs.empty()) updated.macs = learned.macs;
    server_.store().change([&](StoreFile& file) {
        auto at = std::find_if(file.tvs.begin(), file.tvs.end(), [&](const SavedTV& t) { return t.cert == cert; });
        if (at != file.tvs.end()) *at = updated;
    });
}

// ---- phones --------------------------------------------------------------------------------------

void TVControl::find(Conn& conn, const Message& msg) {
    const std::int64_t id = Fields::id(msg).value_or(0);
    auto kinds = TVSearch::kinds(requestField(msg, "ssdp"));
    auto secs = TVSearch::seconds(requestField(msg, "seconds"));
    if (!kinds || !secs) return conn.send(Replies::error("bad_request", id));
    // One search per connection at a time. The mark goes when the reply is sent or when
    // `connectionClosed` runs.
    if (finding_.contains(&conn)) return conn.send(Replies::error("busy", id));
    finding_.insert(&conn);
    std::weak_ptr<Conn> weakConn = conn.weak_from_this();
    ServerRef server(server_);
    std::weak_ptr<bool> alive = alive_;
    // The saved TVs are listed whenever they answer, however many others do.
    std::set<std::string> saved;
    for (const auto& tv : server_.store().tvs()) saved.insert(tv.address);
    // The search holds its thread until it has finished, so it runs on its own queue and not on
    // the server's. `this` is captured but used only after the return to the server's queue and
    // the `alive` check.
    tvNetworkQueue().async([this, alive, server, weakConn, id, kinds = *kinds, secs = *secs, saved = std::move(saved)] {
        Message reply;
        try {
            auto answers = TVFind::search(kinds, secs, saved);
            reply = {{"t", "tv.found"}, {"id", id}, {"answers", answers}};
            server.log("searched the network for TVs for a phone: " + std::to_string(answers.size()) + " answer" +
                     (answers.size() == 1 ? "" : "s"));
        } catch (const TVFind::Failure& failure) {
            if (failure.kind == TVFind::Failure::Kind::noPermission) {
                reply = Replies::error("needs_permission", id, "local_network",
                                       "Allow Corvane Remote in System Settings \u203A Privacy & Security \u203A Local Network.");
                server.log("couldn't search for TVs: macOS hasn't allowed the local network");
            } else {
                reply = Replies::error("failed", id, std::nullopt, "This Mac couldn't search the network.");
                server.log("couldn't search for TVs: failed (" + failure.reason + ")");
            }
        }
        server.async([this, alive, weakConn, reply](ServerServices&) {
            if (!alive.lock()) return;
            auto conn = weakConn.lock();
            // A connection that has gone was already unmarked by `connectionClosed`, so there is
            // nothing left to erase.
            if (!conn) return;
            finding_.erase(conn.get());
            conn->send(reply);
        });
    });
}

// Checks all that the phone sent before the pairing begins, and answers bad_request to the first
// thing that doesn't fit. The reply to a valid request comes only when the pairing ends, which
// includes the wait for the user at the TV.
void TVControl::add(Conn& conn, const Message& msg) {
    const std::int64_t id = Fields::id(msg).value_or(0);
    auto refuse = [&] { conn.send(Replies::error("bad_request", id)); };
    auto brand = Fields::string(msg, "brand");
    const auto available = brands();
    if (!brand || std::find(available.begin(), available.end(), *brand) == available.end()) return refuse();
    auto address = Fields::string(msg, "address");
    if (!address || address->size() >= 16 || !isHome(*address)) return refuse();
    // Kept as plain dotted decimal, so no later reader takes "010" for an octal eight.
    const auto bytes = *TVSearch::ipv4(*address);
    address = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
              std::to_string(bytes[3]);
    auto cert = Fields::string(msg, "cert");
    if (!cert || !TVRun::isCert(*cert)) return refuse();
    std::optional<std::string> name;
    // A missing or null name is allowed, while one of another type or over 200 bytes is refused. A
    // name that is empty after cleaning counts as not given, so the earlier name or "TV" is used.
    if (const Message* given = requestField(msg, "name"); given && !given->is_null()) {
        if (!given->is_string() || given->get_ref<const std::string&>().size() > 200) return refuse();
        const std::string cleaned = TVCatalogue::text(*given);
        if (!cleaned.empty()) name = cleaned;
    }
    std::weak_ptr<Conn> weakConn = conn.weak_from_this();
    // `this` needs no check of its own, because the pairing's result is dropped before it gets
    // here if the control has gone.
    add(*brand, *address, *cert, name, [this, weakConn, id](std::optional<Failure> failed) {
        auto c = weakConn.lock();
        if (failed) {
            if (c) c->send(Replies::error(failed->code, id, failed->detail, failed->msg));
            return;
        }
        if (c) c->send(Replies::ok(id));
        // Sent even when the phone that asked has disconnected, since the list changed for the
        // others too.
        server_.broadcast({{"t", "state"}, {"tvs", list()}});
    });
}

// The order matters: the TV's timers are dropped first, so that `refreshAwake_` no longer counts
// them when it decides whether the Mac must stay awake. An unknown certificate changes nothing and
// sends nothing.
void TVControl::removeTV(const std::string& cert) {
    if (!remove(cert)) return;
    const std::size_t stopped = dropTimers_ ? dropTimers_(cert) : 0;
    if (stopped > 0) server_.log(std::to_string(stopped) + " timer(s) for that TV stopped");
    if (refreshAwake_) refreshAwake_();
    server_.broadcast({{"t", "state"}, {"tvs", list()}});
}

// Moves to the server's queue, so the menu can call it from its own thread.
void TVControl::removeTVFromMenu(const std::string& cert) {
    std::weak_ptr<bool> alive = alive_;
    ServerRef(server_).async([this, alive, cert](ServerServices&) {
        if (alive.lock()) removeTV(cert);
    });
}

namespace {

// How many timer runs use each driver now; TV queue only. A run closes its driver only when no
// other run still uses it, since closing drops the session under a request the other awaits.
using DriverUses = std::map<const LGTV*, int>;

// Runs one timer's steps in order and stops at the first that fails. Everything is passed by value
// or shared pointer, so a run doesn't depend on the control still being there; the raw queue
// pointer must outlive it.
Task<void> timerSteps(DispatchQueue* queue, TVControl::TimerRun run, ServerRef server, std::shared_ptr<DriverUses> uses) {
    if (run.driver) ++(*uses)[run.driver.get()];
    std::size_t ran = 0;
    std::exception_ptr error;
    for (std::size_t i = 0; i < run.steps.size() && !error; ++i) {
        const Message& step = run.steps[i];
        try {
            // The delay goes between steps, not before the first: three steps with 500 ms wait
            // twice, 1000 ms in all. A failure in the wait itself ends the run like a failed step.
            if (i > 0 && run.delayMs > 0) {
                auto pause = sleepFor(*queue, std::chrono::milliseconds(run.delayMs));
                co_await std::move(pause);
            }
            const Message* tv = requestField(step, "tv");
            const Message* wait = requestField(step, "wait");
            // Without a driver a TV step isn't run here; it goes on to the checks below and,
            // unless it has a whole-number "wait", to `macStep`.
            if (tv && tv->is_string() && run.driver) {
                server.log("timer: TV step " + tv->get<std::string>());
                auto done = run.driver->run(step);
                co_await std::move(done);
            } else if (wait && wait->is_number_integer()) {
                // Held between 0 and 5000 ms, so a wait of 9000 becomes 5000 and one of -5 becomes
                // 0.
                const auto ms = std::clamp<std::int64_t>(wait->get<std::int64_t>(), 0, 5000);
                auto pause = sleepFor(*queue, std::chrono::milliseconds(ms));
                co_await std::move(pause);
            } else {
                auto outcome = std::make_shared<Pending<bool>>(*queue);
                run.macStep(step, [outcome, queue](std::exception_ptr e) {
                    // The Mac step may finish on another thread, so its outcome is settled on the
                    // TV queue, where this task is waiting.
                    queue->async([outcome, e] {
                        if (e) outcome->reject(e);
                        else outcome->resolve(true);
                    });
                });
                auto done = outcome->wait();
                co_await std::move(done);
            }
            ++ran;
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const TVError& e) {
            // TV errors are only logged here. Errors of other kinds, such as those from a Mac
            // step, go to the run's `failed` callback if it has one.
            server.log("timer went off: stopped at a TV step, " + e.description());
        } catch (...) {
            if (run.failed) run.failed(error);
        }
    } else {
        server.log("timer went off: ran " + std::to_string(ran) + " step(s)");
    }
    // Step errors were caught above, so a failed run gives up its use too. With two runs on one
    // driver the count goes from 2 to 1 when the first ends, leaving the session open, and to 0
    // when the second ends, which closes it.
    if (run.driver && --(*uses)[run.driver.get()] == 0) {
        uses->erase(run.driver.get());
        run.driver->close();
    }
}

}  // namespace

// The table is kept as a `shared_ptr<void>` because its type is local to these sources. The cast
// back is valid only while `DriverUses` is the one type ever stored there. Each run shares the
// table, so it lasts until the final run has ended.
void TVControl::runTimer(TimerRun run) {
    static_assert(std::is_same_v<decltype(timerUses_), std::shared_ptr<void>>);
    if (!timerUses_) timerUses_ = std::make_shared<DriverUses>();
    spawn(*links_, timerSteps(links_.get(), std::move(run), ServerRef(server_), std::static_pointer_cast<DriverUses>(timerUses_)));
}

void TVControl::declare(MessageRoutes& routes) {
    TVRequests::addRoutes(routes, routes.serve<TVRequests>(*this));
}

// Phones are told of the "tv" feature only when a brand can be used, so a Mac without a readable
// catalogue doesn't offer it.
void TVControl::addToWelcome(Message& welcome) {
    auto b = brands();
    if (b.empty()) return;
    welcome["features"].push_back("tv");
    welcome["tv_brands"] = b;
}

// Unlike the welcome, this doesn't depend on the catalogue: the saved TVs are listed even when
// none can be controlled.
void TVControl::addToStartingState(const PairedPhone&, Message& state) { state["tvs"] = list(); }

// Marks are raw pointers, so one left behind could make a new connection at the same memory
// address look busy.
void TVControl::connectionClosed(Conn& conn) { finding_.erase(&conn); }

}  // namespace corvane
