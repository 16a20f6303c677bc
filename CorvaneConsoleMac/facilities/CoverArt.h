#pragma once
// Cover art made small enough for a push: a JPEG of at most 9216 bytes, tried at 160, 128 and 96
// pixels on the longer side with falling quality, each from the full image.
//
// Covers come from the helper, the players and the network, so a cover may be hostile: a
// progressive JPEG of a few kilobytes can hold thousands of scans, each of which the decoder walks
// over the whole image. Decoding is bounded by a number of scans and a time budget, and covers are
// shrunk on a queue of their own (`CoverShrinker`), never on the queue that reads what plays.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "CorvaneCore/link/Types.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane::CoverArt {

// Ordinary progressive JPEGs have about ten scans; a file with more than this is given up on.
inline constexpr int maxScans = 100;

// None when the bytes are no PNG or JPEG image, are broken, have more than `maxScans` scans, stay
// above the size at 96 pixels, or `expired` (asked as the decoder goes; it must not throw)
// answers true before the JPEG is made.
std::optional<Bytes> smallJPEG(std::span<const std::uint8_t> bytes, std::function<bool()> expired = {});

}  // namespace corvane::CoverArt

namespace corvane {

// Shrinks covers one at a time on a queue of its own, each within `budget` by the clock it is
// given. Only the newest cover of each source waits: one that a newer cover from the same source
// replaced before its turn is dropped, so a flood of track changes costs one decode at a time and
// one waiting, whatever the covers hold.
class CoverShrinker {
public:
    static constexpr Duration budget = std::chrono::seconds(2);

    // Where a cover comes from; each has one place to wait.
    enum class Source { helper, player };
    // Called on the shrinker's queue with the small JPEG, or nothing when the cover was no image,
    // too costly or too large.
    using Done = std::function<void(std::optional<Bytes>)>;

    // `clock` times each cover's budget; `queue` is where the covers are shrunk (a queue of the
    // shrinker's own when none).
    explicit CoverShrinker(Clock& clock, DispatchQueue* queue = nullptr);
    // A cover still being shrunk is given up on at the decoder's next look at its limits, and
    // none is waited for: the queue of its own goes with its last block.
    ~CoverShrinker();
    CoverShrinker(const CoverShrinker&) = delete;
    CoverShrinker& operator=(const CoverShrinker&) = delete;

    // Any thread. `done` is not called for a cover replaced before its turn, nor once the
    // shrinker has gone.
    void shrink(Source source, Bytes image, Done done);

private:
    struct State;
    static void work(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::shared_ptr<DispatchQueue> own_;
    DispatchQueue* queue_;
};

}  // namespace corvane
