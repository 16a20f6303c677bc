#pragma once
// The "notes" pushes: the notes of the current slide, read once a second on the main queue while
// some session subscribes, and pushed when their message differs from the last one sent. Held
// while the Mac is locked. In dry run the phones see a fixed sample instead.
#include <memory>
#include <vector>

#include "CorvaneConsoleMac/requests/AreaTable.h"

namespace corvane {

class NotesPushes final : public Area {
public:
    static constexpr Duration period = std::chrono::seconds(1);

    explicit NotesPushes(bool dryRun);

    std::vector<std::shared_ptr<LiveTopic>> topics() override;

private:
    std::shared_ptr<LiveTopic> topic_;
};

}  // namespace corvane
