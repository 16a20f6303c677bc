#pragma once
// Whether this program is trusted for Accessibility, which posting synthetic input and reading
// other apps' menus need. The stand-in is a switch that tests set; it starts trusted.
namespace corvane::platform::Accessibility {

// The trust check without prompting. Safe from any thread.
bool isProcessTrusted();

// Stand-in control for tests.
void setProcessTrusted(bool trusted);

}  // namespace corvane::platform::Accessibility
