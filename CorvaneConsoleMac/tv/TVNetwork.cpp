/*
 * Runs the blocking UDP search and wake for TVs, and wraps them so that a coroutine can wait for
 * them. A task calls a function of the environment, which hands the socket work to a network queue
 * and parks the task on a Pending. The result is then posted back to the caller's queue, where the
 * Pending is settled and the task resumes. Each search or wake opens its own socket and reads the
 * interfaces afresh, so a change of network shows on the next call.
 */
#include "CorvaneConsoleMac/tv/TVNetwork.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <atomic>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "CorvaneCore/tv/TVSearch.h"

namespace corvane {

namespace {

using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Owns one UDP descriptor. Copying is off because two owners would close the same number twice,
// perhaps after the system had reused it. Opening may fail and leave -1, so users check `fd`
// first.
struct Socket {
    int fd = -1;
    Socket() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

struct HomeInterface {
    in_addr address{};
    std::optional<in_addr> broadcast;
    bool multicast = false;
};

// The interfaces that are up, not loopback, and have a home IPv4 address, in the system's order.
std::vector<HomeInterface> homeInterfaces() {
    std::vector<HomeInterface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An entry may have no address at all, and the cast below is valid for AF_INET alone.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        HomeInterface home;
        home.address = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &home.address, text, sizeof text);
        if (!TVSearch::isHomeIPv4(text)) continue;
        // The flag has to be checked first: on a point-to-point link the same field holds the
        // peer's address.
        if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr && i->ifa_broadaddr->sa_family == AF_INET)
            home.broadcast = reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr;
        home.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
        out.push_back(home);
    }
    ::freeifaddrs(list);
    return out;
}

std::string dotted(in_addr a) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// A dotted IPv4 text read as decimal, whatever its leading zeros.
std::optional<in_addr> parsed(const std::string& text) {
    auto bytes = TVSearch::ipv4(text);
    if (!bytes) return std::nullopt;
    in_addr a{};
    // `s_addr` is kept in network order, so the bytes go in as they stand, without htonl.
    std::memcpy(&a.s_addr, bytes->data(), 4);
    return a;
}

}  // namespace

