#pragma once
// A user interface for tests: it records every warning, approval and list the server hands it,
// and answers approvals as the test says. Like the real one it is called on the main queue, and
// every approval's completion runs there exactly once: on the test's answer, on its time-out
// (on the main queue's clock), on a dismissal, when a newer approval replaces it, or, at the
// latest, when this object goes away.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneConsoleMac/link/ServerUI.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane::test {

// Runs the main queue on a thread of its own for the life of the object, so that what the server
// posts to the main queue happens while the test waits for it.
class MainQueueThread {
public:
    MainQueueThread();
    ~MainQueueThread();
    MainQueueThread(const MainQueueThread&) = delete;
    MainQueueThread& operator=(const MainQueueThread&) = delete;

    // Waits until every block queued on the main queue before this call has run.
    void drain();

private:
    std::thread thread_;
};

class RecordingServerUI : public ServerUI {
public:
    struct Warning {
        std::string title;
        std::string text;
    };
    struct Approval {
        ApprovalID id = 0;
        std::string title;
        std::string detail;
        std::string allow;
        double timeoutSeconds = 0;
    };
    // How a new approval is answered: left on screen for the test, or at once.
    enum class Policy { leaveOnScreen, allow, deny };
    // How an approval ended: nothing while on screen.
    enum class Outcome { allowed, denied, timedOut, dismissed, replaced, abandoned };

    RecordingServerUI();
    ~RecordingServerUI() override;

    void warn(const std::string& title, const std::string& text) override;
    void askApproval(ApprovalID id, const std::string& title, const std::string& detail, const std::string& allow,
                     double timeoutSeconds, std::function<void(bool)> done) override;
    void dismissApproval(ApprovalID id) override;
    void needsPermission() override;
    void connectionsChanged(std::vector<std::string> names) override;
    void pairingEnded() override;

    void setPolicy(Policy policy);

    // Answers the approval as its buttons would, on the main queue. False when it had already ended.
    bool answer(ApprovalID id, bool allow);

    // Waits (in real time, only as long as it takes) for the n-th approval (0-based) to be asked.
    std::optional<Approval> waitForApproval(std::size_t index = 0,
                                            std::chrono::milliseconds limit = std::chrono::seconds(5));
    std::optional<Warning> waitForWarning(std::size_t index = 0,
                                          std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Waits until `predicate` (which may call the readers below) holds.
    bool waitUntil(const std::function<bool()>& predicate,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    // Snapshots; safe from any thread.
    std::vector<Warning> warnings() const;
    std::vector<Approval> approvals() const;
    std::optional<Outcome> outcome(ApprovalID id) const;
    // How many times each approval's completion ran (to check that it ran exactly once).
    int completions(ApprovalID id) const;
    int pairingEndedCount() const;
    int permissionNudges() const;
    std::vector<std::string> connected() const;
    std::vector<ApprovalID> dismissals() const;

    struct State;

private:
    // Shared with the blocks queued on the main queue, which may outlive this object.
    std::shared_ptr<State> state_;
};

}  // namespace corvane::test
