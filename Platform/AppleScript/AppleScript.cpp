/*
 * Looks scripts up in a table keyed by their exact source text instead of running them. The
 * setters fill the table, compile and execute read it, and execute turns to the responders only
 * for a source without an entry. Table, responders and the log of executed sources sit in one
 * process-wide object behind one mutex, so what is set up lasts until reset.
 */
#include "Platform/AppleScript/AppleScript.h"

#include <map>
#include <mutex>

#include "Platform/StandIn/Record.h"

namespace corvane::platform {

namespace {

struct Answer {
    AppleEventDescriptor result;
    std::optional<AppleScriptError> error;
    bool compiles = true;
};

struct Runner {
    std::mutex mutex;
    std::map<std::string, Answer> answers;
    std::vector<AppleScript::Responder> responders;
    Record<std::string> executed{1024};
};

Runner& runner() {
    static Runner instance;
    return instance;
}

}  // namespace

bool AppleScript::compile(AppleScriptError* error) {
    auto& r = runner();
    std::lock_guard lock(r.mutex);
    auto it = r.answers.find(source_);
    // A source given to setError compiles too; its error shows only in execute.
    if (it == r.answers.end() || it->second.compiles) return true;
    if (error && it->second.error) *error = *it->second.error;
    return false;
}

AppleScript::Outcome AppleScript::execute() {
    auto& r = runner();
    std::lock_guard lock(r.mutex);
    // Logged before the lookup, so runs that end in an error are recorded as well.
    r.executed.add(source_);
    auto it = r.answers.find(source_);
    if (it == r.answers.end()) {
        // The first responder to return an outcome ends the search.
        for (const auto& responder : r.responders)
            if (auto outcome = responder(source_)) return *outcome;
        return {};
    }
    // Sources from setUncompilable end here too, since they carry an error.
    if (it->second.error) return {{}, it->second.error};
    return {it->second.result, std::nullopt};
}

void AppleScript::setResult(const std::string& source, AppleEventDescriptor result) {
    auto& r = runner();
    std::lock_guard lock(r.mutex);
    // The whole entry is replaced, so the last setter called for a source wins.
    r.answers[source] = Answer{std::move(result), std::nullopt, true};
}

void AppleScript::setError(const std::string& source, AppleScriptError error) {
    auto& r = runner();
    std::lock_guard lock(r.mutex);
    r.answers[source] = Answer{{}, std::move(error), true};
}

void AppleScript::setUncompilable(const std::string& source, AppleScriptError error) {
    auto& r = runner();
    std::lock_guard lock(r.mutex);
    r.answers[source] = Answer{{}, std::move(error), false};
}

void AppleScript::addResponder(Responder responder) {
    auto& r = runner();
    std::lock_guard lock(r.mutex);
    r.responders.push_back(std::move(responder));
}

std::vector<std::string> AppleScript::executed() {
    auto& r = runner();
    std::lock_guard lock(r.mutex);
    return r.executed.all();
}

void AppleScript::reset() {
    auto& r = runner();
    std::lock_guard lock(r.mutex);
    r.answers.clear();
    r.responders.clear();
    r.executed.clear();
}

}  // namespace corvane::platform
