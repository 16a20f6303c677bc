#include "Platform/WebFront/WebFront.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/link/Messages.h"
#include "Platform/AppKit/Application.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/WebFront/Assets.h"

namespace corvane::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t maxSessions = 64;
constexpr std::size_t maxBody = 64 * 1024;
constexpr std::size_t maxHeader = 16 * 1024;
// A connection that has not yet shown the token gets a few seconds for its request; one that has
// may wait for the page's next request as long as a browser keeps it.
constexpr auto requestTimeout = std::chrono::seconds(5);
constexpr auto idleTimeout = std::chrono::seconds(60);
// A state request waits this long for a change before it answers with the same state.
constexpr auto pollWait = std::chrono::seconds(25);

constexpr std::string_view tokenHeader = "X-Corvane-Token";
constexpr std::string_view policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

bool sameSecret(std::string_view given, std::string_view secret) {
    // The length of the token is no secret; its content is compared in constant time.
    return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::uint64_t> parseNumber(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// One action of the page, checked on the web queue and carried out on the application's.
std::optional<std::function<void(Application&)>> parseAction(const std::string& body) {
    auto j = Messages::parseOutside(body);
    if (!j.is_object() || !j.contains("do") || !j["do"].is_string()) return std::nullopt;
    const std::string what = j["do"];
    auto number = [&](const char* key) -> std::optional<std::uint64_t> {
        if (!j.contains(key) || !j[key].is_number_unsigned()) return std::nullopt;
        return j[key].get<std::uint64_t>();
    };
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!j.contains(key)) return std::string();
        if (!j[key].is_string()) return std::nullopt;
        return j[key].get<std::string>();
    };
    if (what == "openMenu") return [](Application& app) { app.openStatusMenu(); };
    if (what == "closeMenu") return [](Application& app) { app.closeStatusMenu(); };
    if (what == "dismissPopover") return [](Application& app) { app.dismissPopover(); };
    if (what == "pressReturn") return [](Application& app) { app.pressReturn(); };
    if (what == "chooseMenuItem") {
        auto generation = number("generation");
        if (!generation || !j.contains("path") || !j["path"].is_array() || j["path"].empty() || j["path"].size() > 8)
            return std::nullopt;
        std::vector<std::size_t> path;
        for (const auto& step : j["path"]) {
            if (!step.is_number_unsigned()) return std::nullopt;
            path.push_back(step.get<std::size_t>());
        }
        return [g = *generation, path](Application& app) { app.chooseMenuItem(g, path); };
    }
    if (what == "answerAlert") {
        auto id = number("alert");
        auto button = number("button");
        auto value = text("text");
        if (!id || !button || !value) return std::nullopt;
        return [id = *id, button = *button, value = *value](Application& app) {
            app.answerAlert(id, static_cast<std::size_t>(button), value);
        };
    }
    // An open panel is answered with the paths typed on the page, one per line.
    if (what == "chooseInOpenPanel") {
        auto id = number("panel");
        if (!id || !j.contains("paths") || !j["paths"].is_array() || j["paths"].size() > 256) return std::nullopt;
        std::vector<std::string> paths;
        for (const auto& path : j["paths"]) {
            if (!path.is_string()) return std::nullopt;
            paths.push_back(path.get<std::string>());
        }
        return [id = *id, paths](Application& app) { app.chooseInOpenPanel(id, paths); };
    }
    if (what == "cancelOpenPanel") {
        auto id = number("panel");
        if (!id) return std::nullopt;
        return [id = *id](Application& app) { app.cancelOpenPanel(id); };
    }
    if (what == "click") {
        auto id = number("view");
        if (!id) return std::nullopt;
        return [id = *id](Application& app) { app.clickView(id); };
    }
    if (what == "setText") {
        auto id = number("view");
        auto value = text("text");
        if (!id || !value) return std::nullopt;
        return [id = *id, value = *value](Application& app) { app.setViewText(id, value); };
    }
    if (what == "closeOpened") {
        auto id = number("opened");
        if (!id) return std::nullopt;
        return [id = *id](Application& app) { app.closeOpened(id); };
    }
    if (what == "closeWindow") {
        auto id = number("window");
        if (!id) return std::nullopt;
        return [id = *id](Application& app) { app.closeWindow(id); };
    }
    return std::nullopt;
}

