/*
 * Keeps one in-memory pasteboard for the process, with plain text and typed data held apart behind
 * one mutex. Typed data needs its types declared first, while text can be set at any time.
 * Clearing, declaring types and setting an image each empty both stores and raise the change
 * count; adding text or data leaves the count alone.
 */
#include "Platform/AppKit/Pasteboard.h"

namespace corvane::platform {

Pasteboard& Pasteboard::general() {
    static Pasteboard pasteboard;
    return pasteboard;
}

void Pasteboard::clearContents() {
    std::lock_guard lock(mutex_);
    text_.reset();
    declared_.clear();
    data_.clear();
    ++changes_;
}

void Pasteboard::declareTypes(const std::vector<Type>& types) {
    std::lock_guard lock(mutex_);
    // Text goes too, so a caller offering both declares the types first and calls setString
    // afterwards.
    text_.reset();
    data_.clear();
    declared_ = types;
    ++changes_;
}

bool Pasteboard::setData(std::string bytes, Type type) {
    std::lock_guard lock(mutex_);
    bool declared = false;
    for (auto t : declared_) declared = declared || t == type;
    if (!declared) return false;
    data_[type] = std::move(bytes);
    return true;
}

std::optional<std::string> Pasteboard::data(Type type) const {
    std::lock_guard lock(mutex_);
    auto it = data_.find(type);
    if (it == data_.end()) return std::nullopt;
    return it->second;
}

std::vector<Pasteboard::Type> Pasteboard::types() const {
    std::lock_guard lock(mutex_);
    return declared_;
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
    declared_.clear();
    data_.clear();
    ++changes_;
}

int Pasteboard::changeCount() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

}  // namespace corvane::platform
