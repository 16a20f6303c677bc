// Command buttons over a real session: a proposal asks the user on the Mac, only an allowed one
// is stored and listed, and a button runs exactly the stored command and nothing a phone made up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Platform/AppKit/Workspace.h"
#include "Platform/AppleScript/AppleScript.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "tests/control/PostedEvents.h"
#include "tests/support/ServerHarness.h"
#include "tests/support/ServerProbe.h"

namespace corvane {
namespace {

namespace CG = platform::CoreGraphics;
using std::chrono::seconds;
using test::described;
using test::ServerHarness;
using Outcome = test::RecordingServerUI::Outcome;

class CommandButtons : public ::testing::Test {
protected:
    CommandButtons() {
        test::resetStage();
        platform::Workspace::shared().resetApplications();
        platform::Accessibility::setProcessTrusted(true);
    }
    ~CommandButtons() override {
        DispatchQueue::setMainClock(Clock::system());
        platform::Workspace::shared().resetApplications();
        test::resetStage();
    }

    Message ask(const Message& request) { return phone->ask(request); }
    static Message propose(const std::string& name, const std::string& kind, const std::string& text,
                           std::int64_t id) {
        return {{"t", "cmd.propose"}, {"name", name}, {"kind", kind}, {"text", text}, {"id", id}};
    }
    // Sends a proposal and returns the dialog it brought up (the pairing's was the first).
    test::RecordingServerUI::Approval proposeAndWait(const std::string& name, const std::string& kind,
                                                     const std::string& text, std::int64_t id) {
        const auto index = mac.ui().approvals().size();
        phone->send(propose(name, kind, text, id));
        auto approval = mac.ui().waitForApproval(index);
        if (!approval) throw std::runtime_error("no dialog for " + text);
        return *approval;
    }
    Message runKey(const std::string& key, std::int64_t id) {
        return ask({{"t", "run"}, {"steps", {{{"cmd", key}}}}, {"id", id}});
    }
    int onScreen() { return mac.onQueue([&] { return test::ServerProbe(mac.server()).gates().approvalsOnScreen; }); }
    static Message err(std::int64_t id, const std::string& code) { return {{"t", "err"}, {"id", id}, {"code", code}}; }