// What a viewer of the page shows of an opened file: its last `maxShownFile` bytes, as text.
// Nothing when it cannot be read or is not text (a NUL byte says it is not).
constexpr std::size_t maxShownFile = 1024 * 1024;

struct FileText {
    http::status status = http::status::ok;
    std::string text;
};

FileText readShownFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return {http::status::not_found, "This file can't be read now.\n"};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {http::status::not_found, "This file can't be read now.\n"};
    }
    // A log grows at its end, so its newest lines are the ones to keep.
    off_t start = st.st_size > static_cast<off_t>(maxShownFile) ? st.st_size - static_cast<off_t>(maxShownFile) : 0;
    std::string text(maxShownFile, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::pread(fd, text.data() + got, text.size() - got, start + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    if (text.find('\0') != std::string::npos)
        return {http::status::unsupported_media_type, "This file isn't text, so it can't be shown here.\n"};
    if (start > 0) {
        // Begin at a whole line rather than inside one.
        auto newline = text.find('\n');
        text.erase(0, newline == std::string::npos ? 0 : newline + 1);
    }
    return {http::status::ok, std::move(text)};
}

// The page listens on 127.0.0.1 only, so whatever reaches it came through this machine's loopback:
// a browser here, or an SSH forward whose local port is any port. The name is what keeps a
// rebound DNS name out, so the port may be any.
bool hostIsLoopback(std::string_view host) {
    std::string_view name = host;
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        auto port = parseNumber(host.substr(colon + 1));
        if (!port || *port == 0 || *port > 65535) return false;
        name = host.substr(0, colon);
    }
    return name == "127.0.0.1" || equalsIgnoringCase(name, "localhost");
}

// An origin is the page's own when it is the very host the request was sent to.
bool originIsOurs(std::string_view origin, std::string_view host) {
    constexpr std::string_view scheme = "http://";
    return origin.substr(0, scheme.size()) == scheme && equalsIgnoringCase(origin.substr(scheme.size()), host);
}

// Who may ask what of the page, decided before anything is done for the request.
PageRequest judgeRequest(const http::request<http::string_body>& req, std::string_view token) {
    PageRequest out;
    // Each refusal says why, for the person who typed the address or forwarded the port.
    auto refuse = [&](http::status status, const char* reason) {
        out.serves = PageRequest::Serves::refusal;
        out.status = static_cast<int>(status);
        out.reason = reason;
        return std::move(out);
    };
    // A name that resolves here by DNS rebinding still carries its own name in Host.
    const std::string_view host = req[http::field::host];
    if (!hostIsLoopback(host))
        return refuse(http::status::forbidden,
                      "This page answers only at 127.0.0.1 or localhost: open the address the program printed, "
                      "or forward its port over SSH and open it at localhost.");
    if (req.find(http::field::origin) != req.end() && !originIsOurs(req[http::field::origin], host))
        return refuse(http::status::forbidden, "Another site's page can't use this page.");
    if (auto site = req["Sec-Fetch-Site"]; !site.empty() && site != "same-origin" && site != "none")
        return refuse(http::status::forbidden, "Another site's page can't use this page.");

    std::string_view target = req.target();
    std::string_view query;
    if (auto q = target.find('?'); q != std::string_view::npos) {
        query = target.substr(q + 1);
        target = target.substr(0, q);
    }
    if (target.empty() || target[0] != '/') return refuse(http::status::not_found, "There is nothing at this address.");
    target.remove_prefix(1);
    auto slash = target.find('/');
    if (slash == std::string_view::npos || !sameSecret(target.substr(0, slash), token))
        return refuse(http::status::forbidden,
                      "This address lacks the token of the running program: open the whole address it printed "
                      "when it started (each start prints a new one).");
    out.showsToken = true;
    std::string_view rest = target.substr(slash + 1);

    if (req.method() == http::verb::get) {
        if (rest == "state") {
            out.serves = PageRequest::Serves::state;
            out.detail = std::string(query);
            return out;
        }
        constexpr std::string_view openedPrefix = "opened/";
        if (rest.substr(0, openedPrefix.size()) == openedPrefix) {
            out.serves = PageRequest::Serves::opened;
            out.detail = std::string(rest.substr(openedPrefix.size()));
            return out;
        }
        const std::string_view name = rest.empty() ? std::string_view("index.html") : rest;
        if (!findWebAsset(name)) return refuse(http::status::not_found, "The page has no such file.");
        out.serves = PageRequest::Serves::asset;
        out.detail = std::string(name);
        return out;
    }
    if (req.method() != http::verb::post)
        return refuse(http::status::method_not_allowed, "The page takes only GET and POST requests.");
    if (rest != "action") return refuse(http::status::not_found, "The page takes actions only at its action address.");
    if (!sameSecret(req[tokenHeader], token))
        return refuse(http::status::forbidden, "An action must carry the token in its X-Corvane-Token header.");
    if (req[http::field::content_type].substr(0, 16) != "application/json")
        return refuse(http::status::unsupported_media_type, "An action is sent as application/json.");
    auto action = parseAction(req.body());
    if (!action) return refuse(http::status::bad_request, "The page knows no such action, or its fields are wrong.");
    out.serves = PageRequest::Serves::action;
    out.action = std::move(*action);
    return out;
}

