#pragma once
// Keyboard input sources and their Unicode key layouts: which layout the user selected, the
// ASCII-capable layout used for shortcuts, and the translation of a key press (key code and
// modifiers) into the text it types. The stand-in simulates a US layout for both until a test
// selects others (a German one is ready-made; tests may build their own tables). Selecting
// posts the input-source notification, as the system does.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace corvane::platform::TextInput {

using OSStatus = std::int32_t;
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus paramErr = -50;

// The distributed notification posted when the user selects another keyboard input source.
inline constexpr const char* selectedKeyboardInputSourceChanged = "TISNotifySelectedKeyboardInputSourceChanged";

// Modifier state as key translation takes it: the Carbon modifier masks shifted right by 8.
inline constexpr std::uint32_t modifierCommand = 0x100 >> 8;
inline constexpr std::uint32_t modifierShift = 0x200 >> 8;
inline constexpr std::uint32_t modifierOption = 0x800 >> 8;

inline constexpr std::uint16_t keyActionDown = 0;

// A Unicode key layout. In the stand-in it is a table: what each key types under each modifier
// state, and which of them are dead keys (they type nothing and wait for the next key). A
// modifier state with Command that the table leaves out types what the state without Command
// types.
struct KeyboardLayoutData {
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::u16string> outputs;
    std::set<std::pair<std::uint16_t, std::uint32_t>> deadKeys;

    void set(std::uint16_t code, std::uint32_t modifiers, std::u16string text) {
        outputs[{code, modifiers}] = std::move(text);
    }
    void setDead(std::uint16_t code, std::uint32_t modifiers) { deadKeys.insert({code, modifiers}); }
};

struct InputSource {
    std::string id;
    bool asciiCapable = true;
    // Nothing for a source without Unicode layout data.
    std::shared_ptr<const KeyboardLayoutData> unicodeKeyLayoutData;
};

// The selected keyboard layout; nothing when it cannot be had. Safe from any thread.
std::optional<InputSource> copyCurrentKeyboardLayoutInputSource();
// The current ASCII-capable keyboard layout (the one shortcuts use).
std::optional<InputSource> copyCurrentASCIICapableKeyboardLayoutInputSource();

// The text that a key press types on `layout`, written into `unicodeString` (room for
// `maxStringLength` UTF-16 units; `actualStringLength` tells how many). `deadKeyState` carries a
// pending dead key from one call to the next.
OSStatus ucKeyTranslate(const KeyboardLayoutData& layout, std::uint16_t virtualKeyCode, std::uint16_t keyAction,
                        std::uint32_t modifierKeyState, std::uint32_t keyboardType, std::uint32_t keyTranslateOptions,
                        std::uint32_t& deadKeyState, std::size_t maxStringLength, std::size_t& actualStringLength,
                        char16_t* unicodeString);

// The physical keyboard's type.
std::uint8_t getKeyboardType();

// Stand-in control for tests.
InputSource usKeyboardLayout();
InputSource germanKeyboardLayout();
// Makes these the selected and the ASCII-capable layouts (nothing: cannot be had) and posts
// the notification.
void selectKeyboardLayouts(std::optional<InputSource> current, std::optional<InputSource> asciiCapable);
// US for both, without a notification.
void resetKeyboardLayouts();
// Key translations asked for so far.
std::size_t translationCount();

}  // namespace corvane::platform::TextInput
