#include "CorvaneConsoleMac/facilities/CoverArt.h"

#include <array>
#include <mutex>
#include <utility>

#include "CorvaneCore/facilities/NowPlaying.h"
#include "Platform/ImageIO/ImageIO.h"

namespace corvane {

namespace CoverArt {

std::optional<Bytes> smallJPEG(std::span<const std::uint8_t> bytes, std::function<bool()> expired) {
    auto source = platform::ImageIO::ImageSource::make(bytes);
    if (!source) return std::nullopt;
    const platform::ImageIO::DecodeLimits limits{maxScans, std::move(expired)};
    struct Try {
        std::size_t pixels;
        double quality;
    };
    for (auto [pixels, quality] : {Try{160, 0.8}, Try{128, 0.7}, Try{96, 0.6}}) {
        auto thumbnail = source->thumbnail(pixels, limits);
        if (!thumbnail) return std::nullopt;
        auto jpeg = platform::ImageIO::jpegData(*thumbnail, quality);
        if (!jpeg) return std::nullopt;
        if (jpeg->size() <= NowPlayingTracker::maxArtBytes) return Bytes(jpeg->begin(), jpeg->end());
    }
    return std::nullopt;
}

}  // namespace CoverArt

struct CoverShrinker::State {
    explicit State(Clock& c) : clock(c) {}

    struct Job {
        Bytes image;
        Done done;
    };

    // Guards everything below, and the clock: once `gone` is set under it, the clock, which may go
    // with the shrinker's owner, is never read again.
    std::mutex mutex;
    Clock& clock;
    bool gone = false;
    std::array<std::optional<Job>, 2> waiting;  // by source
    std::size_t next = 0;                       // the source served first next time, in turn
    bool scheduled = false;                     // a block of `work` is queued or running
};

CoverShrinker::CoverShrinker(Clock& clock, DispatchQueue* queue) : state_(std::make_shared<State>(clock)) {
    if (!queue) {
        // Bulk work: it gives way to the replies of the other queues when the processors are busy.
        own_ = std::make_shared<DispatchQueue>("corvaneconsole.covers", clock, QualityOfService::utility);
        queue = own_.get();
    }
    queue_ = queue;
}

CoverShrinker::~CoverShrinker() {
    {
        std::lock_guard lock(state_->mutex);
        state_->gone = true;
        for (auto& slot : state_->waiting) slot.reset();
    }
    if (!own_) return;
    // Released by its own last block, after whatever runs on it now has seen `gone`; never joined.
    DispatchQueue* queue = own_.get();
    queue->async([last = std::move(own_)]() mutable { last.reset(); });
}

void CoverShrinker::shrink(Source source, Bytes image, Done done) {
    bool start = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->gone) return;
        state_->waiting[static_cast<std::size_t>(source)] = State::Job{std::move(image), std::move(done)};
        start = !std::exchange(state_->scheduled, true);
    }
    if (start) queue_->async([state = state_] { work(state); });
}

void CoverShrinker::work(const std::shared_ptr<State>& state) {
    for (;;) {
        std::optional<State::Job> job;
        TimePoint deadline;
        {
            std::lock_guard lock(state->mutex);
            for (std::size_t i = 0; i < state->waiting.size() && !job; ++i) {
                auto& slot = state->waiting[(state->next + i) % state->waiting.size()];
                if (!slot) continue;
                job = std::move(slot);
                slot.reset();
                state->next = (state->next + i + 1) % state->waiting.size();
            }
            if (!job || state->gone) {
                state->scheduled = false;
                return;
            }
            deadline = state->clock.now() + budget;
        }
        auto small = CoverArt::smallJPEG(job->image, [&state, deadline] {
            std::lock_guard lock(state->mutex);
            return state->gone || state->clock.now() >= deadline;
        });
        {
            std::lock_guard lock(state->mutex);
            if (state->gone) {
                state->scheduled = false;
                return;
            }
        }
        job->done(std::move(small));
    }
}

}  // namespace corvane
