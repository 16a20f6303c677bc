#pragma once
// The application's notice that the screens changed: a display was connected, removed,
// rearranged or changed its resolution. Observers are called on the main queue.
//
// Tests post the notice themselves.
#include <cstdint>
#include <functional>

namespace corvane::platform::Screen {

using Observer = std::uint64_t;

Observer observeParametersChanged(std::function<void()> handler);
void removeObserver(Observer observer);

// Stand-in: the system posts this. Safe from any thread.
void postParametersChanged();

}  // namespace corvane::platform::Screen
