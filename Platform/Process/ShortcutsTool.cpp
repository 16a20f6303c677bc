/*
 * Answers runs of the tool from stored output, an exit status and two failure flags, and records
 * the arguments of each accepted run, whether it is waited for or not. One mutex guards all of it,
 * so a run sees one consistent set of answers.
 */
#include "Platform/Process/ShortcutsTool.h"

namespace corvane::platform {

ShortcutsTool& ShortcutsTool::shared() {
    static ShortcutsTool tool;
    return tool;
}

bool ShortcutsTool::isExecutable() const {
    std::lock_guard lock(mutex_);
    // Ignores unstartable_: a tool can be present here and still fail in runAndWait() and start().
    return !missing_;
}

std::optional<ShortcutsTool::Exit> ShortcutsTool::runAndWait(const std::vector<std::string>& arguments) {
    std::lock_guard lock(mutex_);
    if (missing_ || unstartable_) return std::nullopt;
    runs_.push_back(arguments);
    Exit exit{exitStatus_, {}};
    // The status does not affect the output, so "list" can give its names together with a failing
    // status.
    if (arguments == std::vector<std::string>{"list"}) exit.output = listOutput_;
    return exit;
}

bool ShortcutsTool::start(const std::vector<std::string>& arguments) {
    std::lock_guard lock(mutex_);
    if (missing_ || unstartable_) return false;
    runs_.push_back(arguments);
    return true;
}

void ShortcutsTool::setShortcuts(const std::vector<std::string>& names) {
    std::string output;
    for (const auto& name : names) output += name + "\n";
    // No lock is taken in this method, because setListOutput() locks the same mutex, which is not
    // recursive. Names "A" and "B" are stored as "A\nB\n", and no names as empty output.
    setListOutput(bytesOf(output));
}

void ShortcutsTool::setListOutput(Bytes output) {
    std::lock_guard lock(mutex_);
    listOutput_ = std::move(output);
}

void ShortcutsTool::setExitStatus(int status) {
    std::lock_guard lock(mutex_);
    exitStatus_ = status;
}

void ShortcutsTool::setMissing(bool missing) {
    std::lock_guard lock(mutex_);
    missing_ = missing;
}

void ShortcutsTool::setUnstartable(bool unstartable) {
    std::lock_guard lock(mutex_);
    unstartable_ = unstartable;
}

std::vector<std::vector<std::string>> ShortcutsTool::runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
}

void ShortcutsTool::reset() {
    std::lock_guard lock(mutex_);
    listOutput_.clear();
    exitStatus_ = 0;
    missing_ = false;
    unstartable_ = false;
    runs_.clear();
}

}  // namespace corvane::platform
