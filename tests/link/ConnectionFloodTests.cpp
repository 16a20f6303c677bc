// A flood of connections against the real program, in a network namespace of the test's own: a
// thousand from one address and a thousand spread over fifty more addresses of the Mac's local
// network. Some say nothing, some send junk or an empty frame, some stop inside a frame, some
// finish the Noise handshake and say no more, and the hosts of some vanish without a FIN or a
// reset. The program takes in no more than its intake allows (ten accepts per address in a
// minute, eight handshakes at once), closes what it took in at its time-outs, holds no more
// descriptors and memory than those limits allow and gives them back afterwards, while a paired
// phone's session answers every ping and another paired phone still gets in. A second flood from
// other addresses shows that the memory of the first was given back for use again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneConsoleMac/app/AppDelegate.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/link/Framing.h"
#include "CorvaneCore/link/Identifiers.h"
#include "CorvaneCore/link/Noise.h"
#include "CorvaneCore/link/Spec.h"
#include "Platform/Security/Keychain.h"
#include "tests/support/KilledProgram.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/PhoneClient.h"
#include "tests/support/ProgramProcess.h"
#include "tests/support/TestFiles.h"

namespace corvane::test {
namespace {

using FloodClock = std::chrono::steady_clock;
using FloodTime = FloodClock::time_point;
using std::chrono::milliseconds;

constexpr const char* floodMac = "10.213.11.1";  // the paired phones connect from it too
constexpr std::uint16_t floodPort = 47395;

constexpr int spreadHosts = 50;     // .10 to .59 of the flood's subnet
constexpr int vanishingHosts = 10;  // the last ten of them
constexpr int fromLoneHost = 1000;

// The intake's limits: what may be taken in from one address within a minute, how many may be
// in the handshake at once, and how long a connection has for its handshake (the tick looks
// every 0.25 s).
constexpr int acceptsPerAddress = 10;
constexpr std::size_t maxHandshakes = 8;
constexpr double handshakeSeconds = 5.0;
// A new connection keeps its handshake place this long before it makes way for a newer one, and
// while every place is that new the Mac takes in no more: a burst of silent connections is taken
// in at most eight per this time, and the last of them times out that much later.
constexpr double newConnectionGrace = 0.05;
constexpr double tickSeconds = 0.25;
// How long a closed connection's socket may wait for the peer's end before it is cut.
constexpr double closeGraceSeconds = 1.0;
// What a loaded machine (two cores, a sanitizer build) may add to any moment the program keeps.
constexpr double floodSlack = 2.0;

// What one taken-in connection may hold: its 64 KiB receive buffer, a frame reader that never
// holds more than one frame of at most 64 KiB, and the bookkeeping around them.
constexpr std::size_t perConnectionKiB = 160;
// The allocator's arenas and the like, which the first busy moment may grow once.
constexpr std::size_t floodSpareKiB = 16 * 1024;
// What a repeated flood may add to the memory of the one before.
constexpr std::size_t floodRepeatKiB = 4 * 1024;
#ifdef __SANITIZE_ADDRESS__
constexpr bool residentMemoryTells = false;  // the sanitizer holds freed memory back in quarantine
#else
constexpr bool residentMemoryTells = true;
#endif

double secondsBetween(FloodTime from, FloodTime to) { return std::chrono::duration<double>(to - from).count(); }

// ---- what /proc shows of the program ---------------------------------------------------------

struct ProgramUsage {
    std::size_t descriptors = 0;
    std::size_t residentKiB = 0;
};

ProgramUsage usageOf(pid_t pid) {
    ProgramUsage usage;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec))
        ++usage.descriptors;
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) usage.residentKiB = std::stoul(line.substr(6));
    return usage;
}

// The most the program used while it ran, read every few milliseconds from a thread of its own.
class PeakUsage {
public:
    explicit PeakUsage(pid_t pid)
        : thread_([this, pid] {
              std::unique_lock lock(mutex_);
              while (!stop_) {
                  lock.unlock();
                  ProgramUsage now = usageOf(pid);
                  lock.lock();
                  peak_.descriptors = std::max(peak_.descriptors, now.descriptors);
                  peak_.residentKiB = std::max(peak_.residentKiB, now.residentKiB);
                  wake_.wait_for(lock, milliseconds(5));
              }
          }) {}
    ~PeakUsage() { stop(); }

    ProgramUsage stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    ProgramUsage peak_;
    std::thread thread_;
};

// ---- the paired phone that keeps its session -------------------------------------------------

