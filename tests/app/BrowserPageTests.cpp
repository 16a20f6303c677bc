// The menu-bar page in headless Chromium: the test raises an approval in the model, and a
// browser driven by tests/app/browser/answer-approval.mjs sees the icon and answers it.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "CorvaneConsoleMac/app/ServerUserInterface.h"
#include "Platform/AppKit/Application.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/WebFront/WebFront.h"

extern char** environ;

namespace corvane {
namespace {

const std::filesystem::path browserDir = std::filesystem::path(__FILE__).parent_path() / "browser";

int runNode(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "node", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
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

    EXPECT_EQ(runNode({"node", (browserDir / "answer-approval.mjs").string(), front->address()}), 0);
    front.reset();
    queue.sync([] {});
    queue.sync([] {});
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_TRUE(queue.sync([&] { return app.alerts().empty(); }));
}

}  // namespace
}  // namespace corvane
