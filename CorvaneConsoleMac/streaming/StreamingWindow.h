#pragma once
// The "Streaming apps" window: whether the Mac is connected to OBS or Streamlabs and, when it is
// not, what to do; and the two secrets those apps may want, the OBS server password and the
// Streamlabs Remote Control token. A secret typed here goes to the keychain and is never shown
// again: its field only says it is saved. Main queue only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/Views.h"

namespace corvane {

class Streaming;

class StreamingWindow {
public:
    explicit StreamingWindow(platform::Application& app);
    ~StreamingWindow();

    // The controller it shows and whose secrets it saves; set once the areas are installed.
    void attach(std::shared_ptr<Streaming> streaming);
    // Brings the window to the front, building it when there is none.
    void show();
    // Sets the status line from the controller's state.
    void refresh();
    // The Save buttons.
    void savePassword() { save("obs", field_, "Password"); }
    void saveToken() { save("streamlabs", tokenField_, "Token"); }

    std::shared_ptr<platform::Window> window() const { return window_; }
    std::shared_ptr<platform::Label> status() const { return status_; }
    std::shared_ptr<platform::TextField> passwordField() const { return field_; }
    std::shared_ptr<platform::TextField> tokenField() const { return tokenField_; }

    // The status line for a state: its text and colour.
    static std::pair<std::string, platform::TextColor> statusOf(const std::optional<std::string>& app, bool connected,
                                                                const std::optional<std::string>& problem,
                                                                const std::optional<std::string>& version);

private:
    void save(const std::string& account, const std::shared_ptr<platform::TextField>& field, const std::string& noun);
    std::string placeholder(const std::string& account, const std::string& noun) const;

    platform::Application& app_;
    std::weak_ptr<Streaming> streaming_;
    std::shared_ptr<platform::Window> window_;
    std::shared_ptr<platform::Label> status_;
    std::shared_ptr<platform::TextField> field_;
    std::shared_ptr<platform::TextField> tokenField_;
    std::optional<std::uint64_t> observer_;
    // Blocks kept by the window must not reach a controller of it that is gone.
    std::shared_ptr<StreamingWindow*> alive_;
};

}  // namespace corvane