// Pings every 50 ms, as a phone that watches its connection does, from a thread of its own,
// until stopped or until a ping goes unanswered.
class SteadyPings {
public:
    explicit SteadyPings(PhoneClient& phone)
        : thread_([this, &phone] {
              std::unique_lock lock(mutex_);
              for (std::int64_t id = 1; !stop_; ++id) {
                  lock.unlock();
                  const FloodTime sent = FloodClock::now();
                  std::string failure;
                  try {
                      phone.ping(id, milliseconds(3000));
                  } catch (const std::exception& e) {
                      failure = e.what();
                  }
                  const double took = secondsBetween(sent, FloodClock::now());
                  lock.lock();
                  if (!failure.empty()) {
                      failure_ = "ping " + std::to_string(id) + ": " + failure;
                      return;
                  }
                  ++answered_;
                  longest_ = std::max(longest_, took);
                  wake_.wait_for(lock, milliseconds(50));
              }
          }) {}
    ~SteadyPings() { stop(); }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // Read after stop().
    int answered() const { return answered_; }
    double longest() const { return longest_; }
    const std::string& failure() const { return failure_; }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    int answered_ = 0;
    double longest_ = 0;
    std::string failure_;
    std::thread thread_;
};

// ---- the flood ---------------------------------------------------------------------------------

enum class FloodKind { silent, handshake, junk, emptyFrame, partialFrame };
constexpr FloodKind floodKinds[] = {FloodKind::silent, FloodKind::handshake, FloodKind::junk, FloodKind::emptyFrame,
                                    FloodKind::partialFrame};
const char* floodKindName(FloodKind kind) {
    constexpr const char* names[] = {"silent", "handshake", "junk", "empty frame", "partial frame"};
    return names[static_cast<int>(kind)];
}

struct FloodConnection {
    std::string host;
    int nth = 0;  // its place among the connections of its host
    FloodKind kind = FloodKind::silent;
    bool vanishes = false;
    int fd = -1;
    FloodTime opened;
    std::optional<FloodTime> ended;  // when the test saw the Mac close it
    std::size_t received = 0;

    // Noise message 2 is one frame of 48 bytes: the Mac's ephemeral key and an empty payload's tag.
    bool answered() const { return received >= 2 + 48; }
    double lasted() const { return ended ? secondsBetween(opened, *ended) : -1; }
    std::string describe() const {
        return std::string(floodKindName(kind)) + " connection " + std::to_string(nth) + " of " + host;
    }
};

// Every socket of the flood, closed on this side when the test ends however it ends.
struct FloodSockets {
    std::vector<FloodConnection> all;
    FloodSockets() = default;
    FloodSockets(const FloodSockets&) = delete;
    FloodSockets& operator=(const FloodSockets&) = delete;
    ~FloodSockets() {
        for (auto& c : all)
            if (c.fd >= 0) ::close(c.fd);
    }
};

// The first bytes a connection of this kind sends; it sends nothing after them.
Bytes firstBytes(FloodKind kind, const Bytes& macKey, std::mt19937& random) {
    auto junk = [&](std::size_t n) {
        Bytes bytes(n);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        return bytes;
    };
    switch (kind) {
    case FloodKind::silent:
        return {};
    case FloodKind::handshake: {
        NoiseIKInitiator initiator(X25519PrivateKey::generate(), macKey, Spec::prologue("tcp"),
                                   X25519PrivateKey::generate());
        return Framing::frame(initiator.writeMessage1());
    }
    case FloodKind::junk:
        return Framing::frame(junk(96));
    case FloodKind::emptyFrame:
        return {0, 0};
    case FloodKind::partialFrame: {
        Bytes bytes = junk(102);
        bytes[0] = bytes[1] = 0xff;  // promises 65535 bytes and sends 100
        return bytes;
    }
    }
    return {};
}

sockaddr_in floodAddress(const std::string& host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
}

void openFlood(FloodConnection& c, const Bytes& first) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in local = floodAddress(c.host, 0), mac = floodAddress(floodMac, floodPort);
    if (::bind(c.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(c.fd, reinterpret_cast<sockaddr*>(&mac), sizeof mac) != 0)
        throw std::runtime_error("connect from " + c.host + ": " + std::strerror(errno));
    c.opened = FloodClock::now();
    // A connection the Mac refused may be gone already; what it does with the bytes is its own.
    if (!first.empty()) [[maybe_unused]] auto sent = ::send(c.fd, first.data(), first.size(), MSG_NOSIGNAL);
}

