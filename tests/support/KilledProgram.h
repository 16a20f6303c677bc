#pragma once
// The real program for tests that end it with SIGKILL at a moment of their choosing, as a power
// cut or a crash would, to see what it leaves on disk.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace corvane::test {

using SteadyTime = std::chrono::steady_clock::time_point;

// Random kill moments that a failing run can repeat: the seed comes from `variable` when it is
// set, else it is new; either way it is printed with how to repeat the run.
class KillMoments {
public:
    explicit KillMoments(const char* variable);
    std::uint64_t seed() const { return seed_; }
    // Uniform in [0, limit].
    std::chrono::microseconds upTo(std::chrono::microseconds limit);
    // A whole number in [0, n).
    std::size_t below(std::size_t n);

private:
    std::uint64_t seed_;
    std::mt19937_64 engine_;
};

// The program started with a HOME of its own, from the calling thread (so in that thread's
// network namespace). Its standard output is read all the time by a thread of its own, so a
// test busy elsewhere never stalls it on a full pipe; its standard error is the test's.
class KilledProgram {
public:
    // `env` adds variables to the test's environment or replaces them.
    KilledProgram(const std::string& home, std::vector<std::string> args,
                  const std::vector<std::pair<std::string, std::string>>& env = {});
    // Kills it if it still runs.
    ~KilledProgram();
    KilledProgram(const KilledProgram&) = delete;
    KilledProgram& operator=(const KilledProgram&) = delete;

    SteadyTime started() const { return started_; }
    // Its process ID while it runs, for what /proc shows of it.
    pid_t pid() const { return pid_; }

    // Sends SIGKILL at `when`, from a thread of its own, unless the program has ended by then.
    void killAt(SteadyTime when);
    // Whether the kill has been sent.
    bool killed() const { return killed_; }

    // Waits until the output holds `text`; false when the program ended first or after 20 s.
    bool waitFor(const std::string& text);
    std::string output() const;

    // Waits for the kill set with `killAt`, then for the program's end; its wait status.
    int waitForKill();
    // SIGTERM, as the system asks a program to quit; its wait status.
    int stop();
    // SIGTERM, then at most `within` for the program to end by itself; its wait status, or
    // nothing when it was still running then (it is killed).
    std::optional<int> quitWithin(std::chrono::milliseconds within);

private:
    int reap();
    void read(int fd);

    pid_t pid_ = -1;
    SteadyTime started_;
    std::atomic<bool> killed_{false};
    std::thread killer_;
    std::mutex killMutex_;
    std::condition_variable killWake_;
    bool ended_ = false;  // guarded by killMutex_: the killer stands down

    mutable std::mutex outMutex_;
    std::condition_variable outChanged_;
    std::string out_;
    bool outClosed_ = false;
    std::atomic<bool> stopReading_{false};
    std::thread reader_;
};

// Runs `body` on a thread of its own in a new network namespace whose loopback interface carries
// `address` (a private one, which the program takes for a phone on the local network while
// nothing leaves this machine). Programs started and sockets opened on that thread live there;
// the namespace goes with them. False when no namespace can be made here (it needs root).
bool inPrivateNetwork(const std::string& address, const std::function<void()>& body);

}  // namespace corvane::test
