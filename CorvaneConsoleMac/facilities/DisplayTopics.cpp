/*
 * Wraps the screens service and the stats sampler as live topics, each read on the queue that owns
 * its data. A reading pairs a key, by which changes are told, with a function that yields the
 * message. Screens use the message text as key, so equal states match; stats use a running number,
 * so no two samples do.
 */
#include "CorvaneConsoleMac/facilities/DisplayTopics.h"

#include "CorvaneConsoleMac/requests/LiveTopic.h"

namespace corvane {

namespace {

class ScreensTopic final : public LiveTopic {
public:
    explicit ScreensTopic(std::shared_ptr<ScreensService> screens) : LiveTopic("screens"), screens_(std::move(screens)) {}
    DispatchQueue& queue() const override { return screens_->queue(); }
    std::optional<Duration> period() const override { return ScreensPush::period; }
    std::optional<Reading> read() override {
        Message msg = screens_->message();
        // The text compared is what phones would get: keys sorted, as JSON objects keep them.
        std::string key;
        // dump throws on text that is not valid UTF-8, for instance in a name.
        try {
            key = msg.dump();
        } catch (const nlohmann::json::exception&) {
            return std::nullopt;  // a message that can't be written is skipped for this tick
        }
        // The closure owns the very message the key was made from, so what is sent matches what
        // was compared even if the displays change in between.
        return Reading{std::move(key), [msg = std::move(msg)] { return msg; }};
    }

private:
    std::shared_ptr<ScreensService> screens_;
};

}  // namespace

std::vector<std::shared_ptr<LiveTopic>> ScreensPush::topics() { return {std::make_shared<ScreensTopic>(screens_)}; }

// The statistics queue and the sampler that only it touches.
struct StatsPush::Sampling {
    Sampling(LogFunction log, std::unique_ptr<StatsSource> source)
        : queue("app.corvaneconsole.stats"),
          sampler(source ? std::move(source) : systemStats(), std::move(log)) {}
    DispatchQueue queue;
    StatsSampler sampler;
    // Kept here rather than in the topic and not cleared by a sampler reset, so numbers go on
    // rising across subscriptions.
    std::uint64_t samples = 0;
};

namespace {

class StatsTopic final : public LiveTopic {
public:
    // The references point into the object that owner holds; keeping it alive lets the topic
    // outlive the StatsPush that made it.
    explicit StatsTopic(std::shared_ptr<void> owner, DispatchQueue& queue, StatsSampler& sampler, std::uint64_t& samples)
        : LiveTopic("stats"), owner_(std::move(owner)), queue_(queue), sampler_(sampler), samples_(samples) {}
    DispatchQueue& queue() const override { return queue_; }
    std::optional<Duration> period() const override { return StatsPush::period; }
    bool heldWhileLocked() const override { return true; }
    void watching(bool on) override {
        if (!on) sampler_.reset();
    }
    // Keys run "1", "2", "3", so even two identical samples count as different.
    std::optional<Reading> read() override {
        // Every sample is pushed: its key is its number.
        return Reading{std::to_string(++samples_), [msg = sampler_.sample()] { return msg; }};
    }

private:
    std::shared_ptr<void> owner_;
    DispatchQueue& queue_;
    StatsSampler& sampler_;
    std::uint64_t& samples_;
};

}  // namespace

StatsPush::StatsPush(LogFunction log, std::unique_ptr<StatsSource> source)
    : sampling_(std::make_shared<Sampling>(std::move(log), std::move(source))) {}

std::vector<std::shared_ptr<LiveTopic>> StatsPush::topics() {
    return {std::make_shared<StatsTopic>(sampling_, sampling_->queue, sampling_->sampler, sampling_->samples)};
}

}  // namespace corvane
