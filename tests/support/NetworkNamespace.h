#pragma once
// Network namespaces that a test makes for itself (it runs as root), so the program sees phones
// and TVs at private addresses while nothing leaves this machine. Each is named with the test's
// PID, so parallel runs never meet, and is deleted when its object goes, whichever way the test
// leaves its scope; a namespace of the same name that a killed run left behind is deleted first.
#include <functional>
#include <string>

namespace corvane::test {

// Moves the calling thread into the named namespace; the caller's own when `name` is empty.
// Sockets the thread opens afterwards belong to it. False when there is no such namespace.
bool joinNetworkNamespace(const std::string& name);

// "corvane-<tag>-<pid>", with its loopback up and, when `loopbackAddress` is given, that address
// on it too (a /32): a program inside listens there and a phone entering the namespace reaches it.
class NetworkNamespace {
public:
    explicit NetworkNamespace(const std::string& tag, const std::string& loopbackAddress = "");
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

    // Runs `work` on a thread inside the namespace and waits for it; what it throws comes back.
    void enter(const std::function<void()>& work) const { enter(name_, work); }
    static void enter(const std::string& name, const std::function<void()>& work);

private:
    std::string name_;
    bool ok_ = false;
};

// Two namespaces joined by a veth pair, as a home network: "mac" at 10.<subnet>.0.1/24 and "tv"
// at 10.<subnet>.0.2/24. The pair goes with the namespaces.
class HomeNetwork {
public:
    explicit HomeNetwork(const std::string& tag, int subnet = 91);
    bool ok() const { return ok_; }
    const std::string& macSide() const { return mac_.name(); }
    const std::string& tvSide() const { return tv_.name(); }
    std::string macAddress() const { return prefix_ + ".1"; }
    std::string tvAddress() const { return prefix_ + ".2"; }
    std::string broadcast() const { return prefix_ + ".255"; }
    // The veth end on the "tv" side, where a test may add more addresses of the network.
    const std::string& tvDevice() const { return tvDevice_; }
    static void enter(const std::string& netns, const std::function<void()>& work) { NetworkNamespace::enter(netns, work); }

private:
    NetworkNamespace mac_, tv_;
    std::string prefix_;
    std::string tvDevice_;
    bool ok_ = false;
};

}  // namespace corvane::test
