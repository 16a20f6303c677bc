#pragma once
// The screen of this machine: a page served on 127.0.0.1 that shows the application's status
// item, its menu, alerts, windows and popover, and sends the user's clicks back.
//
// The page is the program's user interface, so only the person who started the program may
// use it: every request must carry a random token made for this launch (in the path, and for
// actions also in the "X-Corvane-Token" header), compared in constant time; the Host header
// must name the loopback address, 127.0.0.1 or localhost, on any port (so a rebound DNS name is
// refused, and an SSH forward of the page's port is served); a request from another origin is
// refused; actions are POSTs of JSON; no CORS header is ever sent. A refusal's body says why.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

class Application;

// What the page makes of one request before doing anything for it.
struct PageRequest {
    enum class Serves { refusal, state, opened, asset, action };
    Serves serves = Serves::refusal;
    int status = 0;            // the HTTP status of a refusal
    std::string reason;        // a refusal's sentence, its body
    bool showsToken = false;   // its path carried the launch's token
    std::string detail;        // the state's query, the opened file's id or the asset's name
    std::function<void(Application&)> action;  // what a POSTed action does, on the application's queue
};

class WebFront {
public:
    // Starts serving at once; port 0 picks a free port. Make it on the application's queue.
    explicit WebFront(Application& app, std::uint16_t port = 0);
    ~WebFront();
    WebFront(const WebFront&) = delete;
    WebFront& operator=(const WebFront&) = delete;

    std::uint16_t port() const;
    const std::string& token() const;
    // "http://127.0.0.1:<port>/<token>/": a secret, for the terminal only.
    std::string address() const;

    // One request's bytes read as the page reads them (with its limits on the header and the
    // body) and judged for a page with this token; nothing when they are not one whole request.
    static std::optional<PageRequest> readRequest(std::string_view bytes, std::string_view token);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::platform
