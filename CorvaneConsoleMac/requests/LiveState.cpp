#include "CorvaneConsoleMac/requests/LiveState.h"

#include "CorvaneConsoleMac/link/Conn.h"

namespace corvane {

LiveState::LiveState(ServerServices& server) : serverRef_(server), server_(server), clock_(server.queue().clock()) {}

void LiveState::install(std::shared_ptr<LiveTopic> topic) {
    auto running = std::make_shared<Running>();
    running->topic = topic;
    std::weak_ptr<LiveState> weak = weak_from_this();
    const Running* raw = running.get();
    topic->pusher_ = [weak, raw](const Message& msg) {
        if (auto live = weak.lock()) live->pushed(*raw, msg);
    };
    topics_.push_back(std::move(running));
}

// ---- server queue ------------------------------------------------------------------------------

void LiveState::subscribed(Conn& conn, const std::set<std::string>& added) {
    // Every topic is looked at on every "sub", whatever this one changed: a read topic still
    // subscribed reads again, so its subscribers get its current value at once.
    for (const auto& running : topics_) {
        const bool subscribed = hasSubscriber(running->topic->name());
        onTopicQueue(running, [subscribed, running](LiveState& live, Running&) { live.watch(running, subscribed); });
    }
    for (const auto& running : topics_)
        if (added.contains(running->topic->name())) running->topic->added(conn);
}

void LiveState::connectionClosed(Conn& conn) {
    // However the connection ended, its topics end with it, and a topic it was the last to watch
    // stops now: a read topic that pushes only on a change might otherwise run on unwatched for
    // as long as nothing changes.
    const std::set<std::string> watched = topicsOf(conn);
    forget(conn);
    for (const auto& running : topics_)
        if (watched.contains(running->topic->name()) && !hasSubscriber(running->topic->name()))
            onTopicQueue(running, [](LiveState& live, Running& r) { live.stopTopic(r); });
}

void LiveState::deliver(ServerServices& server, const std::shared_ptr<Running>& running, const Message& msg) {
    // A subscriber that left without a new "sub" is noticed here, by the next change.
    if (!hasSubscriber(running->topic->name()))
        return onTopicQueue(running, [](LiveState& live, Running& r) { live.stopTopic(r); });
    if (running->topic->heldWhileLocked() && server.locked()) {
        // Held back, and forgotten, so that the first reading after unlocking pushes what is current.
        return onTopicQueue(running, [](LiveState&, Running& r) { r.last.reset(); });
    }
    for (const auto& conn : subscribers(running->topic->name())) conn->send(msg);
}

void LiveState::pushed(const Running& running, const Message& msg) {
    if (running.topic->heldWhileLocked() && server_.locked()) return;
    for (const auto& conn : subscribers(running.topic->name())) conn->send(msg);
}

// ---- the topic's queue -------------------------------------------------------------------------

void LiveState::onTopicQueue(const std::shared_ptr<Running>& running,
                             std::function<void(LiveState&, Running&)> work) {
    running->topic->queue().async([weak = weak_from_this(), running, work = std::move(work)] {
        if (auto live = weak.lock()) work(*live, *running);
    });
}

void LiveState::watch(const std::shared_ptr<Running>& running, bool subscribed) {
    Running& r = *running;
    if (subscribed != r.watched) {
        r.watched = subscribed;
        r.topic->watching(subscribed);
    }
    auto period = r.topic->period();
    if (!period) return;
    if (!subscribed) {
        r.timer.reset();
        return;
    }
    r.last.reset();
    if (!r.timer) {
        // Timed like everything else of the areas, by the server queue's clock, though it ticks on
        // the topic's queue, where its reader lives.
        // The timer holds its topic weakly: the topic owns the timer, and a topic still subscribed
        // when the live state goes must go with it.
        r.timer.emplace(r.topic->queue(), clock_, *period,
                        [weak = weak_from_this(), weakRunning = std::weak_ptr<Running>(running)] {
                            auto live = weak.lock();
                            auto ticking = weakRunning.lock();
                            if (live && ticking) live->read(ticking);
                        });
    }
    read(running);
}

void LiveState::readAgain(const std::string& topic) {
    for (const auto& running : topics_)
        // A run's call may come after the last subscriber went: nothing to read for then.
        if (running->topic->name() == topic && running->timer) read(running);
}

void LiveState::read(const std::shared_ptr<Running>& running) {
    auto reading = running->topic->read();
    if (!reading || running->last == reading->key) return;
    running->last = std::move(reading->key);
    serverRef_.async([weak = weak_from_this(), running, msg = reading->message()](ServerServices& server) {
        if (auto live = weak.lock()) live->deliver(server, running, msg);
    });
}

void LiveState::stopTopic(Running& r) {
    r.timer.reset();
    if (!r.watched) return;
    r.watched = false;
    r.topic->watching(false);
}

}  // namespace corvane
