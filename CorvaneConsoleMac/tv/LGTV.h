#pragma once
// The driver of one saved LG webOS TV. It keeps at most one SSAP session on a pinned link, opens
// it when a request needs one, finds the TV again by SSDP when it moved, registers (the TV asks
// its user the first time and hands out a client key), reads the TV's hardware addresses for
// Wake-on-LAN, paces its requests, and carries out TV steps: power on and off, requests and
// remote buttons over the TV's pointer socket.
//
// The driver is an actor on the TV queue: its tasks run there one at a time and interleave only
// at their waits. `close` may be called from any thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvaneConsoleMac/tv/SSAPSession.h"
#include "CorvaneConsoleMac/tv/TVLink.h"
#include "CorvaneConsoleMac/tv/TVTask.h"
#include "CorvaneCore/tv/TVCatalogue.h"
#include "CorvaneCore/tv/TVSearch.h"

namespace corvane {

// What is known of a TV.
struct TVSaved {
    std::string address;
    std::optional<std::string> clientKey;
    std::vector<std::string> macs;
    bool operator==(const TVSaved&) const = default;
};

struct TVLimits {
    double connect = 5.0;     // opening a link
    double approve = 60.0;    // the user pressing Allow on the TV
    double reply = 5.0;       // one request
    int perSecond = 20;       // requests and presses together in any rolling second
    double turnOnWait = 30.0;  // power-on polling
    int search = 2;           // seconds of SSDP search for a TV that moved
};

struct TVEnvironment {
    DispatchQueue* queue = nullptr;  // the TV queue
    std::function<bool(const std::string&)> isHome;
    // The number of Wake-on-LAN datagrams sent.
    std::function<Task<int>(std::vector<std::string> macs, std::vector<std::string> hosts)> wake;
    // The addresses of the devices of that SSDP kind that answered; may be unset.
    std::function<Task<std::vector<std::string>>(std::string kind, int seconds)> find;
    TVLimits limits;
};

class LGTV : public std::enable_shared_from_this<LGTV> {
public:
    using json = nlohmann::json;

    // Nothing when the catalogue has no brand "lg" with a connect address.
    static std::shared_ptr<LGTV> make(const std::string& cert, TVSaved saved, const TVCatalogue& catalogue,
                                      TVEnvironment env, std::function<void(const TVSaved&)> onSaved = nullptr,
                                      std::function<void()> onAsking = nullptr);

    // Connect, register (waiting for Allow on the TV), read the hardware addresses.
    Task<TVSaved> pair();
    // One TV step of a button timer, as the phone sent it. Throws TVError.
    Task<void> run(json step);
    // "on", "off" or "screen_off".
    Task<std::string> power();
    // Forgets the session and the pointer socket and closes them. Any thread.
    void close();

    // TV queue only.
    const TVSaved& saved() const { return saved_; }
    const std::string& cert() const { return cert_; }
    DispatchQueue& queue() const { return *env_.queue; }

    // For the steps and tests.
    Task<std::shared_ptr<SSAPSession>> ready();
    Task<json> request(std::optional<std::string> uri, std::optional<json> payload);

private:
    LGTV() = default;
    Task<void> pace();
    Task<std::shared_ptr<SSAPSession>> opening();
    Task<std::shared_ptr<SSAPSession>> openSession(std::string address);
    Task<std::string> registerOn(std::shared_ptr<SSAPSession> session);
    Task<void> readMacs();
    void lost(const std::shared_ptr<SSAPSession>& session);

    Task<void> powerOn();
    Task<void> powerOff(std::string uri);
    Task<void> press(std::string name);
    Task<std::shared_ptr<TVLink>> buttons();
    std::string pointerURL(const json* socketPath) const;

    std::string cert_;
    TVSaved saved_;
    TVCatalogue catalogue_;
    TVCatalogue::Brand brand_;
    std::string connectURL_;
    TVEnvironment env_;
    std::function<void(const TVSaved&)> onSaved_;
    std::function<void()> onAsking_;

    std::shared_ptr<SSAPSession> session_;
    std::shared_ptr<Pending<std::shared_ptr<SSAPSession>>> connecting_;
    std::shared_ptr<TVLink> pointer_;
    std::shared_ptr<Pending<std::shared_ptr<TVLink>>> pointerOpening_;
    std::deque<TimePoint> slots_;
    std::uint64_t nextId_ = 1;
};

}  // namespace corvane
