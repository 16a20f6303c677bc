#pragma once
// The home network as TVs are on it, for tests inside network namespaces they make
// (`HomeNetwork`): a TV that answers SSDP searches and a listener that catches Wake-on-LAN packets.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/NetworkNamespace.h"

namespace corvane::test {

// Answers every M-SEARCH for `target` (and any other target when `answerAll`) from inside a
// namespace, `copies` times per search, each reply `padding` bytes longer than a plain one.
class SSDPResponder {
public:
    struct Options {
        std::string netns;
        std::string interfaceAddress;  // where it joins the SSDP group; any when empty
        std::string target = "urn:lge-com:service:webos-second-screen:1";
        int copies = 1;
        std::size_t padding = 0;
        bool answerAll = false;
    };
    explicit SSDPResponder(Options options);
    ~SSDPResponder();
    int searches() const { return searches_; }
    std::vector<std::string> received() const;
    bool ready() const { return ready_; }

private:
    Options options_;
    std::atomic<bool> stopping_{false}, ready_{false};
    std::atomic<int> searches_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread thread_;
};

// Every UDP datagram to a port, from inside a namespace.
class UDPCapture {
public:
    UDPCapture(std::string netns, std::uint16_t port);
    ~UDPCapture();
    std::vector<std::vector<std::uint8_t>> datagrams() const;
    bool waitFor(std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds(5)) const;
    bool ready() const { return ready_; }

private:
    std::atomic<bool> stopping_{false}, ready_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::vector<std::uint8_t>> datagrams_;
    std::thread thread_;
};

}  // namespace corvane::test
