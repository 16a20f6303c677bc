// Runs over a real session: the checks of the request, the steps carried out by the action
// engine with the shipped catalogue down to the posted events, the replies, and what a locked
// Mac still lets through.
#include <gtest/gtest.h>

#include "Platform/AppKit/Workspace.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "tests/control/PostedEvents.h"
#include "tests/support/ServerHarness.h"

namespace corvane {
namespace {

namespace CG = platform::CoreGraphics;
using std::chrono::milliseconds;
using test::described;
using test::ServerHarness;

// The posted events, the applications and the trust are shared by the whole process, so they are
// reset on both sides of a test. The program and the phone are members and already exist when the
// constructor's body runs.
class Runs : public ::testing::Test {
protected:
    Runs() {
        test::resetStage();
        platform::Workspace::shared().resetApplications();
        // Trust is granted anew for each test because one of them takes it away and the destructor
        // does not give it back.
        platform::Accessibility::setProcessTrusted(true);
    }
    ~Runs() override {
        platform::Workspace::shared().resetApplications();
        test::resetStage();
    }

    Message ask(const Message& request) { return phone->ask(request); }
    // The extra fields go beside "steps", such as "id", "delay_ms" or "confirmed". Without an "id"
    // an answer carries id 0.
    Message run(const Message& steps, Message extra = Message::object()) {
        extra["t"] = "run";
        extra["steps"] = steps;
        return ask(extra);
    }
    // Compared whole, so a reply that also has a "msg" or "detail" does not match and must be
    // written out.
    static Message err(std::int64_t id, const std::string& code) { return {{"t", "err"}, {"id", id}, {"code", code}}; }
    static Message ok(std::int64_t id) { return {{"t", "ok"}, {"id", id}}; }

