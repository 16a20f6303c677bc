#include "Platform/AppleScript/AppleScript.h"

#include <map>
#include <mutex>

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
    std::vector<std::string> executed;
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
    if (it == r.answers.end() || it->second.compiles) return true;
    if (error && it->second.error) *error = *it->second.error;
    return false;
}

AppleScript::Outcome AppleScript::execute() {
    auto& r = runner();
    std::lock_guard lock(r.mutex);
    r.executed.push_back(source_);
    auto it = r.answers.find(source_);
    if (it == r.answers.end()) return {};
    if (it->second.error) return {{}, it->second.error};
    return {it->second.result, std::nullopt};
}

void AppleScript::setResult(const std::string& source, AppleEventDescriptor result) {
    auto& r = runner();
    std::lock_guard lock(r.mutex);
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

std::vector<std::string> AppleScript::executed() {
    auto& r = runner();
    std::lock_guard lock(r.mutex);
    return r.executed;
}

void AppleScript::reset() {
    auto& r = runner();
    std::lock_guard lock(r.mutex);
    r.answers.clear();
    r.executed.clear();
}

}  // namespace corvane::platform
