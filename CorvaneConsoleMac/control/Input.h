#pragma once
// Synthetic keyboard, text, mouse, scroll and media-key events for what phones and actions ask.
// One instance serves the whole program. It keeps track of the keys and mouse buttons each phone
// holds down, so that a phone that goes away, a pause, a screen lock or an approval dialog never
// leaves one stuck: a key or button goes up only when the last phone holding it lets go.
//
// Threads: the held maps, the key codes of held keys and the scroll remainders are touched only
// on the server queue (phone messages and the release calls). The layout cache and the click
// counter are shared with the main thread (actions) and have locks of their own.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/control/InputRequests.h"
#include "CorvaneCore/control/ClickCounter.h"
#include "CorvaneCore/control/LayoutKeys.h"
#include "CorvaneCore/link/Types.h"
#include "Platform/CoreGraphics/Events.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class Input : public InputRequests {
public:
    using EventFlags = platform::CoreGraphics::EventFlags;

    // The character maps of the current keyboard layouts.
    struct Layouts {
        LayoutKeys plain;         // the selected layout
        LayoutKeys command;       // the selected layout with Command held
        LayoutKeys latinPlain;    // the ASCII-capable layout
        LayoutKeys latinCommand;  // the ASCII-capable layout with Command held
    };

    // A key name that resolves to no key code.
    struct UnknownKey : std::runtime_error {
        explicit UnknownKey(std::string name) : std::runtime_error("unknown key: " + name), key(std::move(name)) {}
        std::string key;
    };

    // A key code and the extra flags (Shift, Option) the layout needs to type the key's character.
    struct Resolved {
        int code = 0;
        EventFlags extra = 0;
        bool operator==(const Resolved&) const = default;
    };

    // Reads the keyboard layouts on the main queue soon after, and again whenever the user
    // selects another input source. `clock` gives the times of clicks.
    Input(bool dryRun, LogFunction log, Clock& clock = Clock::system());
    ~Input() override;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    bool dryRun;
    LogFunction log;

    struct Remainder {
        double x = 0;
        double y = 0;
    };
    // Fractions of scroll distances not sent yet; shared by all phones.
    Remainder scrollRemainder;
    // Phone ID → names held down.
    std::map<std::string, std::set<std::string>> heldKeys;
    std::map<std::string, std::set<std::string>> heldButtons;
    // Key name → the code it went down with; shared by all phones.
    std::map<std::string, int> heldCodes;

    void type(const std::string& text) override;
    // Clicks one to three times at the pointer.
    void click(const std::string& button, std::int64_t count) override;
    // Names joined by "+": modifiers, then the key. Throws `UnknownKey`.
    void combo(const std::string& text);
    // Throws `UnknownKey`.
    void tap(const std::string& key, const std::vector<std::string>& mods) override;
    // A known key code with these flags; `name` is for the dry-run line.
    void tapCode(int code, EventFlags flags, const std::string& name);
    // `keyType` is the system's media key type (0 sound up, 16 play, …).
    void mediaKey(std::int32_t keyType, const std::string& name);
    // Throws `UnknownKey`, holding nothing.
    void keyDown(const std::string& phone, const std::string& key, const std::vector<std::string>& mods) override;
    void keyUp(const std::string& phone, const std::string& key) override;
    void buttonDown(const std::string& phone, const std::string& button) override;
    void buttonUp(const std::string& phone, const std::string& button) override;
    // By a distance in points; the pointer stays within the box of all displays.
    void move(double dx, double dy) override;
    // By a distance in pixels.
    void scroll(double dx, double dy) override;

    void releaseAll(const std::string& phone);
    void releaseEveryone();
    bool holdsAnything(const std::string& phone) const;

    // The key code for a key name and the extra flags its character needs; nothing when unknown.
    std::optional<Resolved> keyCode(const std::string& name, bool command);

    // The system-defined key type of a media key name.
    static std::optional<std::int32_t> mediaKeyType(const std::string& name);

private:
    struct LayoutState;

    std::shared_ptr<const Layouts> layouts();
    void say(const std::string& line) const;
    double now() const;

    std::shared_ptr<LayoutState> layout_;
    Clock& clock_;
    std::mutex clickLock_;
    ClickCounter clickCounter_;
};

}  // namespace corvane
