/*
 * Plays a TV's side of UDP traffic: one class answers SSDP searches on port 1900, the other keeps
 * the datagrams that reach a chosen port. Each constructor starts a thread and waits until it has
 * tried to join its namespace and open its socket, so `ready()` is settled once the constructor
 * returns. Joining has to happen on that thread, because it moves only the calling thread and a
 * socket stays in the namespace it was created in. Received data reaches the test as copies taken
 * under `mutex_`.
 */
#include "tests/support/FakeTVNetwork.h"

#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::test {

namespace {

// Gives a bound socket that the caller must close, or -1 when the port can't be bound.
int udpSocket(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // Receives give up after 100,000 µs (100 ms), so the loops get to look at `stopping_`;
    // otherwise a destructor's `join()` would wait for one more datagram.
    timeval timeout{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

SSDPResponder::SSDPResponder(Options options) : options_(std::move(options)) {
    std::promise<void> started;
    auto done = started.get_future();
    thread_ = std::thread([this, &started] {
        // A failed join or bind gives -1: the loop is skipped and `ready_` stays false, but
        // `started` is still set, or the constructor would wait for ever.
        int fd = joinNetworkNamespace(options_.netns) ? udpSocket(1900) : -1;
        if (fd >= 0) {
            ip_mreq group{};
            ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
            group.imr_interface.s_addr = htonl(INADDR_ANY);
            if (!options_.interfaceAddress.empty()) ::inet_pton(AF_INET, options_.interfaceAddress.c_str(), &group.imr_interface);
            ready_ = ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
        }
        started.set_value();
        char buffer[2048];
        while (fd >= 0 && !stopping_) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            auto n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) continue;
            std::string text(buffer, static_cast<std::size_t>(n));
            {
                std::lock_guard lock(mutex_);
                received_.push_back(text);
            }
            if (text.rfind("M-SEARCH", 0) != 0) continue;
            ++searches_;
            auto st = text.find("\r\nST: ");
            // The 6 skipped characters are the line break and "ST: ". With `st` at 20 and the next
            // line break at 34, the value starts at 26 and is 34 - 20 - 6 = 8 characters long, as
            // "ssdp:all" is.
            std::string target = st == std::string::npos ? "" : text.substr(st + 6, text.find("\r\n", st + 6) - st - 6);
            if (target != options_.target && !options_.answerAll) continue;
            std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: " + target +
                                "\r\nUSN: uuid:fake-tv::" + target + "\r\nSERVER: WebOS/4.1.0 UPnP/1.0\r\n";
            reply += "X-PADDING: " + std::string(options_.padding, 'x') + "\r\n\r\n";
            for (int i = 0; i < options_.copies; ++i)
                ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
        if (fd >= 0) ::close(fd);
    });
    done.wait();
}

SSDPResponder::~SSDPResponder() {
    stopping_ = true;
    thread_.join();
}

std::vector<std::string> SSDPResponder::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

UDPCapture::UDPCapture(std::string netns, std::uint16_t port) {
    std::promise<void> started;
    auto done = started.get_future();
    thread_ = std::thread([this, &started, netns, port] {
        int fd = joinNetworkNamespace(netns) ? udpSocket(port) : -1;
        ready_ = fd >= 0;
        started.set_value();
        std::uint8_t buffer[2048];
        while (fd >= 0 && !stopping_) {
            auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            std::lock_guard lock(mutex_);
            datagrams_.emplace_back(buffer, buffer + n);
            changed_.notify_all();
        }
        if (fd >= 0) ::close(fd);
    });
    done.wait();
}

UDPCapture::~UDPCapture() {
    stopping_ = true;
    thread_.join();
}

std::vector<std::vector<std::uint8_t>> UDPCapture::datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
}

// Counts everything since construction, not just new arrivals: with two datagrams held,
// `waitFor(3)` needs one more and `waitFor(2)` returns at once.
bool UDPCapture::waitFor(std::size_t count, std::chrono::milliseconds wait) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return datagrams_.size() >= count; });
}

}  // namespace corvane::test