// Reads what the Mac sent on every connection that can still hear it; one it closed gets the time
// and its socket is closed on this side as a phone would.
void sweepFlood(std::vector<FloodConnection>& flood, int waitMs) {
    std::vector<pollfd> fds;
    std::vector<FloodConnection*> owners;
    for (auto& c : flood)
        if (c.fd >= 0 && !c.vanishes) {
            fds.push_back({c.fd, POLLIN, 0});
            owners.push_back(&c);
        }
    if (fds.empty() || ::poll(fds.data(), fds.size(), waitMs) <= 0) return;
    const FloodTime now = FloodClock::now();
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        FloodConnection& c = *owners[i];
        for (;;) {
            std::uint8_t buffer[512];
            ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                c.received += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
            c.ended = now;
            ::close(c.fd);
            c.fd = -1;
            break;
        }
    }
}

bool stillOpen(const std::vector<FloodConnection>& flood) {
    return std::any_of(flood.begin(), flood.end(), [](const auto& c) { return c.fd >= 0 && !c.vanishes; });
}

// Addresses given to, or taken from, the namespace's loopback interface in one run of ip.
bool changeAddresses(const std::string& verb, const std::vector<std::string>& hosts) {
    FILE* ip = ::popen("ip -batch -", "w");
    if (!ip) return false;
    for (const auto& host : hosts) std::fprintf(ip, "addr %s %s/32 dev lo\n", verb.c_str(), host.c_str());
    return ::pclose(ip) == 0;
}

// Room for the flood's sockets in this process, for as long as it lasts.
class DescriptorRoom {
public:
    explicit DescriptorRoom(rlim_t wanted) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit raised = old_;
        raised.rlim_cur = std::max(old_.rlim_cur, std::min(old_.rlim_max, wanted));
        ok_ = raised.rlim_cur >= wanted && ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
    }
    ~DescriptorRoom() { ::setrlimit(RLIMIT_NOFILE, &old_); }
    bool ok() const { return ok_; }

