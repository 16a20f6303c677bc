#pragma once
// Starting a program that lives on without us: approved shell commands, the desktop's opener.
#include <string>
#include <vector>

namespace corvane::platform {

// Starts `program` (a path, not looked up) with `arguments`, each passed as one argument and
// never through a shell, and does not wait for it. An intermediate child hands the process over
// to init, so it never lingers as a zombie of this program, and it inherits none of the
// program's descriptors beyond the standard three. Throws std::system_error when the program
// cannot be started.
void startDetached(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace corvane::platform
