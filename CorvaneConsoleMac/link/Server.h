#pragma once
// The one object that owns the phone link: the server queue and everything on it, the TCP
// listener with its Bonjour advertisement, the intake of connections from TCP and Bluetooth LE,
// the table of live connections, the 0.25 s housekeeping tick, pairing and sessions.
//
// What phones ask for once their session is open is served by the feature areas: the server tells
// them everything through the one `LinkEvents` it is given (the table of areas), and they reach
// the server only through `ServerServices`.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CorvaneConsoleMac/link/Config.h"
#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/LinkEvents.h"
#include "CorvaneConsoleMac/link/LogFold.h"
#include "CorvaneConsoleMac/link/ServerServices.h"
#include "CorvaneConsoleMac/link/Pairing.h"
#include "CorvaneConsoleMac/link/ServerUI.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/link/Noise.h"
#include "CorvaneCore/link/PairLink.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class BLELink;
class BluetoothPeripheral;

namespace test {
class ServerProbe;
}

struct ServerOptions {
    // The clock of the server queue, and so of every time-out; the system clock when null.
    Clock* clock = nullptr;
    // Lets connections from loopback addresses in. Only tests set it: the program never does.
    bool allowLoopback = false;
};

class Server final : public ServerServices, public PairingHost, public std::enable_shared_from_this<Server> {
public:
    using Options = ServerOptions;

    // Builds the server on the main thread. The feature areas are attached next, then the
    // delegate sets the user interface and calls start().
    static std::shared_ptr<Server> create(Config cfg, Store& store, LogFunction log, Options options = {});
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // ---- from the main thread -------------------------------------------------------------
    // Once, before start(): what the link tells from now on goes to `events`.
    void attach(std::shared_ptr<LinkEvents> events);
    // The user interface, held weakly; loaded only on the main queue.
    void setUI(std::weak_ptr<ServerUI> userInterface) { ui = std::move(userInterface); }
    // Sets everything up, once.
    void start();
    // Takes everything down before the owner of what the server uses goes: the listener, the
    // connections, the timers and the areas. A block that still holds the server afterwards finds
    // nothing left to run.
    void stop();
    // The phones with an active session as (pid, display name), sorted by name. Waits for the
    // server queue.
    std::vector<std::pair<std::string, std::string>> activePhones();
    // Queued on the server queue: the menu's pause switch and the removal of a paired phone.
    void setPaused(bool value);
    void removePhone(const std::string& pid);
    // Pairing. The menu-bar app opens the window synchronously and closes it asynchronously.
    std::pair<PairLink, std::string> openPairing();
    void closePairingFromUI();
    // The store's nickname for this Mac, else the host's name, else "Mac". Any thread.
    std::string computerName() const override;

    // ---- ServerServices -----------------------------------------------------------------------
    DispatchQueue& queue() override { return queue_; }
    const Config& config() const override { return cfg; }
    Store& store() override { return store_; }
    void log(const std::string& line) override { log_(line); }
    LogFunction logFunction() const override { return log_; }
    void tellUI(std::function<void(ServerUI&)> work) override;
    std::weak_ptr<ServerServices> weakServer() override { return shared_from_this(); }
    std::vector<std::shared_ptr<Conn>> sessions(const std::string& pid) const override;
    void broadcast(const Message& msg) override;
    void connectionsChanged() override { reportConnections(); }
    bool paused() const override { return gates.paused.load(); }
    bool locked() const override { return gates.locked.load(); }
    void setLocked(bool value) override;
    bool approvalOnScreen() const override { return gates.approvalsOnScreen > 0; }
    void askApproval(const std::string& title, const std::string& detail, const std::string& allow,
                     std::function<void(bool allowed)> done) override;

