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
#include "Platform/CoreGraphics/Session.h"
#include "Platform/Foundation/Host.h"
#include "Platform/Foundation/ProcessInfo.h"

namespace corvane {

namespace {

// Always sent, in this order.
const char* const kFeatures[] = {"front_app", "share_files", "volume",   "downloads", "send_to_phone",
                                 "stats",     "clip_image",  "zoom",     "shortcuts", "mic",
                                 "open_file", "now_playing", "audio",    "notes",     "timers",
                                 "mixer",     "tv_find",     "wake_send", "screens",  "streaming"};

constexpr std::size_t kProtoVersionChars = 32;

// The majors a hello names: the numbers of its "versions" list, read as integers.
std::vector<long long> helloMajors(const Message& msg) {
    std::vector<long long> out;
    auto it = msg.find("versions");
    if (it == msg.end() || !it->is_array()) return out;
    for (const auto& element : *it) {
        if (element.is_number_integer()) {
            out.push_back(element.get<long long>());
        } else if (element.is_number_float()) {
            double value = element.get<double>();
            if (std::isfinite(value) && std::fabs(value) < 9.2e18) out.push_back(static_cast<long long>(value));
        }
    }
    return out;
}

void merge(Message& into, const Message& part) {
    if (!part.is_object()) return;
    for (auto it = part.begin(); it != part.end(); ++it) into[it.key()] = it.value();
}

}  // namespace

// ---- hello and activation ------------------------------------------------------------------------

void Server::hello(const std::shared_ptr<Conn>& conn, const Message& msg) {
    int best = 0;
    for (long long major : helloMajors(msg))
        if (std::find(Spec::supportedMajors.begin(), Spec::supportedMajors.end(), major) != Spec::supportedMajors.end())
            best = std::max(best, static_cast<int>(major));
    if (best != 1) return turnAway(*conn, "closing");

    auto proto = msg.find("proto_version");
    conn->protoVersion = proto != msg.end() && proto->is_string()
                             ? std::string(Characters::firstCharacters(proto->get_ref<const std::string&>(),
                                                                       kProtoVersionChars))
                             : std::string("1.0.0");

    auto mode = msg.find("mode");
    std::string m = mode != msg.end() && mode->is_string() ? mode->get<std::string>() : std::string();
    if (m == "connect") {
        auto phone = store.phone(conn->transport->remoteStatic());
        if (!phone) return turnAway(*conn, "not_paired");
        return activate(conn, *phone);
    }
    if (m == "pair") return pairRequest(conn, msg);
    turnAway(*conn, "closing");
}

void Server::activate(const std::shared_ptr<Conn>& conn, const PairedPhone& phone) {
    uncount(*conn);
    std::vector<std::shared_ptr<Conn>> older;
    for (auto& [key, other] : conns)
        if (other != conn && other->phone && other->phone->pid == phone.pid) older.push_back(other);
    for (auto& other : older) turnAway(*other, "replaced");

    conn->phone = phone;
    conn->state = Conn::State::active;
    store.touch(phone.pid);
    conn->send(welcome(phone));

    Message state = {{"t", "state"}, {"timers", timerList(phone.pid)}, {"tvs", tvs->list()}};
    merge(state, actions.timerState());
    conn->send(state);

    reportConnections();
    log("phone connected: " + phone.displayName() + " over " + transportName(*conn->link));
}

Message Server::welcome(const PairedPhone& phone) {
    Message features = Message::array();
    for (const char* feature : kFeatures) features.push_back(feature);
    if (bluetooth && bluetooth->isOn()) features.push_back("ble");
    auto brands = tvs->brands();
    if (!brands.empty()) features.push_back("tv");

    auto systemName = platform::Host::localizedName();
    Message msg = {
        {"t", "welcome"},
        {"proto", Spec::protocolMajor},
        {"proto_version", Spec::protocolVersion},
        {"versions", Spec::supportedMajors},
        {"cid", deviceID(store.identityPublicKey())},
        {"name", computerName()},
        {"system_name", systemName && !systemName->empty() ? *systemName : std::string("Mac")},
        {"os", "mac"},
        {"os_version", platform::ProcessInfo::shared().operatingSystemVersionString()},
        {"app_version", cfg.appVersion},
        {"catalogue_version", actions.catalogueVersion()},
        {"features", features},
        {"unsupported", actions.unsupported()},
        {"permissions", {{"accessibility", platform::Accessibility::isProcessTrusted()}, {"automation_finder", nullptr}}},
        {"paused", paused},
        {"locked", locked.load()},
        {"phone_nickname", phone.nickname ? Message(*phone.nickname) : Message(nullptr)},
    };
    if (auto wake = Wake::info(queue.clock())) msg["wake"] = wake->json();
    if (!brands.empty()) msg["tv_brands"] = brands;
    return msg;
}

// ---- paused and locked ------------------------------------------------------------------------------

void Server::setPaused(bool value) {
    queue.async([weak = weak_from_this(), value] {
        if (auto s = weak.lock()) s->applySwitch(value, false);
    });
}

void Server::setLocked(bool value) { applySwitch(value, true); }

// Pausing and locking do the same three things, each with its own flag, code and key.
void Server::applySwitch(bool value, bool isLock) {
    if (isLock)
        locked = value;
    else
        paused = value;
    if (value) {
        releaseEveryone();
        abortDownloads(isLock ? "locked" : "paused");  // file transfers: downloads end at once
    }
    broadcast({{"t", "state"}, {isLock ? "locked" : "paused", value}});
}

bool Server::screenIsLockedNow() {
    auto session = platform::CoreGraphics::copyCurrentSessionDictionary();
    if (!session || !session->is_object()) return true;
    auto it = session->find("CGSSessionScreenIsLocked");
    if (it == session->end() || !it->is_boolean()) return false;
    return it->get<bool>();
}

// ---- removing a phone ---------------------------------------------------------------------------------

void Server::removePhone(const std::string& pid) {
    queue.async([weak = weak_from_this(), pid] {
        auto s = weak.lock();
        if (!s) return;
        s->store.removePhone(pid);
        s->dropButtonTimers(pid);
        std::vector<std::shared_ptr<Conn>> sessions;
        for (auto& [key, conn] : s->conns)
            if (conn->phone && conn->phone->pid == pid) sessions.push_back(conn);
        for (auto& conn : sessions) s->turnAway(*conn, "removed");
    });
}

}  // namespace corvane
