#include "CorvaneConsoleMac/facilities/NowPlayingPushes.h"

#include <utility>

#include "CorvaneCore/facilities/NowPlaying.h"

namespace corvane {

namespace {

class NowPlayingTopic final : public LiveTopic, public std::enable_shared_from_this<NowPlayingTopic> {
public:
    NowPlayingTopic(ServerServices& server, std::shared_ptr<NowPlayingService> watcher)
        : LiveTopic("now_playing"), server_(server), watcher_(std::move(watcher)) {}

    std::optional<Duration> period() const override { return NowPlayingPushes::period; }

    void watching(bool on) override {
        if (on) {
            // The first subscriber: the live state reads at once, right after this, with a
            // tracker that has sent nothing yet; that reading is the newcomer's whole picture.
            tracker_.reset();
            firstReadPending_ = true;
            watcher_->start();
        } else {
            watcher_->stop();
        }
    }

    // The tracker decides: a reading it lets through gets a key of its own, so the live state
    // sends it; anything else is no reading.
    std::optional<Reading> read() override {
        auto msg = next();
        if (!msg) return std::nullopt;
        return Reading{std::to_string(++pushes_), [msg = std::move(*msg)] { return msg; }};
    }

    // A session new to the topic: the tracker forgets what it sent, and what plays goes to every
    // subscriber now, cover included.
    void added(Conn&) override {
        std::weak_ptr<NowPlayingTopic> weak = shared_from_this();
        queue().async([weak] {
            auto self = weak.lock();
            if (!self) return;
            if (std::exchange(self->firstReadPending_, false)) return;
            self->tracker_.reset();
            if (auto msg = self->next())
                self->server_.async([weak, msg = std::move(*msg)](ServerServices&) {
                    if (auto topic = weak.lock()) topic->push(msg);
                });
        });
    }

private:
    std::optional<Message> next() {
        auto info = watcher_->read();
        if (!info) return std::nullopt;
        return tracker_.next(*info, queue().clock().now());
    }

    ServerRef server_;
    const std::shared_ptr<NowPlayingService> watcher_;
    // Main queue.
    NowPlayingTracker tracker_;
    std::uint64_t pushes_ = 0;
    bool firstReadPending_ = false;  // the newcomer that started the topic is served by its first read
};

}  // namespace

NowPlayingPushes::NowPlayingPushes(ServerServices& server, std::shared_ptr<NowPlayingService> watcher)
    : topic_(std::make_shared<NowPlayingTopic>(server, std::move(watcher))) {}

std::vector<std::shared_ptr<LiveTopic>> NowPlayingPushes::topics() { return {topic_}; }

}  // namespace corvane