    // ---- on the server queue: connections -----------------------------------------------------
    // Every message of an active session, on its way to the dispatcher.
    void handle(const std::shared_ptr<Conn>& conn, const Message& msg);
    // The last step of closing a connection.
    void removed(Conn& conn);
    void reportConnections();
    // Takes the connection's accept stamp back out of `attempts`; its rate key, if it had one.
    std::optional<std::string> uncount(Conn& conn) override;
    // The rate key of a host text: IPv4 by itself, IPv6 by its /64.
    static std::string rateKey(std::string_view host);
    // The value of the Bluetooth LE info characteristic: {"pv":[1],"rid":"..."}.
    Bytes bleInfo() const;
    void acceptBluetooth(std::shared_ptr<BLELink> link);
    // Creates the connection of a link that passed its transport's intake, records it in
    // `conns` and starts it.
    std::shared_ptr<Conn> admit(std::shared_ptr<Link> link, std::optional<Conn::RateStamp> stamp);
    // Connections in the Noise handshake.
    std::size_t handshakes() const;
    // When every handshake slot is taken, what the connections in the handshake have sent is
    // judged first; if none leaves, one that has still not sent its first frame makes way for a
    // new one, so silent connections from however many hosts cannot keep a phone out. It is one
    // of the address that holds the most slots (the newcomer's counted with its own), so each
    // address keeps its share; among those, one of an address that named no paired phone, then
    // the oldest. With `waitForGrace`, only a connection open for `handshakeGrace` makes way:
    // its message 1 may still be on its way. A connection that made way for another address's
    // does not count against its own address (one that made way for its own address's still
    // does). The first time in a while, the log says so. Whether there is room now.
    bool makeRoomForAHandshake(const std::optional<std::string>& newcomerKey = std::nullopt,
                               bool waitForGrace = false);
    // A connection left the handshake or closed: an accepted connection waiting for a slot may
    // go on.
    void handshakeSlotFreed();
    // Whether a phone with this static key may go on past Noise message 1: a paired phone, or
    // any phone while a pairing window is open.
    bool mayHandshake(const Bytes& phoneKey) const;
    // Remembers that a connection's address named no paired phone, so that its next connections
    // make way before anyone else's.
    void markStranger(const Conn& conn);
    // Sends {"t":"bye","reason":reason}, then closes with "closed by this Mac".
    void turnAway(Conn& conn, const std::string& reason) override;

    // ---- on the server queue: pairing (Pairing.h) ----------------------------------------------
    Pairing& pairing() { return pairing_; }
    ApprovalID putApproval(const std::string& title, const std::string& detail, const std::string& allow,
                           std::function<void(ApprovalID, bool)> done) override;
    bool bluetoothOn() const override;

    // ---- on the server queue: sessions (ServerSessions.cpp) -----------------------------------
    void hello(const std::shared_ptr<Conn>& conn, const Message& msg);
    // Activation sends the welcome and the starting "state", with what every area adds to them.
    void activate(const std::shared_ptr<Conn>& conn, const PairedPhone& phone) override;
    Message welcome(const PairedPhone& phone);

    // The port the listener got; 0 until one is ready. Server queue.
    std::uint16_t listeningPort() const override { return port; }

    // Intake limits.
    static constexpr std::size_t maxHandshakes = 8;
    static constexpr std::size_t maxAcceptsPerKey = 10;
    static constexpr double acceptSpan = 60;
    // How long a new TCP connection keeps its handshake slot before it may be made to give way:
    // over Wi-Fi a phone's message 1 reaches the Mac a little after its connection. Meanwhile
    // the listener takes no more connections, so theirs wait in the system's queue, and their
    // message 1 with them, to be judged as soon as they are taken in.
    static constexpr double handshakeGrace = 0.05;
    static constexpr double tickInterval = 0.25;
    static constexpr double announceInterval = 30;
    static constexpr double pairingCheckTimeout = 10;
    // Refusals of non-local hosts are logged once a minute per host (`LogFold`), with a count of
    // the others; this many hosts are told apart, the rest are counted together.
    static constexpr std::size_t maxRefusedHosts = 32;

private:
    struct Tag {};

public:
    Server(Tag, Config cfg, Store& store, LogFunction log, Options options);

private:
    // A connection is the link's own: it reads the server's state as the server does.
    friend class Conn;
    // What tests look at and set up of the link's state.
    friend class test::ServerProbe;

