#pragma once
// Whether a running app shows the user a window, asked through the Accessibility interface. The
// action engine uses it to find an app with a document open, the streaming controller to prefer
// the streaming app the user is looking at.
#include "Platform/AppKit/Workspace.h"

namespace corvane::AppWindows {

// True when the app has at least one window. Without the Accessibility permission the question
// can't be asked and the answer is true, so no app is held against; an app that doesn't answer
// within 0.5 s counts as having one too. Main thread; blocks for at most the 0.5 s.
bool hasWindow(const platform::RunningApplication& app);

}  // namespace corvane::AppWindows
