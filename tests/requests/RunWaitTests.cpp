// A run that waits, against the real program in a network namespace of the test's own: while
// one phone's run of fifty 5 s "wait" steps (250 s) is under way, the menu-bar page opens its
// menu, another phone's run is answered, the phone whose run waits leaves, and the program quits
// when asked. Nothing here waits for the program's own time: the run is never let finish.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "CorvaneConsoleMac/app/AppDelegate.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/link/Identifiers.h"
#include "Platform/Security/Keychain.h"
#include "tests/support/KilledProgram.h"
#include "tests/support/PhoneClient.h"
#include "tests/support/TestFiles.h"

namespace corvane::test {
namespace {

using std::chrono::milliseconds;
using WaitClock = std::chrono::steady_clock;

constexpr const char* waitMac = "10.213.31.1";
constexpr std::uint16_t waitPort = 47396;
// How long anything the test asks of the program may take on a loaded machine.
constexpr auto answerWithin = milliseconds(3000);

// One HTTP request to the page on this namespace's loopback; the whole answer, or nothing when
// none came in time.
std::optional<std::string> pageRequest(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::string> answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        std::string got;
        const auto deadline = WaitClock::now() + answerWithin;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - WaitClock::now()).count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            char buffer[8192];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                answer = got;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

struct PageAddress {
    std::uint16_t port = 0;
    std::string token;
};

// "Menu bar: open http://127.0.0.1:<port>/<token>/ in a browser on this computer".
std::optional<PageAddress> pageAddress(const std::string& output) {
    const std::string prefix = "open http://127.0.0.1:";
    auto at = output.find(prefix);
    if (at == std::string::npos) return std::nullopt;
    at += prefix.size();
    auto slash = output.find('/', at), end = output.find('/', slash + 1);
    if (slash == std::string::npos || end == std::string::npos) return std::nullopt;
    return PageAddress{static_cast<std::uint16_t>(std::stoi(output.substr(at, slash - at))),
                       output.substr(slash + 1, end - slash - 1)};
}

std::string hostHeader(const PageAddress& page) { return "Host: 127.0.0.1:" + std::to_string(page.port) + "\r\n"; }

// Clicks the status item on the page and reads the page's state until the menu shows.
bool menuOpens(const PageAddress& page) {
    const std::string body = R"({"do":"openMenu"})";
    auto posted = pageRequest(page.port, "POST /" + page.token + "/action HTTP/1.1\r\n" + hostHeader(page) +
                                             "X-Corvane-Token: " + page.token +
                                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    if (!posted || posted->find(" 204 ") == std::string::npos) return false;
    const auto deadline = WaitClock::now() + answerWithin;
    while (WaitClock::now() < deadline) {
        auto state = pageRequest(page.port, "GET /" + page.token + "/state HTTP/1.1\r\n" + hostHeader(page) +
                                                "Connection: close\r\n\r\n");
        if (!state) return false;
        auto json = nlohmann::json::parse(state->substr(std::min(state->size(), state->find("\r\n\r\n") + 4)), nullptr,
                                          false);
        if (json.is_object() && json.contains("menu") && json["menu"].is_object()) return true;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
}

Message fiftyWaits(std::int64_t id) {
    Message steps = Message::array();
    for (int i = 0; i < 50; ++i) steps.push_back({{"wait", 5000}});
    return {{"t", "run"}, {"id", id}, {"steps", steps}};
}

TEST(RunWaits, ALongRunHoldsNeitherThePageNorOtherPhonesNorQuitting) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    TempFolder home;
    PhoneIdentity pixel = PhoneIdentity::generate(), galaxy = PhoneIdentity::generate();
    Bytes macKey;
    {
        platform::FileKeychain keychain(home / ".corvane-keychain");
        Store store(home / "Library/Application Support/Corvane Remote", AppDelegate::keychainService, {}, keychain);
        for (auto [phone, name] : {std::pair{&pixel, "Pixel"}, std::pair{&galaxy, "Galaxy"}})
            store.addPhone({deviceID(phone->publicKey), phone->publicKey, name, std::nullopt,
                            platform::Date::fromWallTime(std::chrono::system_clock::now()), std::nullopt});
        macKey = store.identityPublicKey();
    }
    bool made = inPrivateNetwork(waitMac, [&] {
        KilledProgram program(home.path(), {"--dry-run", "--port", std::to_string(waitPort)},
                              {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home / "no-bus"}});
        ASSERT_TRUE(program.waitFor("listening on port " + std::to_string(waitPort))) << program.output();
        auto page = pageAddress(program.output());
        ASSERT_TRUE(page) << program.output();

        PhoneClient waiting(waitMac, waitPort, pixel);
        waiting.connectSession(macKey);
        waiting.send(fiftyWaits(1));
        // Its first wait is under way once the program has answered something sent after it.
        waiting.ping(2);

        EXPECT_TRUE(menuOpens(*page)) << "the page's menu did not open while the run waited";

        PhoneClient other(waitMac, waitPort, galaxy);
        std::string otherAnswer;
        try {
            other.connectSession(macKey, answerWithin);
            otherAnswer = other.ask({{"t", "run"}, {"id", 7}, {"steps", {{{"keys", "cmd+c"}}}}}, answerWithin).dump();
        } catch (const std::exception& e) {
            otherAnswer = e.what();
        }
        EXPECT_EQ(otherAnswer, R"({"id":7,"t":"ok"})") << "another phone's run while the first waited";
        // The waiting phone goes; its run takes no more steps.
        waiting.close();
        EXPECT_TRUE(program.waitFor("phone left: Pixel")) << program.output();

        // A second run of fifty waits, then quitting: the program ends at once rather than after
        // the run (a kill 10 s on tells the difference without waiting 250 s).
        other.send(fiftyWaits(8));
        other.ping(9);
        const auto asked = WaitClock::now();
        const auto status = program.quitWithin(milliseconds(10000));
        const double took = std::chrono::duration<double>(WaitClock::now() - asked).count();
        ASSERT_TRUE(status) << "still running 10 s after it was asked to quit";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_LT(took, 3.0);
        EXPECT_NE(program.output().find("Corvane Remote quitting"), std::string::npos) << program.output();
        std::printf("the program quit %.3f s after it was asked, with a run waiting\n", took);
    });
    if (!made) GTEST_SKIP() << "no network namespace can be made here";
}

}  // namespace
}  // namespace corvane::test
