/*
 * Turns a tree of views into JSON for whoever shows it, and applies the clicks and typed text that
 * come back. View::describe writes the fields common to views and then calls the concrete class's
 * describeInto; a stack calls describe on its children, so one call on the root covers the whole
 * tree. findView leads from an id in that JSON back to the live view. Several flags and sizes are
 * written only when set, so a missing key means the default.
 */
#include "Platform/AppKit/Views.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "CorvaneCore/link/Encoding.h"

namespace corvane::platform {

namespace {

// Views and windows draw from this one counter, so a window never shares an id with a view. It is
// atomic, so they may be created on several threads at once.
std::atomic<std::uint64_t> nextID{1};

const char* weightName(FontWeight w) {
    switch (w) {
        case FontWeight::semibold: return "semibold";
        case FontWeight::bold: return "bold";
        default: return "regular";
    }
}

const char* colorName(TextColor c) {
    switch (c) {
        case TextColor::secondary: return "secondary";
        case TextColor::green: return "green";
        case TextColor::orange: return "orange";
        default: return "label";
    }
}

const char* alignmentName(StackAlignment a) {
    switch (a) {
        case StackAlignment::leading: return "leading";
        case StackAlignment::trailing: return "trailing";
        case StackAlignment::firstBaseline: return "baseline";
        default: return "center";
    }
}

}  // namespace

nlohmann::json describeImage(const Image& image) {
    nlohmann::json out{{"name", image.name},
                       {"width", image.width},
                       {"height", image.height},
                       {"template", image.isTemplate},
                       {"description", image.accessibilityDescription}};
    if (!image.svg.empty()) out["svg"] = image.svg;
    // JSON strings hold text, not arbitrary bytes, so the PNG travels as base64.
    if (!image.png.empty()) out["png"] = base64Encode(image.png);
    return out;
}

View::View() : id_(nextID++) {}

nlohmann::json View::describe() const {
    nlohmann::json out{{"id", id_}};
    if (hidden) out["hidden"] = true;
    if (width > 0) out["width"] = width;
    if (height > 0) out["height"] = height;
    // Runs last, so a subclass adds to the common fields and could overwrite them.
    describeInto(out);
    return out;
}

void Label::describeInto(nlohmann::json& out) const {
    out["type"] = "label";
    out["text"] = text;
    out["size"] = fontSize;
    out["weight"] = weightName(weight);
    out["color"] = colorName(color);
    if (monospaced) out["mono"] = true;
    if (alignment == TextAlignment::center) out["align"] = "center";
    if (wraps) out["wraps"] = true;
    if (maxWidth > 0) out["maxWidth"] = maxWidth;
    if (selectable) out["selectable"] = true;
}

void Button::click() {
    if (enabled && !hidden && action) action();
}

void Button::describeInto(nlohmann::json& out) const {
    out["type"] = "button";
    out["title"] = title;
    out["enabled"] = enabled;
    if (isDefault) out["default"] = true;
}

void Checkbox::click() {
    if (!enabled || hidden) return;
    // Flipped before the action runs, so the action reads the new state. Without an action the box
    // still flips.
    on = !on;
    if (action) action();
}

void Checkbox::describeInto(nlohmann::json& out) const {
    Button::describeInto(out);
    // Replaces the "button" type that the call above wrote, so this must come after it.
    out["type"] = "checkbox";
    out["on"] = on;
}

void TextField::setTextFromFront(const std::string& value) {
    if (editable && !hidden) text = value;
}

void TextField::describeInto(nlohmann::json& out) const {
    out["type"] = "textField";
    // A secure field's content never leaves the program; the front keeps what is typed.
    out["text"] = secure ? std::string() : text;
    out["placeholder"] = placeholder;
    if (secure) out["secure"] = true;
    out["editable"] = editable;
}

void ImageView::describeInto(nlohmann::json& out) const {
    out["type"] = "image";
    out["image"] = describeImage(image);
}

void Separator::describeInto(nlohmann::json& out) const { out["type"] = "separator"; }

void Spacer::describeInto(nlohmann::json& out) const { out["type"] = "spacer"; }

void StackView::describeInto(nlohmann::json& out) const {
    out["type"] = "stack";
    out["orientation"] = orientation == Orientation::vertical ? "vertical" : "horizontal";
    out["alignment"] = alignmentName(alignment);
    out["spacing"] = spacing;
    out["insets"] = {insets[0], insets[1], insets[2], insets[3]};
    auto kids = nlohmann::json::array();
    for (const auto& v : views) {
        if (!v) continue;
        auto d = v->describe();
        // Entries are appended and never replaced, so the last one for a view wins: 4 and then 12
        // after the same view gives 12.
        for (const auto& [after, gap] : customSpacing)
            if (after == v->id()) d["spacingAfter"] = gap;
        kids.push_back(std::move(d));
    }
    out["children"] = std::move(kids);
}

// Searches depth first, parents before children. Hidden views are found too; the click and text
// handlers themselves refuse to act while hidden.
std::shared_ptr<View> findView(const std::shared_ptr<View>& root, ViewID id) {
    if (!root) return nullptr;
    if (root->id() == id) return root;
    for (const auto& child : root->children())
        if (auto found = findView(child, id)) return found;
    return nullptr;
}

std::shared_ptr<Button> findDefaultButton(const std::shared_ptr<View>& root) {
    // A hidden view rules out everything below it, even children not marked hidden themselves.
    if (!root || root->hidden) return nullptr;
    // The cast also matches a checkbox marked as default. A disabled button is returned as well,
    // and its click then does nothing.
    if (auto button = std::dynamic_pointer_cast<Button>(root); button && button->isDefault) return button;
    for (const auto& child : root->children())
        if (auto found = findDefaultButton(child)) return found;
    return nullptr;
}

Window::Window(std::string title, double width, double height)
    : title(std::move(title)), width(width), height(height), id_(nextID++) {}

}  // namespace corvane::platform
