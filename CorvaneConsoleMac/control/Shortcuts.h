#pragma once
// The user's shortcuts of the Shortcuts app, through its command-line tool: listed so that a phone
// can offer them for a command button, and started when an approved button names one.
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/link/Types.h"
#include "Platform/Process/ShortcutsTool.h"

namespace corvane::Shortcuts {

inline constexpr const char* tool = platform::ShortcutsTool::path;

// The names in the tool's order; nothing when they can't be read (no tool, a failed start, a
// non-zero exit, output that isn't UTF-8). Blocks until the tool exits: call it off the main
// and server queues.
std::optional<std::vector<std::string>> list();

// The names in the output of "list": one a line, trimmed of spaces and tabs, empty lines dropped;
// nothing when the output isn't UTF-8.
std::optional<std::vector<std::string>> names(const Bytes& output);

// Starts the shortcut `name` and returns at once; its own outcome is not observed. Throws
// RunFailure "not_supported" without the tool and "failed" when it can't be started.
void run(const std::string& name);

}  // namespace corvane::Shortcuts
