#pragma once
// Live state: who subscribes to what ("sub"), and the topics the installed areas provide
// (LiveTopic.h), started while some session subscribes and stopped when none is left.
//
// Work crosses between queues only as finished messages and flags: who subscribes, the lock and
// every send belong to the server queue; a topic's timer and last change key to its own queue.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/link/ServerServices.h"
#include "CorvaneConsoleMac/requests/AreaTable.h"
#include "CorvaneConsoleMac/requests/LiveTopic.h"
#include "CorvaneConsoleMac/requests/RequestHandlers.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

// What a run asks of the live pushes once it has changed something phones may be watching.
class LivePolls {
public:
    virtual ~LivePolls() = default;
    // On the topic's queue. Reads the topic again now, when some phone subscribes to it, so that a
    // change a run made reaches the phones without waiting for the next period; nothing otherwise.
    virtual void readAgain(const std::string& topic) = 0;
};

class LiveState final : public Area,
                        public LiveStateRequests,
                        public LiveTopics,
                        public LivePolls,
                        public std::enable_shared_from_this<LiveState> {
public:
    explicit LiveState(ServerServices& server);

    void install(std::shared_ptr<LiveTopic> topic) override;
    void connectionClosed(Conn& conn) override;
    void readAgain(const std::string& topic) override;

private:
    // One installed topic. `timer`, `last` and `watched` belong to the topic's queue.
    struct Running {
        std::shared_ptr<LiveTopic> topic;
        std::optional<RepeatingTimer> timer;
        std::optional<std::string> last;  // the change key last pushed; none: push the next reading
        bool watched = false;             // what the topic was last told by `watching`
    };

    void subscribed(Conn& conn, const std::set<std::string>& added) override;

    // Server queue. The end of every push: to the subscribers, or the topic's stop when there is
    // none left, or nothing while the lock holds it.
    void deliver(ServerServices& server, const std::shared_ptr<Running>& running, const Message& msg);
    void pushed(const Running& running, const Message& msg);

    // On the topic's queue.
    void watch(const std::shared_ptr<Running>& running, bool subscribed);
    void read(const std::shared_ptr<Running>& running);
    void stopTopic(Running& running);
    // Runs `work` on the topic's queue while this area exists.
    void onTopicQueue(const std::shared_ptr<Running>& running, std::function<void(LiveState&, Running&)> work);

    const ServerRef serverRef_;
    ServerServices& server_;
    Clock& clock_;
    // Fixed once the server starts.
    std::vector<std::shared_ptr<Running>> topics_;
};

}  // namespace corvane
