#pragma once
// The system's privacy permissions, through its private framework, which the program opens by
// path the first time a permission is needed. A Mac without the framework, or without one of its
// calls, is told apart from an answer: the caller decides what that means.
//
// The stand-in keeps one answer per service (undecided until a test or the user decides), holds
// requests until a test answers them as the user would, and can pretend the framework or either
// call is missing.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace corvane::platform::TCC {

// The audio-capture permission (screen and system audio recording).
inline constexpr const char* audioCaptureService = "kTCCServiceAudioCapture";

// What the system has recorded for the service: 0 allowed, 1 denied, anything else not decided.
// Nothing when the framework or its preflight call is missing.
std::optional<int> accessPreflight(const std::string& service);

// Asks the user; `completion` receives the answer on an arbitrary thread. False, without a call of
// `completion`, when the framework or its request call is missing.
bool accessRequest(const std::string& service, std::function<void(bool granted)> completion);

namespace Simulation {

// The framework with both calls, every service undecided, no request waiting.
void reset();
void setAvailable(bool framework, bool preflight = true, bool request = true);
void setPreflight(const std::string& service, int answer);
// Requests made so far, and those still waiting for an answer.
std::size_t requestsMade();
std::size_t pendingRequests();
// The user answers every waiting request; the completions run on the calling thread, after the
// recorded answer has changed to allowed (0) or denied (1).
void answer(bool granted);

}  // namespace Simulation

}  // namespace corvane::platform::TCC
