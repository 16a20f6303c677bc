#pragma once
// What an action carried out by a streaming app shares, whichever app it is: its steps run one
// after another on the main queue, each once the app answered the one before, and the first
// failure, thrown by a step or told by the app, ends it. Requests already made are not undone.
#include <exception>
#include <memory>
#include <utility>

#include "CorvaneConsoleMac/streaming/Streaming.h"

namespace corvane {

struct AppAction {
    std::weak_ptr<Streaming> controller;
    Message params;
    Streaming::Answered answered;

    // The controller's state as it is when a step runs.
    const StreamState& state() const {
        static const StreamState none;
        auto c = controller.lock();
        return c ? c->state() : none;
    }

    // Tells how the action ended, once.
    void finish(std::exception_ptr failure) {
        if (!answered) return;
        auto handOn = std::move(answered);
        answered = nullptr;
        handOn(failure);
    }
    void done() { finish(nullptr); }

    // Runs one step; what it throws ends the action.
    template <class F>
    void guarded(F&& step) {
        try {
            step();
        } catch (...) {
            finish(std::current_exception());
        }
    }
};

}  // namespace corvane
