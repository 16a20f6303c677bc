// Sessions: the phone's hello, opening a session with its welcome and state, the paused and
// locked switches with their broadcasts, the screen-lock reading and removing a paired phone.
#include <algorithm>
#include <cmath>
#include <limits>

#include "CorvaneConsoleMac/link/BluetoothPeripheral.h"
#include "CorvaneConsoleMac/link/Server.h"

#include "CorvaneConsoleMac/link/Wake.h"
#include "CorvaneCore/link/Identifiers.h"
#include "CorvaneCore/link/Spec.h"
#include "CorvaneCore/requests/Characters.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/Foundation/Host.h"
#include "Platform/Foundation/ProcessInfo.h"

namespace corvane {

namespace {

// Always sent, in this order.
const char* const kFeatures[] = {"front_app", "share_files", "volume",   "downloads", "send_to_phone",
                                 "stats",     "clip_image",  "zoom",     "shortcuts", "mic",
                                 "open_file", "now_playing", "audio",    "notes",     "timers",
                                 "mixer",     "tv_find",     "wake_send", "screens",  "streaming"};

// The version text comes from the phone and is kept with its connection, so hello cuts it to this
// many characters.
constexpr std::size_t kProtoVersionChars = 32;

// The majors a hello names: the numbers of its "versions" list, read as integers.
std::vector<long long> helloMajors(const Message& msg) {
    std::vector<long long> out;
    auto it = msg.find("versions");
    // A missing or non-list "versions" gives an empty list, which leaves hello with no common
    // major, so the connection is turned away.
    if (it == msg.end() || !it->is_array()) return out;
    for (const auto& element : *it) {
        if (element.is_number_integer()) {
            out.push_back(element.get<long long>());
        } else if (element.is_number_float()) {
            double value = element.get<double>();
            // Casting NaN, an infinity or a number beyond the integer range is undefined, and
            // 9.2e18 lies just under 2^63. The fraction is cut off, so 1.9 counts as major 1.
            if (std::isfinite(value) && std::fabs(value) < 9.2e18) out.push_back(static_cast<long long>(value));
        }
    }
    return out;
}

}  // namespace

// ---- hello and activation ------------------------------------------------------------------------

void Server::hello(const std::shared_ptr<Conn>& conn, const Message& msg) {
    int best = 0;
    for (long long major : helloMajors(msg))
        if (std::find(Spec::supportedMajors.begin(), Spec::supportedMajors.end(), major) != Spec::supportedMajors.end())
            best = std::max(best, static_cast<int>(major));
    // Only major 1 goes on. If supportedMajors ever gained 2, a phone naming 1 and 2 would reach
    // best = 2 and be turned away here, so this test has to change along with that list.
    if (best != 1) return turnAway(*conn, "closing");

    // Set before the mode is looked at, since sendText later compares it to decide what the phone
    // can take. A hello without a version string counts as 1.0.0.
    auto proto = msg.find("proto_version");
    conn->protoVersion = proto != msg.end() && proto->is_string()
                             ? std::string(Characters::firstCharacters(proto->get_ref<const std::string&>(),
                                                                       kProtoVersionChars))
                             : std::string("1.0.0");

    auto mode = msg.find("mode");
    std::string m = mode != msg.end() && mode->is_string() ? mode->get<std::string>() : std::string();
    if (m == "connect") {
        // The phone is looked up by what the transport knows of the far end, not by a field of the
        // hello.
        auto phone = store_.phone(conn->transport->remoteStatic());
        if (!phone) return turnAway(*conn, "not_paired");
        return activate(conn, *phone);
    }
    if (m == "pair") return pairing_.request(conn, msg);
    turnAway(*conn, "closing");
}

// Makes the connection its phone's one session. Older ones are told "replaced" first; then the
// phone gets the welcome, followed by its starting state.
void Server::activate(const std::shared_ptr<Conn>& conn, const PairedPhone& phone) {
    uncount(*conn);
    // Gathered first and closed afterwards, so that the walk over conns doesn't depend on what
    // closing a connection does to the map.
    std::vector<std::shared_ptr<Conn>> older;
    for (auto& [key, other] : conns)
        if (other != conn && other->phone && other->phone->pid == phone.pid) older.push_back(other);
    for (auto& other : older) turnAway(*other, "replaced");

    // Phone and state are both needed before the connection counts as a session: activeConnection
    // and sendTimers test the two together.
    conn->phone = phone;
    conn->state = Conn::State::active;
    store_.touch(phone.pid);
    conn->send(welcome(phone));

    Message state = {{"t", "state"}};
    events_->addToStartingState(phone, state);
    conn->send(state);

    reportConnections();
    log("phone connected: " + phone.displayName() + " over " + transportName(*conn->link));
}

// Paused and locked are read from the gates as they stand now; later changes reach the phone
// through the broadcast in applySwitch.
Message Server::welcome(const PairedPhone& phone) {
    Message features = Message::array();
    for (const char* feature : kFeatures) features.push_back(feature);
    // Depends on the radio at this moment, so unlike the fixed list it can differ from one welcome
    // to the next.
    if (bluetooth && bluetooth->isOn()) features.push_back("ble");

    auto systemName = platform::Host::localizedName();
    Message msg = {
        {"t", "welcome"},
        {"proto", Spec::protocolMajor},
        {"proto_version", Spec::protocolVersion},
        {"versions", Spec::supportedMajors},
        {"cid", deviceID(store_.identityPublicKey())},
        {"name", computerName()},
        {"system_name", systemName && !systemName->empty() ? *systemName : std::string("Mac")},
        {"os", "mac"},
        {"os_version", platform::ProcessInfo::shared().operatingSystemVersionString()},
        {"app_version", cfg.appVersion},
        {"features", features},
        {"permissions", {{"accessibility", platform::Accessibility::isProcessTrusted()}, {"automation_finder", nullptr}}},
        {"paused", gates.paused.load()},
        {"locked", gates.locked.load()},
        {"phone_nickname", phone.nickname ? Message(*phone.nickname) : Message(nullptr)},
    };
    // The key is left out altogether when there is no wake information, rather than sent as null.
    if (auto wake = Wake::info(queue_.clock())) msg["wake"] = wake->json();
    events_->addToWelcome(msg);
    return msg;
}

// ---- paused and locked ------------------------------------------------------------------------------

void Server::setPaused(bool value) {
    // The switch works on session state, so it is moved to the server queue. The block holds the
    // server weakly and does nothing once it is gone.
    queue_.async([weak = weak_from_this(), value] {
        if (auto s = weak.lock()) s->applySwitch(value, false);
    });
}

// Applied directly, without a hop, so the caller must already be on the server queue.
void Server::setLocked(bool value) { applySwitch(value, true); }

// Pausing and locking do the same three things, each with its own flag, code and key.
void Server::applySwitch(bool value, bool isLock) {
    if (isLock)
        gates.locked = value;
    else
        gates.paused = value;
    // The flag is already set here, so whatever controlStopped leads to sees the new value.
    // Switching off has nothing to stop and only broadcasts: unpausing sends just "paused": false.
    if (value) {
        events_->controlStopped(isLock ? "locked" : "paused");
    }
    broadcast({{"t", "state"}, {isLock ? "locked" : "paused", value}});
}

// ---- removing a phone ---------------------------------------------------------------------------------

void Server::removePhone(const std::string& pid) {
    queue_.async([weak = weak_from_this(), pid] {
        auto s = weak.lock();
        if (!s) return;
        // The store comes first: a "connect" from this phone is then answered "not_paired", and a
        // run that ends later finds the phone gone and starts no timer.
        s->store_.removePhone(pid);
        s->events_->phoneRemoved(pid);
        std::vector<std::shared_ptr<Conn>> sessions;
        for (auto& [key, conn] : s->conns)
            if (conn->phone && conn->phone->pid == pid) sessions.push_back(conn);
        for (auto& conn : sessions) s->turnAway(*conn, "removed");
    });
}

// ---- pairing and approvals -----------------------------------------------------------------

std::string Server::computerName() const {
    // An empty name counts as none, so the phone always gets something to show: the nickname, else
    // the host's name, else "Mac".
    if (auto nickname = store_.nickname(); nickname && !nickname->empty()) return *nickname;
    if (auto host = platform::Host::localizedName(); host && !host->empty()) return *host;
    return "Mac";
}

bool Server::bluetoothOn() const { return bluetooth && bluetooth->isOn(); }

std::pair<PairLink, std::string> Server::openPairing() {
    // The caller needs the result, so it waits for the queue. Waiting while already on that queue
    // would deadlock, hence the direct call.
    return queue_.isCurrent() ? pairing_.open() : queue_.sync([this] { return pairing_.open(); });
}

void Server::closePairingFromUI() {
    queue_.async([weak = weak_from_this()] {
        if (auto s = weak.lock()) s->pairing_.close();
    });
}

// The bye has to go out before the close, or the phone would never learn the reason.
void Server::turnAway(Conn& conn, const std::string& reason) {
    conn.send({{"t", "bye"}, {"reason", reason}});
    conn.close("closed by this Mac");
}

// Every approval on screen goes through here: the count that holds runs and input back, the
// release of what phones hold, and the answer back on the server queue.
ApprovalID Server::putApproval(const std::string& title, const std::string& detail, const std::string& allow,
                               std::function<void(ApprovalID, bool)> done) {
    // Raised at once, before the dialog reaches the main queue, so the gate leaves no gap. It is a
    // count because approvals can overlap: with two up, the first answer leaves 1 and timers
    // falling due are still not run.
    ++gates.approvalsOnScreen;
    events_->approvalShown();
    const ApprovalID id = nextApprovalID_++;
    // The answer holds the server weakly: a dialog on screen keeps nothing alive.
    std::weak_ptr<Server> weakServer = weak_from_this();
    // Each call lowers the count by one, so the dialog must call this exactly once, whether the
    // user answers or the time runs out.
    auto answered = [weakServer, id, done = std::move(done)](bool allowed) {
        auto s = weakServer.lock();
        if (!s) return;
        s->queue_.async([weakServer, id, done, allowed] {
            auto s = weakServer.lock();
            if (!s) return;
            // Lowered before done runs, so that work started by the answer isn't held back by its
            // own approval.
            --s->gates.approvalsOnScreen;
            done(id, allowed);
        });
    };
    // Names and texts from phones are in these; nothing in them may turn the sentence around.
    DispatchQueue::main().async([weakUI = ui, id, title = Characters::shown(title), detail = Characters::shown(detail, true),
                                 allow, answered] {
        if (auto u = weakUI.lock())
            u->askApproval(id, title, detail, allow, Spec::approvalTimeout, answered);
        else
            answered(false);  // nobody to ask: the count that went up must come down again
    });
    // Returned before the dialog is up; done later gets the same id, so a caller can tell its
    // approvals apart.
    return id;
}

void Server::askApproval(const std::string& title, const std::string& detail, const std::string& allow,
                         std::function<void(bool allowed)> done) {
    putApproval(title, detail, allow, [done = std::move(done)](ApprovalID, bool allowed) { done(allowed); });
}

}  // namespace corvane