    // Declared before the phone, so the program outlives the phone's connection.
    ServerHarness mac;
    std::unique_ptr<test::PhoneClient> phone = mac.pairedPhone("Pixel");
};

TEST_F(Runs, AKeyComboActionRunsAndIsAnsweredOk) {
    CG::clearPostedEvents();
    // Catalogue actions and plain keys end in the same posted events: spotlight gives key 49 with
    // cmd, "cmd+a" gives key 0 with cmd.
    EXPECT_EQ(run({{{"action", "system.spotlight"}}, {{"keys", "cmd+a"}}}, {{"id", 5}}), ok(5));
    EXPECT_EQ(described(CG::postedEvents()),
              (std::vector<std::string>{"keyDown 49 cmd", "keyUp 49 cmd", "keyDown 0 cmd", "keyUp 0 cmd"}));
    EXPECT_TRUE(mac.waitForLog("action system.spotlight"));
    // The default pause between the two steps, through the engine's sleep.
    EXPECT_EQ(mac.pauses(), std::vector<Duration>{milliseconds(80)});
}

TEST_F(Runs, AFailingStepIsAnsweredWithItsErrorAndStopsTheRun) {
    CG::clearPostedEvents();
    // Steps are not undone: the first step's two events stay posted, the second fails, and the
    // third is never reached.
    EXPECT_EQ(run({{{"keys", "cmd+a"}}, {{"keys", "cmd+nosuch"}}, {{"keys", "cmd+b"}}}, {{"id", 6}}),
              (Message{{"t", "err"}, {"id", 6}, {"code", "bad_request"}, {"msg", "Unknown key in cmd+nosuch"}}));
    EXPECT_EQ(described(CG::postedEvents()), (std::vector<std::string>{"keyDown 0 cmd", "keyUp 0 cmd"}));
    EXPECT_EQ(run({{{"action", "no.such"}}}),
              (Message{{"t", "err"}, {"id", 0}, {"code", "unknown_action"}, {"detail", "no.such"}}));
    EXPECT_EQ(run({{{"action", "power.hibernate"}}}, {{"id", 2}}),
              (Message{{"t", "err"}, {"id", 2}, {"code", "not_supported"},
                       {"msg", "A Mac can't be sent into hibernation from the phone."}}));
}

TEST_F(Runs, MalformedRequestsAreRefusedAndNothingRuns) {
    CG::clearPostedEvents();
    // Fifty steps are the most a run may have: fifty-one are refused below, and the same fifty are
    // accepted at the end. Waits of 0 keep them from taking time.
    Message fifty = Message::array(), fiftyOne = Message::array();
    for (int i = 0; i < 50; ++i) fifty.push_back({{"wait", 0}});
    fiftyOne = fifty;
    fiftyOne.push_back({{"wait", 0}});
    const Message key = {{"keys", "a"}};
    const Message timer = {{"timer", 60}};
    struct Case {
        Message request;
        std::string code;
    };
    // The timer rows show its rules: it needs a "timer_key", comes first, stands alone and has
    // something after it. Lengths of 0 and 86401 are refused, as is a key of 129 characters.
    const std::vector<Case> cases = {
        {{{"steps", Message::array()}}, "bad_request"},
        {{{"steps", fiftyOne}}, "bad_request"},
        {{{"steps", {key, 5}}}, "bad_request"},
        {{{"steps", "a"}}, "bad_request"},
        {Message::object(), "bad_request"},
        {{{"steps", {timer, key}}}, "bad_request"},  // no timer_key
        {{{"steps", {key, timer}}, {"timer_key", "k"}}, "bad_request"},
        {{{"steps", {key, timer, {{"wait", 500}}}}, {"timer_key", "k"}}, "bad_request"},
        {{{"steps", {timer, timer, key}}, {"timer_key", "k"}}, "bad_request"},
        {{{"steps", {{{"timer", 0}}, key}}, {"timer_key", "k"}}, "bad_request"},
        {{{"steps", {{{"timer", 86401}}, key}}, {"timer_key", "k"}}, "bad_request"},
        {{{"steps", {timer, key}}, {"timer_key", std::string(129, 'k')}}, "bad_request"},
        {{{"steps", {timer, {{"tv", "tv.off"}, {"tv_cert", std::string(64, 'a')}}}}, {"timer_key", "k"}}, "bad_request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.dump());
        Message request = c.request;
        request["t"] = "run";
        auto reply = ask(request);
        EXPECT_EQ(reply["code"], c.code);
        EXPECT_EQ(reply["id"], 0);
    }
    // The row {key, 5} begins with a valid step, and still no key was posted: the whole list is
    // checked before the first step runs.
    EXPECT_TRUE(CG::postedEvents().empty());
    // A delay of 0 leaves out the 49 pauses between the steps.
    EXPECT_EQ(run(fifty, {{"id", 9}, {"delay_ms", 0}}), ok(9));
}

TEST_F(Runs, TheDelayIsClampedAndConfirmedMustBeTrue) {
    // Two steps have one gap between them, so each run shows its delay as a single pause.
    const Message two = {{{"wait", 0}}, {{"wait", 0}}};
    // Numbers are brought into 0 to 5000 and lose their fraction: -5 gives 0, 99999 gives 5000,
    // 2.5 gives 2. A value that is no number, such as true, leaves the default of 80.
    const std::pair<Message, Duration> delays[] = {
        {-5, milliseconds(0)}, {99999, milliseconds(5000)}, {2.5, milliseconds(2)}, {true, milliseconds(80)}};
    for (const auto& [delay, expected] : delays) {
        // The harness keeps adding to one list of pauses, so those of earlier runs are cut off the
        // front before comparing.
        auto before = mac.pauses().size();
        EXPECT_EQ(run(two, {{"delay_ms", delay}, {"id", 1}}), ok(1));
        auto pauses = mac.pauses();
        pauses.erase(pauses.begin(), pauses.begin() + static_cast<std::ptrdiff_t>(before));
        // A delay of zero is expected to leave no entry at all, not an entry of zero length.
        EXPECT_EQ(pauses, expected == Duration::zero() ? std::vector<Duration>{} : std::vector<Duration>{expected})
            << delay;
    }

    CG::clearPostedEvents();
    // Only the JSON value true confirms; the number 1 is refused and nothing is posted.
    EXPECT_EQ(run({{{"action", "system.log_out"}}}, {{"id", 3}, {"confirmed", 1}}), err(3, "needs_confirmation"));
    EXPECT_TRUE(CG::postedEvents().empty());
    EXPECT_EQ(run({{{"action", "system.log_out"}}}, {{"id", 4}, {"confirmed", true}}), ok(4));
    EXPECT_EQ(described(CG::postedEvents()), (std::vector<std::string>{"keyDown 12 shift+cmd", "keyUp 12 shift+cmd"}));
}

TEST_F(Runs, AMissingPermissionIsAnsweredAndBringsUpTheNudge) {
    platform::Accessibility::setProcessTrusted(false);
    // Counted before the run, so a nudge that comes up ahead of the reply is not missed. It may
    // also come after the reply, hence the wait below.
    auto nudges = mac.ui().permissionNudges();
    EXPECT_EQ(run({{{"action", "system.select_all"}}}, {{"id", 7}}),
              (Message{{"t", "err"}, {"id", 7}, {"code", "needs_permission"}, {"detail", "accessibility"}}));
    EXPECT_TRUE(mac.ui().waitUntil([&] { return mac.ui().permissionNudges() > nudges; }));
}

TEST_F(Runs, ALockedMacRunsOnlyTheAllowedActions) {
    // The server's lock state is changed on its queue, where the server does its work.
    mac.onQueue([&] { mac.server().setLocked(true); });
    CG::clearPostedEvents();
    EXPECT_EQ(run({{{"action", "media.next"}}}, {{"id", 1}}), ok(1));
    EXPECT_EQ(described(CG::postedEvents()).size(), 2u);  // the media key down and up
    // One step that isn't allowed refuses the whole run: media.next passes alone but not with a
    // wait behind it.
    EXPECT_EQ(run({{{"action", "media.next"}}, {{"wait", 200}}}, {{"id", 2}}), err(2, "locked"));
    EXPECT_EQ(run({{{"action", "system.spotlight"}}}, {{"id", 3}}), err(3, "locked"));
    EXPECT_EQ(run({{{"action", "stream.toggle_mic"}}}, {{"id", 4}}), err(4, "locked"));
    // Without an "id" a locked refusal says nothing.
    phone->send({{"t", "run"}, {"steps", {{{"action", "system.spotlight"}}}}});
    // Unlike other errors, this one is not sent with id 0; the answered ping shows that the
    // session goes on.
    EXPECT_EQ(phone->ping(11)["id"], 11);

    // The rule is asked directly here, for lists that are awkward to send as real runs.
    auto& runs = *mac.areas().runs;
    const Message tv = {{"tv", "tv.off"}, {"tv_cert", std::string(64, 'a')}};
    // An empty list holds nothing to object to; as a request it would be refused for having no
    // steps.
    EXPECT_TRUE(runs.mayRunWhileLocked({}));
    EXPECT_TRUE(runs.mayRunWhileLocked({{{"timer", 60}}, {{"wait", 100}}, tv}));
    // The timer changes what is allowed: waits and TV steps may follow it, but media.next,
    // accepted on its own above, may not.
    EXPECT_FALSE(runs.mayRunWhileLocked({{{"timer", 60}}, {{"action", "media.next"}}}));
    // An action that isn't text counts as not allowed.
    EXPECT_FALSE(runs.mayRunWhileLocked({{{"action", 5}}}));
    EXPECT_FALSE(runs.mayRunWhileLocked({{{"keys", "a"}}}));

    mac.onQueue([&] { mac.server().setLocked(false); });
    // The same action was refused as id 3, so it was the lock that held it back.
    EXPECT_EQ(run({{{"action", "system.spotlight"}}}, {{"id", 5}}), ok(5));
}

TEST_F(Runs, TheFrontAppPushNamesItsCatalogueFamily) {
    phone->send({{"t", "sub"}, {"topics", {"front_app"}}});
    // The pong shows that the subscription is in place before Safari is activated; an activation
    // ahead of it could go by unpushed.
    phone->ping(1);
    platform::Workspace::shared().postDidActivateApplication(platform::RunningApplication{"com.apple.Safari", "Safari"});
    EXPECT_EQ(phone->waitFor("front_app"),
              (Message{{"t", "front_app"}, {"app_id", "com.apple.Safari"}, {"name", "Safari"}, {"family", "browser"}}));
    platform::Workspace::shared().postDidActivateApplication(platform::RunningApplication{"com.example.Other", "Other"});
    // An app that belongs to no catalogue family is still pushed, with null for its family.
    EXPECT_EQ(phone->waitFor("front_app")["family"], nullptr);
}

}  // namespace
}  // namespace corvane
