#pragma once
// The one object that owns the phone link: the server queue and everything on it, the TCP
// listener with its Bonjour advertisement, the intake of connections from TCP and Bluetooth LE,
// the table of live connections, the 0.25 s housekeeping tick and the broadcast to sessions.
//
// Pairing, sessions and request dispatch add members to this object; their entry points are
// declared below and live in files of their own (ServerPairing.cpp, ServerSessions.cpp,
// ServerRequests.cpp).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/Input.h"
#include "CorvaneConsoleMac/facilities/NowPlaying.h"
#include "CorvaneConsoleMac/facilities/StatsSampler.h"
#include "CorvaneConsoleMac/link/Config.h"
#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/PairingWindow.h"
#include "CorvaneConsoleMac/link/ServerUI.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneConsoleMac/requests/RequestHandlers.h"
#include "CorvaneConsoleMac/tv/TVControl.h"
#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/link/Noise.h"
#include "CorvaneCore/link/PairLink.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class BLELink;
class BluetoothPeripheral;

struct ServerOptions {
    // The clock of the server queue, and so of every time-out; the system clock when null.
    Clock* clock = nullptr;
    // Lets connections from loopback addresses in. Only tests set it: the program never does.
    bool allowLoopback = false;
};

class Server : public std::enable_shared_from_this<Server> {
public:
    using Options = ServerOptions;

