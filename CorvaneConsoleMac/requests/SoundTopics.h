#pragma once
// The live pushes of the Mac's sound: "volume", "mic", "audio" and "mixer", each read on the main
// queue, where their readers live, once a second while some session subscribes. The mixer reads
// the audio system only while someone watches it, and its pushes are held while the Mac is locked.
#include <memory>
#include <vector>

#include "CorvaneConsoleMac/facilities/FacilityServices.h"
#include "CorvaneConsoleMac/requests/AreaTable.h"

namespace corvane {

class SoundTopics final : public Area {
public:
    // How often the sound topics are read while subscribed.
    static constexpr Duration period = std::chrono::seconds(1);

    // `facilities` are the program's one microphone, device list and mixer, read on the main queue.
    explicit SoundTopics(FacilityServices facilities) : facilities_(std::move(facilities)) {}

    std::vector<std::shared_ptr<LiveTopic>> topics() override;

private:
    const FacilityServices facilities_;
};

}  // namespace corvane
