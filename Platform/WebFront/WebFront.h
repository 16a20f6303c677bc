#pragma once
// The screen of this machine: a page served on 127.0.0.1 that shows the application's status
// item, its menu, alerts, windows and popover, and sends the user's clicks back.
//
// The page is the program's user interface, so only the person who started the program may
// use it: every request must carry a random token made for this launch (in the path, and for
// actions also in the "X-Corvane-Token" header), compared in constant time; the Host header
// must name the loopback address and port (so a rebound DNS name is refused); a request from
// another origin is refused; actions are POSTs of JSON; no CORS header is ever sent.

#include <cstdint>
#include <memory>
#include <string>

namespace corvane::platform {

class Application;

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

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::platform
