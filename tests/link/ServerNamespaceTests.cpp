// Intake from a private address, inside a network namespace of the test's own: no loopback
// allowance, nothing leaves the namespace.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "tests/support/PhoneClient.h"
#include "tests/support/ServerProbe.h"
#include "tests/support/ServerHarness.h"

using namespace corvane;
using namespace corvane::test;

namespace {

// In a child of its own: a fresh namespace whose loopback interface carries 10.77.0.1.
int runInPrivateNamespace(int (*body)()) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
        if (std::system("ip link set lo up && ip addr add 10.77.0.1/32 dev lo") != 0) ::_exit(77);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

int acceptsAPrivatePeerAndClosesItWhenSilent() {
    try {
        ServerHarness f{HarnessOptions{.start = false, .allowLoopback = false}};
        auto port = f.startListening();
        PhoneClient phone("10.77.0.1", port);
        phone.handshake(f.computerKey());
        if (!phone.secured()) return 1;
        if (f.countLog("refused connection from a non-local address") != 0) return 2;
        f.clock().advance(seconds(5.25));
        if (!phone.waitClosed()) return 3;
        return 0;
    } catch (const std::exception&) {
        return 4;
    }
}

// 50 hosts of the local network (10.77.0.2 to 10.77.0.51), each opening connections that never say
// a word, well within its own accept limit, so that the handshake slots stay full; meanwhile a
// paired phone at 10.77.0.1 tries ten times to open its session.
int aPairedPhoneGetsInDuringAFloodOfSilentConnections() {
    std::string addresses;
    for (int host = 2; host <= 51; ++host) addresses += " && ip addr add 10.77.0." + std::to_string(host) + "/32 dev lo";
    if (std::system(("true" + addresses).c_str()) != 0) return 77;
    try {
        ServerHarness f{HarnessOptions{.start = false, .allowLoopback = false}};
        auto port = f.startListening();
        PhoneIdentity identity = PhoneIdentity::generate();
        f.store().addPhone(PairedPhone{identity.pid(), identity.publicKey, "Pixel", std::nullopt, Date{}, std::nullopt});

        boost::asio::io_context ctx;
        std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> flood;
        int host = 0;
        auto silentConnection = [&] {
            using boost::asio::ip::tcp;
            auto s = std::make_unique<tcp::socket>(ctx, tcp::v4());
            s->bind(tcp::endpoint(boost::asio::ip::make_address("10.77.0." + std::to_string(2 + host++ % 50)), 0));
            s->connect(tcp::endpoint(boost::asio::ip::make_address("10.77.0.1"), port));
            flood.push_back(std::move(s));
        };
        // The clock moves on by a new connection's grace whenever the intake waits for a slot: the
        // silent connections have had their time, so they make way.
        auto givingGrace = [&](const std::function<void()>& work) {
            std::atomic<bool> done{false};
            std::thread worker([&] {
                work();
                done = true;
            });
            while (!done) {
                if (f.onQueue([&] { return ServerProbe(f.server()).intakeWaits(); }))
                    f.clock().advance(seconds(Server::handshakeGrace));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            worker.join();
        };
        int sessions = 0;
        for (int attempt = 0; attempt < 10; ++attempt) {
            for (int i = 0; i < 8; ++i) silentConnection();
            givingGrace([&] {
                try {
                    PhoneClient phone("10.77.0.1", port, identity);
                    if (phone.connectSession(f.computerKey())["t"] == "welcome") ++sessions;
                    silentConnection();  // more keep coming while the phone is in
                    if (phone.ping(attempt)["id"] == attempt) phone.close();
                } catch (const std::exception&) {
                }
            });
        }
        if (sessions < 9) return 1;
        if (f.countLog("many connections are opening without a handshake; the oldest make way for new ones") != 1) return 2;
        return 0;
    } catch (const std::exception&) {
        return 3;
    }
}

}  // namespace

TEST(ServerNamespace, APairedPhoneGetsInDuringAFloodOfSilentConnections) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    int result = runInPrivateNamespace(aPairedPhoneGetsInDuringAFloodOfSilentConnections);
    if (result == 77) GTEST_SKIP() << "network namespaces are not available here";
    EXPECT_EQ(result, 0);
}

TEST(ServerNamespace, APrivatePeerIsAcceptedWithoutTheLoopbackAllowance) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    int result = runInPrivateNamespace(acceptsAPrivatePeerAndClosesItWhenSilent);
    if (result == 77) GTEST_SKIP() << "network namespaces are not available here";
    EXPECT_EQ(result, 0);
}
