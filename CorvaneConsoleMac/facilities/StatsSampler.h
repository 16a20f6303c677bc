#pragma once
// The system statistics behind the "stats" push. The server owns one and uses it only on its
// statistics queue.
#include "CorvaneCore/link/Messages.h"

namespace corvane {

class StatsSampler {
public:
    StatsSampler() = default;

    // One complete "stats" message, with rates measured against the previous sample.
    // Until the readers of this Mac's counters exist, the message carries only its type.
    Message sample() { return Message{{"t", "stats"}}; }

    // Forgets the previous readings, so the next sample starts without rates.
    void reset() {}
};

}  // namespace corvane
