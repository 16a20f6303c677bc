#include "Platform/Process/Detached.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvane::platform {

void startDetached(const std::string& program, const std::vector<std::string>& arguments) {
    // Everything the children need is made before forking: they may only call async-signal-safe
    // functions, and `_Fork` runs no fork handlers that might take a lock another thread held.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int report[2];  // the grandchild's errno when it cannot exec; closed by a successful exec
    if (pipe2(report, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    const pid_t child = _Fork();
    if (child < 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        throw std::system_error(error, std::generic_category(), "fork");
    }
    if (child == 0) {
        const pid_t grandchild = _Fork();
        if (grandchild == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction standard {};
            standard.sa_handler = SIG_DFL;
            sigaction(SIGPIPE, &standard, nullptr);
            close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            execv(argv[0], argv.data());
        }
        const int error = errno;  // of the exec, or of the fork that failed
        if (grandchild > 0) _exit(0);
        [[maybe_unused]] auto written = write(report[1], &error, sizeof error);
        _exit(127);
    }
    close(report[1]);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) throw std::system_error(error, std::generic_category(), program);
}

}  // namespace corvane::platform
