/*
 * Answers which network interfaces and addresses the program sees, either from stored lists or
 * from the Linux machine it runs on. One flag, guarded by the same mutex as the lists, picks the
 * source for both queries. It starts on the stored defaults, useThisMachine turns to the machine,
 * and either setter or reset turns both queries back to the stored lists.
 */
#include "Platform/SystemConfiguration/Interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

namespace corvane::platform {

SystemInterfaces& SystemInterfaces::shared() {
    static SystemInterfaces interfaces;
    return interfaces;
}

SystemInterfaces::SystemInterfaces() { reset(); }

std::vector<InterfaceAddress> SystemInterfaces::defaultAddresses() {
    return {
        {"lo0", true, true, AddressFamily::ipv4, "127.0.0.1", {}},
        {"lo0", true, true, AddressFamily::ipv6, "::1", {}},
        {"en0", true, false, AddressFamily::link, "", {0x3c, 0x22, 0xfb, 0x5a, 0x10, 0x01}},
        {"en0", true, false, AddressFamily::ipv4, "192.168.1.20", {}},
        {"en0", true, false, AddressFamily::ipv6, "fe80::1c2a:5aff:fe10:1%en0", {}},
    };
}

std::vector<NetworkInterface> SystemInterfaces::defaultInterfaces() {
    return {{std::string("en0"), InterfaceType::wifi}};
}

std::optional<std::vector<InterfaceAddress>> SystemInterfaces::machineAddresses() {
    ifaddrs* all = nullptr;
    // Nothing is allocated when this fails, so there is nothing to free; the caller gets nullopt
    // rather than an empty list.
    if (::getifaddrs(&all) != 0) return std::nullopt;
    std::vector<InterfaceAddress> list;
    for (auto* a = all; a; a = a->ifa_next) {
        InterfaceAddress entry;
        entry.name = a->ifa_name ? a->ifa_name : "";
        entry.up = (a->ifa_flags & IFF_UP) != 0;
        entry.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        const sockaddr* address = a->ifa_addr;
        if (address && (address->sa_family == AF_INET || address->sa_family == AF_INET6)) {
            char text[NI_MAXHOST];
            const socklen_t size = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            // NI_NUMERICHOST gives the address as digits without a name lookup. An address that
            // can't be turned into text drops its whole entry.
            if (::getnameinfo(address, size, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
            entry.family = address->sa_family == AF_INET ? AddressFamily::ipv4 : AddressFamily::ipv6;
            entry.address = text;
        } else if (address && address->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
            entry.family = AddressFamily::link;
            // sll_addr holds 8 bytes, so a longer stated length is cut to that; an Ethernet
            // address gives 6.
            entry.hardware.assign(link->sll_addr, link->sll_addr + std::min<std::size_t>(link->sll_halen, 8));
        }
        // An interface with no address, or one of another family, is still listed, with its name
        // and flags only.
        list.push_back(std::move(entry));
    }
    ::freeifaddrs(all);
    return list;
}

std::vector<NetworkInterface> SystemInterfaces::machineInterfaces() {
    std::vector<NetworkInterface> list;
    std::set<std::string> seen;
    auto addresses = machineAddresses();
    // A failed reading becomes an empty list here, so in live mode networkInterfaces never gives
    // nullopt, while interfaceAddresses can.
    if (!addresses) return list;
    for (const auto& entry : *addresses) {
        // The list has an entry per address, so an interface with link, IPv4 and IPv6 entries
        // comes up three times; only the first passes insert.
        if (entry.loopback || !seen.insert(entry.name).second) continue;
        // Linux tells a wireless interface by its "wireless" folder, and Ethernet by its type.
        const std::string folder = "/sys/class/net/" + entry.name;
        struct stat st {};
        InterfaceType type = InterfaceType::other;
        // Checked before the type, because Wi-Fi interfaces usually report the Ethernet type too.
        if (::stat((folder + "/wireless").c_str(), &st) == 0) {
            type = InterfaceType::wifi;
        } else {
            // Stays -1 when the type file can't be opened, which leaves the interface as other.
            int kind = -1;
            std::ifstream(folder + "/type") >> kind;
            if (kind == ARPHRD_ETHER) type = InterfaceType::ethernet;
        }
        list.push_back({entry.name, type});
    }
    return list;
}

std::optional<std::vector<InterfaceAddress>> SystemInterfaces::interfaceAddresses() const {
    {
        std::lock_guard lock(mutex_);
        if (!live_) return addresses_;
    }
    // Read after the lock is released, so the system calls don't hold up other callers.
    return machineAddresses();
}

std::optional<std::vector<NetworkInterface>> SystemInterfaces::networkInterfaces() const {
    {
        std::lock_guard lock(mutex_);
        if (!live_) return interfaces_;
    }
    return machineInterfaces();
}

void SystemInterfaces::useThisMachine() {
    std::lock_guard lock(mutex_);
    live_ = true;
}

void SystemInterfaces::setInterfaceAddresses(std::optional<std::vector<InterfaceAddress>> list) {
    std::lock_guard lock(mutex_);
    // This also takes networkInterfaces off the machine: it goes back to the list last stored. A
    // nullopt list makes the query answer as a failed reading would.
    live_ = false;
    addresses_ = std::move(list);
}

void SystemInterfaces::setNetworkInterfaces(std::optional<std::vector<NetworkInterface>> list) {
    std::lock_guard lock(mutex_);
    live_ = false;
    interfaces_ = std::move(list);
}

void SystemInterfaces::reset() {
    std::lock_guard lock(mutex_);
    live_ = false;
    addresses_ = defaultAddresses();
    interfaces_ = defaultInterfaces();
}

}  // namespace corvane::platform