    // Builds the server on the main thread. The delegate then sets `ui` and calls start().
    static std::shared_ptr<Server> create(Config cfg, Store& store, Input& input, Actions& actions, LogFunction log,
                                          Options options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // ---- from the main thread -------------------------------------------------------------
    // Sets everything up, once.
    void start();
    // The phones with an active session as (pid, display name), sorted by name. Waits for the
    // server queue.
    std::vector<std::pair<std::string, std::string>> activePhones();

    // ---- on the server queue --------------------------------------------------------------
    void broadcast(const Message& msg);
    // The last step of closing a connection.
    void removed(Conn& conn);
    void reportConnections();
    // Takes the connection's accept stamp back out of `attempts`; its rate key, if it had one.
    std::optional<std::string> uncount(Conn& conn);
    void cancelPendingApproval();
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

    // ---- seams of pairing, sessions and dispatch ------------------------------------------
    // Pairing: the plain key request of a connection in its handshake, and the pairing reveal.
    void keyRequest(const std::shared_ptr<Conn>& conn);
    void pairReveal(const std::shared_ptr<Conn>& conn, const Message& msg);
    void closePairing();
    // Sessions: the phone's hello, and the screen-lock state.
    void hello(const std::shared_ptr<Conn>& conn, const Message& msg);
    static bool screenIsLockedNow();
    void setLocked(bool value);
    // Pairing (ServerPairing.cpp). The menu-bar app opens the window synchronously and closes it
    // asynchronously; the rest runs on the server queue.
    std::pair<PairLink, std::string> openPairing();
    void closePairingFromUI();
    // The store's nickname for this Mac, else the host's name, else "Mac". Any thread.
    std::string computerName() const;
    std::vector<std::string> localAddresses() const;
    static std::string newPairingCode();
    static std::string normalisedCode(std::string_view typed);
    void pairRequest(const std::shared_ptr<Conn>& conn, const Message& msg);
    void completePairing(const std::shared_ptr<Conn>& conn);
    // Sessions (ServerSessions.cpp): activation and its welcome, and the menu's pause and removal.
    void activate(const std::shared_ptr<Conn>& conn, const PairedPhone& phone);
    Message welcome(const PairedPhone& phone);
    void setPaused(bool value);
    void removePhone(const std::string& pid);
    // Button timers: a phone's timers for its "state", and dropping them with the phone.
    Message timerList(const std::string& pid) const;
    void dropButtonTimers(const std::string& pid);
    // ---- button timers (ServerTimers.cpp) ----
    // The second half of a run, which a phone asked to run later. Kept in memory only.
    struct ButtonTimer {
        std::string pid;  // the phone that set it
        std::string key;  // the phone's "timer_key", unique per phone
        WallTime ends;
        std::vector<Message> steps;  // at least one of them not a wait step
        std::int64_t delayMs = 0;
        bool confirmed = false;
        std::optional<std::string> tvCert;  // the TV its TV steps drive
    };
    static constexpr std::size_t maxTimersPerPhone = 20;
    static constexpr std::size_t maxTimerKeyBytes = 128;
    // On the server queue: stores the timer in place of the phone's one of the same key, tells
    // the phone, and checks every second while timers exist.
    void startTimer(ButtonTimer timer);
    void checkTimers();
    // {"t":"state","timers":...} to every session of that phone.
    void sendTimers(const std::string& pid);
    // Keeps the Mac awake while a timer with TV steps waits.
    void refreshAwake();
    void installTimerRequests();
    std::vector<ButtonTimer> buttonTimers;  // in the order they were stored
    // ---- end of button timers ----
    // Sends {"t":"bye","reason":reason}, then closes with "closed by this Mac".
    void turnAway(Conn& conn, const std::string& reason);
    // Requests: every message of an active session, the watchers and the streaming push.
    void handle(const std::shared_ptr<Conn>& conn, const Message& msg);
    // Feature areas that answer phones install their handlers in `requests` when the server is
    // built: file transfers (ServerFiles.cpp) and runs (ServerRuns.cpp).
    void installFileRequests();
    void installRunRequests();
    // ---- command buttons (ServerCommands.cpp) ----
    // Installs the handler of "cmd.propose" and "cmd.list".
    void installCommandRequests();
    // ---- end of command buttons ----
    // Text sent from the Mac's clipboard (ServerTextOffers.cpp). `sendText` is called from the
    // main thread and hops to the server queue; `textDeclined` runs there.
    void sendText(std::string text, bool truncated, const std::string& pid);
    void textDeclined(Conn& conn, const Message& msg);
    // ---- file transfers (ServerFiles.cpp) ----
    // Called from the main thread with the files the user chose for a phone: each is offered to
    // its session, in order, on the connection's file queue; every problem is a warning.
    void offer(std::vector<std::string> paths, const std::string& pid);
    // On the server queue, when pausing or locking: every download of every connection ends
    // with {"t":"err","id":id,"code":code}.
    void abortDownloads(const std::string& code);
    // ---- end of file transfers ----
    void watchPermission();
    void watchLockAndApps();
    void stopWatching();
    // On the server queue: reads the screen lock, logs it and follows it when it changed (at start
    // and after every wake).
    void checkScreenLock();
    // On the server queue: tells the "front_app" subscribers which app came to the front.
    void frontAppChanged(const std::string& appID, const std::string& name, const std::optional<std::string>& family);
    void pollStreaming();

    // ---- fields -----------------------------------------------------------------------------
    // Unless said otherwise, read and written only on `queue`.
    DispatchQueue queue;
    const Config cfg;
    Store& store;
    Input& input;
    Actions& actions;
    std::weak_ptr<ServerUI> ui;  // loaded only on the main queue
    LogFunction log;
    struct Listener;
    std::shared_ptr<Listener> listener;
    std::uint16_t port = 0;  // the port the listener got; 0 until one is ready
    std::map<const Conn*, std::shared_ptr<Conn>> conns;
    std::map<std::string, std::vector<TimePoint>> attempts;  // accepted TCP connections per rate key
    std::map<std::string, std::vector<TimePoint>> keyAsks;   // key requests per rate key
    std::optional<RepeatingTimer> ticker;
    std::shared_ptr<BluetoothPeripheral> bluetooth;
    std::optional<RepeatingTimer> ridTimer;
    std::unique_ptr<TVControl> tvs;
    bool paused = false;
    std::atomic<bool> locked{true};  // also read on the main thread, by the action engine
    int approvalOnScreen = 0;
    std::optional<PairingWindow> pairing;
    ApprovalID nextApprovalID = 1;  // approvals of every feature draw from this
    bool lastTrusted = false;  // the Accessibility trust at the last look of the permission watcher
    std::optional<RepeatingTimer> permissionTimer;
    // The action catalogue's family that lists this app identifier, for "front_app"; none until a
    // catalogue is plugged in. Read on the main thread.
    std::function<std::optional<std::string>(const std::string& appID)> familyOf;
    // The lock, wake and front-app observers, removed only when the server goes away.
    std::vector<std::uint64_t> distributedObservers, workspaceObservers;
    std::string lastRid;
    // Live pushes; the timers run on the main thread.
    std::optional<RepeatingTimer> volumeTimer, micTimer, audioTimer, mixerTimer;
    std::optional<std::string> lastVolume, lastMic, lastAudio, lastMixer;
    std::optional<RepeatingTimer> metersTimer;
    bool metersWereSent = false;
    std::optional<RepeatingTimer> notesTimer;
    std::optional<std::string> lastNotes;
    std::optional<RepeatingTimer> nowPlayingTimer;
    NowPlayingTracker nowPlaying;
    std::optional<RepeatingTimer> screensTimer;
    std::optional<Bytes> lastScreens;
    DispatchQueue statsQueue;
    std::optional<RepeatingTimer> statsTimer;
    StatsSampler sampler;
    std::optional<RepeatingTimer> timerTick;
    // Where the dispatcher hands each request type; an empty slot answers "not_supported".
    RequestHandlers requests;

    // The Mac's static identity key, as the connections' responders take it.
    const X25519PrivateKey identityKey;
    const bool allowLoopback;

    // Intake limits.
    static constexpr std::size_t maxHandshakes = 8;
    static constexpr std::size_t maxAcceptsPerKey = 10;
    static constexpr double acceptSpan = 60;
    static constexpr double tickInterval = 0.25;
    static constexpr double announceInterval = 30;
    static constexpr double pairingCheckTimeout = 10;
    static constexpr double holdLease = 1;

private:
    struct Tag {};

public:
    Server(Tag, Config cfg, Store& store, Input& input, Actions& actions, LogFunction log, Options options);

private:
    void listen(std::uint16_t port, bool fallback);
    void listenerFailed(const std::shared_ptr<Listener>& failed, bool fallback);
    void acceptNext(const std::shared_ptr<Listener>& l, bool fallback);
    void tick();
    void announce();
    struct Accepted;
    void accept(Accepted& accepted);
    void pruneStamps(TimePoint now);
    std::string currentRotatingID() const;
    void teardown();
    // Pairing and sessions.
    void endPairing(const std::optional<std::string>& pendingReason, const std::string& title, const std::string& text);
    void approvalAnswered(const std::shared_ptr<Conn>& conn, ApprovalID id, bool allowed);
    void tellUI(std::function<void(ServerUI&)> work);
    void releaseEveryone();
    void applySwitch(bool value, bool isLock);

    TimePoint lastPrune_{};
};

// The phones' answers to text offers, as the dispatcher hands them to this server (it lives as
// long as the server that holds it).
std::shared_ptr<TextOfferRequests> textOfferRequests(Server& server);

// The stamps of `list` later than `now - span`.
std::vector<TimePoint> recentStamps(const std::vector<TimePoint>& list, TimePoint now, Duration span);

}  // namespace corvane
