// Intake from a private address, inside a network namespace of the test's own: no loopback
// allowance, nothing leaves the namespace.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/PhoneClient.h"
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

}  // namespace

TEST(ServerNamespace, APrivatePeerIsAcceptedWithoutTheLoopbackAllowance) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    int result = runInPrivateNamespace(acceptsAPrivatePeerAndClosesItWhenSilent);
    if (result == 77) GTEST_SKIP() << "network namespaces are not available here";
    EXPECT_EQ(result, 0);
}