    ServerHarness mac;
    std::unique_ptr<test::PhoneClient> phone = mac.pairedPhone("Pixel");
};

TEST_F(CommandButtons, AnAllowedProposalIsStoredListedAndRuns) {
    // A key held by the phone is let go when the dialog comes up. Input goes to the harness's
    // injector, as the application wires it.
    phone->send({{"t", "key.down"}, {"k", "a"}});
    phone->ping(1);
    CG::clearPostedEvents();

    auto approval = proposeAndWait("Docs", "link", "https://example.com/docs", 3);
    EXPECT_EQ(approval.title, "\u201CPixel\u201D wants to add a command button \u201CDocs\u201D");
    EXPECT_EQ(approval.detail, "It would run this link:\n\nhttps://example.com/docs");
    EXPECT_EQ(approval.allow, "Allow");
    EXPECT_EQ(approval.timeoutSeconds, 120);
    EXPECT_EQ(described(CG::postedEvents()), std::vector<std::string>{"keyUp 0"});
    EXPECT_EQ(onScreen(), 1);
    EXPECT_TRUE(mac.store().commands().empty());

    // While it is on screen runs are refused and input dropped; the list still answers.
    EXPECT_EQ(runKey("c_AAAAAAAA", 4), err(4, "approval_on_screen"));
    phone->send({{"t", "ptr.click"}});
    EXPECT_EQ(ask({{"t", "cmd.list"}, {"id", 5}}), (Message{{"t", "cmds"}, {"id", 5}, {"cmds", Message::array()}}));
    EXPECT_EQ(described(CG::postedEvents()), std::vector<std::string>{"keyUp 0"});

    ASSERT_TRUE(mac.ui().answer(approval.id, true));
    Message added = phone->expect("cmd.added");
    ASSERT_TRUE(added["cmd"].is_string());
    const std::string key = added["cmd"];
    EXPECT_EQ(added, (Message{{"t", "cmd.added"}, {"id", 3}, {"cmd", key}}));
    EXPECT_EQ(mac.store().commands(), (std::vector<ApprovedCommand>{{key, "Docs", "link", "https://example.com/docs"}}));
    EXPECT_EQ(onScreen(), 0);
    EXPECT_EQ(mac.ui().completions(approval.id), 1);
    EXPECT_EQ(ask({{"t", "cmd.list"}}),
              (Message{{"t", "cmds"}, {"id", 0}, {"cmds", {{{"cmd", key}, {"name", "Docs"}}}}}));

    EXPECT_EQ(runKey(key, 6), (Message{{"t", "ok"}, {"id", 6}}));
    EXPECT_EQ(platform::Workspace::shared().opened(), std::vector<std::string>{"https://example.com/docs"});
    EXPECT_TRUE(mac.waitForLog("command Docs"));

    // The same kind and text again: the stored key at once, no dialog, the stored name kept.
    const auto dialogs = mac.ui().approvals().size();
    EXPECT_EQ(ask(propose("Other name", "link", "https://example.com/docs", 7)),
              (Message{{"t", "cmd.added"}, {"id", 7}, {"cmd", key}}));
    EXPECT_EQ(mac.ui().approvals().size(), dialogs);
    EXPECT_EQ(mac.store().commands().at(0).name, "Docs");
}

TEST_F(CommandButtons, DontAllowAndTheTimeOutAreDenied) {
    auto approval = proposeAndWait("Sync", "shortcut", "Sync notes", 1);
    EXPECT_EQ(approval.detail,
              "It would run your shortcut \u201CSync notes\u201D from the Shortcuts app. A shortcut can do anything "
              "it's built to do.");
    ASSERT_TRUE(mac.ui().answer(approval.id, false));
    EXPECT_EQ(phone->expect("err"), err(1, "denied"));
    EXPECT_EQ(onScreen(), 0);
    // Runs work again once the dialog is gone.
    EXPECT_EQ(ask({{"t", "run"}, {"steps", {{{"wait", 0}}}}, {"id", 2}}), (Message{{"t", "ok"}, {"id", 2}}));

    // The dialog's own clock runs out: the user interface answers "no".
    ManualClock uiClock;
    DispatchQueue::setMainClock(uiClock);
    approval = proposeAndWait("Build", "shell", "make all", 3);
    EXPECT_EQ(approval.detail, "It would run this shell command:\n\nmake all");
    uiClock.advance(seconds(119));
    EXPECT_FALSE(mac.ui().outcome(approval.id));
    uiClock.advance(seconds(1));
    EXPECT_EQ(phone->expect("err"), err(3, "denied"));
    EXPECT_EQ(mac.ui().outcome(approval.id), Outcome::timedOut);
    EXPECT_EQ(onScreen(), 0);

    // With no user interface to ask, nobody can allow it, and the count comes down again.
    DispatchQueue::main().sync([&] { mac.server().setUI({}); });
    EXPECT_EQ(ask(propose("Build", "shell", "make all", 4)), err(4, "denied"));
    EXPECT_EQ(onScreen(), 0);
    EXPECT_TRUE(mac.store().commands().empty());
}

TEST_F(CommandButtons, MalformedProposalsAreRefusedWithoutADialog) {
    const std::string longest(8000, 'x');
    const std::string accented = std::string(7999, 'e') + "\u00E9";  // 8001 bytes in 8000 characters
    const std::vector<Message> cases = {
        {{"kind", "shell"}, {"text", "ls"}},                        // no name
        {{"name", "n"}, {"text", "ls"}},                            // no kind
        {{"name", "n"}, {"kind", "Shell"}, {"text", "ls"}},         // kinds are exact
        {{"name", "n"}, {"kind", "applescript"}, {"text", "ls"}},   // not one of the four
        {{"name", "n"}, {"kind", "shell"}},                         // no text
        {{"name", 5}, {"kind", "shell"}, {"text", "ls"}},           // a name that is no text
        {{"name", "n"}, {"kind", "shell"}, {"text", {"ls"}}},       // a text that is no text
        {{"name", "n"}, {"kind", "shell"}, {"text", longest + "x"}},
        {{"name", "n"}, {"kind", "shell"}, {"text", accented}},
    };
    const auto dialogs = mac.ui().approvals().size();
    for (auto request : cases) {
        SCOPED_TRACE(request.dump().substr(0, 80));
        request["t"] = "cmd.propose";
        EXPECT_EQ(ask(request), err(0, "bad_request"));
    }
    EXPECT_EQ(mac.ui().approvals().size(), dialogs);
    EXPECT_EQ(onScreen(), 0);
    EXPECT_EQ(ask({{"t", "cmd.list"}}), Message::parse(R"({"cmds":[],"id":0,"t":"cmds"})"));

    // 8000 bytes are still a command.
    auto approval = proposeAndWait("", "script", longest, 9);
    ASSERT_TRUE(mac.ui().answer(approval.id, true));
    EXPECT_EQ(phone->expect("cmd.added")["id"], 9);
    EXPECT_EQ(mac.store().commands().at(0).text, longest);
}

TEST_F(CommandButtons, OnlyTheExactApprovedShellCommandRuns) {
    test::TempFolder folder;
    const std::string out = folder.path() + "/ran";
    const std::string approvedText = "printf ran >> '" + out + "'";
    auto approval = proposeAndWait("Mark", "shell", approvedText, 1);
    ASSERT_TRUE(mac.ui().answer(approval.id, true));
    const std::string key = phone->expect("cmd.added")["cmd"];

    // A text that differs in the least is another command: it needs its own dialog.
    auto changed = proposeAndWait("Mark", "shell", approvedText + " ", 2);
    ASSERT_TRUE(mac.ui().answer(changed.id, false));
    EXPECT_EQ(phone->expect("err"), err(2, "denied"));
    auto otherKind = proposeAndWait("Mark", "script", approvedText, 3);
    ASSERT_TRUE(mac.ui().answer(otherKind.id, false));
    EXPECT_EQ(phone->expect("err"), err(3, "denied"));
    EXPECT_EQ(mac.store().commands().size(), 1u);

    // Keys that weren't approved run nothing; the step's other fields change nothing.
    EXPECT_EQ(runKey("c_" + key.substr(2, 7) + (key.back() == 'A' ? "B" : "A"), 4), err(4, "not_approved"));
    EXPECT_EQ(runKey(approvedText, 5), err(5, "not_approved"));

    EXPECT_EQ(ask({{"t", "run"}, {"steps", {{{"cmd", key}, {"args", {"; rm -rf /"}}}}}, {"id", 6}}),
              (Message{{"t", "ok"}, {"id", 6}}));
    // The command is started, not waited for.
    auto ranText = [&] {
        std::ifstream in(out);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_TRUE(mac.ui().waitUntil([&] { return ranText() == "ran"; }));
}

TEST_F(CommandButtons, APhoneHasOneProposalOnScreenAtATime) {
    auto other = mac.pairedPhone("Tablet");
    auto first = proposeAndWait("One", "link", "https://example.com/1", 1);
    const auto dialogs = mac.ui().approvals().size();
    EXPECT_EQ(ask(propose("Two", "link", "https://example.com/2", 2)), err(2, "busy"));
    EXPECT_EQ(mac.ui().approvals().size(), dialogs);
    ASSERT_TRUE(mac.ui().answer(first.id, false));
    EXPECT_EQ(phone->expect("err"), err(1, "denied"));
    EXPECT_EQ(onScreen(), 0);

    // Answered: the phone may propose again; and another phone is not held back by it.
    auto again = proposeAndWait("Two", "link", "https://example.com/2", 3);
    other->send(propose("Three", "link", "https://example.com/3", 4));
    EXPECT_TRUE(mac.ui().waitForApproval(dialogs + 1));
    // (This user interface shows one dialog at a time: the newer one took the older's place.)
    EXPECT_EQ(phone->expect("err"), err(3, "denied"));
    EXPECT_EQ(mac.ui().outcome(again.id), Outcome::replaced);
}

TEST_F(CommandButtons, TheDialogShowsWhatWouldReorderTheTextAroundIt) {
    // A right-to-left override would make "rm -rf ~" read backwards, and one in the name would turn
    // the title around; both show as U+FFFD, while the command's line breaks stay.
    const std::string rlo = "\u202E", fffd = "\uFFFD";
    auto approval = proposeAndWait("Docs" + rlo + "cod", "shell", "echo hi\n" + rlo + "~ fr- mr", 1);
    EXPECT_EQ(approval.title, "\u201CPixel\u201D wants to add a command button \u201CDocs" + fffd + "cod\u201D");
    EXPECT_EQ(approval.detail, "It would run this shell command:\n\necho hi\n" + fffd + "~ fr- mr");
    ASSERT_TRUE(mac.ui().answer(approval.id, true));
    // What the user allowed is stored exactly as the phone sent it.
    EXPECT_EQ(phone->expect("cmd.added")["id"], 1);
    EXPECT_EQ(mac.store().commands().at(0).text, "echo hi\n" + rlo + "~ fr- mr");
}

TEST_F(CommandButtons, AListTooLongForOneMessageIsAnsweredAsAnError) {
    // A name can be as long as a message allows; a list of two such cannot be sent.
    for (std::int64_t id : {1, 2}) {
        auto approval = proposeAndWait(std::string(9000, 'n'), "link", "https://example.com/" + std::to_string(id), id);
        ASSERT_TRUE(mac.ui().answer(approval.id, true));
        EXPECT_EQ(phone->expect("cmd.added")["id"], id);
    }
    auto reply = ask({{"t", "cmd.list"}, {"id", 3}});
    EXPECT_EQ(reply, (Message{{"t", "err"}, {"id", 3}, {"code", "too_large"}})) << reply.dump().substr(0, 80);
    EXPECT_TRUE(mac.waitForLog("couldn't send \"cmds\" to a phone: it was over 16384 bytes"));
}

TEST_F(CommandButtons, ApprovedScriptsRunAsAppleScript) {
    platform::AppleScript::reset();
    auto approval = proposeAndWait("script", "script", "do it", 1);
    ASSERT_TRUE(mac.ui().answer(approval.id, true));
    const std::string key = phone->expect("cmd.added")["cmd"];
    EXPECT_EQ(runKey(key, 2), (Message{{"t", "ok"}, {"id", 2}}));
    EXPECT_EQ(platform::AppleScript::executed(), std::vector<std::string>{"do it"});
    platform::AppleScript::setError("do it", {-2753, "The variable it is not defined."});
    EXPECT_EQ(runKey(key, 3), (Message{{"t", "err"}, {"id", 3}, {"code", "failed"}, {"msg", "The script reported an error"}}));
    platform::AppleScript::reset();
}

}  // namespace
}  // namespace corvane
