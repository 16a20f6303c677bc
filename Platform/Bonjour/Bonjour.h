#pragma once
// Bonjour (DNS-SD) service advertisement of a listener.
//
// On a Mac the listener publishes its service over multicast DNS. Here nothing leaves the
// machine: the stand-in keeps what would be published, and every change, so that tests can
// read them.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/link/Types.h"

namespace corvane::platform {

struct BonjourService {
    std::string name;
    std::string type;    // e.g. "_corvaneconsole._tcp"
    std::string domain;  // empty means the default domain
    // The TXT record's keys and values; DNS-SD does not order them.
    std::map<std::string, std::string> txt;

    bool operator==(const BonjourService&) const = default;

    // The TXT record in its wire form: one length byte and "key=value" per entry.
    Bytes txtRecord() const;
};

struct BonjourAdvertisement {
    std::uint16_t port = 0;
    BonjourService service;
};

class Bonjour {
public:
    static Bonjour& shared();

    // Publishes the service of the listener on `port`, replacing what that port advertised before.
    void advertise(std::uint16_t port, BonjourService service);
    // The listener on `port` is gone; its advertisement goes with it.
    void withdraw(std::uint16_t port);

    // What is advertised now for that port, if anything.
    std::optional<BonjourService> current(std::uint16_t port) const;
    // Every call to advertise, in order.
    std::vector<BonjourAdvertisement> history() const;
    std::vector<BonjourAdvertisement> history(std::uint16_t port) const;
    void reset();

private:
    mutable std::mutex mutex_;
    std::map<std::uint16_t, BonjourService> current_;
    std::vector<BonjourAdvertisement> history_;
};

}  // namespace corvane::platform
