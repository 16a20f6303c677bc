// The menu-bar page over real loopback HTTP: who may use it, and a click that answers an approval.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "CorvaneConsoleMac/app/ServerUserInterface.h"
#include "CorvaneCore/link/Messages.h"
#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/WebFront/WebFront.h"
#include "tests/support/NestedJSON.h"
#include "tests/support/TestFiles.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Header names are kept as the server spelled them and looked up with case, and a header sent
// twice keeps its last value.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

// Opens a new connection for each request and blocks until the whole reply is read. A failure to
// connect, write or read throws and so fails the test.
Reply request(std::uint16_t port, http::verb verb, const std::string& target,
              const std::map<std::string, std::string>& headers, const std::string& body = {}) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    http::request<http::string_body> req{verb, target, 11};
    // Headers are sent exactly as given, including an empty value, which is how a test sends a
    // request with a blank Host.
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    Reply reply{static_cast<int>(res.result_int()), {}, res.body()};
    for (const auto& field : res) reply.headers[std::string(field.name_string())] = std::string(field.value());
    return reply;
}

class WebFrontTest : public ::testing::Test {
protected:
    // Uses the real clock, unlike the other interface tests, since the requests arrive over real
    // sockets from other threads.
    DispatchQueue queue{"ui"};
    platform::Application app{queue};
    ServerUserInterface ui{app};
    std::unique_ptr<platform::WebFront> front;
    std::uint16_t port = 0;
    std::string token, host;

    void SetUp() override {
        queue.sync([&] {
            // The status item has to exist before updateIcon(), which otherwise does nothing, and
            // the state served to the page would have no icon.
            app.statusItem();
            ui.updateIcon();
            front = std::make_unique<platform::WebFront>(app);
        });
        // Port and token are known only once the front has been built; the expected Host is made
        // from that port.
        port = front->port();
        token = front->token();
        host = "127.0.0.1:" + std::to_string(port);
    }
    void TearDown() override {
        // The front goes first, while the application it was built on still exists; the empty sync
        // then runs whatever its connections had already queued.
        front.reset();
        queue.sync([] {});
    }

