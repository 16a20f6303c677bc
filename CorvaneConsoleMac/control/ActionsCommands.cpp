// Approved command buttons: a step names the key of a command the user allowed, and the engine
// runs exactly the text the user saw in the dialog. The phone only ever sends the key.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/Shortcuts.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/AppleScript/AppleScript.h"

namespace corvane {

namespace {

// The Mac's shell: the user approved the command as it reads to zsh, so no other shell runs it.
constexpr const char* macShell = "/bin/zsh";

// Starts `program` with `arguments` and does not wait for it. An intermediate child hands the
// process over to init, so it never lingers as a zombie of this program, and it inherits none of
// the program's descriptors beyond the standard three. Throws std::system_error when the program
// cannot be started.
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

}  // namespace

void Actions::runCommand(const std::string& key) {
    auto command = store_ ? store_->command(key) : std::nullopt;
    if (!command) throw RunFailure("not_approved");
    say("command " + command->name);
    if (dryRun) return;
    if (command->kind == "link") {
        platform::Workspace::shared().openURL(command->text);
        return;
    }
    if (command->kind == "shortcut") {
        Shortcuts::run(command->text);
        return;
    }
    if (command->kind == "script") {
        // A script that doesn't compile does nothing; one that runs into an error says so, with
        // no more than that: its error may quote what the user keeps private.
        platform::AppleScript script(command->text);
        if (!script.compile()) return;
        if (script.execute().error) throw RunFailure("failed", std::nullopt, "The script reported an error");
        return;
    }
    // A shell command: the text is the one the user allowed, run as it reads. Not waited for,
    // its output not read; a failure to start it is a general error, which the phone gets as "failed".
    startDetached(macShell, {"-c", command->text});
}

}  // namespace corvane
