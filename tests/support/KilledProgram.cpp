/*
 * Runs the program as a child process with its standard output on a pipe, ends it by signal and
 * hands back the raw wait status. Besides the caller, a reader thread fills `out_` under
 * `outMutex_`, and `killAt` adds a killer thread that sleeps until its moment or until `ended_` is
 * set. The methods that end the program join the killer before they reap, because a reaped process
 * ID can be given to another process and a late SIGKILL would hit that one.
 */
#include "tests/support/KilledProgram.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane::test {

// An unset or empty variable means a new seed. Both kinds of draw share one engine, so a repeated
// seed gives the same moments only if the test draws in the same order.
KillMoments::KillMoments(const char* variable) {
    const char* given = std::getenv(variable);
    seed_ = given && *given ? std::strtoull(given, nullptr, 10) : std::random_device{}();
    engine_.seed(seed_);
    const auto shown = static_cast<unsigned long long>(seed_);
    std::printf("kill moments from seed %llu (%s=%llu repeats them)\n", shown, variable, shown);
    std::fflush(stdout);
}

std::chrono::microseconds KillMoments::upTo(std::chrono::microseconds limit) {
    // The added 1 makes the limit itself reachable: a limit of 3 µs gives a span of 4 and
    // remainders 0 to 3. A negative limit counts as 0.
    auto span = static_cast<std::uint64_t>(std::max<std::int64_t>(limit.count(), 0)) + 1;
    return std::chrono::microseconds(static_cast<std::int64_t>(engine_() % span));
}

std::size_t KillMoments::below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(engine_() % n); }

KilledProgram::KilledProgram(const std::string& home, std::vector<std::string> args,
                             const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::pair<std::string, std::string>> set = env;
    set.emplace_back("HOME", home);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string_view var(*e);
        bool replaced = std::any_of(set.begin(), set.end(), [&](const auto& kv) {
            // Comparing up to and including the "=" keeps longer names apart: "HOME=" replaces
            // "HOME=/root" but leaves "HOMEPAGE=x" alone.
            return var.substr(0, kv.first.size() + 1) == kv.first + "=";
        });
        if (!replaced) vars.emplace_back(var);
    }
    for (const auto& [name, value] : set) vars.push_back(name + "=" + value);
    args.insert(args.begin(), CORVANE_PROGRAM);
    // Everything the child needs is made before the fork: after it, only exec is safe.
    std::vector<char*> argv, envp;
    // These pointers lead into the strings of `args` and `vars`, so neither vector may change from
    // here until the exec.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : vars) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the program; the copy that `dup2`
    // makes on standard output lacks the flag and survives.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    started_ = std::chrono::steady_clock::now();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // A test that dies (a failed run cut short, a closed pipe) takes its program along,
        // rather than leaving it listening in a namespace nobody can reach.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before `prctl` took effect, no signal would ever come; a changed
        // parent ID reveals that. The signal is tied to the thread that forked, so that thread
        // must outlive the program's use.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(fds[1], STDOUT_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(fds[0]);
        throw std::runtime_error("fork");
    }
    reader_ = std::thread([this, fd = fds[0]] { read(fd); });
}

KilledProgram::~KilledProgram() {
    {
        std::lock_guard lock(killMutex_);
        ended_ = true;
    }
    killWake_.notify_all();
    if (killer_.joinable()) killer_.join();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap();
    }
    // Only after the program is reaped, so that the reader keeps emptying the pipe until then.
    stopReading_ = true;
    reader_.join();
}

void KilledProgram::read(int fd) {
    char buffer[4096];
    // A child of the program may hold the pipe open after the program is gone, so the end of
    // the test, not only the end of the pipe, stops the reading.
    while (!stopReading_) {
        // The 50 ms limit bounds how long a silent pipe can delay noticing `stopReading_`.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(outMutex_);
        out_.append(buffer, static_cast<std::size_t>(n));
        outChanged_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(outMutex_);
    outClosed_ = true;
    outChanged_.notify_all();
}

void KilledProgram::killAt(SteadyTime when) {
    // Assigning over a thread that is still joinable ends the test process, so a second kill can't
    // be set while the first is unjoined.
    killer_ = std::thread([this, when] {
        std::unique_lock lock(killMutex_);
        // True means `ended_` was set and the killer stands down; false means the moment came. A
        // moment already past kills straight away.
        if (killWake_.wait_until(lock, when, [this] { return ended_; })) return;
        killed_ = true;
        ::kill(pid_, SIGKILL);
    });
}

bool KilledProgram::waitFor(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::unique_lock lock(outMutex_);
    // The whole output is searched, and before the end is checked, so text printed earlier or just
    // before the program ended still counts.
    while (out_.find(text) == std::string::npos) {
        if (outClosed_ || killed_ || std::chrono::steady_clock::now() >= deadline) return false;
        // The kill does not touch the pipe, so it is looked at now and then.
        outChanged_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

std::string KilledProgram::output() const {
    std::lock_guard lock(outMutex_);
    return out_;
}

int KilledProgram::waitForKill() {
    if (killer_.joinable()) killer_.join();
    return reap();
}

int KilledProgram::stop() {
    {
        std::lock_guard lock(killMutex_);
        ended_ = true;
    }
    killWake_.notify_all();
    if (killer_.joinable()) killer_.join();
    ::kill(pid_, SIGTERM);
    return reap();
}

std::optional<int> KilledProgram::quitWithin(std::chrono::milliseconds within) {
    {
        std::lock_guard lock(killMutex_);
        ended_ = true;
    }
    killWake_.notify_all();
    if (killer_.joinable()) killer_.join();
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // This `waitpid` has already reaped the program; -1 keeps the destructor from
            // signalling the old ID.
            pid_ = -1;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    killed_ = true;
    ::kill(pid_, SIGKILL);
    reap();
    return std::nullopt;
}

// Returns 0 without waiting when `pid_` is already -1, since `waitpid` with -1 would take any
// child. The status is undecoded: exit code 3 comes back as 768, a SIGKILL as 9.
int KilledProgram::reap() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

bool inPrivateNetwork(const std::string& address, const std::function<void()>& body) {
    bool made = false;
    std::exception_ptr failure;
    std::thread([&] {
        // A network namespace belongs to the thread that makes it, and to what it starts.
        if (::unshare(CLONE_NEWNET) != 0) return;
        if (std::system(("ip link set lo up && ip addr add " + address + "/32 dev lo").c_str()) != 0) return;
        made = true;
        try {
            body();
        } catch (...) {
            // An exception leaving the thread would end the test process, so it is carried to the
            // caller and thrown again after the join.
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
    return made;
}

}  // namespace corvane::test