struct Session;

}  // namespace

struct WebFront::Impl {
    Impl(Application& app, std::uint16_t port);

    void publish();
    void wakeParked();
    void accept();
    void makeRoom();

    Application& app;
    std::weak_ptr<Impl> self;
    std::string token;
    std::uint16_t port = 0;

    std::mutex mutex;  // guards the three fields below
    std::string snapshot;
    std::uint64_t version = 0;
    // The files the page shows in viewers, by id: the page can read these and no others.
    std::map<std::uint64_t, std::string> shownFiles;

    // Web queue only.
    std::vector<std::weak_ptr<Session>> parked;
    std::vector<std::weak_ptr<Session>> sessions;

    // The queue goes before the sockets that run on it, so it is made first and stopped last.
    DispatchQueue queue{"web front"};
    std::unique_ptr<tcp::acceptor> acceptor;
};

namespace {

struct Session : std::enable_shared_from_this<Session> {
    Session(WebFront::Impl& front, tcp::socket socket)
        : front(front), stream(std::move(socket)), pollTimer(stream.get_executor()) {}

    // The request is read once its first bytes have arrived, and those are looked at first
    // without taking them, so that a connection whose request names the token keeps its place
    // even while the rest of its request is still on its way. A connection that sends nothing
    // goes after the request time-out, as one whose request stops halfway does.
    void start() {
        pollTimer.expires_after(requestTimeout);
        pollTimer.async_wait([weak = weak_from_this()](beast::error_code ec) {
            auto self = ec ? nullptr : weak.lock();
            if (self && !self->begun) self->close();
        });
        stream.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            self->pollTimer.cancel();
            if (ec) return self->close();
            self->firstBytes = self->peek();
            self->begun = true;
            self->read();
        });
    }

    // What has arrived and not been read yet, up to the length of a request's first line or so.
    std::string peek() {
        char peeked[512];
        const ssize_t n = ::recv(stream.socket().native_handle(), peeked, sizeof peeked, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 ? std::string(peeked, static_cast<std::size_t>(n)) : std::string();
    }

    void read() {
        parser.emplace();
        parser->body_limit(maxBody);
        parser->header_limit(maxHeader);
        stream.expires_after(authenticated ? idleTimeout : requestTimeout);
        http::async_read(stream, buffer, *parser,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (ec) return close();
        handle(parser->get());
    }

    http::response<http::string_body> reply(http::status status, std::string_view type, std::string body) {
        http::response<http::string_body> res{status, 11};
        res.set(http::field::content_type, type);
        res.set(http::field::cache_control, "no-store");
        res.set("Referrer-Policy", "no-referrer");
        res.set("X-Content-Type-Options", "nosniff");
        res.set("X-Frame-Options", "DENY");
        res.set("Cross-Origin-Resource-Policy", "same-origin");
        res.set("Cross-Origin-Opener-Policy", "same-origin");
        res.set("Content-Security-Policy", policy);
        res.body() = std::move(body);
        res.keep_alive(keepAlive);
        res.prepare_payload();
        return res;
    }

    void refuse(http::status status, std::string_view reason) {
        keepAlive = false;
        send(reply(status, "text/plain; charset=utf-8", std::string(reason) + "\n"));
    }

    void handle(http::request<http::string_body>& req) {
        keepAlive = req.keep_alive();
        PageRequest verdict = judgeRequest(req, front.token);
        if (verdict.showsToken) authenticated = true;
        switch (verdict.serves) {
        case PageRequest::Serves::refusal:
            return refuse(static_cast<http::status>(verdict.status), verdict.reason);
        case PageRequest::Serves::state:
            return state(verdict.detail);
        case PageRequest::Serves::opened:
            return openedFile(verdict.detail);
        case PageRequest::Serves::asset: {
            const WebAsset* asset = findWebAsset(verdict.detail);
            return send(reply(http::status::ok, asset->contentType, std::string(asset->body)));
        }
        case PageRequest::Serves::action:
            break;
        }
        front.app.queue().async([weak = front.self, act = std::move(verdict.action)] {
            // A front that is gone takes no more clicks; its application may be gone too.
            if (auto live = weak.lock()) act(live->app);
        });
        send(reply(http::status::no_content, "text/plain", {}));
    }

    void state(std::string_view query) {
        std::optional<std::uint64_t> since;
        if (query.substr(0, 6) == "since=") since = parseNumber(query.substr(6));
        bool changed;
        {
            std::lock_guard lock(front.mutex);
            changed = !since || *since != front.version;
        }
        if (changed) return sendState();
        // Nothing new yet: answer when the screen changes, or with the same state later.
        front.parked.push_back(weak_from_this());
        stream.expires_never();
        pollTimer.expires_after(pollWait);
        pollTimer.async_wait([self = shared_from_this()](beast::error_code) { self->sendState(); });
    }

    void openedFile(std::string_view idText) {
        auto id = parseNumber(idText);
        std::optional<std::string> path;
        if (id) {
            std::lock_guard lock(front.mutex);
            if (auto it = front.shownFiles.find(*id); it != front.shownFiles.end()) path = it->second;
        }
        if (!path) return refuse(http::status::not_found, "The program shows no such file now.");
        FileText shown = readShownFile(*path);
        send(reply(shown.status, "text/plain; charset=utf-8", std::move(shown.text)));
    }

    void wake() { pollTimer.cancel(); }

    // Whether the request this connection has begun names the token in its path: what has been
    // parsed, else what is buffered or has arrived unread. Only the page's owner has the token, so
    // such a connection is the owner's even before its request has been read to the end.
    bool showsToken() {
        std::string target;
        if (parser && parser->is_header_done()) {
            target = std::string(parser->get().target());
        } else {
            const std::string seen = begun ? firstBytes : peek();
            // "GET /<token>/... HTTP/1.1": the target is the request line's second word.
            auto space = seen.find(' ');
            if (space == std::string::npos) return false;
            auto end = seen.find_first_of(" \r\n", space + 1);
            target = seen.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
        }
        if (target.size() < 2 || target[0] != '/') return false;
        auto slash = target.find('/', 1);
        return slash != std::string::npos && sameSecret(std::string_view(target).substr(1, slash - 1), front.token);
    }

    void sendState() {
        std::string body;
        {
            std::lock_guard lock(front.mutex);
            body = front.snapshot;
        }
        send(reply(http::status::ok, "application/json", std::move(body)));
    }

    void send(http::response<http::string_body> res) {
        response = std::move(res);
        stream.expires_after(idleTimeout);
        http::async_write(stream, response, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec || !self->keepAlive) return self->close();
            self->read();
        });
    }

    void close() {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.close();
    }

    WebFront::Impl& front;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    http::response<http::string_body> response;
    asio::steady_timer pollTimer;
    bool keepAlive = false;
    bool authenticated = false;  // a request of it carried the token
    bool begun = false;          // its first bytes have arrived
    std::string firstBytes;      // the start of its first request, as it arrived
};

}  // namespace