private:
    rlimit old_{};
    bool ok_ = false;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class ConnectionFlood : public ::testing::Test {
protected:
    TempFolder home;
    PhoneIdentity pixel = PhoneIdentity::generate();
    PhoneIdentity galaxy = PhoneIdentity::generate();
    Bytes macKey;

    void SetUp() override {
        platform::FileKeychain keychain(home / ".corvane-keychain");
        Store store(home / "Library/Application Support/Corvane Remote", AppDelegate::keychainService, {}, keychain);
        for (auto [phone, name] : {std::pair{&pixel, "Pixel"}, std::pair{&galaxy, "Galaxy"}})
            store.addPhone({deviceID(phone->publicKey), phone->publicKey, name, std::nullopt,
                            platform::Date::fromWallTime(std::chrono::system_clock::now()), std::nullopt});
        macKey = store.identityPublicKey();
    }

    std::unique_ptr<KilledProgram> launch() {
        // No session bus: a Secret Service of this machine would hold the keys instead of the file.
        return std::make_unique<KilledProgram>(
            home.path(), std::vector<std::string>{"--dry-run", "--port", std::to_string(floodPort)},
            std::vector<std::pair<std::string, std::string>>{
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home / "no-bus"}});
    }

    // One flood from hosts of the subnet 10.213.<subnet>.0/24, which no earlier flood used, so the
    // accept counts of the minute start empty; checked as it ends. What the program used before
    // and at most while it ran, and after it gave the flood's descriptors back.
    struct FloodUse {
        ProgramUsage before, peak, after;
    };
    FloodUse flood(KilledProgram& program, PhoneClient& steady, int subnet) {
        const std::string prefix = "10.213." + std::to_string(subnet) + ".";
        const std::string loneHost = prefix + "2";
        auto spreadHost = [&](int i) { return prefix + std::to_string(10 + i); };
        std::vector<std::string> hosts{loneHost}, vanishing;
        for (int i = 0; i < spreadHosts; ++i) hosts.push_back(spreadHost(i));
        for (int i = spreadHosts - vanishingHosts; i < spreadHosts; ++i) vanishing.push_back(spreadHost(i));
        FloodUse use;
        if (!changeAddresses("add", hosts)) {
            ADD_FAILURE() << "the flood's addresses could not be added";
            return use;
        }

        use.before = usageOf(program.pid());
        PeakUsage watch(program.pid());
        SteadyPings pings(steady);

        // The two floods side by side, each host's connections in order; what the Mac already
        // closed is read now and then.
        const FloodTime floodStarted = FloodClock::now();
        FloodSockets sockets;
        auto& all = sockets.all;
        all.reserve(2 * fromLoneHost);
        std::mt19937 random(20240611 + subnet);
        // Each host's first, sixth and eleventh connections start a handshake, so the first one
        // beyond the limit would be answered if it were taken in.
        auto kindOf = [](int nth) { return floodKinds[(nth + 1) % 5]; };
        // The silent and partial-frame connections among each host's first ten wait their turn to
        // be taken in, a few at a time.
        int silentOfAHost = 0;
        for (int nth = 0; nth < acceptsPerAddress; ++nth)
            if (kindOf(nth) == FloodKind::silent || kindOf(nth) == FloodKind::partialFrame) ++silentOfAHost;
        const double takingInSilent = (1 + spreadHosts) * silentOfAHost * newConnectionGrace / maxHandshakes;
        for (int n = 0; n < fromLoneHost; ++n) {
            FloodConnection lone{loneHost, n, kindOf(n)};
            openFlood(lone, firstBytes(lone.kind, macKey, random));
            all.push_back(std::move(lone));
            const int host = n % spreadHosts, nth = n / spreadHosts;
            FloodConnection spread{spreadHost(host), nth, kindOf(nth), host >= spreadHosts - vanishingHosts};
            openFlood(spread, firstBytes(spread.kind, macKey, random));
            all.push_back(std::move(spread));
            if (n % 100 == 99) sweepFlood(all, 0);
        }
        const FloodTime floodSent = FloodClock::now();
        // Their hosts go away without a word: nothing the Mac sends them from now on arrives or
        // is refused.
        EXPECT_TRUE(changeAddresses("del", vanishing));

        // Another paired phone comes while the handshake places are taken by silent connections.
        std::string galaxyWelcome, galaxyFailures;
        for (int tries = 0; tries < 3 && galaxyWelcome.empty(); ++tries) {
            try {
                PhoneClient late(floodMac, floodPort, galaxy);
                galaxyWelcome = late.connectSession(macKey, milliseconds(3000)).value("t", "");
                late.ping(1);
            } catch (const std::exception& e) {
                galaxyFailures += std::string(e.what()) + "\n";
            }
        }
        const FloodTime galaxyDone = FloodClock::now();

        const FloodTime deadline =
            floodSent +
            milliseconds(static_cast<int>((handshakeSeconds + tickSeconds + floodSlack + takingInSilent) * 1000));
        while (stillOpen(all) && FloodClock::now() < deadline) sweepFlood(all, 50);

        // Everything the flood took is given back once the last of it is closed, the vanished
        // hosts' too, whose ends never come.
        const FloodTime settleBy = deadline + milliseconds(static_cast<int>(closeGraceSeconds * 1000));
        use.after = usageOf(program.pid());
        while (use.after.descriptors > use.before.descriptors && FloodClock::now() < settleBy) {
            std::this_thread::sleep_for(milliseconds(20));
            use.after = usageOf(program.pid());
        }
        const FloodTime settled = FloodClock::now();
        pings.stop();
        use.peak = watch.stop();

        std::printf("flood from %s0/24 sent in %.2f s, descriptors back %.2f s after it; descriptors %zu, peak %zu, "
                    "after %zu; resident %zu KiB, peak %zu KiB, after %zu KiB; %d pings, the longest %.3f s\n",
                    prefix.c_str(), secondsBetween(floodStarted, floodSent), secondsBetween(floodSent, settled),
                    use.before.descriptors, use.peak.descriptors, use.after.descriptors, use.before.residentKiB,
                    use.peak.residentKiB, use.after.residentKiB, pings.answered(), pings.longest());

        // What each connection got tells what the intake did with it: no host is heard more
        // than ten times in the minute; a connection that made way for another host's gave its
        // place in the count back, so a host may be taken in more often than that.
        int answered = 0;
        std::size_t sawTheTimeOut = 0;
        std::map<std::string, int> heardFrom;
        for (const auto& c : all) {
            if (c.vanishes) continue;
            SCOPED_TRACE(c.describe());
            if (!c.ended) {
                ADD_FAILURE() << "still open " << secondsBetween(c.opened, FloodClock::now()) << " s after it opened";
                continue;
            }
            if (c.answered()) {
                ++answered;
                EXPECT_EQ(c.kind, FloodKind::handshake);
                EXPECT_LE(++heardFrom[c.host], acceptsPerAddress) << "heard beyond the host's ten in a minute";
                // A key that is no paired phone's is turned away at once, outside a pairing
                // window: message 2, then a "bye", rather than a wait for its hello.
                EXPECT_GT(c.received, 2u + 48u);
                EXPECT_LT(c.lasted(), handshakeSeconds);
            } else if (c.kind == FloodKind::junk || c.kind == FloodKind::emptyFrame) {
                EXPECT_LT(c.lasted(), handshakeSeconds) << "rejected connections are not held";
            } else {
                // Refused, made way for a newer one, or timed out silent or inside a frame.
                EXPECT_LT(c.lasted(), handshakeSeconds + tickSeconds + floodSlack + takingInSilent);
                if (c.lasted() > handshakeSeconds) ++sawTheTimeOut;
            }
        }
        EXPECT_GT(answered, 0) << "no connection of the flood got through its handshake";
        // The ones that sat in the handshake until the time-out were all in it together once
        // the last connection had come in, so no more of them than there are handshake places.
        EXPECT_LE(sawTheTimeOut, maxHandshakes);

        EXPECT_EQ(galaxyWelcome, "welcome") << galaxyFailures;
        EXPECT_LT(secondsBetween(floodSent, galaxyDone), handshakeSeconds)
            << "the late phone waited for the silent connections' time-out";
        EXPECT_EQ(pings.failure(), "") << "after " << pings.answered() << " answered pings";

        // At most ten accepts per address in the minute, so no more connections than that at
        // once, each with its descriptor and its memory; all the descriptors given back.
        const std::size_t mostTakenIn = (1 + spreadHosts) * acceptsPerAddress;
        EXPECT_LE(use.peak.descriptors, use.before.descriptors + mostTakenIn + 1);  // the late phone's
        EXPECT_LE(use.after.descriptors, use.before.descriptors);
        if (residentMemoryTells) {
            EXPECT_LE(use.peak.residentKiB, use.before.residentKiB + mostTakenIn * perConnectionKiB + floodSpareKiB);
        }
        return use;
    }
};

