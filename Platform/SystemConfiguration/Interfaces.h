#pragma once
// The Mac's network interfaces: the system's list of interface addresses (one entry per
// address, as getifaddrs gives them) and the System Configuration list of network
// interfaces with their kinds.
//
// The stand-in simulates a Mac in memory: by default a loopback interface "lo0" and a
// Wi-Fi interface "en0" on a home network. Tests set either list, or make it unreadable.
// The program reads this machine's real interfaces instead, so the addresses it shows and
// advertises are ones a phone can reach.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/link/Types.h"

namespace corvane::platform {

enum class AddressFamily { none, ipv4, ipv6, link };

struct InterfaceAddress {
    std::string name;       // BSD name, e.g. "en0"
    bool up = true;
    bool loopback = false;
    AddressFamily family = AddressFamily::none;  // none: the entry carries no address
    std::string address;    // numeric text for ipv4 and ipv6
    Bytes hardware;         // the link-layer address for `link` (6 bytes for Ethernet and Wi-Fi)

    bool operator==(const InterfaceAddress&) const = default;
};

enum class InterfaceType { ethernet, wifi, bluetooth, other };

struct NetworkInterface {
    std::optional<std::string> bsdName;
    InterfaceType type = InterfaceType::other;
};

class SystemInterfaces {
public:
    static SystemInterfaces& shared();

    // Nothing when the list cannot be read.
    std::optional<std::vector<InterfaceAddress>> interfaceAddresses() const;
    std::optional<std::vector<NetworkInterface>> networkInterfaces() const;

    // The stand-in's answers.
    void setInterfaceAddresses(std::optional<std::vector<InterfaceAddress>> list);
    void setNetworkInterfaces(std::optional<std::vector<NetworkInterface>> list);
    // Back to the simulated Mac's own interfaces.
    void reset();
    // From now on both lists are read from this machine at every call.
    void useThisMachine();

    static std::vector<InterfaceAddress> defaultAddresses();
    static std::vector<NetworkInterface> defaultInterfaces();
    static std::optional<std::vector<InterfaceAddress>> machineAddresses();
    static std::vector<NetworkInterface> machineInterfaces();

private:
    SystemInterfaces();
    mutable std::mutex mutex_;
    std::optional<std::vector<InterfaceAddress>> addresses_;
    std::optional<std::vector<NetworkInterface>> interfaces_;
    bool live_ = false;
};

}  // namespace corvane::platform
