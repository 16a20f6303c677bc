// The menu-bar page in headless Chromium: the tests set up the model, and a browser driven by a
// script in tests/app/browser/ looks at the page and answers it.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "CorvaneConsoleMac/app/ServerUserInterface.h"
#include "Platform/AppKit/Application.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/WebFront/WebFront.h"
#include "tests/support/TestFiles.h"

// Starts Node with a browser script as a child process and lets it operate the menu-bar page, then
// checks which answers came back through the application. Each test builds its dialogs, windows
// and opened items on the "ui" queue, starts the web front there and passes its address to the
// script. The script's exit code reports what it found on the page, while the callbacks record
// what the user's clicks meant. The front is closed and the queue drained before those records are
// read.
extern char** environ;

namespace corvane {
namespace {

// Built from the path of this source file, so the scripts are looked for beside it and not in a
// folder chosen at run time.
const std::filesystem::path browserDir = std::filesystem::path(__FILE__).parent_path() / "browser";

// Waits for the process and returns its exit code, or -1 if it could not be started or was ended
// by a signal. The first argument is the program name the child sees.
int runNode(const std::vector<std::string>& args) {
    // Holds pointers into args, which outlives the call, and ends with the null pointer
    // posix_spawnp needs to find the end of the list.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "node", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    // waitpid also fails when a signal interrupts it, so the wait is repeated.
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BrowserPage, ShowsTheIconAndAnswersAnApprovalInChromium) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium") &&
                std::filesystem::exists(browserDir / "node_modules" / "playwright-core"))
        << "the browser test needs scripts/setup-browser";

    DispatchQueue queue("ui");
    platform::Application app(queue);
    ServerUserInterface ui(app);
    std::unique_ptr<platform::WebFront> front;
    std::vector<bool> answers;
    queue.sync([&] {
        app.statusItem();
        ui.updateIcon();
        front = std::make_unique<platform::WebFront>(app);
        ui.askApproval(1, "Allow “Pixel”?", "Check code 123456", "Allow", 120,
                       [&](bool allowed) { answers.push_back(allowed); });
    });

    // Called from the test's thread and not inside queue.sync, which leaves the queue free to work
    // while the browser is running.
    EXPECT_EQ(runNode({"node", (browserDir / "answer-approval.mjs").string(), front->address()}), 0);
    // With the front gone no new input arrives, and the two empty rounds then finish what was
    // already queued.
    front.reset();
    queue.sync([] {});
    queue.sync([] {});
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_TRUE(queue.sync([&] { return app.alerts().empty(); }));
}

TEST(BrowserPage, ADialogTakesTheFocusOnceAndOpenedThingsAreShownInViewers) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium") &&
                std::filesystem::exists(browserDir / "node_modules" / "playwright-core"))
        << "the browser test needs scripts/setup-browser";

    test::TempFolder folder;
    ASSERT_FALSE(platform::writeFileAtomically(folder / "log.txt", "[2026-03-03 14:05:09] phone connected: Pixel\n", 0600));
    DispatchQueue queue("ui");
    platform::Application app(queue);
    ServerUserInterface ui(app);
    std::unique_ptr<platform::WebFront> front;
    std::vector<bool> answers;
    std::vector<platform::ModalResponse> warned;
    auto window = std::make_shared<platform::Window>("Streaming apps", 320, 120);
    window->content = std::make_shared<platform::TextField>();
    queue.sync([&] {
        app.statusItem();
        ui.updateIcon();
        front = std::make_unique<platform::WebFront>(app);
        app.orderFront(window);
        app.showOpened({platform::OpenedItem::Kind::file, folder / "log.txt"});
        // The address contains &, < and >, which have a meaning of their own in HTML.
        app.showOpened({platform::OpenedItem::Kind::link, "https://example.com/help?a=1&b=<2>"});
        // This alert is put up before the approval, so two dialogs are waiting when the script
        // starts; each must be answered exactly once.
        app.runAlert({"Couldn't send the text", "Pixel is not connected."},
                     [&](const platform::AlertAnswer& a) { warned.push_back(a.response); });
        ui.askApproval(1, "Allow “Pixel”?", "Check code 123456", "Allow", 120,
                       [&](bool allowed) { answers.push_back(allowed); });
    });

    EXPECT_EQ(runNode({"node", (browserDir / "dialog-focus.mjs").string(), front->address()}), 0);
    front.reset();
    queue.sync([] {});
    queue.sync([] {});
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_EQ(warned, std::vector<platform::ModalResponse>{platform::ModalResponse::firstButton});
}

}  // namespace
}  // namespace corvane
