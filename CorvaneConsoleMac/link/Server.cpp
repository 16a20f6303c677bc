#include "CorvaneConsoleMac/link/Server.h"

#include <algorithm>

#include "CorvaneConsoleMac/link/BLELink.h"
#include "CorvaneConsoleMac/link/BluetoothPeripheral.h"
#include "CorvaneCore/link/Identifiers.h"
#include "CorvaneCore/link/Spec.h"

namespace corvane {

namespace {

// Until the areas are attached, the link tells nobody.
class NoEvents final : public LinkEvents {
public:
    void start() override {}
    void startWatching() override {}
    void stop() override {}
    void message(Conn&, const Message&) override {}
    void addToWelcome(Message&) override {}
    void addToStartingState(const PairedPhone&, Message&) override {}
    void connectionClosed(Conn&) override {}
    void phoneRemoved(const std::string&) override {}
    void controlStopped(const std::string&) override {}
    void approvalShown() override {}
};

}  // namespace

std::shared_ptr<Server> Server::create(Config cfg, Store& store, LogFunction log, Options options) {
    return std::make_shared<Server>(Tag{}, std::move(cfg), store, std::move(log), options);
}

Server::Server(Tag, Config c, Store& st, LogFunction lg, Options options)
    : cfg(std::move(c)),
      identityKey(X25519PrivateKey::fromRaw(st.identity())),
      allowLoopback(options.allowLoopback),
      queue_("corvaneconsole.server", options.clock ? *options.clock : Clock::system()),
      store_(st),
      log_(lg ? std::move(lg) : LogFunction([](const std::string&) {})),
      events_(std::make_shared<NoEvents>()) {}

Server::~Server() { stop(); }

void Server::stop() {
    if (queue_.isCurrent())
        teardown();
    else
        queue_.sync([this] { teardown(); });
}

void Server::teardown() {
    ticker.reset();
    ridTimer.reset();
    waitingForSlot_.reset();
    if (listener) listenerFailed(listener, false);
    listener.reset();
    // Dropping the connections cuts their links; nothing is reported any more.
    auto dropped = std::move(conns);
    conns.clear();
    dropped.clear();
    auto closing = std::move(lingering);
    lingering.clear();
    closing.clear();
    bluetooth.reset();
    events_->stop();
}

void Server::attach(std::shared_ptr<LinkEvents> events) { events_ = std::move(events); }

void Server::start() {
    std::weak_ptr<Server> weak = shared_from_this();
    events_->start();
    queue_.async([weak] {
        if (auto s = weak.lock()) s->listen(s->cfg.port, true);
    });
    ticker.emplace(queue_, seconds(tickInterval), [weak] {
        if (auto s = weak.lock()) s->tick();
    });
    ridTimer.emplace(queue_, seconds(announceInterval), [weak] {
        if (auto s = weak.lock()) s->announce();
    });
    events_->startWatching();
    queue_.async([weak] {
        auto s = weak.lock();
        if (!s) return;
        BluetoothPeripheral::ServerHooks hooks;
        hooks.acceptBluetooth = [weak](std::shared_ptr<BLELink> link) {
            if (auto s = weak.lock()) s->acceptBluetooth(std::move(link));
        };
        hooks.bleInfo = [weak] {
            auto s = weak.lock();
            return s ? s->bleInfo() : Bytes{};
        };
        hooks.log = [weak](const std::string& line) {
            if (auto s = weak.lock()) s->log(line);
        };
        s->bluetooth = std::make_shared<BluetoothPeripheral>(std::move(hooks), s->queue_);
        s->bluetooth->start();
    });
}

void Server::handle(const std::shared_ptr<Conn>& conn, const Message& msg) {
    if (conn && conn->phone) events_->message(*conn, msg);
}

std::size_t Server::handshakes() const {
    return static_cast<std::size_t>(std::count_if(conns.begin(), conns.end(), [](const auto& entry) {
        return entry.second->state == Conn::State::handshake;
    }));
}

std::shared_ptr<Conn> Server::admit(std::shared_ptr<Link> link, std::optional<Conn::RateStamp> stamp) {
    auto conn = Conn::make(std::move(link), shared_from_this());
    conn->rateStamp = std::move(stamp);
    conn->admitted = ++admissions_;
    conns[conn.get()] = conn;
    conn->start();
    return conn;
}

void Server::acceptBluetooth(std::shared_ptr<BLELink> link) {
    makeRoomForAHandshake();
    admit(std::move(link), std::nullopt);
}

bool Server::makeRoomForAHandshake(const std::optional<std::string>& newcomerKey, bool waitForGrace) {
    if (handshakes() < maxHandshakes) return true;
    // A message 1 that has arrived but not yet been read moves its connection on or ends it.
    std::vector<std::shared_ptr<Conn>> waiting;
    for (const auto& [key, conn] : conns)
        if (conn->state == Conn::State::handshake) waiting.push_back(conn);
    for (const auto& conn : waiting) conn->judgeArrived();
    if (handshakes() < maxHandshakes) return true;
    // Still in the handshake means no frame yet: the first frame either moves a connection on or
    // ends it. The address that holds the most slots makes way first; then one that has already
    // named no paired phone; only then the oldest of the rest, which may be a paired phone whose
    // message 1 is still on its way.
    const TimePoint now = queue_.clock().now();
    std::map<std::string, std::size_t> slotsHeld;
    if (newcomerKey) ++slotsHeld[*newcomerKey];
    for (const auto& [key, conn] : conns)
        if (conn->state == Conn::State::handshake && conn->rateStamp) ++slotsHeld[conn->rateStamp->key];
    struct Rank {
        std::size_t held = 0;
        bool stranger = false;
        std::uint64_t admitted = 0;
        // Whether this connection makes way before `other`.
        bool before(const Rank& other) const {
            if (held != other.held) return held > other.held;
            if (stranger != other.stranger) return stranger;
            return admitted < other.admitted;
        }
    };
    auto rankOf = [&](const Conn& conn) {
        Rank rank{1, false, conn.admitted};
        if (!conn.rateStamp) return rank;
        rank.held = slotsHeld[conn.rateStamp->key];
        auto it = strangers.find(conn.rateStamp->key);
        rank.stranger = it != strangers.end() && now - it->second < seconds(acceptSpan);
        return rank;
    };
    std::shared_ptr<Conn> oldest;
    Rank oldestRank;
    for (const auto& [key, conn] : conns) {
        if (conn->state != Conn::State::handshake) continue;
        if (waitForGrace && now - conn->opened < seconds(handshakeGrace)) continue;
        const Rank rank = rankOf(*conn);
        if (!oldest || rank.before(oldestRank)) {
            oldest = conn;
            oldestRank = rank;
        }
    }
    if (!oldest) return false;
    if (!lastRoomMade_ || now - *lastRoomMade_ > seconds(acceptSpan))
        log("many connections are opening without a handshake; the oldest make way for new ones");
    lastRoomMade_ = now;
    // Pushed out by others' load, not by its own address's haste.
    if (!oldest->rateStamp || !newcomerKey || oldest->rateStamp->key != *newcomerKey) uncount(*oldest);
    oldest->close("made way for a newer connection");
    return true;
}

void Server::handshakeSlotFreed() {
    if (!waitingForSlot_ || slotCheckQueued_) return;
    // Called from within a connection's own steps: the waiting connection goes on after them.
    slotCheckQueued_ = true;
    queue_.async([weak = weak_from_this()] {
        auto s = weak.lock();
        if (!s) return;
        s->slotCheckQueued_ = false;
        s->takeWaitingConnection();
    });
}

void Server::markStranger(const Conn& conn) {
    if (!conn.rateStamp) return;
    // Bounded like the accept stamps: a key is here only while it has a stamp within the minute.
    strangers[conn.rateStamp->key] = queue_.clock().now();
}

bool Server::mayHandshake(const Bytes& phoneKey) const {
    // A window kept open past its time for the phone that waits in it still answers the others
    // itself, with "pairing_closed".
    return pairing_.isOpen() || store_.phone(phoneKey).has_value();
}

void Server::tick() {
    const TimePoint now = queue_.clock().now();
    // Closing removes from `conns`, so walk a copy.
    std::vector<std::shared_ptr<Conn>> all;
    all.reserve(conns.size());
    for (auto& [key, conn] : conns) all.push_back(conn);
    for (auto& conn : all) {
        if (conn->state == Conn::State::closed) continue;
        bool early = conn->state == Conn::State::handshake || conn->state == Conn::State::awaitHello;
        if (early && now - conn->opened > seconds(Spec::handshakeTimeout)) {
            conn->close("handshake not finished in time");
        } else if (conn->silentFor(seconds(Spec::silentSessionTimeout))) {
            conn->close("nothing heard for " + std::to_string(static_cast<int>(Spec::silentSessionTimeout)) + " s");
        } else if (conn->state == Conn::State::pending && pairing_.awaitsReveal(*conn) &&
                   now - conn->opened > seconds(pairingCheckTimeout)) {
            conn->close("pairing check not finished in time");
        }
    }
    pairing_.tick(now);
    pruneStamps(now);
}

void Server::logRefusal(const std::string& key, TimePoint) {
    // The count of a host refused again within its minute is logged when the minute is over, so
    // a remote host cannot push the history out of the rotating log.
    if (!refusals_) refusals_ = LogFold::make(queue_, log_, {"the same address", "other addresses"}, maxRefusedHosts);
    refusals_->note(key, "refused connection from a non-local address");
}

std::vector<TimePoint> recentStamps(const std::vector<TimePoint>& list, TimePoint now, Duration span) {
    std::vector<TimePoint> out;
    std::copy_if(list.begin(), list.end(), std::back_inserter(out), [&](TimePoint t) { return t > now - span; });
    return out;
}

// Stamps older than their span count for nothing; a key left without stamps goes, so hosts
// that came once cannot make the maps grow for ever.
void Server::pruneStamps(TimePoint now) {
    if (now - lastPrune_ < seconds(acceptSpan)) return;
    lastPrune_ = now;
    auto prune = [now](std::map<std::string, std::vector<TimePoint>>& map, Duration span) {
        for (auto it = map.begin(); it != map.end();) {
            it->second = recentStamps(it->second, now, span);
            it = it->second.empty() ? map.erase(it) : std::next(it);
        }
    };
    prune(attempts, seconds(acceptSpan));
    std::erase_if(strangers, [&](const auto& entry) { return now - entry.second >= seconds(acceptSpan); });
    pairing_.prune(now);
}

std::optional<std::string> Server::uncount(Conn& conn) {
    if (!conn.rateStamp) return std::nullopt;
    auto stamp = std::move(*conn.rateStamp);
    conn.rateStamp.reset();
    auto it = attempts.find(stamp.key);
    if (it != attempts.end()) {
        auto& list = it->second;
        auto at = std::find(list.begin(), list.end(), stamp.at);
        if (at != list.end()) list.erase(at);
        if (list.empty()) attempts.erase(it);
    }
    return stamp.key;
}

void Server::removed(Conn& conn) {
    auto it = conns.find(&conn);
    // Keep the connection alive until this step is over, even when the table held the last reference.
    std::shared_ptr<Conn> keep = it != conns.end() ? it->second : nullptr;
    if (it != conns.end()) conns.erase(it);
    if (conn.phone) {
        log("phone left: " + conn.phone->displayName() + " (" + transportName(*conn.link) + "): " + conn.closeReason);
    }
    events_->connectionClosed(conn);
    pairing_.connectionClosed(conn);
    reportConnections();
    handshakeSlotFreed();
}

void Server::reportConnections() {
    std::vector<std::string> names;
    for (auto& [key, conn] : conns)
        if (conn->state == Conn::State::active && conn->phone) names.push_back(conn->phone->displayName());
    std::sort(names.begin(), names.end());
    std::weak_ptr<ServerUI> weakUI = ui;
    DispatchQueue::main().async([weakUI, names = std::move(names)]() mutable {
        if (auto u = weakUI.lock()) u->connectionsChanged(std::move(names));
    });
}

std::vector<std::pair<std::string, std::string>> Server::activePhones() {
    return queue_.sync([this] {
        std::vector<std::pair<std::string, std::string>> phones;
        for (auto& [key, conn] : conns)
            if (conn->state == Conn::State::active && conn->phone)
                phones.emplace_back(conn->phone->pid, conn->phone->displayName());
        std::stable_sort(phones.begin(), phones.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        return phones;
    });
}

void Server::broadcast(const Message& msg) {
    for (auto& [key, conn] : conns)
        if (conn->state == Conn::State::active && conn->transport) conn->send(msg);
}

std::vector<std::shared_ptr<Conn>> Server::sessions(const std::string& pid) const {
    std::vector<std::shared_ptr<Conn>> out;
    for (const auto& [key, conn] : conns)
        if (conn->state == Conn::State::active && conn->phone && conn->phone->pid == pid) out.push_back(conn);
    return out;
}

void Server::tellUI(std::function<void(ServerUI&)> work) {
    DispatchQueue::main().async([weakUI = ui, work = std::move(work)] {
        if (auto u = weakUI.lock()) work(*u);
    });
}

std::string Server::currentRotatingID() const { return rotatingID(store_.discoveryKey(), queue_.clock().wallNow()); }

Bytes Server::bleInfo() const {
    std::string pv;
    for (int major : Spec::supportedMajors) pv += (pv.empty() ? "" : ",") + std::to_string(major);
    return bytesOf("{\"pv\":[" + pv + "],\"rid\":\"" + currentRotatingID() + "\"}");
}

}  // namespace corvane
