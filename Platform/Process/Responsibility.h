#pragma once
// Which process is responsible for another: a browser's renderer or an app's helper counts as
// its app. The system library has a lookup for it that the program finds by name at run time.
//
// The stand-in answers from a table that tests fill (a process not in it is its own responsible
// process) and can pretend the lookup is missing.
#include <optional>

#include <sys/types.h>

namespace corvane::platform::Responsibility {

// The responsible process of `pid`, which is `pid` itself for an app; nothing when this system
// has no such lookup.
std::optional<pid_t> responsiblePid(pid_t pid);

namespace Simulation {

// The lookup present, the table empty.
void reset();
void setAvailable(bool available);
void setResponsible(pid_t pid, pid_t responsible);

}  // namespace Simulation

}  // namespace corvane::platform::Responsibility
