#pragma once
// The I/O Kit registry as the display code walks it: every entry of the "IOService" plane from
// the root, recursively, with its name and its properties (property lists as JSON values).
//
// The stand-in builds the registry from the simulated display ports: for each, the display's
// framebuffer ("AppleCLCD2", with "DisplayAttributes" → "ProductAttributes" → "ProductName")
// followed by its AV service proxy ("DCPAVServiceProxy", "Location" "External" or "Embedded"),
// whose AV service reaches the port's simulated monitor (AVService.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::platform::IOKit {

class SimulatedMonitor;

struct RegistryEntry {
    std::uint64_t entryID = 0;
    std::string name;
    nlohmann::json properties = nlohmann::json::object();
};

// The entries in the iterator's order; none when the iterator can't be created.
std::optional<std::vector<RegistryEntry>> serviceEntries();

// Stand-in control. One display port: the product name its framebuffer reports (none: no
// display attributes), whether it is external, and the monitor on its bus (none: nothing answers).
struct SimulatedPort {
    std::optional<std::string> productName;
    bool external = true;
    std::shared_ptr<SimulatedMonitor> monitor;
};
void setDisplayPorts(std::vector<SimulatedPort> ports);
void setRegistryFails(bool fails);
// The monitor behind an AV service proxy entry; none for other entries.
std::shared_ptr<SimulatedMonitor> monitorOfEntry(std::uint64_t entryID);
// Back to the start: no ports, the registry readable.
void resetRegistry();

}  // namespace corvane::platform::IOKit