    // ---- fields -----------------------------------------------------------------------------
    // Unless said otherwise, read and written only on the server queue.
    const Config cfg;
    std::weak_ptr<ServerUI> ui;  // loaded only on the main queue
    struct Listener;
    std::shared_ptr<Listener> listener;
    std::uint16_t port = 0;  // the port the listener got; 0 until one is ready
    std::map<const Conn*, std::shared_ptr<Conn>> conns;
    // Closed connections whose last frames still wait for a write of the store.
    std::map<const Conn*, std::shared_ptr<Conn>> lingering;
    std::map<std::string, std::vector<TimePoint>> attempts;  // accepted TCP connections per rate key
    // Rate keys whose message 1 named no paired phone while no pairing window was open, and when;
    // their connections make way first. Forgotten with the accept stamps, after a minute.
    std::map<std::string, TimePoint> strangers;
    std::optional<RepeatingTimer> ticker;
    std::shared_ptr<BluetoothPeripheral> bluetooth;
    std::optional<RepeatingTimer> ridTimer;
    Pairing pairing_{*this};
    std::string lastRid;
    // What the dispatcher's gates read: set by the menu's pause switch, the screen-lock watcher and
    // the approvals on screen.
    struct Gates {
        // Both also read elsewhere: the lock by the action engine on the main thread, both by the
        // file chunks that go from a session's reading queue straight to its file queue.
        std::atomic<bool> paused{false};
        std::atomic<bool> locked{true};
        int approvalsOnScreen = 0;
    } gates;

    // The Mac's static identity key, as the connections' responders take it.
    const X25519PrivateKey identityKey;
    const bool allowLoopback;

    // `instead`: why the port asked for could not be had, for the start-up line of the fallback.
    void listen(std::uint16_t port, bool fallback, const std::string& instead = {});
    void listenerFailed(const std::shared_ptr<Listener>& failed, bool fallback);
    void acceptNext(const std::shared_ptr<Listener>& l, bool fallback);
    void tick();
    void announce();
    struct Accepted;
    // Takes the connection in or refuses it; false when it waits for a handshake slot instead,
    // and the listener with it.
    bool accept(const std::shared_ptr<Accepted>& accepted, const std::shared_ptr<Listener>& l, bool fallback);
    // The connection that waits for a handshake slot, with its listener, taken in once there is
    // one.
    struct WaitingForSlot {
        std::shared_ptr<Accepted> accepted;
        std::shared_ptr<Listener> listener;
        bool fallback = false;
    };
    std::optional<WaitingForSlot> waitingForSlot_;
    bool slotCheckQueued_ = false;
    bool slotTimerArmed_ = false;
    void takeWaitingConnection();
    void awaitHandshakeSlot();
    void pruneStamps(TimePoint now);
    // `now` is the intake's; the fold reads the same clock.
    void logRefusal(const std::string& key, TimePoint now);
    std::string currentRotatingID() const;
    void teardown();
    void applySwitch(bool value, bool isLock);
    // What takes a session's file chunks off its reading queue (`LinkEvents::chunkShortcut`).
    LinkEvents::ChunkShortcut chunkShortcut(Conn& conn) {
        return events_ ? events_->chunkShortcut(conn) : LinkEvents::ChunkShortcut{};
    }

    DispatchQueue queue_;
    Store& store_;
    LogFunction log_;
    // The feature areas, attached once between create() and start().
    std::shared_ptr<LinkEvents> events_;
    ApprovalID nextApprovalID_ = 1;  // approvals of every feature draw from this
    TimePoint lastPrune_{};
    std::uint64_t admissions_ = 0;
    std::optional<TimePoint> lastRoomMade_;
    // Non-local hosts refused within their minute, by rate key; made with the first refusal.
    std::shared_ptr<LogFold> refusals_;
};

// The stamps of `list` later than `now - span`.
std::vector<TimePoint> recentStamps(const std::vector<TimePoint>& list, TimePoint now, Duration span);

}  // namespace corvane
