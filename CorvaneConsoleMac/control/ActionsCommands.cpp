// Approved command buttons: a step names the key of a command the user allowed, and the engine
// runs exactly the text the user saw in the dialog. The phone only ever sends the key.
#include <unistd.h>

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/Shortcuts.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/Process/Detached.h"

namespace corvane {

namespace {

// The Mac's shell. A system without it runs the command with the POSIX shell instead.
constexpr const char* macShell = "/bin/zsh";
constexpr const char* posixShell = "/bin/sh";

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
    // AppleScript needs a runner this build doesn't have.
    if (command->kind == "script")
        throw RunFailure("not_supported", command->kind, "This kind of command can't run on this Mac yet");
    // A shell command: the text is the one the user allowed, run as it reads. Not waited for,
    // its output not read; a failure to start it is a general error, which the phone gets as "failed".
    platform::startDetached(access(macShell, X_OK) == 0 ? macShell : posixShell, {"-c", command->text});
}

}  // namespace corvane