TEST_F(ConnectionFlood, TheIntakeHoldsItsLimitsAndPairedPhonesKeepGettingIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    bool made = inPrivateNetwork(floodMac, [&] {
        auto program = launch();
        ASSERT_TRUE(program->waitFor("listening on port " + std::to_string(floodPort))) << program->output();
        PhoneClient steady(floodMac, floodPort, pixel);
        steady.connectSession(macKey);
        steady.ping(0);
        // The program keeps the limit it was started with; the test's sockets need more.
        DescriptorRoom room(4096);
        ASSERT_TRUE(room.ok()) << "no room for the flood's sockets in this process";

        const FloodUse first = flood(*program, steady, 11);
        const FloodUse second = flood(*program, steady, 12);
        // What the first flood took is given back to the allocator and used again by the
        // second, not taken anew.
        if (residentMemoryTells) {
            EXPECT_LE(second.peak.residentKiB, first.peak.residentKiB + floodRepeatKiB);
        }

        EXPECT_EQ(program->stop(), 0);
        const std::string log = program->output();
        EXPECT_EQ(occurrences(log, "the oldest make way for new ones"), 1u) << "logged once a minute\n" << log;
        EXPECT_EQ(occurrences(log, "phone left: Pixel"), 0u) << log;
    });
    if (!made) GTEST_SKIP() << "no network namespace can be made here";
}


// ---- a flood of strangers who have the Mac's key ---------------------------------------------

// 250 addresses of one /24, each within its ten accepts a minute, open connections whose Noise
// message 1 is made with the Mac's public key (which every phone ever paired has) from keys no
// phone of this Mac has, and then stay silent.
constexpr int strangerHosts = 250;
constexpr int strangerRounds = 10;
constexpr auto strangerRoundGap = milliseconds(150);
// Tries of a paired phone while the flood comes in, and again right after it.
constexpr int phoneTries = 10;
constexpr int phoneTriesNeeded = 9;

// A paired phone's whole way in: handshake, hello, welcome and a ping; false when turned away,
// refused or left without an answer. Its message 1 follows its connection a little later, as it
// does over Wi-Fi.
constexpr auto phoneLatency = milliseconds(3);
bool phoneGetsIn(const PhoneIdentity& phone, const Bytes& macKey, std::string& failures,
                 const std::string& mac = floodMac, milliseconds latency = phoneLatency) {
    try {
        PhoneClient client(mac, floodPort, phone);
        client.open();
        std::this_thread::sleep_for(latency);
        if (client.connectSession(macKey, milliseconds(3000)).value("t", "") != "welcome") return false;
        client.ping(1, milliseconds(3000));
        return true;
    } catch (const std::exception& e) {
        failures += std::string(e.what()) + "\n";
        return false;
    }
}

