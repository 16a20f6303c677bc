// The command-line phone against a server over loopback: it pairs by code, keeps its key in the
// user's data folder (never in the folder it was started from, which may be a checkout), opens a
// session with that key later, and tells what goes wrong in a sentence.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/ProgramProcess.h"
#include "tests/support/ServerHarness.h"
#include "tests/support/TestFiles.h"

namespace corvane {
namespace {

using test::Program;

// The phone with a HOME of its own, started in `folder`, both its outputs read as one.
std::unique_ptr<Program> phoneTool(const std::string& home, const std::string& folder, std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "cd \"$0\" && tool=$1 && shift && exec \"$tool\" \"$@\" 2>&1 </dev/null", folder,
                               CORVANE_PHONE_TOOL});
    return std::make_unique<Program>(Program::Where{"", "/bin/sh"}, home, std::move(args),
                                     Program::Environment{{"XDG_DATA_HOME", std::nullopt}});
}

// A loopback port nothing listens on: one the system just handed out and took back.
std::uint16_t unusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no loopback port");
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(PhoneTool, PairsKeepsItsKeyInTheUsersDataFolderAndConnectsWithIt) {
    test::ServerHarness f;
    test::TempFolder home, here;
    const auto port = std::to_string(f.port());
    auto [link, code] = f.openPairing();
    const auto asked = f.ui().approvals().size();
    {
        auto phone = phoneTool(home.path(), here.path(), {"pair", "127.0.0.1", port, code});
        ASSERT_TRUE(phone->waitFor("check code")) << phone->output();
        auto approval = f.ui().waitForApproval(asked);
        ASSERT_TRUE(approval && f.ui().answer(approval->id, true));
        ASSERT_TRUE(phone->waitFor("\"t\":\"welcome\"")) << phone->output();
    }
    const std::filesystem::path key = home / ".local/share/corvane-phone/phone.json";
    struct stat file {}, folder {};
    ASSERT_EQ(::stat(key.c_str(), &file), 0);
    ASSERT_EQ(::stat(key.parent_path().c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(here.path())) << "nothing is left where it was started";

    auto phone = phoneTool(home.path(), here.path(), {"connect"});
    EXPECT_TRUE(phone->waitFor("\"t\":\"welcome\"")) << phone->output();
}

TEST(PhoneTool, FailuresAreSentences) {
    test::ServerHarness f;
    test::TempFolder home, here;
    const auto port = std::to_string(f.port());
    const std::uint16_t closed = unusedPort();
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    const std::vector<Case> cases = {
        {{"connect"}, "No phone is paired yet (" + home / ".local/share/corvane-phone/phone.json" +
                          " does not exist): pair first.\n"},
        {{"pair", "127.0.0.1", "0x50", "ABC123"}, "\"0x50\" is not a port: give a number from 1 to 65535.\n"},
        {{"pair", "127.0.0.1", std::to_string(closed), "ABC123"},
         "Can't reach the Mac at 127.0.0.1 port " + std::to_string(closed) +
             ": nothing answers on that port (is the program running, and on this port?).\n"},
        {{"pair", "127.0.0.1", port, "ABC123"},
         "The Mac did not give its key: pairing is not open on it (choose \"Add device…\" there), or it has had "
         "too many tries from this address and is turning it away for a minute.\n"},
        {{"pair-link", "corvaneconsole://pair?k=1"}, "That is not a pairing link: copy the whole link the Mac shows.\n"},
    };
    for (const auto& c : cases) {
        auto phone = phoneTool(home.path(), here.path(), c.args);
        EXPECT_TRUE(phone->waitFor(c.said)) << phone->output();
        phone->stop();
        EXPECT_EQ(phone->output(), c.said) << "nothing but the sentence";
    }

    // The Mac's "bye" in words.
    auto code = f.openPairing().second;
    auto phone = phoneTool(home.path(), here.path(), {"pair", "127.0.0.1", port, code == "ZZZZZZ" ? "YYYYYY" : "ZZZZZZ"});
    EXPECT_TRUE(phone->waitFor("The code is not the one the Mac shows.\n")) << phone->output();
}

}  // namespace
}  // namespace corvane
