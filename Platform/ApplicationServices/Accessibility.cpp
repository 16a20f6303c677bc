#include "Platform/ApplicationServices/Accessibility.h"

#include <atomic>

namespace corvane::platform::Accessibility {

namespace {
std::atomic<bool> trusted{true};
}

bool isProcessTrusted() { return trusted.load(); }

void setProcessTrusted(bool value) { trusted = value; }

}  // namespace corvane::platform::Accessibility