TEST_F(ConnectionFlood, StrangersWithTheMacsKeyFromAWholeSubnetKeepNoPairedPhoneOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    bool made = inPrivateNetwork(floodMac, [&] {
        auto program = launch();
        ASSERT_TRUE(program->waitFor("listening on port " + std::to_string(floodPort))) << program->output();
        std::vector<std::string> hosts;
        for (int i = 0; i < strangerHosts; ++i) hosts.push_back("10.213.13." + std::to_string(2 + i));
        ASSERT_TRUE(changeAddresses("add", hosts));
        DescriptorRoom room(4096);
        ASSERT_TRUE(room.ok()) << "no room for the flood's sockets in this process";

        // Every message 1 is made beforehand, so each round comes as one burst of accepts.
        std::vector<Bytes> firstMessages;
        for (int i = 0; i < strangerHosts * strangerRounds; ++i) {
            NoiseIKInitiator stranger(X25519PrivateKey::generate(), macKey, Spec::prologue("tcp"),
                                      X25519PrivateKey::generate());
            firstMessages.push_back(Framing::frame(stranger.writeMessage1()));
        }
        // The flood, round after round from every host, from a few threads at once so that
        // each round comes as one burst of accepts.
        constexpr int floodThreads = 5;
        std::vector<FloodSockets> sockets(floodThreads);
        std::atomic<int> flooding{floodThreads};
        std::mutex failureMutex;
        std::string floodFailure;
        std::vector<std::thread> flood;
        for (int t = 0; t < floodThreads; ++t)
            flood.emplace_back([&, t] {
                auto& mine = sockets[static_cast<std::size_t>(t)].all;
                mine.reserve(strangerHosts * strangerRounds / floodThreads);
                try {
                    for (int round = 0; round < strangerRounds; ++round) {
                        // A round's connections open together, then each sends its message 1.
                        const std::size_t first = mine.size();
                        for (int h = t; h < strangerHosts; h += floodThreads) {
                            FloodConnection c{hosts[static_cast<std::size_t>(h)], round, FloodKind::handshake};
                            openFlood(c, {});
                            mine.push_back(std::move(c));
                        }
                        for (std::size_t i = first; i < mine.size(); ++i) {
                            const int h = t + static_cast<int>(i - first) * floodThreads;
                            const Bytes& m1 = firstMessages[static_cast<std::size_t>(round * strangerHosts + h)];
                            [[maybe_unused]] auto sent = ::send(mine[i].fd, m1.data(), m1.size(), MSG_NOSIGNAL);
                        }
                        std::this_thread::sleep_for(strangerRoundGap);
                    }
                } catch (const std::exception& e) {
                    std::lock_guard lock(failureMutex);
                    floodFailure = e.what();
                }
                --flooding;
            });

        std::string failures;
        int inDuring = 0, triedDuring = 0;
        while (triedDuring < phoneTries) {
            ++triedDuring;
            if (phoneGetsIn(pixel, macKey, failures)) ++inDuring;
            std::this_thread::sleep_for(strangerRoundGap / 2);
        }
        const bool overlapped = flooding.load() > 0;
        for (auto& t : flood) t.join();
        ASSERT_EQ(floodFailure, "");
        int inAfter = 0;
        for (int i = 0; i < phoneTries; ++i)
            if (phoneGetsIn(pixel, macKey, failures)) ++inAfter;
        std::printf("a paired phone got in %d of %d times during the flood (%s), %d of %d right after it\n", inDuring,
                    phoneTries, overlapped ? "which outlasted the tries" : "which ended before the last try",
                    inAfter, phoneTries);
        EXPECT_GE(inDuring, phoneTriesNeeded) << failures;
        EXPECT_GE(inAfter, phoneTriesNeeded) << failures;

        // The strangers were turned away at their first message ("bye" after message 2), not
        // left waiting for a hello until the time-out.
        std::vector<FloodConnection> all;
        for (auto& part : sockets)
            for (auto& c : part.all) {
                all.push_back(c);
                c.fd = -1;  // closed through `all` from here on
            }
        FloodSockets closing;
        closing.all = std::move(all);
        auto& strangers = closing.all;
        const FloodTime deadline = FloodClock::now() + milliseconds(2000);
        while (stillOpen(strangers) && FloodClock::now() < deadline) sweepFlood(strangers, 50);
        const auto open = std::count_if(strangers.begin(), strangers.end(), [](const auto& c) { return c.fd >= 0; });
        EXPECT_EQ(open, 0) << "connections of strangers still open";
        const auto waitedForHello =
            std::count_if(strangers.begin(), strangers.end(), [](const auto& c) { return c.received == 2 + 48; });
        EXPECT_EQ(waitedForHello, 0) << "strangers answered with message 2 alone, held until the time-out";
        if (inDuring < phoneTriesNeeded || inAfter < phoneTriesNeeded || waitedForHello > 0) std::printf("%s", program->output().c_str());

        EXPECT_EQ(program->stop(), 0);
        EXPECT_TRUE(changeAddresses("del", hosts));
    });
    if (!made) GTEST_SKIP() << "no network namespace can be made here";
}

