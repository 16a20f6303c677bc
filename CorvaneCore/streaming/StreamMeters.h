#pragma once
// The audio levels OBS Studio sends in its InputVolumeMeters events, folded to the loudest seen
// per input since the last take: however fast OBS sends, the store holds one pair per input name
// it has seen since then, and the meter push takes it whole.
//
// `add` runs on the OBS link's queue and `take` on the main queue; each holds the lock only
// while it touches the table.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/link/Messages.h"

namespace corvane {

class StreamMeters {
public:
    // Inputs remembered between two takes at most; more names than this in one stretch are
    // dropped, so a flood of invented names cannot grow the table.
    static constexpr std::size_t maxInputs = 256;

    // The "inputs" list of one InputVolumeMeters event.
    void add(const Message& inputs);
    // For each name of `order` with a peak above 0.001 since the last take:
    // {"source": name, "peak": dB, "rms": dB or -60}; empties the store.
    std::vector<Message> take(const std::vector<std::string>& order);

    // Linear amplitude to dB in steps of 0.5, from -60 to 0; nothing at 0.001 and below.
    static std::optional<double> db(double amplitude);

private:
    struct Loudest {
        double peak = 0;
        double rms = 0;
    };
    std::mutex lock_;
    std::map<std::string, Loudest> loudest_;
};

}  // namespace corvane
