#pragma once
// Shows the user where the pointer is: a blue ring around it that fades away.
namespace corvane::PointerFinder {

// Shows one ring and returns at once; the fade runs on its own and takes the ring off screen
// after 1 s. Calls in quick succession show overlapping rings. Main thread.
void show();

}  // namespace corvane::PointerFinder