    Reply get(const std::string& target, std::map<std::string, std::string> headers = {}) {
        // try_emplace adds the default only when the test gave no Host of its own, so an override,
        // even an empty one, is kept.
        headers.try_emplace("Host", host);
        return request(port, http::verb::get, target, headers);
    }
    // Fills in everything an accepted action needs, so a test can spoil one header at a time and
    // know that this header caused the refusal.
    Reply post(const nlohmann::json& action, std::map<std::string, std::string> headers = {}) {
        headers.try_emplace("Host", host);
        headers.try_emplace("Origin", "http://" + host);
        headers.try_emplace("Content-Type", "application/json");
        headers.try_emplace("X-Corvane-Token", token);
        // The token goes out twice, in the path and, by default, in its own header; the server
        // wants both.
        return request(port, http::verb::post, "/" + token + "/action", headers, action.dump());
    }
    // Waits, only as long as it takes, for the page's click to reach the application.
    bool waitFor(const std::function<bool()>& done) {
        // At most 500 tries 10 ms apart, about five seconds before giving up. The condition runs
        // on the queue, so it may read application state directly.
        for (int i = 0; i < 500; ++i) {
            if (queue.sync(done)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(WebFrontTest, ServesThePageWithoutItsSecretAndWithoutCors) {
    EXPECT_EQ(front->address(), "http://127.0.0.1:" + std::to_string(port) + "/" + token + "/");
    EXPECT_EQ(token.size(), 64u);

    auto page = get("/" + token + "/");
    EXPECT_EQ(page.status, 200);
    // The script is named relative to the page, so it resolves under the token's path without the
    // page having to contain the token, as the next check requires.
    EXPECT_NE(page.body.find("<script src=\"app.js\""), std::string::npos);
    EXPECT_EQ(page.body.find(token), std::string::npos);
    EXPECT_EQ(page.headers.count("Access-Control-Allow-Origin"), 0u);
    // Looking up a missing header gives an empty string, so this fails cleanly if the policy is
    // not sent.
    EXPECT_NE(page.headers["Content-Security-Policy"].find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(page.headers["Referrer-Policy"], "no-referrer");
    EXPECT_EQ(page.headers["Cache-Control"], "no-store");
    EXPECT_EQ(get("/" + token + "/app.js").status, 200);
    EXPECT_EQ(get("/" + token + "/style.css").status, 200);

    // Without a "since" the state is answered at once, not held until something changes.
    auto state = nlohmann::json::parse(get("/" + token + "/state").body);
    EXPECT_EQ(state["statusItem"]["image"]["name"], "idle");
    EXPECT_EQ(state["statusItem"]["toolTip"], "Corvane Remote");
    EXPECT_NE(state["statusItem"]["image"]["svg"].get<std::string>().find("<svg"), std::string::npos);
}

// Only a browser on this machine reaches the page, directly or through an SSH forward whose local
// port is any: its Host names the loopback on that port. A rebound DNS name is refused, and every
// refusal says why.
TEST_F(WebFrontTest, RefusesRequestsWithoutTheTokenFromOtherHostsOrOrigins) {
    // One character is changed to a different one whatever it was, so the wrong token keeps its
    // length and differs in a single place.
    std::string wrong = token;
    wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
    // A port the server itself does not listen on, as the browser would see it through a forward.
    const std::string forwarded = "localhost:9731";
    struct Case {
        const char* what;
        std::string target;
        std::map<std::string, std::string> headers;
        int status;
        const char* says = "";
    };
    for (const auto& c : std::vector<Case>{
             {"no token", "/", {}, 403, "lacks the token"},
             {"no token, asset", "/app.js", {}, 403, "lacks the token"},
             {"wrong token", "/" + wrong + "/", {}, 403, "lacks the token"},
             {"token prefix", "/" + token.substr(0, 32) + "/", {}, 403, "lacks the token"},
             {"token without slash", "/" + token, {}, 403, "lacks the token"},
             {"rebound name", "/" + token + "/", {{"Host", "attacker.example:" + std::to_string(port)}}, 403, "only at"},
             {"name ending as loopback", "/" + token + "/", {{"Host", "evil.localhost:" + std::to_string(port)}}, 403, "only at"},
             {"loopback as a subdomain", "/" + token + "/", {{"Host", "127.0.0.1.evil.example"}}, 403, "only at"},
             {"port zero", "/" + token + "/", {{"Host", "127.0.0.1:0"}}, 403, "only at"},
             {"port too large", "/" + token + "/", {{"Host", "localhost:65536"}}, 403, "only at"},
             {"empty port", "/" + token + "/", {{"Host", "127.0.0.1:"}}, 403, "only at"},
             {"no host", "/" + token + "/", {{"Host", ""}}, 403, "only at"},
             {"foreign origin", "/" + token + "/state", {{"Origin", "http://attacker.example"}}, 403, "Another site"},
             {"origin of another port", "/" + token + "/state", {{"Origin", "http://127.0.0.1:1"}}, 403, "Another site"},
             {"cross-site fetch", "/" + token + "/state", {{"Sec-Fetch-Site", "cross-site"}}, 403, "Another site"},
             {"unknown file", "/" + token + "/secret.txt", {}, 404, "no such file"},
             {"localhost", "/" + token + "/", {{"Host", "localhost:" + std::to_string(port)}}, 200},
             {"an SSH forward's port", "/" + token + "/", {{"Host", "127.0.0.1:2222"}}, 200},
             {"an SSH forward at localhost", "/" + token + "/state",
              {{"Host", forwarded}, {"Origin", "http://" + forwarded}, {"Sec-Fetch-Site", "same-origin"}}, 200},
             {"capitals", "/" + token + "/", {{"Host", "LocalHost:2222"}}, 200},
             {"no port", "/" + token + "/", {{"Host", "127.0.0.1"}}, 200},
         }) {
        SCOPED_TRACE(c.what);
        auto reply = get(c.target, c.headers);
        EXPECT_EQ(reply.status, c.status);
        if (c.status != 200) {
            // A refusal must give away neither the page nor the token, whichever rule caused it.
            EXPECT_EQ(reply.body.find("<script"), std::string::npos);
            EXPECT_NE(reply.body.find(c.says), std::string::npos) << reply.body;
            EXPECT_EQ(reply.body.find(token), std::string::npos);
        }
    }
    // An action through the forward, from the page it served.
    EXPECT_EQ(post({{"do", "openMenu"}}, {{"Host", forwarded}, {"Origin", "http://" + forwarded}}).status, 204);
    EXPECT_TRUE(waitFor([&] { return app.openMenu().has_value(); }));
}

TEST_F(WebFrontTest, ConnectionsHeldOpenWithoutTheTokenNeverLockTheUserOut) {
    // Another local user holds every place (and more) with connections that say nothing.
    asio::io_context io;
    // The sockets stay in this list, and so stay open, until the test ends; none of them sends a
    // byte.
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<asio::ip::tcp::socket>(io));
        idle.back()->connect({asio::ip::address_v4::loopback(), port});
    }
    // The page still answers, every time, and the oldest of the silent ones were let go for it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/" + token + "/state").status, 200);
    char byte;
    boost::system::error_code ec;
    // The first socket is the oldest. The read blocks while a connection is open and silent, so it
    // comes back with one of these errors only because the server closed it.
    idle.front()->read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

// Local clients that reconnect as fast as they are cut, many more than the page has places for:
// every request of the owner, on a new connection each time, is still answered.
// The owner's request comes in pieces, its first line (with the token) well before the rest,
// while 200 other local clients connect, many more than the page has places for: the owner's
// connection keeps its place and is answered, every time.
TEST_F(WebFrontTest, TheOwnerGetsThroughHoweverManyOthersConnect) {
    constexpr int others = 200;
    constexpr int ownerRequests = 5;
    // Plain sockets are used here because the request has to be sent in two pieces with a pause
    // between them.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Gives -1 when a connection fails. That is tolerated for the crowd, whose members may be
    // turned away, but not for the owner.
    auto connectOne = [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            fd = -1;
        }
        return fd;
    };
    auto sendAll = [](int fd, const std::string& text) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the whole test program. A partial write counts as a failure too.
        return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    };
    int answered = 0;
    for (int i = 0; i < ownerRequests; ++i) {
        int owner = connectOne();
        ASSERT_GE(owner, 0);
        // Only the request line: without the blank line that ends the headers the server cannot
        // answer yet, but it can already see the token.
        ASSERT_TRUE(sendAll(owner, "GET /" + token + "/state HTTP/1.1\r\n"));
        // Gives the server time to read that line before the crowd arrives; the second pause lets
        // the crowd's connections be taken in before the request is completed.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<int> crowd;
        for (int n = 0; n < others; ++n) crowd.push_back(connectOne());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string reply;
        // "Connection: close" makes the server end the connection after its reply, which is what
        // ends the reading loop.
        if (sendAll(owner, "Host: " + host + "\r\nConnection: close\r\n\r\n")) {
            for (;;) {
                pollfd p{owner, POLLIN, 0};
                // Each wait is limited to three seconds, so an owner who is never answered counts
                // as a miss instead of hanging the test.
                if (::poll(&p, 1, 3000) <= 0) break;
                char buffer[4096];
                ssize_t n = ::recv(owner, buffer, sizeof buffer, 0);
                // Zero means the other side has closed, a negative value an error; either way what
                // has arrived so far is judged.
                if (n <= 0) break;
                reply.append(buffer, static_cast<std::size_t>(n));
            }
        }
        // Searching backwards from position 0 can only match at the very start, so this tests for
        // a prefix.
        if (reply.rfind("HTTP/1.1 200", 0) == 0) ++answered;

        ::close(owner);
        // The crowd stays connected until the owner has been dealt with, then goes, so the next
        // round starts with a new one.
        for (int fd : crowd)
            if (fd >= 0) ::close(fd);
    }
    std::printf("the owner's requests answered: %d of %d\n", answered, ownerRequests);
    EXPECT_EQ(answered, ownerRequests);
}

// The page's judgement of one request's bytes, without a socket: what it serves, what it refuses
// with which status, and bytes that are no whole request.
TEST(PageRequests, AreJudgedFromTheirBytesAlone) {
    using platform::PageRequest;
    // readRequest gets the token as an argument, so a fixed one will do. Port 40000 need not be
    // open: only the bytes are judged.
    const std::string token(64, 'a'), host = "Host: 127.0.0.1:40000\r\n";
    auto read = [&](const std::string& bytes) { return platform::WebFront::readRequest(bytes, token); };
    // Content-Length is computed from the body, so the request is always whole, and the extra
    // headers go in just before it.
    auto post = [&](const std::string& body, const std::string& extra = "") {
        return "POST /" + token + "/action HTTP/1.1\r\n" + host + "X-Corvane-Token: " + token +
               "\r\nContent-Type: application/json\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    auto state = read("GET /" + token + "/state?since=4 HTTP/1.1\r\n" + host + "\r\n");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->serves, PageRequest::Serves::state);
    // The detail of a state request is its query, without the question mark.
    EXPECT_EQ(state->detail, "since=4");
    EXPECT_TRUE(state->showsToken);
    auto menu = read(post(R"({"do":"openMenu"})"));
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->serves, PageRequest::Serves::action);
    EXPECT_TRUE(menu->action);
    // The action itself is valid, so the outcome depends on depth alone: Messages::maxNesting
    // levels are accepted, one more gives 400.
    const std::string deepMenu = R"({"do":"openMenu","x":@})";
    auto nestedMenu = read(post(test::nestedJSON(deepMenu, Messages::maxNesting)));
    ASSERT_TRUE(nestedMenu);
    EXPECT_TRUE(nestedMenu->action);

    const std::pair<std::string, int> refused[] = {
        {"GET /" + std::string(64, 'b') + "/state HTTP/1.1\r\n" + host + "\r\n", 403},
        {"GET /" + token + "/state HTTP/1.1\r\nHost: evil.example:40000\r\n\r\n", 403},
        {"GET /" + token + "/nosuch.js HTTP/1.1\r\n" + host + "\r\n", 404},
        {"PUT /" + token + "/action HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405},
        {post(R"({"do":"nothing"})"), 400},
        {post(test::nestedJSON(deepMenu, Messages::maxNesting + 1)), 400},
        {post(test::nestedJSON(deepMenu, 30'000)), 400},  // as deep as the body's limit lets it be
        {post(R"({"do":"openMenu"})", "Origin: http://evil.example\r\n"), 403},
    };
    for (const auto& [bytes, status] : refused) {
        auto verdict = read(bytes);
        // A refused request still yields a verdict, with a status to send. Having no verdict at
        // all is kept for bytes that do not form a complete request.
        ASSERT_TRUE(verdict) << bytes;
        EXPECT_EQ(verdict->serves, PageRequest::Serves::refusal) << bytes;
        EXPECT_EQ(verdict->status, status) << bytes;
    }
    // Nothing yet, a request line cut short, headers without their closing blank line, and a
    // finished block that is not HTTP.
    for (const std::string& partial : {std::string(), std::string("GET /"),
                                       "GET /" + token + "/state HTTP/1.1\r\n" + host,
                                       std::string("\x01\x02 nonsense\r\n\r\n")})
        EXPECT_FALSE(read(partial)) << partial;
}

TEST_F(WebFrontTest, ActionsAreRefusedWithoutTheirHeaderOriginOrShape) {
    struct Case {
        const char* what;
        nlohmann::json action;
        std::map<std::string, std::string> headers;
        int status;
    };
    const nlohmann::json open = {{"do", "openMenu"}};
    // Each case spoils one thing in a request that is otherwise accepted. The last one has a known
    // action but gives the alert's number as text, "1", and so fails on its type.
    for (const auto& c : std::vector<Case>{
             {"no token header", open, {{"X-Corvane-Token", ""}}, 403},
             {"wrong token header", open, {{"X-Corvane-Token", std::string(64, '0')}}, 403},
             {"foreign origin", open, {{"Origin", "http://evil.example"}}, 403},
             {"form post", open, {{"Content-Type", "text/plain"}}, 415},
             {"unknown action", {{"do", "format"}}, {}, 400},
             {"bad field", {{"do", "answerAlert"}, {"alert", "1"}, {"button", 0}}, {}, 400},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(post(c.action, c.headers).status, c.status);
    }
    // Actions exist only for POST: reading that path finds no such file, while a method the page
    // does not know gives 405.
    EXPECT_EQ(request(port, http::verb::get, "/" + token + "/action", {{"Host", host}}).status, 404);
    EXPECT_EQ(request(port, http::verb::put, "/" + token + "/action", {{"Host", host}}).status, 405);
    // None of the refused requests may have had an effect, so the menu they asked for is still
    // closed.
    EXPECT_FALSE(queue.sync([&] { return app.openMenu().has_value(); }));

    // The same action with nothing spoiled goes through, which shows that the refusals came from
    // the changed parts.
    EXPECT_EQ(post(open).status, 204);
    EXPECT_TRUE(waitFor([&] { return app.openMenu().has_value(); }));
}

TEST_F(WebFrontTest, PostAnswersAnApprovalOnceAndTheStateFollows) {
    std::vector<bool> answers;
    queue.sync([&] { ui.askApproval(3, "Allow “Pixel”?", "Check code 123456", "Allow", 120,
                                    [&](bool allowed) { answers.push_back(allowed); }); });
    auto state = nlohmann::json::parse(get("/" + token + "/state").body);
    ASSERT_EQ(state["alerts"].size(), 1u);
    EXPECT_EQ(state["alerts"][0]["buttons"], nlohmann::json({"Allow", "Don't Allow"}));
    auto alert = state["alerts"][0]["id"].get<std::uint64_t>();
    // The version the page has seen so far; sent back as "since", it asks for the next state after
    // this one.
    auto version = state["version"].get<std::uint64_t>();

    // A waiting state request answers as soon as the dialog goes.
    std::thread waiter([&] {
        auto next = nlohmann::json::parse(get("/" + token + "/state?since=" + std::to_string(version)).body);
        EXPECT_GT(next["version"].get<std::uint64_t>(), version);
    });
    EXPECT_EQ(post({{"do", "answerAlert"}, {"alert", alert}, {"button", 0}}).status, 204);
    // The second click asks for the opposite answer and is also accepted with 204: the status says
    // that the action was well formed, not that the dialog was still there.
    EXPECT_EQ(post({{"do", "answerAlert"}, {"alert", alert}, {"button", 1}}).status, 204);
    waiter.join();
    ASSERT_TRUE(waitFor([&] { return !answers.empty(); }));
    // Lets the second click take effect, if it had any, before the answers are compared; a second
    // entry would be false.
    queue.sync([] {});
    EXPECT_EQ(answers, std::vector<bool>{true});
}

TEST_F(WebFrontTest, AnOpenPanelIsAnsweredWithPathsFromThePage) {
    // One entry per call of the callback, so a panel answered twice would be noticed.
    std::vector<std::optional<std::vector<std::string>>> answers;
    platform::OpenPanel panel;
    panel.title = "Send to Pixel";
    panel.prompt = "Send";
    panel.allowsMultipleSelection = true;
    // Returns with the panel still open; the choice comes later through the callback, on the
    // application's queue.
    queue.sync([&] { app.runOpenPanel(panel, [&](auto chosen) { answers.push_back(std::move(chosen)); }); });
    auto state = nlohmann::json::parse(get("/" + token + "/state").body);
    ASSERT_EQ(state["openPanels"].size(), 1u);
    EXPECT_EQ(state["openPanels"][0]["title"], "Send to Pixel");
    const auto id = state["openPanels"][0]["id"].get<std::uint64_t>();

    test::TempFolder folder;
    // The result is false when the write succeeded, hence ASSERT_FALSE.
    ASSERT_FALSE(platform::writeFileAtomically(folder / "a.txt", "a", 0644));
    // Accepted as a request but not as a choice: the panel stays open, and the count of one answer
    // below confirms it. A path that is a number is refused outright.
    EXPECT_EQ(post({{"do", "chooseInOpenPanel"}, {"panel", id}, {"paths", {folder.path()}}}).status, 204);  // a folder
    EXPECT_EQ(post({{"do", "chooseInOpenPanel"}, {"panel", id}, {"paths", {7}}}).status, 400);
    EXPECT_EQ(post({{"do", "chooseInOpenPanel"}, {"panel", id}, {"paths", {folder / "a.txt"}}}).status, 204);
    ASSERT_TRUE(waitFor([&] { return !answers.empty(); }));
    queue.sync([] {});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], (std::optional<std::vector<std::string>>{{folder / "a.txt"}}));
}

// Without a desktop, what the program opens is shown on the page: files in viewers that read
// them through the page's own server, links as text.
TEST_F(WebFrontTest, OpenedFilesAreReadThroughThePageAndLinksShownAsText) {
    auto& workspace = platform::Workspace::shared();
    test::TempFolder folder;
    const std::string log = folder / "log.txt";
    ASSERT_FALSE(platform::writeFileAtomically(log, "[2026-03-03 14:05:09] phone connected: Pixel\n", 0600));
    // The workspace is shared by the whole process and now refers to this test's application, so
    // it must be detached again before the test can leave.
    workspace.openOnPage(app);
    // The outcome is kept instead of asserted here: a failed ASSERT returns at once and would skip
    // openNowhere(), leaving the workspace tied to an application about to be destroyed.
    const bool opened = workspace.openFile(log) &&
                        workspace.openURL("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
    workspace.openNowhere();  // the page goes with this test
    ASSERT_TRUE(opened);
    // The items reach the application by way of its queue, so they may not be listed yet when the
    // opening calls return.
    ASSERT_TRUE(waitFor([&] { return app.openedItems().size() == 2; }));

    auto state = nlohmann::json::parse(get("/" + token + "/state").body);
    ASSERT_EQ(state["opened"].size(), 2u);
    EXPECT_EQ(state["opened"][0]["kind"], "file");
    EXPECT_EQ(state["opened"][0]["name"], "log.txt");
    EXPECT_EQ(state["opened"][1]["kind"], "link");
    EXPECT_EQ(state["opened"][1]["target"], "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
    const auto file = state["opened"][0]["id"].get<std::uint64_t>();
    const auto link = state["opened"][1]["id"].get<std::uint64_t>();
    const std::string base = "/" + token + "/opened/";

    auto read = get(base + std::to_string(file));
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, "[2026-03-03 14:05:09] phone connected: Pixel\n");
    EXPECT_EQ(read.headers["Content-Type"], "text/plain; charset=utf-8");
    // Read afresh each time: the viewer's Reload shows lines logged since.
    std::ofstream(log, std::ios::app) << "[2026-03-03 14:05:10] phone left\n";
    EXPECT_NE(get(base + std::to_string(file)).body.find("phone left"), std::string::npos);

    std::string wrong = token;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(get("/" + wrong + "/opened/" + std::to_string(file)).status, 403);
    // In turn: an item that exists but is a link, a number never given out, something that is not
    // a number, and a path leading out of the list. The client sends each one as written.
    for (const std::string& target : {std::to_string(link), std::string("99"), std::string("x"), std::string("../log.txt")}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(get(base + target).status, 404);  // only files shown on the page, by their number
    }

    EXPECT_EQ(post({{"do", "closeOpened"}, {"opened", file}}).status, 204);
    // The 204 can arrive before the item has been removed, so the test waits; after that its
    // number no longer opens the file.
    ASSERT_TRUE(waitFor([&] { return app.openedItems().size() == 1; }));
    EXPECT_EQ(get(base + std::to_string(file)).status, 404);
}

TEST_F(WebFrontTest, AViewerShowsTheEndOfALargeFileFromALineAndRefusesOneThatIsNotText) {
    test::TempFolder folder;
    const std::string big = folder / "big.log", binary = folder / "photo.jpg";
    std::string text;
    // Grows past 1,126,400 bytes, comfortably more than the 1,048,576 a viewer gets, so the start
    // of the file has to be cut off.
    for (int i = 0; text.size() <= 1100 * 1024; ++i) text += "line " + std::to_string(i) + " of the log\n";
    ASSERT_FALSE(platform::writeFileAtomically(big, text, 0600));
    // The length is given because the data contains a zero byte, at which a plain string literal
    // would end.
    ASSERT_FALSE(platform::writeFileAtomically(binary, std::string("\xff\xd8\xff\0JFIF", 8), 0600));
    auto ids = queue.sync([&] {
        return std::pair(app.showOpened({platform::OpenedItem::Kind::file, big}),
                         app.showOpened({platform::OpenedItem::Kind::file, binary}));
    });
    auto tail = get("/" + token + "/opened/" + std::to_string(ids.first));
    EXPECT_EQ(tail.status, 200);
    EXPECT_LE(tail.body.size(), 1024u * 1024u);
    // The lower bound shows that no more than a little was dropped beyond the limit: the lines are
    // short, so starting at a whole one costs only a few bytes.
    EXPECT_GT(tail.body.size(), 1000u * 1024u);
    EXPECT_TRUE(tail.body.starts_with("line "));
    // Together with the check above: the body begins at the start of a line and runs unbroken to
    // the end of the file.
    EXPECT_TRUE(text.ends_with(tail.body));
    EXPECT_EQ(get("/" + token + "/opened/" + std::to_string(ids.second)).status, 415);

    // A file name that is not UTF-8 (Linux allows any bytes) still leaves a page to show.
    const std::string odd = folder / "caf\xe9.log";
    ASSERT_FALSE(platform::writeFileAtomically(odd, "ok\n", 0600));
    auto id = queue.sync([&] { return app.showOpened({platform::OpenedItem::Kind::file, odd}); });
    // Parsing without exceptions gives a discarded value on bad input, so the next line reports
    // the failure instead of an exception.
    auto state = nlohmann::json::parse(get("/" + token + "/state").body, nullptr, false);
    ASSERT_TRUE(state.is_object());
    // The bad byte is shown as U+FFFD, the replacement character, which is EF BF BD in UTF-8.
    EXPECT_EQ(state["opened"].back()["name"], "caf\xef\xbf\xbd.log");
    // Only the displayed name is altered: the file is fetched by its number and still found under
    // its real bytes.
    EXPECT_EQ(get("/" + token + "/opened/" + std::to_string(id)).body, "ok\n");
}

}  // namespace
}  // namespace corvane
