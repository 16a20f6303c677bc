/*
 * Asks the Mac's shortcuts tool for names and has it start one of them. list() waits for the tool
 * and hands its output to names(), which checks the whole text before it splits it into lines.
 * run() only starts the tool, so what the shortcut does later can't reach the caller.
 */
#include "CorvaneConsoleMac/control/Shortcuts.h"

#include <unicode/utf8.h>

#include "CorvaneCore/requests/RunFailure.h"

namespace corvane::Shortcuts {

namespace {

bool isUTF8(const Bytes& bytes) {
    const auto* text = reinterpret_cast<const char*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT moves i past the sequence it reads and sets c negative for an ill-formed one, so
        // the loop has no step of its own.
        U8_NEXT(text, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace

std::optional<std::vector<std::string>> names(const Bytes& output) {
    if (!isUTF8(output)) return std::nullopt;
    std::vector<std::string> result;
    const std::string text = textOf(output);
    std::size_t start = 0;
    // The <= lets a last line without a newline count: "A\nB" gives A and B. With "A\nB\n" start
    // reaches 4, the size, and the empty line found there is dropped below.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        const auto first = line.find_first_not_of(" \t");
        if (first != std::string_view::npos) {
            const auto last = line.find_last_not_of(" \t");
            result.emplace_back(line.substr(first, last - first + 1));
        }
        start = end + 1;
    }
    return result;
}

std::optional<std::vector<std::string>> list() {
    auto& shortcuts = platform::ShortcutsTool::shared();
    if (!shortcuts.isExecutable()) return std::nullopt;
    auto exit = shortcuts.runAndWait({"list"});
    if (!exit || exit->status != 0) return std::nullopt;
    return names(exit->output);
}

void run(const std::string& name) {
    auto& shortcuts = platform::ShortcutsTool::shared();
    if (!shortcuts.isExecutable()) throw RunFailure("not_supported", std::nullopt, "This Mac has no Shortcuts app");
    // The name goes to the tool as one argument, exactly as the user allowed it.
    if (!shortcuts.start({"run", name})) throw RunFailure("failed", std::nullopt, "Couldn't start the shortcut");
}

}  // namespace corvane::Shortcuts
