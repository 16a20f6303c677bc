#pragma once
// Whether this program is trusted for Accessibility, which posting synthetic input and reading
// other apps' menus need. The stand-in is a switch that tests set; it starts trusted.
namespace corvane::platform::Accessibility {

// The trust check without prompting. Safe from any thread.
bool isProcessTrusted();

// The trust check; with `prompt`, an untrusted process also gets the system's own prompt to
// allow it in System Settings. The answer is the trust as it is now, not after the prompt.
bool isProcessTrustedWithOptions(bool prompt);

// Stand-in control for tests.
void setProcessTrusted(bool trusted);
// How many times the system's prompt has been shown.
int promptsShown();

}  // namespace corvane::platform::Accessibility
