#pragma once
// A whole phone server in the test process, listening on a loopback port that only this test
// knows: its store and keychain in a temporary folder, a manual clock on its queue, a recording
// user interface on a running main queue, and a log kept in memory. Phones reach it over real
// TCP with `phone()`.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/Input.h"
#include "CorvaneConsoleMac/link/Server.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Security/Keychain.h"
#include "tests/support/PhoneClient.h"
#include "tests/support/RecordingServerUI.h"
#include "tests/support/TestFiles.h"

namespace corvane::test {

class ServerHarness {
public:
    // `folder` keeps the store and keychain across harnesses (a restarted program); a fresh
    // folder of the harness's own when nothing.
    explicit ServerHarness(const std::string* folder = nullptr);
    // The store in `dataDir` and the keychain in `keychainDir`, as the program lays them out in a home.
    ServerHarness(const std::string& dataDir, const std::string& keychainDir);
    ~ServerHarness();

    Server& server() { return *server_; }
    Store& store() { return *store_; }
    RecordingServerUI& ui() { return *ui_; }
    ManualClock& clock() { return clock_; }
    Input& input() { return input_; }
    // The engine with the shipped catalogue; its pauses are recorded, never slept, its timers run
    // on `clock()`, and its installed apps are the ones in "Applications" of `folder()`.
    Actions& actions() { return *actions_; }
    std::vector<Duration> pauses() const;
    std::uint16_t port() const { return port_; }
    const std::string& folder() const { return folderPath_; }

    PhoneClient phone(PhoneIdentity identity = PhoneIdentity::generate()) const;

    // Runs `work` on the server queue and waits for it.
    template <class F>
    auto onQueue(F&& work) {
        return server_->queue.sync(std::forward<F>(work));
    }
    // Advances the server's clock, in steps of at most `step`, so each tick sees its moment.
    void advance(double secondsTotal, double step = 0.25);

    // Opens the pairing window as the menu-bar app does; returns the link and the code.
    std::pair<PairLink, std::string> openPairing() { return server_->openPairing(); }

    // Pairs a new phone by its code and the user's Allow; returns the phone with its session open.
    std::unique_ptr<PhoneClient> pairedPhone(const std::string& name = "Test phone",
                                             PhoneIdentity identity = PhoneIdentity::generate());

    std::vector<std::string> logLines() const;
    bool waitForLog(const std::string& text, Millis wait = kDefaultWait) const;

private:
    void start(const std::string& dataDir, const std::string& keychainDir);

    std::optional<TempFolder> ownFolder_;
    std::string folderPath_;
    MainQueueThread mainThread_;
    ManualClock clock_;
    std::unique_ptr<platform::FileKeychain> keychain_;
    std::unique_ptr<Store> store_;
    Input input_;
    std::unique_ptr<Actions> actions_;
    struct Pauses {
        mutable std::mutex mutex;
        std::vector<Duration> list;
    };
    std::shared_ptr<Pauses> pauses_ = std::make_shared<Pauses>();
    std::shared_ptr<RecordingServerUI> ui_;
    std::shared_ptr<Server> server_;
    std::uint16_t port_ = 0;

    struct LogBook {
        mutable std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<LogBook> log_ = std::make_shared<LogBook>();
};

}  // namespace corvane::test
