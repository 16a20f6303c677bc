#pragma once
// A streaming controller over a fake OBS (and Streamlabs), fake running apps, a keychain and OBS
// settings in a temporary folder, a manual clock, and the main queue on a thread of its own.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "CorvaneConsoleMac/streaming/Streaming.h"
#include "tests/support/FakeOBS.h"
#include "tests/support/FakeStreamingApps.h"
#include "tests/support/RecordingServerUI.h"
#include "tests/support/TestFiles.h"

namespace corvane::test {

struct StreamingRig {
    TempFolder home;
    ManualClock clock;
    MainQueueThread mainThread;
    platform::FileKeychain keychain{home / "keychain"};
    std::shared_ptr<StreamPasswords> passwords = std::make_shared<StreamPasswords>(home.path(), keychain);
    std::shared_ptr<FakeStreamingApps> apps = std::make_shared<FakeStreamingApps>();
    std::shared_ptr<Streaming> streaming;
    std::mutex mutex;
    std::vector<std::string> lines;
    int changes = 0;

    template <class F>
    auto onMain(F&& work) {
        return DispatchQueue::main().sync(std::forward<F>(work));
    }

    std::string obsFolder() { return home / "obs-studio"; }

    // OBS's own settings: its WebSocket server on `port`, with a password when one is given.
    void obsSettings(std::uint16_t port, std::optional<std::string> password, bool enabled = true, bool auth = true) {
        std::filesystem::create_directories(obsFolder() + "/plugin_config/obs-websocket");
        Message config = {{"server_enabled", enabled}, {"server_port", port}, {"auth_required", auth}};
        if (password) config["server_password"] = *password;
        std::ofstream(obsFolder() + "/plugin_config/obs-websocket/config.json") << config.dump();
    }

    void make(bool dryRun = false, std::uint16_t streamlabsPort = 1) {
        Streaming::Options options;
        options.dryRun = dryRun;
        options.log = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
        options.clock = &clock;
        options.apps = apps;
        options.obsFolder = obsFolder();
        options.passwords = passwords;
        options.streamlabsPort = streamlabsPort;
        streaming = Streaming::make(options);
        onMain([&] {
            streaming->onChange = [this] {
                std::lock_guard lock(mutex);
                ++changes;
            };
        });
    }

    void start() {
        if (!streaming) make();
        onMain([&] { streaming->start(); });
    }

    // Started with `obs` running and asking for no password; whether it connected.
    bool connectTo(FakeOBS& obs) {
        obsSettings(obs.port(), std::nullopt, true, false);
        apps->set("obs", StreamingAppRun{});
        start();
        return connected();
    }

    ~StreamingRig() {
        if (streaming) onMain([&] { streaming->stop(); });
        mainThread.drain();
        streaming.reset();
    }


    StreamState state() {
        return onMain([&] { return streaming->state(); });
    }

    // Waits in real time (the fakes answer at once) until `predicate` holds on the main queue.
    template <class P>
    bool until(P&& predicate, std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
        auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            if (onMain([&] { return static_cast<bool>(predicate()); })) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    bool connected() {
        return until([&] { return streaming->state().connected; });
    }

    std::size_t count(const std::string& line) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    std::vector<std::string> logLines() {
        std::lock_guard lock(mutex);
        return lines;
    }

    int changeCount() {
        std::lock_guard lock(mutex);
        return changes;
    }

    // Starts a stream action as the engine does, on the main queue; how it ends once the app has
    // answered: the failure, if any.
    std::future<std::optional<RunFailure>> begin(const std::string& id, const Message& params = Message::object(),
                                                 const Message& action = Message::parse(R"({"via_app":{"obs":"x","streamlabs":"x"}})"),
                                                 bool hasKeys = false, bool locked = false, bool* typed = nullptr) {
        auto ended = std::make_shared<std::promise<std::optional<RunFailure>>>();
        auto outcome = ended->get_future();
        auto settle = [ended](std::exception_ptr failure) {
            if (!failure) return ended->set_value(std::nullopt);
            try {
                std::rethrow_exception(failure);
            } catch (const RunFailure& f) {
                ended->set_value(f);
            } catch (const std::exception& e) {
                ended->set_value(RunFailure("failed", std::nullopt, e.what()));
            }
        };
        onMain([&] {
            try {
                auto work = streaming->run(id, action, params, hasKeys, locked);
                if (typed) *typed = !work;
                if (!work) return settle(nullptr);
                (*work)(settle);
            } catch (...) {
                settle(std::current_exception());
            }
        });
        return outcome;
    }

    // The same, waited for: the fakes answer at once.
    std::optional<RunFailure> run(const std::string& id, const Message& params = Message::object(),
                                  const Message& action = Message::parse(R"({"via_app":{"obs":"x","streamlabs":"x"}})"),
                                  bool hasKeys = false, bool locked = false, bool* typed = nullptr) {
        auto outcome = begin(id, params, action, hasKeys, locked, typed);
        if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return RunFailure("failed", std::nullopt, "no answer");
        return outcome.get();
    }
};

}  // namespace corvane::test
