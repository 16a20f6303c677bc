#pragma once
// The application object: activation policy, main menu, delegate, and the event loop
// (the main dispatch queue). Termination comes from `terminate()` or SIGINT/SIGTERM.

#include <memory>
#include <string>
#include <vector>

namespace corvane::platform {

struct MenuItem {
    std::string title;          // empty with `separator` set
    std::string keyEquivalent;  // "z", "Z" means shift-command-z
    std::string action;         // the standard action it sends to the first responder, e.g. "undo:"
    bool separator = false;
    std::vector<MenuItem> submenu;
};

enum class ActivationPolicy { regular, accessory, prohibited };

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching() {}
    virtual void applicationWillTerminate() {}
};

class Application {
public:
    static Application& shared();

    void setActivationPolicy(ActivationPolicy policy) { policy_ = policy; }
    ActivationPolicy activationPolicy() const { return policy_; }
    void setMainMenu(std::vector<MenuItem> menu) { mainMenu_ = std::move(menu); }
    const std::vector<MenuItem>& mainMenu() const { return mainMenu_; }
    // Not owned: the program entry keeps its delegate for the whole process.
    void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
    ApplicationDelegate* delegate() const { return delegate_; }

    // Runs the main queue until terminated; the delegate hears of launch once the loop runs.
    void run();
    // Tells the delegate, then ends the event loop. Safe from any thread.
    void terminate();
    // Bring the program's windows to the front (a no-op where there is no window server).
    void activate() {}

private:
    ActivationPolicy policy_ = ActivationPolicy::regular;
    std::vector<MenuItem> mainMenu_;
    ApplicationDelegate* delegate_ = nullptr;
};

}  // namespace corvane::platform
