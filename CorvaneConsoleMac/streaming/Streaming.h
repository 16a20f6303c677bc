#pragma once
// The streaming-apps controller (OBS Studio or Streamlabs Desktop), as the phone link holds it.
// One shared instance; its state lives on the main thread.
#include <functional>

namespace corvane {

class Streaming {
public:
    static Streaming& shared() {
        static Streaming instance;
        return instance;
    }

    // Called on the main thread after a change that phones can see; none until the server sets it.
    std::function<void()> onChange;

private:
    Streaming() = default;
};

}  // namespace corvane
