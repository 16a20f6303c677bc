#pragma once
// An LG webOS TV for tests: a TLS WebSocket server with a self-signed certificate made when it
// starts, speaking SSAP as the TVs do. Registration shows the pairing prompt (a "response" with
// "pairingType") and then allows, denies or stays silent; a known client key registers at once.
// Requests answer by URI and change the TV's state (power, volume, input); each one needs the
// permission a real TV asks for, or is answered "401 insufficient permissions". The pointer
// input socket records the buttons pressed. It can listen inside a network namespace.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::test {

// A private key and a self-signed certificate, in PEM, with the SHA-256 of the certificate's DER.
struct TestCertificate {
    std::string keyPEM, certPEM, digest;
    static TestCertificate make(const std::string& commonName = "LG webOS TV");
};

class FakeLGTV {
public:
    enum class Pairing { allow, deny, silent };
    struct Options {
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;
        std::string netns;  // the namespace to listen in, by name; the caller's when empty
        Pairing pairing = Pairing::allow;
        // How many times one registration shows the pairing prompt, as a TV that keeps asking.
        int promptsPerRegistration = 1;
        std::string clientKey = "c1e9f0a2b3d4e5f60718293a4b5c6d7e";
        std::string wiredMac = "A0-B1-C2-D3-E4-F5";
        // The permissions the TV grants; empty grants whatever the manifest lists.
        bool checkPermissions = true;
        // When set, a text the TV sends first in answer to a registration, given its id, before
        // its prompt or its key: for a TV that sends what no reader should take.
        std::function<std::string(const nlohmann::json& id)> registrationPrelude;
    };

    FakeLGTV();
    explicit FakeLGTV(Options options);
    ~FakeLGTV();
    FakeLGTV(const FakeLGTV&) = delete;
    FakeLGTV& operator=(const FakeLGTV&) = delete;

    const std::string& address() const { return options_.address; }
    std::uint16_t port() const { return port_; }
    std::string cert() const;
    // From now on the TV presents another certificate.
    void changeCertificate();

    struct State {
        std::string power = "on";  // "on", "off", "screen_off"
        std::optional<std::string> processing;
        int volume = 10;
        bool muted = false;
        std::string input = "HDMI_1";
        std::vector<std::string> buttons;        // as pressed on the pointer socket, in order
        std::vector<std::string> pointerTexts;   // every text the pointer socket received
        std::vector<nlohmann::json> requests;    // every SSAP message received
        std::vector<nlohmann::json> registrations;
        int prompts = 0;        // pairing prompts shown
        int connections = 0;    // SSAP connections accepted
        int pointerConnections = 0;
        int ended = 0;          // connections of either kind that have ended, whichever side ended them
        std::set<std::string> granted;
    };
    State state() const;
    void edit(const std::function<void(State&)>& change);
    // Waits (for at most `wait`) until `ready` holds for the state.
    bool waitFor(const std::function<bool(const State&)>& ready, std::chrono::milliseconds wait = std::chrono::seconds(10));

    // What the pointer request answers as "socketPath"; the TV's own when nothing.
    void setPointerPath(std::optional<std::string> path);
    // Answers turnOff by dropping the connection, as a TV does while it switches off.
    void setDropOnTurnOff(bool drop) { dropOnTurnOff_ = drop; }
    // Stops answering requests (not registration): they go unanswered.
    void setSilent(bool silent) { silent_ = silent; }
    // Connections made from now on read nothing after the WebSocket handshake, not even a close,
    // as a TV that froze; each lasts until the computer closes its end.
    void setDeaf(bool deaf) { deaf_ = deaf; }

    void stop();

private:
    void acceptLoop(std::shared_ptr<std::promise<std::uint16_t>> ready);
    void serve(int fd);
    nlohmann::json answer(const nlohmann::json& request, bool& dropAfter);

    Options options_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    State state_;
    TestCertificate certificate_;
    std::optional<std::string> pointerPath_;
    std::atomic<bool> dropOnTurnOff_{false};
    std::atomic<bool> silent_{false};
    std::atomic<bool> deaf_{false};
    std::atomic<bool> stopping_{false};
    int listenFd_ = -1;
    std::set<int> open_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

}  // namespace corvane::test
