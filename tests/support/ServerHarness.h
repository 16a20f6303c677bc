#pragma once
// A whole phone server in the test process, with the feature areas the program installs: its
// store and keychain in a temporary folder, a manual clock on its queue, a recording user
// interface on a running main queue, and a log kept in memory. Phones reach it over real TCP
// on a loopback port that only this test knows (`phone()`), or over links the test drives by hand
// (`admit()`).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneConsoleMac/app/Areas.h"
#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/Input.h"
#include "CorvaneConsoleMac/facilities/SoundFacilities.h"
#include "CorvaneConsoleMac/link/Server.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Security/Keychain.h"
#include "tests/support/PhoneClient.h"
#include "tests/support/RecordingServerUI.h"
#include "tests/support/ScriptedLink.h"
#include "tests/support/TestFiles.h"

namespace corvane::test {

struct HarnessOptions {
    // Starts the server (and its listener) at once; otherwise only scripted links reach it until
    // startListening().
    bool start = true;
    // Lets loopback connections in, as only tests do.
    bool allowLoopback = true;
    // 0 for any free port.
    std::uint16_t port = 0;
    // The program's "--dry-run": the injector, the engine and the areas control nothing.
    bool dryRun = false;
    // Where the store and the keychain live; a fresh folder of the harness's own when empty.
    std::string dataDir;
    std::string keychainDir;
    // The engine pauses as the program's does, on the manual clock, instead of recording its
    // pauses and going straight on.
    bool realPauses = false;
    // The now-playing watcher the engine and the pushes use; the program's own, without a helper
    // beside the test, when none.
    std::shared_ptr<NowPlayingService> nowPlaying;
};

class ServerHarness {
public:
    // `folder` keeps the store and keychain across harnesses (a restarted program); a fresh
    // folder of the harness's own when nothing.
    explicit ServerHarness(const std::string* folder = nullptr);
    // The store in `dataDir` and the keychain in `keychainDir`, as the program lays them out in a home.
    ServerHarness(const std::string& dataDir, const std::string& keychainDir);
    explicit ServerHarness(HarnessOptions options);
    ~ServerHarness();
    ServerHarness(const ServerHarness&) = delete;
    ServerHarness& operator=(const ServerHarness&) = delete;

    Server& server() { return *server_; }
    Store& store() { return *store_; }
    RecordingServerUI& ui() { return *ui_; }
    ManualClock& clock() { return clock_; }
    Input& input() { return input_; }
    // The engine with the shipped catalogue; its pauses are recorded, never slept, its timers run
    // on `clock()`, and its installed apps are the ones in "Applications" of `folder()`.
    Actions& actions() { return *actions_; }
    // The Mac's microphone, audio devices and per-app mixer as the program makes them, over the
    // simulated audio system; the mixer keeps its settings in the preferences under `folder()`.
    const SoundFacilities& sound() const { return sound_; }
    // The areas the menu drives (clipboard text and file offers).
    InstalledAreas& areas() { return areas_; }
    std::vector<Duration> pauses() const;
    std::uint16_t port() const { return port_; }
    const std::string& folder() const { return folderPath_; }
    Bytes computerKey() const { return store_->identityPublicKey(); }

    PhoneClient phone(PhoneIdentity identity = PhoneIdentity::generate()) const;

    // Runs `work` on the server queue and waits for it.
    template <class F>
    auto onQueue(F&& work) {
        return server_->queue().sync(std::forward<F>(work));
    }
    // Advances the server's clock, in steps of at most `step`, so each tick sees its moment.
    void advance(double secondsTotal, double step = 0.25);

    // Starts a server built with `start` false; waits until the listener is ready; its port.
    std::uint16_t startListening();

    // Opens the pairing window as the menu-bar app does; returns the link and the code.
    std::pair<PairLink, std::string> openPairing() { return server_->openPairing(); }

    // Pairs a new phone by its code and the user's Allow; returns the phone with its session open.
    std::unique_ptr<PhoneClient> pairedPhone(const std::string& name = "Test phone",
                                             PhoneIdentity identity = PhoneIdentity::generate());
    // Pairs `identity` with a server over the store and keychain that the real program keeps in
    // the HOME `home`, so the program started there later knows the phone; the Mac's public key.
    static Bytes pairForProgram(const std::string& home, PhoneIdentity identity, const std::string& name = "Pixel");

    // A connection over a scripted link, admitted as TCP intake would (without a stamp).
    std::pair<std::shared_ptr<Conn>, std::shared_ptr<ScriptedLink>> admit(std::string transport = "tcp");
    // A connection that has finished its handshake with `phone`, in state awaitHello. The phone is
    // made a paired phone of this name first when it is not one yet (the Mac turns other keys
    // away at once outside a pairing window), and the store is written before it connects.
    std::pair<std::shared_ptr<Conn>, std::shared_ptr<ScriptedLink>> admitSecured(ScriptedPhone& phone,
                                                                                  const std::string& name = "Phone");
    // The same, then put into `state` as if pairing or hello had moved it there, knowing its phone.
    std::pair<std::shared_ptr<Conn>, std::shared_ptr<ScriptedLink>> admitSession(ScriptedPhone& phone,
                                                                                  Conn::State state,
                                                                                  const std::string& name = "Phone");

    std::vector<std::string> logLines() const;
    std::size_t countLog(const std::string& line) const;
    bool waitForLog(const std::string& text, Millis wait = kDefaultWait) const;

private:
    std::optional<TempFolder> ownFolder_;
    std::string folderPath_;
    MainQueueThread mainThread_;
    ManualClock clock_;
    std::unique_ptr<platform::FileKeychain> keychain_;
    std::unique_ptr<Store> store_;
    Input input_;
    SoundFacilities sound_;
    std::unique_ptr<Actions> actions_;
    struct Pauses {
        mutable std::mutex mutex;
        std::vector<Duration> list;
    };
    std::shared_ptr<Pauses> pauses_ = std::make_shared<Pauses>();
    std::shared_ptr<RecordingServerUI> ui_;
    std::shared_ptr<Server> server_;
    InstalledAreas areas_;
    std::uint16_t port_ = 0;

    struct LogBook {
        mutable std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<LogBook> log_ = std::make_shared<LogBook>();
};

}  // namespace corvane::test
