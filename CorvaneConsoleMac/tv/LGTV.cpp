/*
 * Controls an LG TV through one registered session and a second socket for remote buttons. A step
 * goes from run() to request(), which gets a session from ready(), connecting and registering if
 * needed, waits its turn in pace() and awaits the answer. Button presses instead go through
 * buttons(), whose socket address comes from a request on the main session. Both connections are
 * opened once and shared by callers that arrive meanwhile, and losing the session drops the button
 * socket too. A new address, client key or hardware address is reported through the saved-data
 * callback.
 */
#include "CorvaneConsoleMac/tv/LGTV.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "CorvaneCore/tv/SSAPReading.h"
#include "CorvaneCore/tv/TVURL.h"

namespace corvane {

namespace {

using json = nlohmann::json;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold.
std::string lowered(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The search resumes after the inserted text, so a replacement that contains `what` doesn't loop.
// `what` must not be empty.
std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

TVError notFound() {
    return TVError("not_found",
                   "No TV with this TV's certificate answered. Check it's on and on the same network as this computer.");
}
TVError notHome() { return TVError("not_home", "TVs can only be reached on the home network."); }
TVError cant(std::optional<std::string> detail = std::nullopt) {
    return TVError("cant", "This TV can't do that.", std::move(detail));
}
TVError sessionClosed() { return TVError("closed", "The TV's connection closed."); }

// Returns a pointer into `o`, valid only while `o` lives, or null when `o` isn't an object or
// lacks the key.
const json* answerField(const json& o, const char* key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

}  // namespace

// Gives null when the catalogue has no "lg" brand or that brand has no connect URL, so every LGTV
// that exists has one. Missing callbacks become empty functions, which lets the rest call them
// without a check.
std::shared_ptr<LGTV> LGTV::make(const std::string& cert, TVSaved saved, const TVCatalogue& catalogue,
                                 TVEnvironment env, std::function<void(const TVSaved&)> onSaved,
                                 std::function<void()> onAsking) {
    auto brand = catalogue.brands.find("lg");
    if (brand == catalogue.brands.end() || !brand->second.connectURL) return nullptr;
    std::shared_ptr<LGTV> tv(new LGTV());
    tv->cert_ = lowered(cert);
    tv->saved_ = std::move(saved);
    tv->catalogue_ = catalogue;
    tv->brand_ = brand->second;
    tv->connectURL_ = *brand->second.connectURL;
    tv->env_ = std::move(env);
    tv->onSaved_ = onSaved ? std::move(onSaved) : [](const TVSaved&) {};
    tv->onAsking_ = onAsking ? std::move(onAsking) : [] {};
    return tv;
}

// ---- sessions ------------------------------------------------------------------------------------

Task<std::shared_ptr<SSAPSession>> LGTV::ready() {
    // Keeps this object alive while the coroutine is suspended, even if the caller lets go of it.
    auto self = shared_from_this();
    // A session that has closed is cleared here at once, without waiting for its queued close
    // handler.
    if (session_) {
        if (session_->isOpen()) co_return session_;
        lost(session_);
    }
    // Callers that arrive during a connection attempt wait for its result; separate attempts could
    // each put a pairing prompt on the TV.
    if (connecting_) {
        auto shared = connecting_;
        co_return co_await shared->wait();
    }
    auto pending = std::make_shared<Pending<std::shared_ptr<SSAPSession>>>(*env_.queue);
    // Must be set before the first co_await, as another caller can get in while this one is
    // suspended.
    connecting_ = pending;
    std::exception_ptr error;
    std::shared_ptr<SSAPSession> session;
    try {
        session = co_await opening();
        // Must come before readMacs(), whose requests call ready() again: they find this open
        // session, where otherwise they would wait on `connecting_`, which is this very attempt.
        session_ = session;
        if (saved_.macs.empty()) co_await readMacs();
    } catch (...) {
        error = std::current_exception();
    }
    // Cleared before the waiters are told, so one that tries again after a failure starts a new
    // attempt instead of joining the finished one.
    if (connecting_ == pending) connecting_.reset();
    if (error) {
        pending->reject(error);
        std::rethrow_exception(error);
    }
    pending->resolve(session);
    co_return session;
}

// Tries the saved address first and searches the network only if nothing answers there, then
// registers on whichever connection opened.
Task<std::shared_ptr<SSAPSession>> LGTV::opening() {
    std::shared_ptr<SSAPSession> session;
    bool search = false;
    try {
        auto awaited1 = openSession(saved_.address);
        session = co_await std::move(awaited1);
    } catch (const TVError& e) {
        // Only a TV that can't be reached starts a search; any other error goes straight to the
        // caller.
        if (e.code != "unreachable" && e.code != "timeout") throw;
        if (!env_.find || !brand_.ssdp) throw notFound();
        search = true;
    }
    // The search is outside the catch block because C++ doesn't allow co_await inside a handler.
    if (search) {
        auto awaited2 = env_.find(*brand_.ssdp, env_.limits.search);
        const auto found = co_await std::move(awaited2);
        // Starting with the saved address keeps it from being tried twice, and insert() reports
        // false for an address the search found more than once.
        std::set<std::string> tried{saved_.address};
        for (const auto& address : found) {
            if (!env_.isHome(address) || !tried.insert(address).second) continue;
            try {
                auto awaited3 = openSession(address);
                session = co_await std::move(awaited3);
            } catch (const std::exception&) {
                // Another device, or another TV with another certificate, may have answered.
                continue;
            }
            // The connection was opened against this TV's certificate, so the TV has moved to a
            // new address, which is kept for next time.
            saved_.address = address;
            onSaved_(saved_);
            break;
        }
        if (!session) throw notFound();
    }
    std::exception_ptr error;
    std::string key;
    try {
        auto awaited4 = registerOn(session);
        key = co_await std::move(awaited4);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // No one else holds this session yet, so a failed registration has to close it here.
        session->close();
        std::rethrow_exception(error);
    }
    if (!saved_.clientKey || *saved_.clientKey != key) {
        saved_.clientKey = key;
        onSaved_(saved_);
    }
    co_return session;
}

Task<std::shared_ptr<SSAPSession>> LGTV::openSession(std::string address) {
    if (!env_.isHome(address)) throw notHome();
    const std::string url = replaceAll(connectURL_, "{address}", address);
    if (!TVURL::parse(url)) throw notHome();
    std::weak_ptr<LGTV> weak = weak_from_this();
    std::shared_ptr<SSAPSession> session;
    DispatchQueue* queue = env_.queue;
    // Writes to the local `session` by reference, which works because the coroutine's frame stays
    // in place while open() is awaited. The close handler holds weak pointers: a strong one to the
    // session would make it own itself, and one to the TV would keep that alive.
    std::function<void(TVLink&)> then = [&session, weak, queue](TVLink& link) {
        session = SSAPSession::make(link.shared_from_this());
        std::weak_ptr<SSAPSession> weakSession = session;
        session->onClose = [weak, weakSession, queue] {
            // Queued as a separate block, so lost() doesn't run in the middle of the session's own
            // close callback.
            queue->async([weak, weakSession] {
                auto tv = weak.lock();
                auto s = weakSession.lock();
                if (tv && s) tv->lost(s);
            });
        };
    };
    auto opened = TVLink::open(url, cert_, *queue, env_.limits.connect, std::move(then));
    co_await std::move(opened);
    co_return session;
}

// A late close from an old session is ignored, so it can't clear a newer one. The button socket is
// dropped too, since its address was obtained through the lost session.
void LGTV::lost(const std::shared_ptr<SSAPSession>& session) {
    if (session_ != session) return;
    session_.reset();
    if (pointer_) pointer_->close();
    pointer_.reset();
    pointerOpening_.reset();
}

Task<std::string> LGTV::registerOn(std::shared_ptr<SSAPSession> session) {
    json payload = {{"forcePairing", false},
                    {"pairingType", brand_.pairingType.value_or("PROMPT")},
                    {"manifest", {{"manifestVersion", 1}, {"appVersion", "1.1"}, {"permissions", brand_.permissions}}}};
    // Sends the key from an earlier pairing, if there is one, so the TV can recognise this
    // computer.
    if (saved_.clientKey) payload["client-key"] = *saved_.clientKey;
    json message = {{"type", "register"}, {"id", "register_0"}, {"payload", payload}};
    auto asking = onAsking_;
    // Judges each message that comes in for the registration. One that says the TV is asking its
    // user triggers the callback, and the outcome tells the session whether to go on waiting.
    SSAPSession::Answer judge = [asking](const json& msg) {
        auto judged = SSAPReading::registration(msg);
        if (judged.asking) asking();
        return judged.outcome;
    };
    auto sent = session->send(std::move(message), env_.limits.approve,
                              TVError("no_answer", "Nobody pressed Allow on the TV in time."), std::move(judge));
    json answer = co_await std::move(sent);
    if (auto key = SSAPReading::clientKey(answer)) co_return *key;
    // An answer without a key is accepted when one is already stored; only a first pairing without
    // a key fails.
    if (saved_.clientKey) co_return *saved_.clientKey;
    throw TVError("no_key", "The TV didn't give this computer a key.");
}

// The two queries are independent and their errors are swallowed, so one answer is enough and a TV
// that gives neither can still be used.
Task<void> LGTV::readMacs() {
    json network, software;
    bool haveNetwork = false, haveSoftware = false;
    auto query = [this](const char* name) -> std::optional<std::string> {
        auto q = brand_.queries.find(name);
        return q == brand_.queries.end() ? std::nullopt : std::optional<std::string>(q->second);
    };
    try {
        auto awaited5 = request(query("network"), std::nullopt);
        network = co_await std::move(awaited5);
        haveNetwork = true;
    } catch (const std::exception&) {
    }
    try {
        auto awaited6 = request(query("software"), std::nullopt);
        software = co_await std::move(awaited6);
        haveSoftware = true;
    } catch (const std::exception&) {
    }
    auto macs = LGReading::macs(haveNetwork ? &network : nullptr, haveSoftware ? &software : nullptr);
    // An empty result doesn't overwrite addresses already known, which powerOn() needs when the TV
    // can't be asked.
    if (!macs.empty() && macs != saved_.macs) {
        saved_.macs = macs;
        onSaved_(saved_);
    }
}

Task<void> LGTV::pace() {
    Clock& clock = env_.queue->clock();
    const TimePoint now = clock.now();
    const auto second = std::chrono::duration_cast<Duration>(std::chrono::seconds(1));
    while (!slots_.empty() && slots_.front() <= now - second) slots_.pop_front();
    std::erase_if(slots_, [&](TimePoint t) { return t <= now - second; });
    TimePoint at = now;
    // A limit of zero would make the index below run past the end, so at least 1 is used.
    const auto limit = static_cast<std::size_t>(std::max(1, env_.limits.perSecond));
    if (slots_.size() >= limit) at = std::max(now, slots_[slots_.size() - limit] + second);
    // Booked before the wait, so callers that arrive during it count this message as well.
    slots_.push_back(at);
    if (at > now) {
        auto wait = sleepFor(*env_.queue, at - now);
        co_await std::move(wait);
    }
}

Task<nlohmann::json> LGTV::request(std::optional<std::string> uri, std::optional<json> payload) {
    // Lets callers pass on a query the catalogue may lack; they get "cant" before any connection
    // is made.
    if (!uri) throw cant();
    auto self = shared_from_this();
    auto session = co_await ready();
    co_await pace();
    // The numeric ids keep answers apart and can't clash with the "register_0" used for
    // registration.
    json message = {{"type", "request"}, {"id", std::to_string(nextId_++)}, {"uri", *uri}};
    if (payload) message["payload"] = *payload;
    SSAPSession::Answer judge = [](const json& msg) { return SSAPReading::request(msg).outcome; };
    auto sent = session->send(std::move(message), env_.limits.reply, TVError("timeout", "The TV didn't answer."), std::move(judge));
    co_return co_await std::move(sent);
}

Task<TVSaved> LGTV::pair() {
    auto self = shared_from_this();
    co_await ready();
    // Reads the hardware addresses even when some are already saved, whereas ready() does so only
    // when there are none.
    co_await readMacs();
    co_return saved_;
}

void LGTV::close() {
    env_.queue->async([self = shared_from_this()] {
        // The members are emptied before the sockets are closed, so the close handlers that follow
        // find nothing left to clear.
        auto session = std::move(self->session_);
        auto pointer = std::move(self->pointer_);
        self->session_.reset();
        self->pointer_.reset();
        self->pointerOpening_.reset();
        if (session) session->close();
        if (pointer) pointer->close();
    });
}

// ---- steps, power and buttons -----------------------------------------------------------------

Task<void> LGTV::run(json step) {
    // The catalogue's template for the step decides the route, tried in this order: wake the TV,
    // press a button, send a request. A template with none of these ends in "cant".
    auto self = shared_from_this();
    TVCatalogue::Checked checked;
    try {
        checked = catalogue_.computerStep(step);
    } catch (const TVRuleProblem& problem) {
        throw TVError(problem.code, problem.message);
    }
    auto found = brand_.steps.find(checked.id);
    if (found == brand_.steps.end()) throw cant();
    const json templ = found->second;
    if (const json* wake = answerField(templ, "wake"); wake && wake->is_boolean() && wake->get<bool>()) {
        co_await powerOn();
        co_return;
    }
    if (const json* button = answerField(templ, "button"); button && button->is_string()) {
        auto awaited7 = press(TVCatalogue::fillName(button->get<std::string>(), checked.values));
        co_await std::move(awaited7);
        co_return;
    }
    if (const json* ssap = answerField(templ, "ssap"); ssap && ssap->is_string()) {
        // Turning off has its own path, because the TV may drop the connection instead of
        // answering.
        if (checked.id == "power_off") {
            auto awaited8 = powerOff(ssap->get<std::string>());
            co_await std::move(awaited8);
            co_return;
        }
        std::optional<json> payload;
        if (const json* p = answerField(templ, "payload")) payload = TVCatalogue::fill(*p, checked.values);
        std::optional<TVError> noSuchService;
        try {
            auto awaited9 = request(ssap->get<std::string>(), payload);
            co_await std::move(awaited9);
        } catch (const TVError& e) {
            // This wording from the TV means it lacks the feature, so it becomes "cant"; every
            // other error passes through unchanged. Lower-casing makes the match independent of
            // how the TV writes it.
            if (e.code != "tv_error" || lowered(e.detail.value_or("")).find("no such service or method") == std::string::npos)
                throw;
            noSuchService = cant(e.detail);
        }
        if (noSuchService) throw *noSuchService;
        co_return;
    }
    throw cant();
}

Task<std::string> LGTV::power() {
    auto self = shared_from_this();
    auto q = brand_.queries.find("power_state");
    if (q == brand_.queries.end()) throw cant();
    auto awaited10 = request(q->second, std::nullopt);
    json answer = co_await std::move(awaited10);
    co_return LGReading::power(&answer);
}

Task<void> LGTV::powerOff(std::string uri) {
    // A TV that already reports "off" isn't sent the command. If the query itself fails, that
    // error ends the step.
    if (co_await power() == "off") co_return;
    try {
        auto awaited11 = request(uri, std::nullopt);
        co_await std::move(awaited11);
    } catch (const TVError& e) {
        // The TV drops the connection as it turns off.
        if (e.code != "closed") throw;
    }
}

Task<void> LGTV::powerOn() {
    if (saved_.macs.empty())
        throw TVError("no_mac", "This computer doesn't know how to turn the TV on: the TV didn't give its hardware address.");
    // At most the first four saved addresses are used.
    std::vector<std::string> macs(saved_.macs.begin(), saved_.macs.begin() + std::min<std::size_t>(4, saved_.macs.size()));
    std::vector<std::string> hosts;
    hosts.push_back(saved_.address);
    auto awaited12 = env_.wake(std::move(macs), std::move(hosts));
    const int sent = co_await std::move(awaited12);
    if (sent <= 0)
        throw TVError("wake_failed", "Couldn't send the signal to turn the TV on. Check this computer is on the same network.");
    Clock& clock = env_.queue->clock();
    // The wait is counted from when the wake signal was sent, not from the start of the step.
    const TimePoint deadline = clock.now() + seconds(env_.limits.turnOnWait);
    auto q = brand_.queries.find("power_state");
    std::optional<std::string> uri = q == brand_.queries.end() ? std::nullopt : std::optional<std::string>(q->second);
    for (;;) {
        bool on = false;
        try {
            // Each try goes through ready(), so it also reconnects once the TV is back on the
            // network. Errors are expected while it starts up and just lead to another try a
            // second later.
            auto awaited13 = request(uri, std::nullopt);
            json answer = co_await std::move(awaited13);
            on = LGReading::power(&answer) != "off";
        } catch (const std::exception&) {
        }
        if (on) co_return;
        // Checked after a try, so there is at least one, and a try under way at the deadline is
        // still allowed to finish.
        if (clock.now() >= deadline) throw TVError("not_on", "The TV didn't come on.");
        auto awaited14 = sleepFor(*env_.queue, seconds(1.0));
        co_await std::move(awaited14);
    }
}

Task<void> LGTV::press(std::string name) {
    // The name goes into a line-based text message, so a line break or colon in it would change
    // the message's structure. "VOLUMEUP" passes; lower-case letters and an empty name are
    // refused.
    const bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!ok) throw cant();
    auto self = shared_from_this();
    auto socket = co_await buttons();
    co_await pace();
    socket->send("type:button\nname:" + name + "\n\n");
}

Task<std::shared_ptr<TVLink>> LGTV::buttons() {
    if (pointer_) co_return pointer_;
    if (pointerOpening_) {
        auto shared = pointerOpening_;
        co_return co_await shared->wait();
    }
    auto pending = std::make_shared<Pending<std::shared_ptr<TVLink>>>(*env_.queue);
    pointerOpening_ = pending;
    std::exception_ptr error;
    std::shared_ptr<TVLink> link;
    try {
        // Thrown inside the try so that callers waiting on `pending` get the error as well.
        if (!brand_.pointer) throw cant();
        auto awaited15 = request(*brand_.pointer, std::nullopt);
        json answer = co_await std::move(awaited15);
        const std::string url = pointerURL(answerField(answer, "socketPath"));
        std::weak_ptr<LGTV> weak = weak_from_this();
        DispatchQueue* queue = env_.queue;
        std::function<void(TVLink&)> then = [weak, queue](TVLink& opened) {
            opened.onMessage = [](const std::string&) {};
            std::weak_ptr<TVLink> weakLink = opened.weak_from_this();
            opened.onClose = [weak, weakLink, queue] {
                queue->async([weak, weakLink] {
                    auto tv = weak.lock();
                    auto l = weakLink.lock();
                    // Only the current socket is cleared; the late close of an older one leaves a
                    // newer one in place.
                    if (tv && l && tv->pointer_ == l) tv->pointer_.reset();
                });
            };
        };
        auto opening = TVLink::open(url, cert_, *queue, env_.limits.connect, std::move(then));
        link = co_await std::move(opening);
    } catch (...) {
        error = std::current_exception();
    }
    if (pointerOpening_ == pending) pointerOpening_.reset();
    // The session may have been lost while this socket was opening. lost() couldn't close it then,
    // as `pointer_` wasn't set yet, so it is closed here instead of being kept without a session.
    if (!error && !session_) {
        link->close();
        error = std::make_exception_ptr(sessionClosed());
    }
    if (error) {
        pending->reject(error);
        std::rethrow_exception(error);
    }
    pointer_ = link;
    pending->resolve(link);
    co_return link;
}

// Accepts the TV's answer only if it is a wss URL to the saved home address with no user or
// password in it, then rebuilds the URL from its checked parts.
std::string LGTV::pointerURL(const json* socketPath) const {
    const TVError bad("bad_pointer", "The TV gave an address for its remote buttons that isn't its own.");
    if (!socketPath || !socketPath->is_string()) throw bad;
    auto url = TVURL::parse(socketPath->get<std::string>());
    if (!url || lowered(url->scheme) != "wss" || lowered(url->host) != lowered(saved_.address) ||
        !env_.isHome(saved_.address) || url->user || url->password)
        throw bad;
    std::optional<std::uint16_t> port = url->port;
    // A URL without a port takes the one from the brand's connect URL; "tv" merely stands in for
    // the address so that the template can be parsed.
    if (!port)
        if (auto templ = TVURL::parse(replaceAll(connectURL_, "{address}", "tv"))) port = templ->port;
    return "wss://" + url->host + (port ? ":" + std::to_string(*port) : std::string()) + url->target;
}

}  // namespace corvane
