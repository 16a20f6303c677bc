/*
 * Keeps two views of what listeners advertise, under one mutex: the current service for each port,
 * and a list of every advertisement made. advertise updates both, while withdraw touches only the
 * current view, so the history still shows services that are gone. Reads return copies, which
 * later calls don't change.
 */
#include "Platform/Bonjour/Bonjour.h"

#include <algorithm>

namespace corvane::platform {

Bytes BonjourService::txtRecord() const {
    Bytes out;
    for (const auto& [key, value] : txt) {
        std::string entry = key + "=" + value;
        // An entry is at most 255 bytes on the wire; a longer one could never be published.
        if (entry.size() > 255) entry.resize(255);
        // The length counts the key, the equals sign and the value, and the limit of 255 makes it
        // fit one byte. Key "a" with value "1" gives the byte 3 and then "a=1". The map is sorted
        // by key, so equal records give equal bytes.
        out.push_back(static_cast<std::uint8_t>(entry.size()));
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

Bonjour& Bonjour::shared() {
    static Bonjour instance;
    return instance;
}

void Bonjour::advertise(std::uint16_t port, BonjourService service) {
    std::lock_guard lock(mutex_);
    // Copied here because the next line moves the service away.
    current_[port] = service;
    history_.push_back({port, std::move(service)});
}

void Bonjour::withdraw(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    current_.erase(port);
}

std::optional<BonjourService> Bonjour::current(std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    auto it = current_.find(port);
    if (it == current_.end()) return std::nullopt;
    return it->second;
}

std::vector<BonjourAdvertisement> Bonjour::history() const {
    std::lock_guard lock(mutex_);
    return history_;
}

std::vector<BonjourAdvertisement> Bonjour::history(std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    std::vector<BonjourAdvertisement> out;
    std::copy_if(history_.begin(), history_.end(), std::back_inserter(out),
                 [port](const BonjourAdvertisement& a) { return a.port == port; });
    return out;
}

void Bonjour::reset() {
    std::lock_guard lock(mutex_);
    current_.clear();
    history_.clear();
}

}  // namespace corvane::platform