WebFront::Impl::Impl(Application& app, std::uint16_t wantedPort) : app(app) {
    unsigned char secret[32];
    if (RAND_bytes(secret, sizeof secret) != 1) throw std::runtime_error("no random bytes for the page's token");
    token = hexEncode(Bytes(secret, secret + sizeof secret));
    OPENSSL_cleanse(secret, sizeof secret);

    acceptor = std::make_unique<tcp::acceptor>(queue.context());
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), wantedPort);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen();
    port = acceptor->local_endpoint().port();
}

void WebFront::Impl::publish() {
    // A path or name from outside may hold broken UTF-8; the page shows it mended.
    std::string text = app.snapshot().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::map<std::uint64_t, std::string> files;
    for (const auto& [id, item] : app.openedItems())
        if (item.kind == OpenedItem::Kind::file) files.emplace(id, item.target);
    {
        std::lock_guard lock(mutex);
        snapshot = std::move(text);
        version = app.version();
        shownFiles = std::move(files);
    }
    queue.async([this] { wakeParked(); });
}

void WebFront::Impl::wakeParked() {
    auto waiting = std::move(parked);
    parked.clear();
    for (auto& weak : waiting)
        if (auto s = weak.lock()) s->wake();
}

// Every connection gets in: with all places taken, the oldest that has not shown the token goes
// (else the oldest of all, all of them the user's), so connections held open without the token
// can never lock the user out. A connection whose request names the token has shown it, even
// when its request has not been read yet: however fast others reconnect, the owner's new
// connection is never the one that goes.
void WebFront::Impl::makeRoom() {
    auto victim = std::find_if(sessions.begin(), sessions.end(), [](const auto& w) {
        auto s = w.lock();
        return s && !s->authenticated && !s->showsToken();
    });
    if (victim == sessions.end()) victim = sessions.begin();
    if (victim == sessions.end()) return;
    if (auto s = victim->lock()) s->close();
    sessions.erase(victim);
}

