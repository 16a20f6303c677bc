#include "Platform/ApplicationServices/Accessibility.h"

#include <atomic>

namespace corvane::platform::Accessibility {

namespace {
std::atomic<bool> trusted{true};
std::atomic<int> prompts{0};
}  // namespace

bool isProcessTrusted() { return trusted.load(); }

bool isProcessTrustedWithOptions(bool prompt) {
    bool now = trusted.load();
    if (prompt && !now) ++prompts;
    return now;
}

void setProcessTrusted(bool value) { trusted = value; }

int promptsShown() { return prompts.load(); }

}  // namespace corvane::platform::Accessibility