// Sends and listens in one loop on one socket, so answers to an early round are read before the
// next goes out. Each receive waits up to 100 ms, so the call can outlast `seconds` by about that
// much.
std::vector<json> TVFind::search(const std::vector<std::string>& kinds, int seconds, const std::set<std::string>& kept) {
    Socket s;
    if (s.fd < 0) throw Failure(Failure::Kind::failed, "no socket");
    unsigned char ttl = 2;
    ::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    // Without a receive timeout a silent network would block the loop, and neither the later
    // rounds nor the end of the search would come.
    timeval timeout{0, 100'000};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    std::vector<std::string> datagrams;
    for (const auto& kind : kinds) datagrams.push_back(TVSearch::request(kind, seconds));
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);

    // Out of every home interface, so a Mac on two home networks searches both.
    std::vector<std::optional<in_addr>> outs;
    for (const auto& home : homeInterfaces())
        if (home.multicast) outs.push_back(home.address);
    // One empty entry keeps the send loop running once per round, with the interface left to the
    // system's routing.
    if (outs.empty()) outs.push_back(std::nullopt);

    const auto start = SteadyClock::now();
    const auto end = start + std::chrono::seconds(seconds);
    auto nextSend = start;
    int passes = 0, sentWhole = 0, lastError = 0;
    TVSearch::Answers answers(kinds, kept);
    std::uint8_t buffer[2048];
    while (SteadyClock::now() < end) {
        // Three rounds, since UDP may lose any datagram. Two kinds on two interfaces make 4
        // datagrams a round, 12 in all.
        if (passes < 3 && SteadyClock::now() >= nextSend) {
            for (const auto& out : outs) {
                // The outgoing interface is a setting of the socket, not of a send, so it is
                // switched before each interface's batch.
                if (out) ::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &*out, sizeof *out);
                for (const auto& d : datagrams) {
                    const auto n = ::sendto(s.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
                    if (n == static_cast<ssize_t>(d.size())) ++sentWhole;
                    else if (n < 0) lastError = errno;
                }
            }
            ++passes;
            nextSend = SteadyClock::now() + std::chrono::milliseconds(300);
            // Judged after the last round, so a passing failure gets two more tries. One datagram
            // sent in full, in any round and on any interface, is enough to keep listening.
            if (passes == 3 && sentWhole == 0) {
                if (lastError == EHOSTUNREACH || lastError == EPERM || lastError == EACCES)
                    throw Failure(Failure::Kind::noPermission, "the local network isn't allowed");
                throw Failure(Failure::Kind::failed, std::strerror(lastError));
            }
        }
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const auto n = ::recvfrom(s.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // A timeout also lands here and goes back to the clock check.
        if (n <= 0 || from.sin_family != AF_INET) continue;
        answers.offer(dotted(from.sin_addr), std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
    }
    return answers.list();
}

// Returns 0 when there is no socket. With 2 MACs and 3 targets, three full rounds give 18.
int WakeSender::send(const std::vector<std::string>& macs, const std::vector<std::string>& hosts) {
    Socket s;
    if (s.fd < 0) return 0;
    // Without this option the system refuses sends to broadcast addresses.
    int on = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    std::vector<std::string> targets{"255.255.255.255"};
    // Keeps each target once, so a host that is also a broadcast address gets no double packets.
    auto add = [&](const std::string& t) {
        if (std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(t);
    };
    for (const auto& home : homeInterfaces())
        if (home.broadcast) add(dotted(*home.broadcast));
    for (const auto& h : hosts) add(h);
    std::vector<std::vector<std::uint8_t>> packets;
    for (const auto& m : macs) packets.push_back(WakeFor::packet(m));
    int sent = 0;
    for (int pass = 0; pass < 3; ++pass) {
        // Sleeps between rounds, not before the first, which blocks the thread for 500 ms in
        // total.
        if (pass > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        for (const auto& t : targets) {
            auto address = parsed(t);
            // A host that isn't an IPv4 address is skipped; names are not looked up.
            if (!address) continue;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(9);
            to.sin_addr = *address;
            for (const auto& p : packets) {
                const auto n = ::sendto(s.fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                // Counts what the system took for sending. UDP brings no receipt, so this doesn't
                // tell whether a TV woke.
                if (n == static_cast<ssize_t>(p.size())) ++sent;
            }
        }
    }
    return sent;
}

DispatchQueue& tvNetworkQueue() {
    // Never destroyed: blocking work may still run on them while the program exits.
    static auto* queues = new std::vector<std::unique_ptr<DispatchQueue>>([] {
        std::vector<std::unique_ptr<DispatchQueue>> made;
        for (int i = 0; i < 4; ++i) made.push_back(std::make_unique<DispatchQueue>("corvaneconsole.tv.network"));
        return made;
    }());
    static std::atomic<unsigned> next{0};
    // Callers take the queues in turn, by count and not by load. The counter is atomic because
    // calls may come from different threads, and its wrap at 2^32 keeps the order, as 4 divides
    // it.
    return *(*queues)[next++ % queues->size()];
}

namespace {

// The parameters are taken by value because the coroutine starts only when awaited, when
// references to the caller's arguments could be gone.
Task<int> wakeOnNetwork(DispatchQueue* queue, std::vector<std::string> macs, std::vector<std::string> hosts) {
    auto result = std::make_shared<Pending<int>>(*queue);
    tvNetworkQueue().async([result, queue, macs = std::move(macs), hosts = std::move(hosts)] {
        const int n = WakeSender::send(macs, hosts);
        // Pending has no lock, so it is settled on the queue where the task waits, not on the
        // network thread.
        queue->async([result, n] { result->resolve(n); });
    });
    co_return co_await result->wait();
}

Task<std::vector<std::string>> findOnNetwork(DispatchQueue* queue, std::string kind, int seconds) {
    auto result = std::make_shared<Pending<std::vector<std::string>>>(*queue);
    tvNetworkQueue().async([result, queue, kind = std::move(kind), seconds] {
        std::vector<std::string> addresses;
        // A failed search yields an empty list, the same as one that nobody answered.
        try {
            for (const auto& answer : TVFind::search({kind}, seconds)) addresses.push_back(answer["address"]);
        } catch (const TVFind::Failure&) {
        }
        queue->async([result, addresses = std::move(addresses)] { result->resolve(addresses); });
    });
    co_return co_await result->wait();
}

}  // namespace

// The functions keep a pointer to `queue`, which must outlive them and the tasks they start.
TVEnvironment liveTVEnvironment(DispatchQueue& queue) {
    TVEnvironment env;
    env.queue = &queue;
    env.isHome = [](const std::string& address) { return TVSearch::isHomeIPv4(address); };
    env.wake = [q = &queue](std::vector<std::string> macs, std::vector<std::string> hosts) {
        return wakeOnNetwork(q, std::move(macs), std::move(hosts));
    };
    env.find = [q = &queue](std::string kind, int seconds) { return findOnNetwork(q, std::move(kind), seconds); };
    return env;
}

}  // namespace corvane
