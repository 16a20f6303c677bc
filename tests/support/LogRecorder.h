#pragma once
// A log function for tests that keeps every line, in order, from any thread.
#include <mutex>
#include <string>
#include <vector>

#include "CorvaneCore/link/Types.h"

namespace corvane::test {

class LogRecorder {
public:
    // Valid as long as the recorder.
    LogFunction logger() {
        return [this](const std::string& line) {
            std::lock_guard lock(logMutex_);
            logLines_.push_back(line);
        };
    }
    std::vector<std::string> logged() const {
        std::lock_guard lock(logMutex_);
        return logLines_;
    }
    void clearLog() {
        std::lock_guard lock(logMutex_);
        logLines_.clear();
    }

private:
    mutable std::mutex logMutex_;
    std::vector<std::string> logLines_;
};

}  // namespace corvane::test
