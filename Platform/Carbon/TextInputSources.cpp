/*
 * Builds US and German key tables and translates key presses by looking them up there. A table
 * maps a key code and modifier state to text or marks the pair as a dead key; each is built once,
 * on first use, and shared read-only by the input sources that refer to it. The selected and the
 * ASCII-capable source are kept behind one mutex, and selecting others posts the change
 * notification. Translation takes its layout from the caller, so it needs neither the selection
 * nor its lock.
 */
#include "Platform/Carbon/TextInputSources.h"

#include <atomic>
#include <initializer_list>
#include <tuple>
#include <mutex>

#include "Platform/Foundation/DistributedNotificationCenter.h"

namespace corvane::platform::TextInput {

namespace {

// These are the shifted masks that the tables use as keys: Shift is 2, Option is 8 and both
// together are 10.
constexpr std::uint32_t plain = 0;
constexpr std::uint32_t shift = modifierShift;
constexpr std::uint32_t option = modifierOption;
constexpr std::uint32_t shiftOption = modifierShift | modifierOption;

// Keys that type the same on both simulated layouts: space, tab, return and the keypad.
void addCommonKeys(KeyboardLayoutData& data, char16_t keypadDecimal) {
    // Space is entered for all four states, but tab, return and the keypad only for the plain one.
    // Shift with tab therefore finds no entry and types nothing.
    for (std::uint32_t mods : {plain, shift, option, shiftOption}) data.set(49, mods, u" ");
    data.set(48, plain, u"\t");
    data.set(36, plain, u"\r");
    const std::pair<std::uint16_t, char16_t> keypad[] = {{65, keypadDecimal}, {67, u'*'}, {69, u'+'}, {75, u'/'},
                                                         {78, u'-'}, {81, u'='}, {82, u'0'}, {83, u'1'}, {84, u'2'},
                                                         {85, u'3'}, {86, u'4'}, {87, u'5'}, {88, u'6'}, {89, u'7'},
                                                         {91, u'8'}, {92, u'9'}};
    for (auto [code, c] : keypad) data.set(code, plain, std::u16string(1, c));
}

// The letters, lower case plainly and upper case with Shift; layouts differ in where Y and Z are.
void addLetters(KeyboardLayoutData& data, std::uint16_t yCode, std::uint16_t zCode) {
    const std::pair<std::uint16_t, char16_t> letters[] = {
        {0, u'a'},  {1, u's'},  {2, u'd'},  {3, u'f'},  {4, u'h'},  {5, u'g'},  {zCode, u'z'}, {7, u'x'},  {8, u'c'},
        {9, u'v'},  {11, u'b'}, {12, u'q'}, {13, u'w'}, {14, u'e'}, {15, u'r'}, {yCode, u'y'}, {17, u't'}, {31, u'o'},
        {32, u'u'}, {34, u'i'}, {35, u'p'}, {37, u'l'}, {38, u'j'}, {40, u'k'}, {45, u'n'},    {46, u'm'}};
    for (auto [code, c] : letters) {
        data.set(code, plain, std::u16string(1, c));
        // Works because the table holds only a to z: for d, 100 - 97 + 65 gives 68, which is D.
        // The arithmetic is done in int, hence the cast back.
        data.set(code, shift, std::u16string(1, static_cast<char16_t>(c - u'a' + u'A')));
    }
}

using KeyPair = std::tuple<std::uint16_t, char16_t, char16_t>;

// Keys with one character plainly and another with Shift.
void addPairs(KeyboardLayoutData& data, std::initializer_list<KeyPair> keys) {
    for (auto [code, normal, shifted] : keys) {
        data.set(code, plain, std::u16string(1, normal));
        data.set(code, shift, std::u16string(1, shifted));
    }
}

std::shared_ptr<const KeyboardLayoutData> usData() {
    // The static runs the lambda once, even when threads race to the first call. Later calls share
    // the same table, which must not change after this.
    static const auto data = [] {
        auto d = std::make_shared<KeyboardLayoutData>();
        addLetters(*d, 16, 6);
        addPairs(*d, {
            {18, u'1', u'!'}, {19, u'2', u'@'}, {20, u'3', u'#'},  {21, u'4', u'$'}, {23, u'5', u'%'}, {22, u'6', u'^'},
            {26, u'7', u'&'}, {28, u'8', u'*'}, {25, u'9', u'('},  {29, u'0', u')'}, {27, u'-', u'_'}, {24, u'=', u'+'},
            {33, u'[', u'{'}, {30, u']', u'}'}, {42, u'\\', u'|'}, {41, u';', u':'}, {39, u'\'', u'"'},
            {43, u',', u'<'}, {47, u'.', u'>'}, {44, u'/', u'?'},  {50, u'`', u'~'}});
        d->set(1, option, u"ß");
        d->set(5, option, u"©");
        d->set(19, option, u"™");
        // Only the Option state of this key is dead; its plain and Shift entries from addLetters
        // still type e and E.
        d->setDead(14, option);  // the acute accent
        d->setDead(45, option);  // the tilde
        addCommonKeys(*d, u'.');
        return d;
    }();
    return data;
}

std::shared_ptr<const KeyboardLayoutData> germanData() {
    static const auto data = [] {
        auto d = std::make_shared<KeyboardLayoutData>();
        addLetters(*d, 6, 16);  // Y and Z change places
        addPairs(*d, {
            {18, u'1', u'!'}, {19, u'2', u'"'}, {20, u'3', u'§'}, {21, u'4', u'$'}, {23, u'5', u'%'}, {22, u'6', u'&'},
            {26, u'7', u'/'}, {28, u'8', u'('}, {25, u'9', u')'}, {29, u'0', u'='}, {27, u'ß', u'?'}, {33, u'ü', u'Ü'},
            {30, u'+', u'*'}, {41, u'ö', u'Ö'}, {39, u'ä', u'Ä'}, {42, u'#', u'\''}, {43, u',', u';'},
            {47, u'.', u':'}, {44, u'-', u'_'}, {50, u'<', u'>'}});
        // This key is left out of the pairs above because it is dead both plainly and with Shift.
        d->setDead(24, plain);  // the acute accent
        d->setDead(24, shift);  // the grave accent
        d->setDead(10, plain);  // the circumflex
        d->set(10, shift, u"°");
        d->set(37, option, u"@");
        d->set(23, option, u"[");
        d->set(22, option, u"]");
        d->set(28, option, u"{");
        d->set(25, option, u"}");
        d->set(26, option, u"|");
        d->set(26, shiftOption, u"\\");
        d->setDead(45, option);  // the tilde
        addCommonKeys(*d, u',');
        return d;
    }();
    return data;
}

struct Selection {
    std::optional<InputSource> current;
    std::optional<InputSource> asciiCapable;
};

std::mutex selectionMutex;
// Atomic because ucKeyTranslate counts without taking the selection's mutex.
std::atomic<std::size_t> translations{0};

// Callers must hold selectionMutex for as long as they use the reference.
Selection& selection() {
    static Selection s{usKeyboardLayout(), usKeyboardLayout()};
    return s;
}

}  // namespace

InputSource usKeyboardLayout() { return InputSource{"com.apple.keylayout.US", true, usData()}; }
InputSource germanKeyboardLayout() { return InputSource{"com.apple.keylayout.German", true, germanData()}; }

std::optional<InputSource> copyCurrentKeyboardLayoutInputSource() {
    std::lock_guard lock(selectionMutex);
    return selection().current;
}

std::optional<InputSource> copyCurrentASCIICapableKeyboardLayoutInputSource() {
    std::lock_guard lock(selectionMutex);
    return selection().asciiCapable;
}

OSStatus ucKeyTranslate(const KeyboardLayoutData& layout, std::uint16_t virtualKeyCode, std::uint16_t keyAction,
                        std::uint32_t modifierKeyState, std::uint32_t /*keyboardType*/,
                        std::uint32_t /*keyTranslateOptions*/, std::uint32_t& deadKeyState,
                        std::size_t maxStringLength, std::size_t& actualStringLength, char16_t* unicodeString) {
    // Counted before the arguments are checked, so rejected calls count as well.
    ++translations;
    actualStringLength = 0;
    if (keyAction != keyActionDown || !unicodeString) return paramErr;
    auto find = [&](std::uint32_t mods) -> std::optional<std::pair<std::uint16_t, std::uint32_t>> {
        // Only the low 8 bits of the modifier state take part in the lookup.
        std::pair<std::uint16_t, std::uint32_t> key{virtualKeyCode, mods & 0xFF};
        if (layout.outputs.contains(key) || layout.deadKeys.contains(key)) return key;
        return std::nullopt;
    };
    auto key = find(modifierKeyState);
    // An entry made for the exact state wins; Command is dropped only when there is none. Command
    // with Shift is 1 + 2 = 3, and if 3 has no entry the lookup is repeated with 2. Other
    // modifiers are never dropped.
    if (!key && (modifierKeyState & modifierCommand)) key = find(modifierKeyState & ~modifierCommand);
    // A key without an entry is no error: the length stays 0, and a pending dead key stays
    // pending.
    if (!key) return noErr;
    // Checked before the outputs, so a pair that is in both tables acts as a dead key.
    if (layout.deadKeys.contains(*key)) {
        // The accent waits for the next key; the stand-in does not compose.
        deadKeyState = 1;
        return noErr;
    }
    // Any key that has text ends a pending dead key, even when the text then proves too long for
    // the buffer.
    deadKeyState = 0;
    const auto& text = layout.outputs.at(*key);
    // Text that doesn't fit is refused whole: nothing is written and the reported length stays 0.
    if (text.size() > maxStringLength) return paramErr;
    std::copy(text.begin(), text.end(), unicodeString);
    actualStringLength = text.size();
    return noErr;
}

std::uint8_t getKeyboardType() { return 40; }  // an ANSI keyboard

void selectKeyboardLayouts(std::optional<InputSource> current, std::optional<InputSource> asciiCapable) {
    {
        // The inner block releases the lock before the notification is posted. An observer called
        // during the post can then read the new layout through the copy functions, which take this
        // same mutex.
        std::lock_guard lock(selectionMutex);
        selection() = Selection{std::move(current), std::move(asciiCapable)};
    }
    DistributedNotificationCenter::defaultCenter().post(selectedKeyboardInputSourceChanged);
}

void resetKeyboardLayouts() {
    std::lock_guard lock(selectionMutex);
    // The translation count isn't reset here, so a test should compare it with a value read
    // beforehand.
    selection() = Selection{usKeyboardLayout(), usKeyboardLayout()};
}

std::size_t translationCount() { return translations.load(); }

}  // namespace corvane::platform::TextInput
