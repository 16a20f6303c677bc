#pragma once
// What the server needs from the user interface. The server calls these only from blocks it
// queues on the main queue, and holds the user interface weakly.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvane {

// Chosen by the caller of askApproval, so that a later dismissal takes down exactly that
// approval and never another one that happens to be in front.
using ApprovalID = std::uint64_t;

class ServerUI {
public:
    virtual ~ServerUI() = default;

    // A modal warning: the title as the message, the text as the informative text.
    virtual void warn(const std::string& title, const std::string& text) = 0;

    // Shows an approval with the allow text as the first button and "Don't Allow" second.
    // `done` runs on the main thread exactly once: true only for the first button; false for
    // "Don't Allow", the time-out, a dismissal, or a newer approval replacing this one.
    virtual void askApproval(ApprovalID id, const std::string& title, const std::string& detail,
                             const std::string& allow, double timeoutSeconds, std::function<void(bool)> done) = 0;

    // Takes down the approval with this id, if it is still on screen, answering it with false.
    virtual void dismissApproval(ApprovalID id) = 0;

    // Asks for the Accessibility permission, at most every 600 s and not over the pairing window.
    virtual void needsPermission() = 0;

    // The display names of the connected phones, already sorted.
    virtual void connectionsChanged(std::vector<std::string> names) = 0;

    // The server's pairing window ended; close the one on screen, if any.
    virtual void pairingEnded() = 0;
};

}  // namespace corvane
