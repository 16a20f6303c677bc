#pragma once
// The address of the front tab of the frontmost browser, so actions can target the web site the
// user is looking at. Safari and the Chromium browsers are asked with an Apple event, which needs
// the user's automation consent: the first time, macOS's own consent dialog is started in the
// background and the caller is told at once that consent is being asked. Firefox is read through
// the Accessibility tree of its window.
#include <memory>
#include <optional>
#include <string>

#include "CorvaneCore/link/Types.h"

namespace corvane {

class BrowserTab {
public:
    struct Read {
        enum class Kind {
            asking,   // macOS is asking the user to let this program read the browser
            nothing,  // no address to give: no browser in front, no permission, no window, an error
            address,
        };
        Kind kind = Kind::nothing;
        std::string address;  // with `address`; Firefox's may be empty
    };

    // The program's one reader.
    static BrowserTab& shared();
    BrowserTab();
    ~BrowserTab();
    BrowserTab(const BrowserTab&) = delete;
    BrowserTab& operator=(const BrowserTab&) = delete;

    // Where lines go; nowhere until set.
    void setLog(LogFunction log);

    // Main thread. Never blocks on the user; an Apple event blocks for at most 2 s, each
    // Accessibility call for at most 1 s.
    Read frontAddress();

private:
    struct State;
    Read permission(const std::string& bundle, int pid);
    std::optional<std::string> ask(const std::string& bundle, int pid, bool safari);
    std::optional<std::string> firefoxAddress(int pid);
    void logOnce(const std::string& line);

    std::shared_ptr<State> state_;
};

}  // namespace corvane
