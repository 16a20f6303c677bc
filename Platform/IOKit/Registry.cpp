/*
 * Builds a registry listing on each request from a list of display ports, and leads an entry ID
 * back to its port's monitor. Only the ports and a failure flag are stored: IDs follow from a
 * port's position, so the listing and the lookup must keep the same arithmetic. One mutex guards
 * both fields.
 */
#include "Platform/IOKit/Registry.h"

#include <mutex>

#include "Platform/IOKit/AVService.h"

namespace corvane::platform::IOKit {

namespace {

struct RegistryStage {
    std::mutex mutex;
    std::vector<SimulatedPort> ports;
    bool fails = false;
};

RegistryStage& registryStage() {
    static RegistryStage s;
    return s;
}

// Entry IDs: the root's few entries first, then two per port.
constexpr std::uint64_t firstPortEntry = 0x100000100;

}  // namespace

std::optional<std::vector<RegistryEntry>> serviceEntries() {
    auto& s = registryStage();
    std::lock_guard lock(s.mutex);
    if (s.fails) return std::nullopt;
    std::vector<RegistryEntry> entries;
    entries.push_back({0x100000001, "J316sAP", {}});
    entries.push_back({0x100000002, "AppleARMPE", {}});
    for (std::size_t i = 0; i < s.ports.size(); ++i) {
        const auto& port = s.ports[i];
        // Port 0 gets 0x100000100 here and 0x100000101 for its proxy; port 1 gets the next two.
        RegistryEntry framebuffer{firstPortEntry + 2 * i, "AppleCLCD2", nlohmann::json::object()};
        if (port.productName)
            framebuffer.properties["DisplayAttributes"] = {{"ProductAttributes", {{"ProductName", *port.productName}}}};
        entries.push_back(std::move(framebuffer));
        entries.push_back({firstPortEntry + 2 * i + 1,
                           "DCPAVServiceProxy",
                           {{"Location", port.external ? "External" : "Embedded"}}});
    }
    return entries;
}

// Replaces the whole list, so an ID obtained earlier may now lead to another port or to none.
void setDisplayPorts(std::vector<SimulatedPort> ports) {
    auto& s = registryStage();
    std::lock_guard lock(s.mutex);
    s.ports = std::move(ports);
}

void setRegistryFails(bool fails) {
    auto& s = registryStage();
    std::lock_guard lock(s.mutex);
    s.fails = fails;
}

std::shared_ptr<SimulatedMonitor> monitorOfEntry(std::uint64_t entryID) {
    auto& s = registryStage();
    std::lock_guard lock(s.mutex);
    // IDs below the base are refused first, since the unsigned subtraction would wrap. Proxies
    // have odd offsets: 0x100000103 gives 3, hence port 1.
    if (entryID < firstPortEntry || (entryID - firstPortEntry) % 2 != 1) return nullptr;
    const auto index = (entryID - firstPortEntry) / 2;
    if (index >= s.ports.size()) return nullptr;
    return s.ports[index].monitor;
}

void resetRegistry() {
    auto& s = registryStage();
    std::lock_guard lock(s.mutex);
    s.ports.clear();
    s.fails = false;
}

}  // namespace corvane::platform::IOKit