// ---- many clients at once, each sending its message 1 and leaving ------------------------------

// 40 clients at once, each connecting from the next of 250 addresses of the Mac's network, sending
// at once a message 1 made with the Mac's public key from a fresh key, reading what the Mac says
// and closing, as fast as the Mac lets them; meanwhile a paired phone from another address of the
// network opens its session ten times. The clients are on the far end of a veth pair, as they
// would be on Wi-Fi.
constexpr int burstClients = 40;
constexpr int burstHosts = 250;
constexpr int burstSubnet = 94;
// How much later than its connection a message 1 reaches the Mac over Wi-Fi: the flood's, and
// the phone's. Far longer than a busy intake takes to fill its eight slots with newer connections.
constexpr auto floodLatency = milliseconds(40);
constexpr auto phoneWiFiLatency = milliseconds(20);
// The flood's bound, should the phone's tries take long: connections, and seconds.
constexpr int burstMostConnections = 20000;
constexpr auto burstMostTime = std::chrono::seconds(40);
// What one client waits for the Mac to let it in or to answer.
constexpr int burstWaitSeconds = 2;

struct BurstCount {
    std::atomic<int> made{0};      // connections the Mac let in
    std::atomic<int> judged{0};    // answered with message 2 and more: its message 1 was read
    std::atomic<int> unheard{0};   // closed before any answer
    std::atomic<int> failed{0};    // no connection at all within the wait
};

// One client's round: connect from `host`, send `first`, read until the Mac closes, close.
void burstConnection(const std::string& host, const std::string& mac, const Bytes& first, milliseconds latency,
                     BurstCount& count) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ++count.failed;
        return;
    }
    const timeval wait{burstWaitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);  // bounds the connect too
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in local = floodAddress(host, 0), remote = floodAddress(mac, floodPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ++count.failed;
        ::close(fd);
        return;
    }
    ++count.made;
    // Sent at once, it still reaches the Mac a little after the connection, as over Wi-Fi.
    std::this_thread::sleep_for(latency);
    [[maybe_unused]] auto sent = ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    std::size_t received = 0;
    std::uint8_t buffer[512];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received += static_cast<std::size_t>(n);
    ++(received > 2 + 48 ? count.judged : count.unheard);
    ::close(fd);
}

