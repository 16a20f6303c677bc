// The TCP listener, its Bonjour advertisement and the intake of TCP connections.
#include <cerrno>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "CorvaneConsoleMac/link/Server.h"
#include "CorvaneConsoleMac/link/TCPLink.h"
#include "CorvaneCore/link/AddressPolicy.h"
#include "CorvaneCore/link/Spec.h"
#include "Platform/Bonjour/Bonjour.h"

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace corvane {

struct Server::Listener {
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    bool cancelled = false;
    bool advertised = false;  // carries the current Bonjour service
    explicit Listener(asio::io_context& ctx) : acceptor(ctx) {}
};

struct Server::Accepted {
    tcp::socket socket;
};

namespace {

// Dual-stack where the system has IPv6, so phones reach the Mac by either family.
void openListening(tcp::acceptor& acceptor, std::uint16_t port) {
    boost::system::error_code ec;
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
        ec.clear();
    } else {
        acceptor.open(tcp::v4());  // throws when neither family opens
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(acceptor.local_endpoint().protocol(), port));
    acceptor.listen(asio::socket_base::max_listen_connections);
}

// Errors after which the listener still works: the next accept may well succeed.
bool passing(const boost::system::error_code& ec) {
    switch (ec.value()) {
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
        return true;
    default:
        return false;
    }
}

// The host as the platform prints it: dotted IPv4 (also for IPv4 peers of a dual-stack socket),
// or IPv6 text with its "%" scope when it has one.
std::string hostText(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

}  // namespace

void Server::listen(std::uint16_t wanted, bool fallback, const std::string& instead) {
    auto l = std::make_shared<Listener>(queue_.context());
    try {
        openListening(l->acceptor, wanted);
    } catch (const boost::system::system_error& e) {
        boost::system::error_code ignored;
        l->acceptor.close(ignored);
        const std::string asked = "port " + std::to_string(wanted);
        if (fallback)
            listen(0, false,
                   e.code() == asio::error::address_in_use ? asked + " is taken by another program"
                   : e.code() == asio::error::access_denied
                       ? asked + " is not allowed for this user"
                       : asked + " can't be used (" + e.code().message() + ")");
        return;
    }
    listener = l;  // a listener stored before is replaced, not cancelled
    boost::system::error_code ec;
    auto endpoint = l->acceptor.local_endpoint(ec);
    l->port = ec ? 0 : endpoint.port();
    port = l->port;
    // A phone told the port asked for would not find the Mac: the line says which one it must use.
    const std::string listening = "listening on port " + std::to_string(port);
    log(instead.empty() ? listening : listening + " (" + instead + "; phones must use port " + std::to_string(port) + ")");
    announce();
    acceptNext(l, fallback);
}

void Server::acceptNext(const std::shared_ptr<Listener>& l, bool fallback) {
    std::weak_ptr<Server> weak = weak_from_this();
    l->acceptor.async_accept([weak, l, fallback](const boost::system::error_code& ec, tcp::socket socket) {
        auto s = weak.lock();
        if (!s || l->cancelled) return;
        auto accepted = std::make_shared<Accepted>(Accepted{std::move(socket)});
        s->queue_.async([weak, l, fallback, ec, accepted] {
            auto s = weak.lock();
            if (!s || l->cancelled) return;
            if (!ec) {
                if (s->accept(accepted, l, fallback)) s->acceptNext(l, fallback);
            } else if (passing(ec)) {
                // Out of descriptors or buffers: try again shortly rather than spin.
                s->queue_.asyncAfter(seconds(0.1), [weak, l, fallback] {
                    auto s = weak.lock();
                    if (s && !l->cancelled) s->acceptNext(l, fallback);
                });
            } else {
                s->listenerFailed(l, fallback);
            }
        });
    });
}

void Server::listenerFailed(const std::shared_ptr<Listener>& failed, bool fallback) {
    if (failed->cancelled) return;
    failed->cancelled = true;
    boost::system::error_code ignored;
    failed->acceptor.close(ignored);
    if (failed->advertised) platform::Bonjour::shared().withdraw(failed->port);
    failed->advertised = false;
    if (fallback) listen(0, false);
}

void Server::announce() {
    std::string rid = currentRotatingID();
    // A listener that has not carried the service yet (the fallback after a failure) is
    // advertised at once, even within the same rotating-ID period.
    if (rid == lastRid && (!listener || listener->advertised)) return;
    if (!listener || listener->cancelled) return;
    lastRid = rid;
    platform::BonjourService service;
    service.name = "Corvane Remote " + rid.substr(0, 4);
    service.type = std::string(Spec::serviceType);
    std::string pv;
    for (int major : Spec::supportedMajors) pv += (pv.empty() ? "" : ",") + std::to_string(major);
    service.txt = {{"pv", pv}, {"rid", rid}};
    platform::Bonjour::shared().advertise(listener->port, std::move(service));
    listener->advertised = true;
}

std::string Server::rateKey(std::string_view host) { return AddressPolicy::rateKey(host); }

bool Server::accept(const std::shared_ptr<Accepted>& taken, const std::shared_ptr<Listener>& l, bool fallback) {
    Accepted& accepted = *taken;
    boost::system::error_code ec;
    auto remote = accepted.socket.remote_endpoint(ec);
    if (ec) {
        accepted.socket.close(ec);
        return true;
    }
    std::string host = hostText(remote.address());
    const TimePoint now = queue_.clock().now();
    std::string key = rateKey(host);
    if (!AddressPolicy::isAllowed(host, allowLoopback)) {
        logRefusal(key, now);
        accepted.socket.close(ec);
        return true;
    }
    auto recent = recentStamps(attempts[key], now, seconds(acceptSpan));
    if (recent.size() >= maxAcceptsPerKey) {
        // Refused silently; dropping the expired stamps does not extend the block.
        if (recent.empty())
            attempts.erase(key);
        else
            attempts[key] = std::move(recent);
        accepted.socket.close(ec);
        return true;
    }
    if (!makeRoomForAHandshake(key, true)) {
        // Every slot is held by a connection whose message 1 may still be coming. This one waits
        // for a slot, and the connections behind it in the system's queue, with what they send.
        waitingForSlot_ = WaitingForSlot{taken, l, fallback};
        awaitHandshakeSlot();
        return false;
    }
    recent.push_back(now);
    attempts[key] = std::move(recent);
    // Nagle's algorithm off: small frames leave at once.
    accepted.socket.set_option(tcp::no_delay(true), ec);
    auto conn = admit(TCPLink::make(std::move(accepted.socket), queue_), Conn::RateStamp{key, now});
    // A message 1 that came with the connection is judged before the next one is taken in.
    conn->judgeArrived();
    return true;
}

// Until a slot is freed, or the first of the connections in the handshake has had its grace.
void Server::awaitHandshakeSlot() {
    if (slotTimerArmed_) return;
    std::optional<TimePoint> firstOpened;
    for (const auto& [key, conn] : conns)
        if (conn->state == Conn::State::handshake && (!firstOpened || conn->opened < *firstOpened))
            firstOpened = conn->opened;
    const TimePoint now = queue_.clock().now();
    const Duration wait =
        firstOpened ? std::max(Duration::zero(), *firstOpened + seconds(handshakeGrace) - now) : Duration::zero();
    slotTimerArmed_ = true;
    queue_.asyncAfter(wait, [weak = weak_from_this()] {
        auto s = weak.lock();
        if (!s) return;
        s->slotTimerArmed_ = false;
        s->takeWaitingConnection();
    });
}

void Server::takeWaitingConnection() {
    if (!waitingForSlot_) return;
    WaitingForSlot waiting = std::move(*waitingForSlot_);
    waitingForSlot_.reset();
    if (waiting.listener->cancelled || waiting.listener != listener) return;
    if (accept(waiting.accepted, waiting.listener, waiting.fallback)) acceptNext(waiting.listener, waiting.fallback);
}

}  // namespace corvane
