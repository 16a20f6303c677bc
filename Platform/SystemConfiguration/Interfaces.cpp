#include "Platform/SystemConfiguration/Interfaces.h"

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

std::optional<std::vector<InterfaceAddress>> SystemInterfaces::interfaceAddresses() const {
    std::lock_guard lock(mutex_);
    return addresses_;
}

std::optional<std::vector<NetworkInterface>> SystemInterfaces::networkInterfaces() const {
    std::lock_guard lock(mutex_);
    return interfaces_;
}

void SystemInterfaces::setInterfaceAddresses(std::optional<std::vector<InterfaceAddress>> list) {
    std::lock_guard lock(mutex_);
    addresses_ = std::move(list);
}

void SystemInterfaces::setNetworkInterfaces(std::optional<std::vector<NetworkInterface>> list) {
    std::lock_guard lock(mutex_);
    interfaces_ = std::move(list);
}

void SystemInterfaces::reset() {
    std::lock_guard lock(mutex_);
    addresses_ = defaultAddresses();
    interfaces_ = defaultInterfaces();
}

}  // namespace corvane::platform
