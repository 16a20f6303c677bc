// The user's shortcuts over a real session: "shortcuts.list" reads them through the Shortcuts
// tool, and an approved shortcut button starts exactly the shortcut the user allowed.
#include <gtest/gtest.h>

#include "CorvaneConsoleMac/control/Shortcuts.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/Process/ShortcutsTool.h"
#include "tests/support/ServerHarness.h"

namespace corvane {
namespace {

using test::ServerHarness;
using Runs = std::vector<std::vector<std::string>>;

class ShortcutsRequests : public ::testing::Test {
protected:
    ShortcutsRequests() {
        tool.reset();
        platform::Accessibility::setProcessTrusted(true);
    }
    ~ShortcutsRequests() override { tool.reset(); }

    Message ask(const Message& request) { return phone->ask(request); }
    // Proposes a shortcut button, allows it on the Mac and gives its key.
    std::string approvedShortcut(const std::string& name) {
        // Counted before the proposal goes out, so the wait below picks the dialog this proposal
        // opens and not one from an earlier call.
        const auto index = mac.ui().approvals().size();
        phone->send({{"t", "cmd.propose"}, {"name", "Button"}, {"kind", "shortcut"}, {"text", name}, {"id", 1}});
        auto approval = mac.ui().waitForApproval(index);
        // A thrown exception fails the test here; GoogleTest's ASSERT macros can't be used in a
        // function that returns a value.
        if (!approval || !mac.ui().answer(approval->id, true)) throw std::runtime_error("no dialog");
        return phone->expect("cmd.added")["cmd"];
    }

    platform::ShortcutsTool& tool = platform::ShortcutsTool::shared();
    ServerHarness mac;
    std::unique_ptr<test::PhoneClient> phone = mac.pairedPhone("Pixel");
};

TEST_F(ShortcutsRequests, TheListGivesTheNamesInTheToolsOrder) {
    // Spaces and tabs are trimmed and lines left empty are dropped, but a carriage return stays:
    // "\tBackup\r" becomes "Backup\r". The last name counts without a newline after it.
    tool.setListOutput(bytesOf("Morning\n  Lights off  \n\n\tBackup\r\n \t \nZ\u00FCrich"));
    EXPECT_EQ(ask({{"t", "shortcuts.list"}, {"id", 4}}),
              (Message{{"t", "shortcuts"}, {"id", 4}, {"shortcuts", {"Morning", "Lights off", "Backup\r", "Z\u00FCrich"}}}));
    EXPECT_EQ(tool.runs(), (Runs{{"list"}}));

    tool.setShortcuts({});
    // A request without an "id" is answered with 0, and no shortcuts means an empty array, not
    // null.
    EXPECT_EQ(ask({{"t", "shortcuts.list"}}),
              (Message{{"t", "shortcuts"}, {"id", 0}, {"shortcuts", Message::array()}}));
}

TEST_F(ShortcutsRequests, AtMostTheFirst500NamesAreSent) {
    std::vector<std::string> names;
    for (int i = 0; i < 600; ++i) names.push_back("Shortcut " + std::to_string(i));
    tool.setShortcuts(names);
    auto reply = ask({{"t", "shortcuts.list"}, {"id", 2}});
    ASSERT_EQ(reply["shortcuts"].size(), 500u);
    EXPECT_EQ(reply["shortcuts"].front(), "Shortcut 0");
    EXPECT_EQ(reply["shortcuts"].back(), "Shortcut 499");
}

TEST_F(ShortcutsRequests, LongNamesNeverKeepTheListFromArriving) {
    // 500 names of 100 quotes would take 100 KB written: as many as one message holds are sent.
    std::vector<std::string> names{"Caf\u00E9"};
    for (int i = 0; i < 499; ++i) names.push_back(std::string(100, '"'));
    tool.setShortcuts(names);
    auto reply = ask({{"t", "shortcuts.list"}, {"id", 3}});
    ASSERT_EQ(reply["t"], "shortcuts");
    EXPECT_EQ(reply["id"], 3);
    EXPECT_EQ(reply["shortcuts"][0], "Caf\u00E9");
    // Each quote is escaped to two bytes, so a name costs 203 with its own quotes and comma: 60
    // take 12180 bytes and 80 take 16240. The range leaves the exact cut open.
    EXPECT_GT(reply["shortcuts"].size(), 60u);
    EXPECT_LT(reply["shortcuts"].size(), 80u);
}

TEST_F(ShortcutsRequests, ShortcutsThatCantBeReadFail) {
    const Message failed{{"t", "err"}, {"id", 3}, {"code", "failed"}, {"msg", "Couldn't read your shortcuts"}};
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"the tool exits with status 1", [&] { tool.setExitStatus(1); }},
        {"no tool", [&] { tool.setMissing(true); }},
        {"the tool can't be started", [&] { tool.setUnstartable(true); }},
        {"output that isn't UTF-8", [&] { tool.setListOutput({'M', 0xC3, '\n'}); }},
    };
    for (const auto& [what, breakTool] : cases) {
        SCOPED_TRACE(what);
        tool.reset();
        tool.setShortcuts({"Morning"});
        // Breaking comes last, on a tool that would otherwise answer "Morning", so the failure has
        // one cause.
        breakTool();
        EXPECT_EQ(ask({{"t", "shortcuts.list"}, {"id", 3}}), failed);
    }
}

TEST_F(ShortcutsRequests, AShortcutButtonStartsExactlyTheStoredName) {
    const std::string name = "Lights \"off\"; 'rm -rf ~' $(HOME) & on";
    const std::string key = approvedShortcut(name);
    EXPECT_EQ(ask({{"t", "run"}, {"steps", {{{"cmd", key}}}}, {"id", 5}}), (Message{{"t", "ok"}, {"id", 5}}));
    // The name arrives as a single argument, with nothing in it expanded or split as a shell
    // would. Approving the button ran nothing.
    EXPECT_EQ(tool.runs(), (Runs{{"run", name}}));

    tool.setUnstartable(true);
    EXPECT_EQ(ask({{"t", "run"}, {"steps", {{{"cmd", key}}}}, {"id", 6}}),
              (Message{{"t", "err"}, {"id", 6}, {"code", "failed"}, {"msg", "Couldn't start the shortcut"}}));
    // The tool is still unstartable as well; missing wins and gives its own code, unlike the list,
    // which answers "failed" for both.
    tool.setMissing(true);
    EXPECT_EQ(ask({{"t", "run"}, {"steps", {{{"cmd", key}}}}, {"id", 7}}),
              (Message{{"t", "err"}, {"id", 7}, {"code", "not_supported"}, {"msg", "This Mac has no Shortcuts app"}}));
    // Neither failed attempt was recorded as a run.
    EXPECT_EQ(tool.runs().size(), 1u);
}

}  // namespace
}  // namespace corvane
