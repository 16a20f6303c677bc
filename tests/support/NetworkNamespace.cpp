#include "tests/support/NetworkNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

namespace corvane::test {

namespace {

bool ipCommand(const std::string& arguments) { return std::system(("ip " + arguments).c_str()) == 0; }

// A veth end set up passes traffic only once the kernel has activated it (its link watch runs up
// to a second later, and a loaded machine takes longer); until then sends succeed and the
// datagrams are dropped.
bool carrying(const std::string& netns, const std::string& device) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (ipCommand("-n " + netns + " -o link show dev " + device + " | grep -q 'state UP'")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

bool joinNetworkNamespace(const std::string& name) {
    if (name.empty()) return true;
    const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return joined;
}

NetworkNamespace::NetworkNamespace(const std::string& tag, const std::string& loopbackAddress)
    : name_("corvane-" + tag + "-" + std::to_string(::getpid())) {
    ipCommand("netns del " + name_ + " 2>/dev/null");
    ok_ = ipCommand("netns add " + name_) && ipCommand("-n " + name_ + " link set lo up") &&
          (loopbackAddress.empty() || ipCommand("-n " + name_ + " addr add " + loopbackAddress + "/32 dev lo"));
}

// Also after a failed set-up: whatever part of it was made goes.
NetworkNamespace::~NetworkNamespace() { ipCommand("netns del " + name_ + " 2>/dev/null"); }

void NetworkNamespace::enter(const std::string& name, const std::function<void()>& work) {
    std::exception_ptr failure;
    std::thread([&] {
        try {
            if (!joinNetworkNamespace(name)) throw std::runtime_error("couldn't enter the network namespace " + name);
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
}

HomeNetwork::HomeNetwork(const std::string& tag, int subnet)
    : mac_(tag + "-m"), tv_(tag + "-t"), prefix_("10." + std::to_string(subnet) + ".0") {
    // Interface names hold at most 15 characters.
    const std::string id = std::to_string(::getpid() % 100000) + tag.substr(0, 2);
    const std::string a = "cvm" + id, b = "cvt" + id;
    tvDevice_ = b;
    const std::string& m = mac_.name();
    const std::string& t = tv_.name();
    ok_ = mac_.ok() && tv_.ok() && ipCommand("link add " + a + " netns " + m + " type veth peer name " + b + " netns " + t) &&
          ipCommand("-n " + m + " addr add " + macAddress() + "/24 broadcast " + broadcast() + " dev " + a) &&
          ipCommand("-n " + t + " addr add " + tvAddress() + "/24 broadcast " + broadcast() + " dev " + b) &&
          ipCommand("-n " + m + " link set " + a + " up") && ipCommand("-n " + t + " link set " + b + " up") &&
          carrying(m, a) && carrying(t, b);
}

}  // namespace corvane::test
