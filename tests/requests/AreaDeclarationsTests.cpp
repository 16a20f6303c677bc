// A feature area that the program does not have, installed as a new one would be: it declares a
// message type with its gates and provides an event topic held while the Mac is locked, and both
// reach a paired phone over a real session without anything else being told of them.
#include <gtest/gtest.h>

#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/requests/AreaTable.h"
#include "tests/support/ServerHarness.h"

namespace corvane {
namespace {

// "ticks": the count so far, pushed on every "tick.add"; a session that subscribes is sent it at once.
class TickTopic final : public LiveTopic {
public:
    TickTopic() : LiveTopic("ticks") {}
    bool heldWhileLocked() const override { return true; }
    void added(Conn& conn) override { conn.send(message()); }
    void tick() {
        ++count;
        push(message());
    }
    int count = 0;

private:
    Message message() const { return {{"t", "ticks"}, {"n", count}}; }
};

class TickArea final : public Area, public Requests {
public:
    void declare(MessageRoutes& routes) override {
        auto self = routes.serve(*this);
        routes.add("tick.add", Gates::standard, [self](Request& r) {
            self->topic->tick();
            r.conn.send({{"t", "ok"}, {"id", r.id.value_or(0)}});
        });
    }
    std::vector<std::shared_ptr<LiveTopic>> topics() override { return {topic}; }
    const std::shared_ptr<TickTopic> topic = std::make_shared<TickTopic>();
};

TEST(AreaDeclarations, ANewAreasTypeAndTopicReachThePhone) {
    test::ServerHarness mac;
    auto area = std::make_shared<TickArea>();
    mac.onQueue([&] { mac.areas().table->install(area); });
    auto phone = mac.pairedPhone();
    phone->ping(1);

    // Nobody subscribes yet: the request is answered and nothing is pushed.
    EXPECT_EQ(phone->ask({{"t", "tick.add"}, {"id", 2}}), Message({{"t", "ok"}, {"id", 2}}));
    phone->send({{"t", "sub"}, {"topics", {"ticks"}}});
    EXPECT_EQ(phone->ask({{"t", "ping"}, {"id", 3}}), Message({{"t", "ticks"}, {"n", 1}}));
    phone->expect("pong");

    EXPECT_EQ(phone->ask({{"t", "tick.add"}, {"id", 4}}), Message({{"t", "ticks"}, {"n", 2}}));
    EXPECT_EQ(phone->expect("ok")["id"], 4);

    // Locked: the type's gate refuses it, and the topic holds what is pushed meanwhile.
    mac.onQueue([&] { mac.server().setLocked(true); });
    EXPECT_EQ(phone->ask({{"t", "tick.add"}, {"id", 5}}),
              Message({{"t", "err"}, {"id", 5}, {"code", "locked"}}));
    mac.onQueue([&] { area->topic->tick(); });
    EXPECT_EQ(phone->ping(6)["id"], 6);
}

}  // namespace
}  // namespace corvane