void WebFront::Impl::accept() {
    acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (!acceptor) return;  // shut down
        if (!ec) {
            std::erase_if(sessions, [](const auto& w) { return w.expired(); });
            if (sessions.size() >= maxSessions) makeRoom();
            auto session = std::make_shared<Session>(*this, std::move(socket));
            sessions.push_back(session);
            session->start();
        }
        accept();
    });
}

WebFront::WebFront(Application& app, std::uint16_t port) : impl_(std::make_shared<Impl>(app, port)) {
    impl_->self = impl_;
    impl_->publish();
    app.setObserver([weak = std::weak_ptr<Impl>(impl_)] {
        if (auto impl = weak.lock()) impl->publish();
    });
    impl_->queue.async([impl = impl_.get()] { impl->accept(); });
}

WebFront::~WebFront() {
    impl_->queue.sync([impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor->close(ignored);
        impl->acceptor.reset();
        for (auto& weak : impl->sessions)
            if (auto s = weak.lock()) s->close();
    });
}

std::optional<PageRequest> WebFront::readRequest(std::string_view bytes, std::string_view token) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(maxBody);
    parser.header_limit(maxHeader);
    parser.eager(true);
    beast::error_code ec;
    std::size_t used = 0;
    while (!ec && used < bytes.size() && !parser.is_done()) {
        const std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        if (n == 0) break;
        used += n;
    }
    // The end of the bytes ends a request that has begun (one whose body runs to the close); no
    // bytes at all are no request, and the parser must not be told of an end before a beginning.
    if (!ec && !parser.is_done() && parser.got_some() && used == bytes.size()) parser.put_eof(ec);
    if (ec || !parser.is_done()) return std::nullopt;
    return judgeRequest(parser.get(), token);
}

std::uint16_t WebFront::port() const { return impl_->port; }
const std::string& WebFront::token() const { return impl_->token; }
std::string WebFront::address() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/" + impl_->token + "/";
}

}  // namespace corvane::platform
