#pragma once
// The computer as the network knows it: its localized name, the one people see in sharing.
// The stand-in answers this machine's host name until a test sets another name, or none.
#include <optional>
#include <string>

namespace corvane::platform::Host {

// Nothing when the system gives no name. Safe from any thread.
std::optional<std::string> localizedName();

// Stand-in control for tests: a fixed answer, or back to the machine's own name.
void setLocalizedName(std::optional<std::string> name);
void useMachineName();

}  // namespace corvane::platform::Host
