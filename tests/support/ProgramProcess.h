#pragma once
// The real program in a child process with a HOME of its own, read as it prints; started in the
// test's network namespace or in one the test made.
#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane::test {

// The real program, started with its own HOME. It is killed when the thread that started it ends,
// so a test that dies leaves no program behind: start it from the test's own thread.
class Program {
public:
    // Variables added to the test's environment or replacing them; one without a value is removed.
    using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;
    struct Where {
        std::string netns;                         // `ip netns exec` into it; the test's own when empty
        std::string executable = CORVANE_PROGRAM;  // a copy of the program elsewhere, or another program
    };

    Program(const std::string& home, std::vector<std::string> args, const Environment& env = {})
        : Program(Where{}, home, std::move(args), env) {}
    Program(const Where& where, const std::string& home, std::vector<std::string> args, const Environment& env = {}) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        Environment set = env;
        set.emplace_back("HOME", home);
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string_view var(*e);
            bool replaced = std::any_of(set.begin(), set.end(),
                                        [&](const auto& kv) { return var.substr(0, kv.first.size() + 1) == kv.first + "="; });
            if (!replaced) vars.emplace_back(var);
        }
        for (const auto& [name, value] : set)
            if (value) vars.push_back(name + "=" + *value);
        args.insert(args.begin(), where.executable);
        if (!where.netns.empty()) args.insert(args.begin(), {"/usr/bin/env", "ip", "netns", "exec", where.netns});
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(pipeFds[1], STDOUT_FILENO);
            std::vector<char*> argv, envp;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : vars) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        fd_ = pipeFds[0];
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    // Quit with SIGTERM, as the system quits it, reading what it prints meanwhile; killed when it
    // has not ended within 10 s.
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, nullptr, 0);
                    break;
                }
                if (!readSome(10)) ::usleep(10'000);
            }
        }
        if (fd_ >= 0) ::close(fd_);
    }

    // Reads standard output until it holds `text`; false after `wait` or at its end.
    bool waitFor(const std::string& text, std::chrono::seconds wait = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (out_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
        }
        return true;
    }

    // SIGTERM, then everything it printed until it ended; the exit status.
    int stop() {
        ::kill(pid_, SIGTERM);
        while (readSome(20000)) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    const std::string& output() const { return out_; }
    // Its process ID until stop() has reaped it.
    pid_t pid() const { return pid_; }

private:
    bool readSome(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char buffer[4096];
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) return false;
        out_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
};

}  // namespace corvane::test
