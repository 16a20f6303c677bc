// The request dispatcher end to end: a paired phone over loopback TCP, the server's gates set
// directly on its queue, and recording stand-ins for the feature areas behind the dispatcher.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CorvaneConsoleMac/control/InputRequests.h"
#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/Server.h"
#include "CorvaneConsoleMac/requests/AreaTable.h"
#include "CorvaneConsoleMac/requests/RequestHandlers.h"
#include "CorvaneConsoleMac/tv/TVRequests.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/Security/Keychain.h"
#include "tests/support/PhoneClient.h"
#include "tests/support/RecordingServerUI.h"
#include "tests/support/ServerHarness.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ServerProbe.h"

namespace corvane {
namespace {

using nlohmann::json;
using test::PhoneClient;
using test::PhoneIdentity;

// Sixty-four lowercase hex digits, the form "tv.remove" accepts. SetUp() stores a TV under this
// value, so removing it succeeds, while 64 times 'b' is well formed but not found.
const std::string kCert(64, 'a');

// Every feature area at once: each request is recorded and, when it has a connection to answer,
// answered {"t":"handled","what":...,"id":...} so the test sees that it arrived.
class RecordingHandlers final : public RunRequests, public TimerRequests, public CommandRequests, public MacRequests,
                                public FileRequests, public TextOfferRequests, public LiveStateRequests,
                                public TVRequests, public InputRequests, public PermissionState {
public:
    // The Accessibility trust the permission watcher saw last.
    std::atomic<bool> trustedNow{true};
    // Each of these bases has its own declare(), and this one override replaces them all. So each
    // must be called by its qualified name: a base left out would not declare its message types,
    // and its rows in the tables below would fail.
    void declare(MessageRoutes& routes) override {
        RunRequests::declare(routes);
        TimerRequests::declare(routes);
        CommandRequests::declare(routes);
        MacRequests::declare(routes);
        FileRequests::declare(routes);
        TextOfferRequests::declare(routes);
        LiveStateRequests::declare(routes);
        TVRequests::declare(routes);
        InputRequests::declare(routes);
    }
    bool trusted() const override { return trustedNow; }
    void phoneInfo(Conn&, const Message&) override { record("phone.info"); }
    void run(Conn& c, const Message& m) override { answer(c, "run", m); }
    // Allowed while locked: only steps whose every action is "media.next".
    bool mayRunWhileLocked(const std::vector<Message>& steps) override {
        // A step without an action reads as "" and fails the check. An empty list passes, as no
        // step in it fails.
        for (const auto& s : steps)
            if (s.value("action", "") != "media.next") return false;
        return true;
    }
    void cancel(Conn& c, const Message& m) override { answer(c, "timer.cancel", m); }
    void propose(Conn& c, const Message& m) override { answer(c, "cmd.propose", m); }
    // One method serves both "cmd.list" and "files.list", so the message's type goes into the
    // recorded name: "list:cmd.list" is told apart from "list:files.list".
    void list(Conn& c, const Message& m) override { answer(c, "list:" + m.value("t", ""), m); }
    void appsList(Conn& c, const Message& m) override { answer(c, "apps.list", m); }
    void clipSet(Conn& c, const Message& m) override { answer(c, "clip.set", m); }
    void clipGet(Conn& c, const Message& m) override { answer(c, "clip.get", m); }
    void shortcutsList(Conn& c, const Message& m) override { answer(c, "shortcuts.list", m); }
    void wakeSend(Conn& c, const Message& m) override { answer(c, "wake.send", m); }
    void upload(Conn& c, const Message& m) override { answer(c, "upload:" + m.value("t", ""), m); }
    void get(Conn& c, const Message& m) override { answer(c, "file.get", m); }
    void take(Conn& c, const Message& m) override { answer(c, "file.take", m); }
    // Recorded but not answered, like the two declines and the cancel by id below. For these the
    // tests expect silence and look at calls() instead.
    void ack(Conn&, const Message&) override { record("dl.ack"); }
    void decline(Conn&, const Message&) override { record("file.decline"); }
    void cancel(Conn&, std::int64_t id) override { record("file.cancel " + std::to_string(id)); }
    void declined(Conn&, const Message&) override { record("clip.decline"); }
    // Writes the connection's whole topic set, each topic with a comma after it, then two digits:
    // whether "screens" and whether "now_playing" were newly added. A first subscription to
    // screens and volume gives "sub screens,volume, 10".
    void subscribed(Conn& c, const std::set<std::string>& added) override {
        std::string topics;
        for (const auto& t : topicsOf(c)) topics += t + ",";
        record("sub " + topics + " " + std::to_string(added.contains("screens")) +
               std::to_string(added.contains("now_playing")));
    }
    void find(Conn& c, const Message& m) override { answer(c, "tv.find", m); }
    void add(Conn& c, const Message& m) override { answer(c, "tv.add", m); }
    // Gets no connection, so it can't answer; the "ok" the phone receives for "tv.remove" comes
    // from the dispatcher. The first four characters are enough to tell the certificates apart
    // here.
    void removeTV(const std::string& cert) override { record("removeTV " + cert.substr(0, 4)); }

    void move(double dx, double dy) override { record("move " + num(dx) + " " + num(dy)); }
    void scroll(double dx, double dy) override { record("scroll " + num(dx) + " " + num(dy)); }
    // fail() comes before record(), so a key press made to fail leaves nothing in calls().
    // keyDown() keeps the same order.
    void tap(const std::string& key, const std::vector<std::string>& mods) override {
        fail();
        record("tap " + key + join(mods));
    }
    void click(const std::string& button, std::int64_t count) override {
        record("click " + button + " " + std::to_string(count));
    }
    void buttonDown(const std::string&, const std::string& button) override { record("buttonDown " + button); }
    void buttonUp(const std::string&, const std::string& button) override { record("buttonUp " + button); }
    void keyDown(const std::string&, const std::string& key, const std::vector<std::string>& mods) override {
        fail();
        record("keyDown " + key + join(mods));
    }
    void keyUp(const std::string&, const std::string& key) override { record("keyUp " + key); }
    // Records the length instead of the text, so that a row with 4000 characters can be expected
    // as "type 4000".
    void type(const std::string& text) override { record("type " + std::to_string(text.size())); }

    // Returns a copy made under the lock, as the server's queue may be recording while the test's
    // thread reads.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // The next tap or key press throws this.
    std::function<void()> failNext;

private:
    // Records before it sends. Once the test has the reply, the call is already in the list, so
    // calls() can be compared without waiting. A request without an id is answered with id 0.
    void answer(Conn& c, const std::string& what, const Message& m) {
        record(what);
        c.send({{"t", "handled"}, {"what", what}, {"id", m.value("id", json(0))}});
    }
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    void fail() {
        // Empties failNext before calling it, so the failure happens once even though the call
        // leaves by an exception. The next key press goes through again.
        if (auto f = std::exchange(failNext, nullptr)) f();
    }
    // Goes through JSON so that a whole number keeps its decimal part: a dx sent as 1 arrives as a
    // double and is written "1.0", which is what the expected calls spell out.
    static std::string num(double d) { return json(d).dump(); }
    static std::string join(const std::vector<std::string>& mods) {
        std::string out;
        for (const auto& m : mods) out += " +" + m;
        return out;
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The constants further down fill these fields by position, so their order matters: approval,
// locked, paused.
struct Gates {
    bool approval = false;
    bool locked = false;
    bool paused = false;
};

// Waits until what was queued on the main queue so far has run.
void drainMainQueue() { DispatchQueue::main().sync([] {}); }

class Dispatcher : public ::testing::Test {
protected:
    // Declared first because the three references below are bound from it. Members are destroyed
    // in reverse order, so the phone goes before the harness it is connected to.
    test::ServerHarness mac;
    Server& server = mac.server();
    Store& store = mac.store();
    test::RecordingServerUI& ui = mac.ui();
    std::shared_ptr<RecordingHandlers> fakes = std::make_shared<RecordingHandlers>();
    PhoneIdentity identity = PhoneIdentity::generate();
    std::unique_ptr<PhoneClient> phone;
    // Starts far above the ids the tests use, so the pong to a probe can't be mistaken for the
    // answer to a ping that a test sent itself.
    std::int64_t nextProbe = 900000;

    void SetUp() override {
        // The phone is stored before connect() opens its session. The table is cleared before the
        // fakes go in, so requests end up with them and not with the areas the harness installed.
        onServer([&] {
            store.addPhone({identity.pid(), identity.publicKey, "Test phone", std::nullopt, Date{}, std::nullopt});
            store.change([](StoreFile& f) { f.tvs.push_back({kCert, "lg", "TV", "192.168.1.20", {}, Date{}}); });
            test::ServerProbe(server).gates().locked = false;
            mac.areas().table->clear();
            mac.areas().table->install(fakes);
        });
        connect();
    }

    void connect() {
        // The new client is built before the old one is released. A test whose connection was
        // closed can call this again and carry on with the same identity.
        phone = std::make_unique<PhoneClient>("127.0.0.1", mac.port(), identity);
        phone->connectSession(store.identityPublicKey());
    }

    void onServer(const std::function<void()>& work) { mac.onQueue(work); }

    // Sets all three gates each time, so a gate left out of `g` is opened again. The fields are
    // written directly because Server's setPaused() and setLocked() also push a "state" message to
    // the phone, which reply() would take for the answer. Approvals are a count, so true becomes
    // 1.
    void setGates(Gates g) {
        onServer([&] {
            test::ServerProbe(server).gates().approvalsOnScreen = g.approval ? 1 : 0;
            test::ServerProbe(server).gates().locked = g.locked;
            test::ServerProbe(server).gates().paused = g.paused;
        });
    }

    // The next message, or nothing when the phone's message was answered with silence: a ping
    // sent right after it comes back first.
    std::optional<json> reply() {
        // Messages are answered in order, which turns silence into something a test can see
        // without a timeout. With probe 900000, a first message of pong 900000 means there was no
        // reply. Otherwise the first message is the reply and the pong must come second, so a
        // second reply fails the check. The pong also shows that the message before it has been
        // handled, so calls() is complete.
        const std::int64_t probe = nextProbe++;
        phone->send({{"t", "ping"}, {"id", probe}});
        auto m = phone->receive();
        // Throws instead of returning nothing, because an empty result means silence and a dead
        // connection would then pass as the expected outcome.
        if (!m) throw std::runtime_error("no answer at all");
        if ((*m)["t"] == "pong" && (*m)["id"] == probe) return std::nullopt;
        auto pong = phone->receive();
        EXPECT_TRUE(pong && (*pong)["t"] == "pong" && (*pong)["id"] == probe) << (pong ? pong->dump() : "nothing");
        return m;
    }

    // Suits messages with one answer or none. It can't be used for "bye", after which the probe
    // would find the connection closed.
    std::optional<json> ask(const json& msg) {
        phone->send(msg);
        return reply();
    }

};

// ---- the gates ----------------------------------------------------------------------------

struct GateCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    std::string name;
    Gates gates;
    json msg;
    std::optional<json> expected;  // the whole reply; nothing for silence
    // Compared as a whole list, so an extra call fails the case as much as a missing one. An empty
    // list says that no area was reached.
    std::vector<std::string> calls;
};

// Lets GoogleTest print the case by its name.
std::ostream& operator<<(std::ostream& os, const GateCase& c) { return os << c.name; }

class DispatcherGates : public Dispatcher, public ::testing::WithParamInterface<GateCase> {};

TEST_P(DispatcherGates, PassRefuseOrDrop) {
    const auto& c = GetParam();
    setGates(c.gates);
    // Drops whatever connecting may have recorded, so the list compared below belongs to this
    // message.
    fakes->clear();
    auto got = ask(c.msg);
    if (c.expected) {
        // An ASSERT and not an EXPECT, as the next line reads the reply's value.
        ASSERT_TRUE(got) << "silence";
        EXPECT_EQ(*got, *c.expected);
    } else {
        // The text after << is evaluated only when the check fails, which is when there is a reply
        // to print.
        EXPECT_FALSE(got) << got->dump();
    }
    EXPECT_EQ(fakes->calls(), c.calls);
}

const Gates none{}, approval{true, false, false}, locked{false, true, false}, paused{false, false, true};
const Gates lockedPaused{false, true, true}, all{true, true, true};

// Leaves "id" out altogether when none is given. Replies are compared whole, so an error that
// carries an id it shouldn't have fails the comparison.
json err(const std::string& code, std::optional<int> id = std::nullopt) {
    json e = {{"t", "err"}, {"code", code}};
    if (id) e["id"] = *id;
    return e;
}
json handled(const std::string& what, int id) { return {{"t", "handled"}, {"what", what}, {"id", id}}; }

// Carries an id, yet input that succeeds is not answered, so the expected reply is silence. The
// integers are read as doubles and recorded as "move 1.0 2.0".
const json moveMsg = {{"t", "ptr.move"}, {"dx", 1}, {"dy", 2}, {"id", 4}};
// The outer braces make the list of steps, the middle ones an object and the inner ones its key
// and value. "media.next" is the one action mayRunWhileLocked() accepts.
const json runLockedOK = {{"t", "run"}, {"id", 5}, {"steps", {{{"action", "media.next"}}}}};
const json runOther = {{"t", "run"}, {"id", 5}, {"steps", {{{"action", "apps.open"}}}}};

// The gates are checked in the order approval, lock, pause, and the first one closed gives the
// error: runLockedOK with all three closed gets "approval_on_screen", and "clip.get" while locked
// and paused gets "locked". Refusals without an id differ by type: while paused, "clip.get" is
// dropped silently but "tv.find" and "tv.add" still get an error. "ping" passes every gate.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatcherGates,
    ::testing::Values(
        GateCase{"inputPassesWithNoGate", none, moveMsg, std::nullopt, {"move 1.0 2.0"}},
        GateCase{"approvalDropsInput", approval, moveMsg, std::nullopt, {}},
        GateCase{"approvalDropsKeyUp", approval, {{"t", "key.up"}, {"k", "a"}, {"id", 1}}, std::nullopt, {}},
        GateCase{"approvalRefusesRun", approval, runOther, err("approval_on_screen", 5), {}},
        GateCase{"approvalRefusesRunWithoutID", approval, {{"t", "run"}, {"steps", json::array()}},
                 err("approval_on_screen"), {}},
        GateCase{"approvalLetsClipGetThrough", approval, {{"t", "clip.get"}, {"id", 2}}, handled("clip.get", 2),
                 {"clip.get"}},
        GateCase{"lockedLetsAllowedRunThrough", locked, runLockedOK, handled("run", 5), {"run"}},
        GateCase{"lockedRefusesOtherRun", locked, runOther, err("locked", 5), {}},
        GateCase{"lockedRefusesRunWithoutSteps", locked, {{"t", "run"}, {"id", 5}, {"steps", "x"}},
                 handled("run", 5), {"run"}},
        GateCase{"lockedRefusesKeyTap", locked, {{"t", "key.tap"}, {"k", "a"}, {"id", 3}}, err("locked", 3), {}},
        GateCase{"lockedDropsKeyTapWithoutID", locked, {{"t", "key.tap"}, {"k", "a"}}, std::nullopt, {}},
        GateCase{"lockedStillCancelsTimers", locked, {{"t", "timer.cancel"}, {"key", "k"}, {"id", 6}},
                 handled("timer.cancel", 6), {"timer.cancel"}},
        GateCase{"lockedStillSubscribes", locked, {{"t", "sub"}, {"topics", {"volume"}}}, std::nullopt,
                 {"sub volume, 00"}},
        GateCase{"lockedRefusesUnknownType", locked, {{"t", "what.ever"}, {"id", 8}}, err("locked", 8), {}},
        GateCase{"lockedRefusesFileList", locked, {{"t", "files.list"}, {"id", 8}}, err("locked", 8), {}},
        GateCase{"pausedStillRemovesTV", paused, {{"t", "tv.remove"}, {"cert", kCert}, {"id", 2}},
                 json({{"t", "ok"}, {"id", 2}}), {"removeTV aaaa"}},
        GateCase{"pausedRefusesTVFindEvenWithoutID", paused, {{"t", "tv.find"}}, err("paused"), {}},
        GateCase{"pausedRefusesWakeSend", paused, {{"t", "wake.send"}, {"id", 1}}, err("paused", 1), {}},
        GateCase{"pausedRefusesTVAdd", paused, {{"t", "tv.add"}}, err("paused"), {}},
        GateCase{"pausedDropsClipGetWithoutID", paused, {{"t", "clip.get"}}, std::nullopt, {}},
        GateCase{"pausedRefusesClipGet", paused, {{"t", "clip.get"}, {"id", 9}}, err("paused", 9), {}},
        GateCase{"pausedRefusesAllowedRun", paused, runLockedOK, err("paused", 5), {}},
        GateCase{"pausedStillAcksDownloads", paused, {{"t", "dl.ack"}, {"id", 1}, {"seq", 0}}, std::nullopt,
                 {"dl.ack"}},
        GateCase{"lockBeforePause", lockedPaused, {{"t", "clip.get"}, {"id", 9}}, err("locked", 9), {}},
        GateCase{"approvalBeforeLockAndPause", all, runLockedOK, err("approval_on_screen", 5), {}},
        GateCase{"allGatesStillPing", all, {{"t", "ping"}, {"id", 4}, {"ts", "x"}},
                 json({{"t", "pong"}, {"id", 4}, {"ts", "x"}}), {}},
        GateCase{"unknownTypeWithID", none, {{"t", "what.ever"}, {"id", 8}}, err("unknown_type", 8), {}},
        GateCase{"unknownTypeWithoutID", none, {{"t", "what.ever"}}, std::nullopt, {}}),
    [](const auto& info) { return info.param.name; });

// ---- routing and the dispatcher's own answers ------------------------------------------------

TEST_F(Dispatcher, EveryTypeReachesItsArea) {
    struct Row {
        json msg;
        std::optional<json> expected;
        std::string call;
    };
    // Most rows carry little more than a type and an id, since the fakes check no fields.
    // "tv.remove" needs the stored certificate, and its missing id is answered as 0. "held" is
    // known to the dispatcher but goes to no area, so it expects neither a reply nor a call.
    const Row rows[] = {
        {{{"t", "dl.ack"}, {"id", 1}}, std::nullopt, "dl.ack"},
        {{{"t", "file.decline"}, {"push", 1}}, std::nullopt, "file.decline"},
        {{{"t", "clip.decline"}, {"push", 1}}, std::nullopt, "clip.decline"},
        {{{"t", "file.cancel"}, {"id", 12}}, std::nullopt, "file.cancel 12"},
        {{{"t", "timer.cancel"}, {"id", 1}}, handled("timer.cancel", 1), "timer.cancel"},
        {{{"t", "tv.find"}, {"id", 1}}, handled("tv.find", 1), "tv.find"},
        {{{"t", "wake.send"}, {"id", 1}}, handled("wake.send", 1), "wake.send"},
        {{{"t", "tv.add"}, {"id", 1}}, handled("tv.add", 1), "tv.add"},
        {{{"t", "tv.remove"}, {"cert", kCert}}, json({{"t", "ok"}, {"id", 0}}), "removeTV aaaa"},
        {{{"t", "run"}, {"id", 1}}, handled("run", 1), "run"},
        {{{"t", "apps.list"}, {"id", 1}}, handled("apps.list", 1), "apps.list"},
        {{{"t", "clip.set"}, {"id", 1}}, handled("clip.set", 1), "clip.set"},
        {{{"t", "clip.get"}, {"id", 1}}, handled("clip.get", 1), "clip.get"},
        {{{"t", "cmd.propose"}, {"id", 1}}, handled("cmd.propose", 1), "cmd.propose"},
        {{{"t", "shortcuts.list"}, {"id", 1}}, handled("shortcuts.list", 1), "shortcuts.list"},
        {{{"t", "cmd.list"}, {"id", 1}}, handled("list:cmd.list", 1), "list:cmd.list"},
        {{{"t", "file.begin"}, {"id", 1}}, handled("upload:file.begin", 1), "upload:file.begin"},
        {{{"t", "file.chunk"}, {"id", 1}}, handled("upload:file.chunk", 1), "upload:file.chunk"},
        {{{"t", "file.end"}, {"id", 1}}, handled("upload:file.end", 1), "upload:file.end"},
        {{{"t", "files.list"}, {"id", 1}}, handled("list:files.list", 1), "list:files.list"},
        {{{"t", "file.get"}, {"id", 1}}, handled("file.get", 1), "file.get"},
        {{{"t", "file.take"}, {"id", 1}}, handled("file.take", 1), "file.take"},
        {{{"t", "held"}, {"id", 1}}, std::nullopt, ""},
    };
    for (const auto& row : rows) {
        fakes->clear();
        auto got = ask(row.msg);
        EXPECT_EQ(got, row.expected) << row.msg.dump();
        // An empty `call` stands for no call at all. It needs its own branch because a vector
        // holding "" would be a list of one.
        EXPECT_EQ(fakes->calls(), row.call.empty() ? std::vector<std::string>{} : std::vector{row.call})
            << row.msg.dump();
    }
}

TEST_F(Dispatcher, TheDispatchersOwnErrorsCarryIDOnlyWhenGiven) {
    EXPECT_EQ(ask({{"t", "tv.remove"}, {"cert", "AB"}}), err("bad_request"));
    // Long enough but in capitals, which makes it malformed. The lowercase one below passes that
    // check and then isn't found among the stored TVs.
    EXPECT_EQ(ask({{"t", "tv.remove"}, {"cert", std::string(64, 'A')}, {"id", 3}}), err("bad_request", 3));
    EXPECT_EQ(ask({{"t", "tv.remove"}, {"cert", std::string(64, 'b')}}), err("not_found"));
    EXPECT_EQ(ask({{"t", "key.tap"}, {"id", 9}}), err("bad_request", 9));
    // A fractional id is cut down to a whole number, so 9.7 is answered as 9.
    EXPECT_EQ(ask({{"t", "key.tap"}, {"id", 9.7}}), err("bad_request", 9));
    EXPECT_EQ(ask({{"t", "key.tap"}}), std::nullopt);
    EXPECT_EQ(ask({{"t", "key.tap"}, {"id", "9"}}), std::nullopt);  // a text id is no id
    // One character over the limit; the next test sends exactly 4000 and has it typed.
    EXPECT_EQ(ask({{"t", "text.type"}, {"s", std::string(4001, 'x')}, {"id", 2}}), err("too_large", 2));
    EXPECT_EQ(ask({{"t", "text.type"}, {"s", std::string(4001, 'x')}}), std::nullopt);
    EXPECT_EQ(ask({{"t", "ptr.move"}, {"dx", 1}, {"dy", "2"}, {"id", 1}}), err("bad_request", 1));
    EXPECT_EQ(ask({{"t", "ptr.zoom"}, {"dir", "sideways"}, {"id", 1}}), err("bad_request", 1));
    EXPECT_EQ(ask({{"t", "ping"}}), json({{"t", "pong"}, {"id", 0}, {"ts", 0}}));
    // The id is cut to 2, but "ts" goes back exactly as it came, whatever its shape.
    EXPECT_EQ(ask({{"t", "ping"}, {"id", 2.9}, {"ts", {{"a", 2.5}}}}), json({{"t", "pong"}, {"id", 2}, {"ts", {{"a", 2.5}}}}));
}

TEST_F(Dispatcher, InputFieldsAreReadAsTheTableSays) {
    struct Row {
        json msg;
        std::string call;
    };
    // Bad optional fields fall back instead of failing: the unknown button "up" becomes left, a
    // count of 2.7 becomes 2 and a count of true becomes 1. One entry that isn't text empties the
    // whole list of modifiers, so "shift" with 5 gives a plain "tap a". Zooming is a tap of equals
    // or minus with the primary modifier.
    const Row rows[] = {
        {{{"t", "ptr.click"}, {"b", "up"}, {"n", 2.7}}, "click left 2"},
        {{{"t", "ptr.click"}, {"b", "right"}}, "click right 1"},
        {{{"t", "ptr.click"}, {"n", true}}, "click left 1"},
        {{{"t", "ptr.zoom"}, {"dir", "in"}}, "tap equals +primary"},
        {{{"t", "ptr.zoom"}, {"dir", "out"}}, "tap minus +primary"},
        {{{"t", "ptr.scroll"}, {"dx", 0.5}, {"dy", -3}}, "scroll 0.5 -3.0"},
        {{{"t", "ptr.down"}, {"b", "middle"}}, "buttonDown middle"},
        {{{"t", "ptr.up"}}, "buttonUp left"},
        {{{"t", "key.tap"}, {"k", "a"}, {"mods", {"shift", "primary"}}}, "tap a +shift +primary"},
        {{{"t", "key.tap"}, {"k", "a"}, {"mods", {"shift", 5}}}, "tap a"},
        {{{"t", "key.down"}, {"k", "b"}}, "keyDown b"},
        {{{"t", "key.up"}, {"k", "b"}}, "keyUp b"},
        {{{"t", "key.up"}}, ""},
        {{{"t", "text.type"}, {"s", std::string(4000, 'x')}}, "type 4000"},
    };
    for (const auto& row : rows) {
        fakes->clear();
        // The rows carry no id, so a refusal would be silent too. It is the recorded call below
        // that shows the input was accepted.
        EXPECT_EQ(ask(row.msg), std::nullopt) << row.msg.dump();
        EXPECT_EQ(fakes->calls(), row.call.empty() ? std::vector<std::string>{} : std::vector{row.call})
            << row.msg.dump();
    }
}

TEST_F(Dispatcher, InputFailuresBecomeErrors) {
    // The three texts of a RunFailure reach the phone as "code", "detail" and "msg".
    fakes->failNext = [] { throw RunFailure("needs_permission", "accessibility", "Allow control"); };
    EXPECT_EQ(ask({{"t", "key.tap"}, {"k", "a"}, {"id", 1}}),
              json({{"t", "err"}, {"id", 1}, {"code", "needs_permission"}, {"detail", "accessibility"},
                    {"msg", "Allow control"}}));
    // Any text in this kind of exception stays behind: the phone gets a bare "bad_request" without
    // "unknown key".
    fakes->failNext = [] { throw std::invalid_argument("unknown key"); };
    EXPECT_EQ(ask({{"t", "key.tap"}, {"k", "nope"}, {"id", 2}}), err("bad_request", 2));
    // A key that failed to go down is not held, so it renews no lease.
    auto leaseOf = [&] {
        // Reads the time on the server's queue, where the connections live, and hands back a copy.
        // With no paired connection it returns a default TimePoint.
        return mac.onQueue([&] {
            for (auto& [_, c] : test::ServerProbe(server).conns())
                if (c->phone) return c->lastHeld;
            return TimePoint{};
        });
    };
    const TimePoint before = leaseOf();
    fakes->failNext = [] { throw std::invalid_argument("unknown key"); };
    EXPECT_EQ(ask({{"t", "key.down"}, {"k", "nope"}}), std::nullopt);
    // ask() has also sent its probe ping by now, so this shows that a ping doesn't renew the lease
    // either.
    EXPECT_EQ(leaseOf(), before);
    EXPECT_EQ(ask({{"t", "key.down"}, {"k", "a"}}), std::nullopt);
    EXPECT_GT(leaseOf(), before);
}

TEST_F(Dispatcher, AccessibilityNudgeDoesNotStopTheInput) {
    fakes->trustedNow = false;
    EXPECT_EQ(ask(moveMsg), std::nullopt);
    EXPECT_EQ(fakes->calls(), std::vector<std::string>{"move 1.0 2.0"});
    // The nudge reaches the UI separately from the phone's input, so the test has to wait for it.
    EXPECT_TRUE(ui.waitUntil([&] { return ui.permissionNudges() == 1; }));
    // Letting go needs no permission, so it asks for none.
    EXPECT_EQ(ask({{"t", "key.up"}, {"k", "a"}}), std::nullopt);
    // Lets anything already queued for the UI run first. Without this, a nudge still on its way
    // would be missed and the count of 1 would prove nothing.
    drainMainQueue();
    EXPECT_EQ(ui.permissionNudges(), 1);
}

TEST_F(Dispatcher, AreasNotInThisBuildAnswerNotSupported) {
    // Takes away every area while the connection stays up, so the dispatcher has to answer by
    // itself.
    onServer([&] { mac.areas().table->clear(); });
    EXPECT_EQ(ask({{"t", "run"}, {"id", 5}, {"steps", {{{"action", "x"}}}}}),
              json({{"t", "err"}, {"id", 5}, {"code", "not_supported"}, {"detail", "run"}}));
    // As with other refusals of a run, there is no error when there is no id to put on it.
    EXPECT_EQ(ask({{"t", "run"}, {"steps", {{{"action", "x"}}}}}), std::nullopt);
    EXPECT_EQ(ask({{"t", "ptr.zoom"}, {"dir", "in"}, {"id", 1}}),
              json({{"t", "err"}, {"id", 1}, {"code", "not_supported"}, {"detail", "ptr.zoom"}}));
    // The dispatcher's own checks still come first.
    EXPECT_EQ(ask({{"t", "ptr.zoom"}, {"id", 1}}), err("bad_request", 1));
    EXPECT_EQ(ask({{"t", "file.cancel"}}), std::nullopt);
    EXPECT_EQ(ask({{"t", "sub"}, {"topics", {"stats"}}, {"id", 3}}),
              json({{"t", "err"}, {"id", 3}, {"code", "not_supported"}, {"detail", "sub"}}));
    // Without runs, nothing counts as safe while locked.
    setGates(locked);
    // With no area to ask mayRunWhileLocked(), the lock refuses even the run it would otherwise
    // let through, and the phone hears "locked" rather than "not_supported".
    EXPECT_EQ(ask(runLockedOK), err("locked", 5));
}

TEST_F(Dispatcher, SubReplacesTopicsAndSaysWhatIsFresh) {
    EXPECT_EQ(ask({{"t", "sub"}, {"topics", {"screens", "volume"}}}), std::nullopt);
    EXPECT_EQ(ask({{"t", "sub"}, {"topics", {"screens", "now_playing"}}}), std::nullopt);
    // A single entry that isn't text makes the whole list count as empty, so this drops every
    // topic, "volume" included.
    EXPECT_EQ(ask({{"t", "sub"}, {"topics", {"volume", 5}}}), std::nullopt);
    // In the second entry "screens" was already subscribed, so just "now_playing" is new: "01". In
    // the third no topic is left between the two spaces, and nothing is new: "00".
    EXPECT_EQ(fakes->calls(), (std::vector<std::string>{"sub screens,volume, 10", "sub now_playing,screens, 01",
                                                        "sub  00"}));
}

TEST_F(Dispatcher, ByeClosesWithTheReason) {
    // Uses send() and not ask(), as the server closes the connection instead of answering the
    // probe.
    phone->send({{"t", "bye"}, {"reason", "closing"}});
    EXPECT_TRUE(phone->waitClosed());
    EXPECT_TRUE(mac.waitForLog("phone left: Test phone (Wi-Fi): the phone said bye (closing)"));
    connect();
    // A reason that isn't text is logged as "no reason", and the connection closes all the same.
    phone->send({{"t", "bye"}, {"reason", 7}});
    EXPECT_TRUE(phone->waitClosed());
    EXPECT_TRUE(mac.waitForLog("phone left: Test phone (Wi-Fi): the phone said bye (no reason)"));
}

// ---- in the process, without a phone on the line ---------------------------------------------

// A link that only keeps what is written to it.
struct SilentLink final : Link {
    // Kept as a member because transport() returns a reference to it.
    std::string name = "tcp";
    std::vector<Bytes> written;
    const std::string& transport() const override { return name; }
    // Drops both callbacks, so nothing ever arrives through this link. The tests hand their
    // messages straight to Server::handle().
    void start(std::function<void(Bytes)>, std::function<void()>) override {}
    void write(Bytes b) override { written.push_back(std::move(b)); }
    // Reports an empty backlog, so the connection doesn't look like one whose phone reads too
    // slowly.
    std::size_t queued() const override { return 0; }
    void close() override {}
};

// An active-looking connection on `server`'s queue; call only on that queue.
std::shared_ptr<Conn> quietConn(Server& server, const std::shared_ptr<SilentLink>& link,
                                std::optional<PairedPhone> phone) {
    auto conn = Conn::make(link, server.shared_from_this());
    // No handshake runs over a silent link, so the transport and the state it would have led to
    // are filled in by hand.
    conn->transport.emplace(CipherState(Key32{}), CipherState(Key32{}), Bytes{}, Bytes{});
    conn->state = Conn::State::active;
    conn->phone = std::move(phone);
    return conn;
}

TEST_F(Dispatcher, NothingForAConnectionWithoutItsPhone) {
    auto link = std::make_shared<SilentLink>();
    onServer([&] {
        auto conn = quietConn(server, link, std::nullopt);
        // A ping is answered even with every gate closed, so silence here comes from the missing
        // phone and not from a gate.
        server.handle(conn, {{"t", "ping"}, {"id", 1}});
        server.handle(conn, {{"t", "run"}, {"id", 1}});
    });
    // onServer() has waited for its work to finish, so both messages have been handled before the
    // link is looked at.
    EXPECT_TRUE(link->written.empty());
    EXPECT_TRUE(fakes->calls().empty());
}

TEST(DispatcherDryRun, NoAccessibilityNudge) {
    // Comes first so that it outlives everything below. drainMainQueue() waits on the main queue,
    // which needs a thread to run it.
    test::MainQueueThread mainThread;
    test::TempFolder tmp;
    platform::FileKeychain keychain{tmp / "keychain"};
    Store store{tmp / "data", "Corvane test identity", {}, keychain};
    Input input{true, {}};
    auto ui = std::make_shared<test::RecordingServerUI>();
    auto fakes = std::make_shared<RecordingHandlers>();
    // The same condition that brings up a nudge in AccessibilityNudgeDoesNotStopTheInput, so the
    // dry run is what has to hold it back.
    fakes->trustedNow = false;
    Config cfg;
    cfg.dryRun = true;
    auto server = Server::create(cfg, store, {}, Server::Options{nullptr, true});
    auto table = std::make_shared<AreaTable>(*server);
    server->attach(table);
    table->install(fakes);
    server->setUI(ui);
    auto link = std::make_shared<SilentLink>();
    PairedPhone phone{"PID", Bytes(32, 1), "Phone", std::nullopt, Date{}, std::nullopt};
    server->queue().sync([&] {
        // Opens the lock gate, as a locked server would not pass the move on and the test would
        // see no input at all.
        test::ServerProbe(*server).gates().locked = false;
        server->handle(quietConn(*server, link, phone), moveMsg);
    });
    // A nudge would be queued for the UI, so the queue is emptied before the count is checked
    // against zero.
    drainMainQueue();
    EXPECT_EQ(ui->permissionNudges(), 0);
    // The move must still reach the input area: a dry run leaves out the nudge, not the
    // dispatching.
    EXPECT_EQ(fakes->calls(), std::vector<std::string>{"move 1.0 2.0"});
}

}  // namespace
}  // namespace corvane
