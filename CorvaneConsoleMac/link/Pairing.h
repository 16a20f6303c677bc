#pragma once
// Pairing: the one pairing window the server may have open, the plain key request, the pairing
// hello with its code, token or nearby claim, the commitment and its reveal, the user's approval
// and the new paired phone. It keeps its state, the window's and that of the connections that
// pair, and reaches the rest of the link only through `PairingHost`. Everything runs on the
// server queue.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CorvaneConsoleMac/link/ServerUI.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/link/PairLink.h"
#include "CorvaneCore/link/Types.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class Conn;

namespace test {
class ServerProbe;
}

// The one pairing window: the one-time token and code that the pairing link and the typed code
// carry, and what this window has seen so far.
struct PairingWindow {
    Bytes token;         // 16 random bytes, carried by the pairing link
    std::string code;    // 6 characters of `codeAlphabet`, upper case
    TimePoint opened;
    // The static key of the first phone that passed the code, token or nearby check; after
    // that only this key may use the window.
    std::optional<Bytes> boundKey;
    // The connection that waits in this window for its reveal or for the user's answer.
    std::weak_ptr<Conn> pending;
    int wrongCodes = 0;
    int keyRequests = 0;
    // The approval this window put on screen, so that the end of its phone's connection takes
    // down that approval and never another feature's.
    std::optional<ApprovalID> approval;

    // Digits 2 to 9 and the capital letters without I, L and O.
    static constexpr std::string_view codeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
    // The first frame of a connection that asks for the Mac's key in the clear.
    static constexpr std::string_view keyRequestMarker = "CorvaneConsole/key?1";
    static constexpr int maxKeyRequests = 20;
    static constexpr int maxWrongCodes = 3;
    // Per rate key: a key request is refused when this many lie in the last `keyAskSpan` seconds.
    static constexpr std::size_t maxKeyAsks = 30;
    static constexpr double keyAskSpan = 60;
    static constexpr std::size_t typedCodeChars = 20;
    static constexpr std::size_t nameChars = 200;

    // 6 characters drawn uniformly from `codeAlphabet` with the system's secure random source.
    static std::string newCode();
    // Upper case, without white space and "-"; nothing else changes.
    static std::string normalisedCode(std::string_view typed);
};

// What pairing needs of the link it belongs to.
class PairingHost {
public:
    virtual ~PairingHost() = default;
    virtual DispatchQueue& queue() = 0;
    virtual Store& store() = 0;
    virtual void log(const std::string& line) = 0;
    virtual void tellUI(std::function<void(ServerUI&)> work) = 0;
    // The store's nickname for this Mac, else the host's name, else "Mac".
    virtual std::string computerName() const = 0;
    // The port the listener got, 0 until one is ready; whether Bluetooth LE advertises.
    virtual std::uint16_t listeningPort() const = 0;
    virtual bool bluetoothOn() const = 0;
    // Takes the connection's accept stamp back out of the intake's count; its rate key, if it had one.
    virtual std::optional<std::string> uncount(Conn& conn) = 0;
    // Sends {"t":"bye","reason":reason}, then closes with "closed by this Mac".
    virtual void turnAway(Conn& conn, const std::string& reason) = 0;
    // Puts an approval on screen; `done` comes on the server queue with the user's answer.
    virtual ApprovalID putApproval(const std::string& title, const std::string& detail, const std::string& allow,
                                   std::function<void(ApprovalID, bool)> done) = 0;
    // The new paired phone's session starts.
    virtual void activate(const std::shared_ptr<Conn>& conn, const PairedPhone& phone) = 0;
};

class Pairing {
public:
    explicit Pairing(PairingHost& host) : host_(host) {}

    // Opens a new window (closing any other); the pairing link and the code to show.
    std::pair<PairLink, std::string> open();
    // Closes the window, turning away the phone that waits in it.
    void close();

    // The plain key request of a connection in its handshake, the pairing hello and the reveal.
    void keyRequest(const std::shared_ptr<Conn>& conn);
    void request(const std::shared_ptr<Conn>& conn, const Message& msg);
    void reveal(const std::shared_ptr<Conn>& conn, const Message& msg);
    // Whether the connection has committed and its reveal is awaited.
    bool awaitsReveal(const Conn& conn) const;

    // The housekeeping tick: the window closes after its time once no phone waits in it.
    void tick(TimePoint now);
    // Key requests older than their span count for nothing any more.
    void prune(TimePoint now);
    // A connection ended: its pairing state goes, and with it the approval it had on screen.
    void connectionClosed(Conn& conn);

private:
    friend class test::ServerProbe;

    // What a connection that pairs has told and been told.
    struct Pairer {
        std::string name;          // the name the phone gave
        bool superseded = false;   // the same phone came back on a newer connection
        std::optional<Bytes> commit;
        Bytes computerNonce;
    };

    void completePairing(const std::shared_ptr<Conn>& conn);
    void approvalAnswered(const std::shared_ptr<Conn>& conn, ApprovalID id, bool allowed);
    void end(const std::optional<std::string>& pendingReason, const std::string& title, const std::string& text);
    void cancelPendingApproval();
    std::vector<std::string> localAddresses() const;

    PairingHost& host_;
    std::optional<PairingWindow> window_;
    std::map<const Conn*, Pairer> pairers_;
    std::map<std::string, std::vector<TimePoint>> keyAsks_;  // key requests per rate key
};

}  // namespace corvane