TEST_F(ConnectionFlood, APairedPhoneGetsInWhileManyClientsEachSendAMessage1AndLeave) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    HomeNetwork net("burst", burstSubnet);
    if (!net.ok()) GTEST_SKIP() << "no network namespace can be made here";
    std::vector<std::string> hosts;
    std::string batch;
    for (int i = 0; i < burstHosts; ++i) {
        hosts.push_back("10." + std::to_string(burstSubnet) + ".0." + std::to_string(3 + i));
        batch += "addr add " + hosts.back() + "/24 dev " + net.tvDevice() + "\n";
    }
    FILE* ip = ::popen(("ip -n " + net.tvSide() + " -batch -").c_str(), "w");
    ASSERT_NE(ip, nullptr);
    std::fputs(batch.c_str(), ip);
    ASSERT_EQ(::pclose(ip), 0) << "the flood's addresses could not be added";

    Program program(Program::Where{net.macSide()}, home.path(), {"--dry-run", "--port", std::to_string(floodPort)},
                    {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home / "no-bus"}});
    ASSERT_TRUE(program.waitFor("listening on port " + std::to_string(floodPort))) << program.output();

    BurstCount count;
    std::string failures;
    int inDuring = 0;
    double floodSeconds = 0;
    HomeNetwork::enter(net.tvSide(), [&] {
        std::atomic<bool> stop{false};
        std::atomic<int> next{0};
        const FloodTime started = FloodClock::now();
        std::vector<std::thread> clients;
        for (int t = 0; t < burstClients; ++t)
            clients.emplace_back([&] {
                while (!stop && FloodClock::now() - started < burstMostTime) {
                    const int n = next++;
                    if (n >= burstMostConnections) break;
                    NoiseIKInitiator stranger(X25519PrivateKey::generate(), macKey, Spec::prologue("tcp"),
                                              X25519PrivateKey::generate());
                    burstConnection(hosts[static_cast<std::size_t>(n % burstHosts)], net.macAddress(),
                                    Framing::frame(stranger.writeMessage1()), floodLatency, count);
                }
            });
        // The flood is under way before the phone comes.
        while (count.made < burstClients * 4 && FloodClock::now() - started < burstMostTime)
            std::this_thread::sleep_for(milliseconds(10));
        for (int i = 0; i < phoneTries; ++i) {
            if (phoneGetsIn(pixel, macKey, failures, net.macAddress(), phoneWiFiLatency)) ++inDuring;
            std::this_thread::sleep_for(milliseconds(100));
        }
        stop = true;
        for (auto& c : clients) c.join();
        floodSeconds = secondsBetween(started, FloodClock::now());
    });
    std::printf("%d clients: %d connections in %.1f s (%.0f a second), %d message 1s answered, %d closed unheard, "
                "%d not let in; the paired phone got in %d of %d times\n",
                burstClients, count.made.load(), floodSeconds, count.made / floodSeconds, count.judged.load(),
                count.unheard.load(), count.failed.load(), inDuring, phoneTries);
    EXPECT_GE(inDuring, phoneTriesNeeded) << failures << program.output();
    // Nearly every message 1 of what the intake took in (ten a minute from each address) was
    // judged, rather than its connection pushed out unread.
    const int takenIn = std::min(count.made.load(), burstHosts * acceptsPerAddress);
    EXPECT_GE(count.judged * 10, takenIn * 9);
}

// An address that has named no paired phone makes way before a paired phone whose message 1 is
// still on its way, however new its connections are.
TEST_F(ConnectionFlood, AStrangersConnectionsMakeWayBeforeAPhoneStillToSpeak) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    bool made = inPrivateNetwork(floodMac, [&] {
        auto program = launch();
        ASSERT_TRUE(program->waitFor("listening on port " + std::to_string(floodPort))) << program->output();
        const std::vector<std::string> hosts{"10.213.14.2"};
        ASSERT_TRUE(changeAddresses("add", hosts));
        // The accept order is the program's own; a pause lets it take each connection in turn.
        const auto settle = [] { std::this_thread::sleep_for(milliseconds(200)); };
        std::mt19937 random(7);

        FloodConnection named{hosts[0], 0, FloodKind::handshake};
        openFlood(named, firstBytes(FloodKind::handshake, macKey, random));
        std::vector<FloodConnection> strangers{named};
        const FloodTime until = FloodClock::now() + milliseconds(2000);
        while (stillOpen(strangers) && FloodClock::now() < until) sweepFlood(strangers, 50);
        ASSERT_FALSE(stillOpen(strangers)) << "a stranger's message 1 was not turned away";

        PhoneClient phone(floodMac, floodPort, pixel);
        phone.open();
        settle();
        // The phone's connection and seven silent ones fill the handshakes; an eighth and ninth
        // need room.
        for (int i = 1; i <= 9; ++i) {
            FloodConnection silent{hosts[0], i, FloodKind::silent};
            openFlood(silent, {});
            strangers.push_back(silent);
            settle();
        }
        sweepFlood(strangers, 200);
        EXPECT_EQ(phone.connectSession(macKey, milliseconds(3000)).value("t", ""), "welcome") << program->output();
        EXPECT_NO_THROW(phone.ping(1, milliseconds(3000)));
        // The stranger's oldest silent connections made way, not its newest.
        EXPECT_LT(strangers[1].fd, 0);
        EXPECT_GE(strangers.back().fd, 0);

        for (auto& c : strangers)
            if (c.fd >= 0) ::close(c.fd);
        EXPECT_EQ(program->stop(), 0);
        EXPECT_TRUE(changeAddresses("del", hosts));
    });
    if (!made) GTEST_SKIP() << "no network namespace can be made here";
}

}  // namespace
}  // namespace corvane::test
