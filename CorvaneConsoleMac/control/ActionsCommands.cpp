// Approved command buttons: a step names the key of a command the user allowed, and the engine
// runs exactly the text the user saw in the dialog. The phone only ever sends the key.
#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/Shortcuts.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/AppleScript/AppleScript.h"
#include "Platform/Process/Detached.h"

namespace corvane {

namespace {

// The Mac's shell: the user approved the command as it reads to zsh, so no other shell runs it.
constexpr const char* macShell = "/bin/zsh";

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
    platform::startDetached(macShell, {"-c", command->text});
}

}  // namespace corvane
