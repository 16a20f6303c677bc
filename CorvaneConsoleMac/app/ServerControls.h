#pragma once
// What the menu-bar app asks of the phone server. The server implements it; until one is
// plugged in, the menu shows what it can without one.
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/link/PairLink.h"

namespace corvane {

class ServerControls {
public:
    struct ActivePhone {
        std::string pid;
        std::string name;
    };

    struct OpenedPairing {
        PairLink link;
        std::string code;  // six characters
    };

    virtual ~ServerControls() = default;
    // Asked synchronously on the server queue: opens a pairing in place of any open one.
    virtual OpenedPairing openPairing() = 0;
    // Queued on the server queue; releases held keys and buttons when pausing and tells the phones.
    virtual void setPaused(bool paused) = 0;
    // Queued on the server queue: forgets the phone and disconnects it.
    virtual void removePhone(const std::string& pid) = 0;
    // Queued on the server queue: sets or (with nothing) clears a phone's nickname, and saves.
    virtual void setPhoneNickname(const std::string& pid, std::optional<std::string> nickname) = 0;
    // Queued on the server queue: sets or clears this Mac's nickname, and saves.
    virtual void setComputerNickname(std::optional<std::string> nickname) = 0;
    // Queued on the server queue: closes the pairing window, then reports `pairingEnded`.
    virtual void closePairingFromUI() = 0;
    // Queued on the server queue: pushes clipboard text to the phone's session, or warns.
    virtual void sendText(std::string text, bool truncated, const std::string& pid) = 0;
    // Queued on the server queue: offers the files to the phone's session, or warns.
    virtual void offer(std::vector<std::string> paths, const std::string& pid) = 0;
    // Asked synchronously on the server queue: the phones with an active session, by name.
    virtual std::vector<ActivePhone> activePhones() = 0;
    virtual std::string computerName() = 0;
    // The TV brands this Mac can add; empty while TV control is off. Any thread.
    virtual std::vector<std::string> tvBrands() { return {}; }
    // Queued on the server queue: stops controlling the TV, with its timers and its key.
    virtual void removeTV(const std::string& /*cert*/) {}
};

}  // namespace corvane
