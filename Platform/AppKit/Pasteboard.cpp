#include "Platform/AppKit/Pasteboard.h"

namespace corvane::platform {

Pasteboard& Pasteboard::general() {
    static Pasteboard pasteboard;
    return pasteboard;
}

void Pasteboard::clearContents() {
    std::lock_guard lock(mutex_);
    text_.reset();
    ++changes_;
}

void Pasteboard::setString(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

std::optional<std::string> Pasteboard::string() const {
    std::lock_guard lock(mutex_);
    return text_;
}

void Pasteboard::setImageWithoutText() {
    std::lock_guard lock(mutex_);
    text_.reset();
    ++changes_;
}

int Pasteboard::changeCount() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

}  // namespace corvane::platform
