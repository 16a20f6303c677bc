// Opening links, files and folders on this machine: with the desktop's opener where there is a
// desktop session, else on the program's page.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/Dispatch/Dispatch.h"
#include "tests/support/TestFiles.h"

namespace corvane::platform {
namespace {

// Sets environment variables for one test and puts the old values back.
class Environment {
public:
    // Goes from the newest entry to the oldest, since a variable may be set more than once. If
    // DISPLAY is unset, then made empty, then ":0", the steps back are empty, unset and finally
    // the value it had before the test.
    ~Environment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        // The old value is copied before the change, because setenv may invalidate the pointer
        // getenv returned. Unset is kept as nullopt, apart from set but empty.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An xdg-open of our own that tells the test, through a FIFO, how many arguments it was given
// and the first one, exactly.
class FakeOpener {
public:
    FakeOpener() {
        const std::string fifo = folder / "calls";
        if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
        // The reading end has to be opened first: a non-blocking open for writing fails while a
        // FIFO has no reader. Close-on-exec keeps both ends out of the programs the test starts.
        reader_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        keepOpen_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // no end of file between calls
        // One call writes the count, a newline, the first argument and a NUL, so "a b" arrives as
        // "1\na b\0". An argument can't contain a NUL, which makes it a sure end mark even when
        // the argument has line breaks.
        std::ofstream(path()) << "#!/bin/sh\n{ printf '%s\\n' \"$#\"; printf '%s' \"$1\"; printf '\\000'; } > '" << fifo
                              << "'\n";
        ::chmod(path().c_str(), 0755);
    }
    ~FakeOpener() {
        ::close(reader_);
        ::close(keepOpen_);
    }
    std::string path() const { return folder / "xdg-open"; }

    struct Call {
        std::string count;
        std::string first;
    };
    // The next call, or nothing when none comes within the safety limit.
    std::optional<Call> next() {
        std::string record;
        while (true) {
            // A read may bring part of a record or several at once, so one is cut off at its NUL
            // and the rest stays in the buffer for the next call.
            if (auto end = buffer_.find('\0'); end != std::string::npos) {
                record = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                break;
            }
            pollfd p{reader_, POLLIN, 0};
            // The ten seconds apply to each wait for data, not to the whole call.
            if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
            char chunk[4096];
            ssize_t n = ::read(reader_, chunk, sizeof chunk);
            if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        auto newline = record.find('\n');
        // Splits at the first newline only; the count is just digits, so later newlines belong to
        // the argument.
        return Call{record.substr(0, newline), record.substr(newline + 1)};
    }

    test::TempFolder folder;

private:
    int reader_ = -1;
    int keepOpen_ = -1;
    std::string buffer_;
};

class WorkspaceTest : public ::testing::Test {
protected:
    DispatchQueue queue{"ui"};
    Application app{queue};
    Workspace& workspace = Workspace::shared();
    Environment env;
    FakeOpener opener;
    test::TempFolder files;

