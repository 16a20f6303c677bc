#pragma once
// The processor and graphics temperatures of the "stats" push. Where the machine's own sensors
// can be read (a Linux hardware monitor or thermal zone) they are used; otherwise the System
// Management Controller, whose temperature keys are enumerated once. Which one is used is
// decided at the first reading and logged once.
//
// Used only on the statistics queue.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "CorvaneConsoleMac/facilities/StatsSource.h"
#include "CorvaneCore/link/Types.h"
#include "Platform/IOKit/SMC.h"

namespace corvane {

class TemperatureSensors {
public:
    TemperatureSensors(StatsSource& source, LogFunction log);
    ~TemperatureSensors();
    TemperatureSensors(const TemperatureSensors&) = delete;
    TemperatureSensors& operator=(const TemperatureSensors&) = delete;

    // (cpu, gpu) in °C with one decimal; none for a chip without a believable reading.
    std::pair<std::optional<double>, std::optional<double>> read();

    struct Key {
        std::uint32_t code = 0;
        std::uint32_t type = 0;
        std::uint32_t size = 0;
    };

private:
    enum class Place { undecided, machine, controller };

    bool open();
    std::optional<std::pair<std::vector<Key>, std::vector<Key>>> findKeys();
    std::optional<platform::IOKit::SMC::Structure> call(std::uint32_t key, std::uint8_t command,
                                                        std::uint32_t index = 0, std::uint32_t size = 0);
    std::pair<std::optional<double>, std::optional<double>> readController();

    StatsSource& source_;
    LogFunction log_;
    Place place_ = Place::undecided;
    platform::IOKit::SMC::Connection conn_ = 0;
    std::optional<std::pair<std::vector<Key>, std::vector<Key>>> keys_;
    bool unavailable_ = false;
};

}  // namespace corvane
