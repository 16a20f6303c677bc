#pragma once
// Images, views, windows and popovers. A window's content is a small tree of views that
// the program builds in code; whoever shows the screen (the web front here, tests' fake
// fronts) reads the tree and sends clicks back by a view's id. After changing a view that
// is on screen, the program calls `Application::setNeedsDisplay()`.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::platform {

// A vector image. `svg` is the drawing as SVG markup, `png` a PNG as bytes; one of them is set.
// A template image is drawn by its alpha alone, in the colour of the menu bar.
struct Image {
    std::string name;
    double width = 0;
    double height = 0;
    bool isTemplate = false;
    std::string accessibilityDescription;
    std::string svg;
    std::vector<std::uint8_t> png;

    bool empty() const { return svg.empty() && png.empty(); }
};

nlohmann::json describeImage(const Image& image);

using ViewID = std::uint64_t;

class View {
public:
    View();
    virtual ~View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    ViewID id() const { return id_; }
    bool hidden = false;
    // Fixed size in points; 0 leaves it to the content.
    double width = 0;
    double height = 0;

    virtual std::vector<std::shared_ptr<View>> children() const { return {}; }
    // A click from the front. Only enabled buttons and checkboxes react.
    virtual void click() {}
    // Text typed into an editable field.
    virtual void setTextFromFront(const std::string&) {}
    // The view and its children for the front.
    nlohmann::json describe() const;

protected:
    virtual void describeInto(nlohmann::json& out) const = 0;

private:
    ViewID id_;
};

enum class FontWeight { regular, semibold, bold };
enum class TextColor { label, secondary, green, orange };
enum class TextAlignment { natural, center };

class Label : public View {
public:
    explicit Label(std::string text = {}) : text(std::move(text)) {}
    std::string text;
    double fontSize = 13;
    FontWeight weight = FontWeight::regular;
    bool monospaced = false;
    TextColor color = TextColor::label;
    TextAlignment alignment = TextAlignment::natural;
    bool wraps = false;
    double maxWidth = 0;  // preferred maximum layout width of a wrapping label
    bool selectable = false;

protected:
    void describeInto(nlohmann::json& out) const override;
};

// A push button. Without an action a click does nothing.
class Button : public View {
public:
    Button() = default;
    explicit Button(std::string title) : title(std::move(title)) {}
    std::string title;
    bool enabled = true;
    bool isDefault = false;      // answers Return
    std::string keyEquivalent;   // "\r" for the default button
    std::function<void()> action;

    void click() override;

protected:
    void describeInto(nlohmann::json& out) const override;
};

// A checkbox: a click flips `on`, then runs the action.
class Checkbox : public Button {
public:
    explicit Checkbox(std::string title, bool on = false) : Button(std::move(title)), on(on) {}
    bool on = false;

    void click() override;

protected:
    void describeInto(nlohmann::json& out) const override;
};

class TextField : public View {
public:
    explicit TextField(std::string text = {}) : text(std::move(text)) {}
    std::string text;
    std::string placeholder;
    bool secure = false;
    bool editable = true;

    void setTextFromFront(const std::string& value) override;

protected:
    void describeInto(nlohmann::json& out) const override;
};

class ImageView : public View {
public:
    explicit ImageView(Image image = {}) : image(std::move(image)) {}
    Image image;

protected:
    void describeInto(nlohmann::json& out) const override;
};

// A horizontal line (a separator box).
class Separator : public View {
protected:
    void describeInto(nlohmann::json& out) const override;
};

// An empty view that takes the free space of a stack.
class Spacer : public View {
protected:
    void describeInto(nlohmann::json& out) const override;
};

enum class Orientation { vertical, horizontal };
enum class StackAlignment { leading, center, trailing, firstBaseline };

class StackView : public View {
public:
    StackView(Orientation orientation, std::vector<std::shared_ptr<View>> views = {})
        : orientation(orientation), views(std::move(views)) {}
    Orientation orientation;
    std::vector<std::shared_ptr<View>> views;
    StackAlignment alignment = StackAlignment::center;
    double spacing = 8;
    // Edge insets: top, leading, bottom, trailing.
    double insets[4] = {0, 0, 0, 0};
    // Extra spacing after one of the views, by the view's id.
    std::vector<std::pair<ViewID, double>> customSpacing;

    std::vector<std::shared_ptr<View>> children() const override { return views; }
    void setCustomSpacing(double spacing, const View& after) { customSpacing.emplace_back(after.id(), spacing); }

protected:
    void describeInto(nlohmann::json& out) const override;
};

// Finds the view with this id in a tree.
std::shared_ptr<View> findView(const std::shared_ptr<View>& root, ViewID id);
// The default button (the one Return presses) among the views shown in a tree.
std::shared_ptr<Button> findDefaultButton(const std::shared_ptr<View>& root);

using WindowID = std::uint64_t;

// A titled window. Closing it (by the program, its close button or the front) runs
// `onWillClose` once; a closed window may be shown again with `Application::orderFront`.
class Window {
public:
    Window(std::string title, double width, double height);
    WindowID id() const { return id_; }
    std::string title;
    double width;
    double height;
    bool closable = true;
    std::shared_ptr<View> content;
    std::function<void()> onWillClose;
    // How many times the window was sized to its content's fitting size. The front measures the
    // content itself, so a fitted window has no fixed height.
    int fittings = 0;

private:
    WindowID id_;
};

// A popover shown under the status item. A transient one closes when the user clicks elsewhere.
struct Popover {
    std::shared_ptr<View> content;
    bool transient = true;
    std::function<void()> onClose;
};

}  // namespace corvane::platform