    void SetUp() override {
        // The workspace is shared by the process, so its list may still hold what another test
        // opened.
        workspace.clearOpened();
        // The fake opener's folder stands before /usr/bin, so it is found ahead of a real
        // xdg-open. The relative entry in front of it must be passed over.
        env.set("PATH", "relative/bin:" + opener.folder.path() + ":/usr/bin:/bin");
        env.set("DISPLAY", std::nullopt);
        env.set("WAYLAND_DISPLAY", std::nullopt);
    }
    void TearDown() override {
        // The workspace outlives this fixture, so it is detached from the app first. The empty
        // block then lets work already queued finish before the app and queue are destroyed.
        workspace.openNowhere();
        queue.sync([] {});
    }
    std::vector<ShownOpenedItem> onPage() {
        // Reads on the app's own queue, after whatever the open calls queued there before.
        return queue.sync([&] { return app.openedItems(); });
    }
};

TEST_F(WorkspaceTest, TheDesktopOpenerIsUsedOnlyInADesktopSession) {
    EXPECT_EQ(Workspace::desktopOpener(), std::nullopt);
    // A variable that is set but empty counts as no session.
    env.set("DISPLAY", "");
    EXPECT_EQ(Workspace::desktopOpener(), std::nullopt);
    env.set("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(Workspace::desktopOpener(), opener.path());
    env.set("WAYLAND_DISPLAY", std::nullopt);
    env.set("DISPLAY", ":0");
    EXPECT_EQ(Workspace::desktopOpener(), opener.path());
    // Not looked up in folders relative to wherever the program was started.
    env.set("PATH", "relative/bin:.");
    EXPECT_EQ(Workspace::desktopOpener(), std::nullopt);
}

TEST_F(WorkspaceTest, WithADesktopLinksFilesAndFoldersGoToTheOpenerAsOneArgumentEach) {
    env.set("DISPLAY", ":0");
    workspace.useThisMachine(app);
    // Spaces, quotes, $( ) and backticks would be split or expanded if a shell saw this text. A
    // count of 1 and an unchanged first argument show that none did.
    const std::string link = "https://example.com/a b?q=1;$(touch pwned)&x='y'\"|`id`";
    const std::string file = files / "notes; rm -rf ~ && echo *.txt";
    // The file has to exist, as openFile returns false for a missing one.
    std::ofstream(file) << "notes";

    ASSERT_TRUE(workspace.openURL(link));
    ASSERT_TRUE(workspace.openFile(file));
    workspace.selectFile("", files.path());
    for (const auto& expected : {link, file, files.path()}) {
        auto call = opener.next();
        ASSERT_TRUE(call) << "xdg-open was not started for " << expected;
        EXPECT_EQ(call->count, "1");
        EXPECT_EQ(call->first, expected);
    }
    EXPECT_TRUE(onPage().empty());
    EXPECT_EQ(workspace.opened(), (std::vector<std::string>{link, file, "reveal " + files.path()}));
    EXPECT_FALSE(workspace.openURL("no scheme here"));
    EXPECT_FALSE(workspace.openFile(files / "missing"));
}

TEST_F(WorkspaceTest, WithoutADesktopTheyAreShownOnThePageAndAnOpenerThatCannotStartFallsBackThere) {
    const std::string file = files / "log.txt";
    std::ofstream(file) << "line\n";
    workspace.useThisMachine(app);
    ASSERT_TRUE(workspace.openFile(file));
    ASSERT_TRUE(workspace.openURL("mailto:someone@example.com"));
    // With no folder given, the one that holds the file is shown.
    workspace.selectFile(file, "");

    auto shown = onPage();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].item, (OpenedItem{OpenedItem::Kind::file, file}));
    EXPECT_EQ(shown[1].item, (OpenedItem{OpenedItem::Kind::link, "mailto:someone@example.com"}));
    EXPECT_EQ(shown[2].item, (OpenedItem{OpenedItem::Kind::folder, files.path()}));

    // The log opened again comes to the top, read afresh under a new number.
    ASSERT_TRUE(workspace.openFile(file));
    auto again = onPage();
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again.back().item.target, file);
    EXPECT_GT(again.back().id, shown[2].id);

    // The opener's path doesn't exist, so starting it fails; openURL still returns true and the
    // link lands on the page.
    workspace.openWithDesktop(files / "no-such-opener", &app);
    ASSERT_TRUE(workspace.openURL("https://example.com/"));
    EXPECT_EQ(onPage().back().item, (OpenedItem{OpenedItem::Kind::link, "https://example.com/"}));

    // However often things are opened, the page keeps a bounded number of viewers.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(workspace.openURL("https://example.com/" + std::to_string(i)));
    EXPECT_EQ(onPage().size(), Application::maxOpenedItems);
}

}  // namespace
}  // namespace corvane::platform
