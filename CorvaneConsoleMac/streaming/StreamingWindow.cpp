/*
 * Builds the window on demand and keeps its status line in step with the streaming controller.
 * show() creates the views, fills the status line and registers an observer that calls refresh();
 * closing the window undoes both, so the next show() starts afresh. The Save buttons lead to
 * save(), which stores a secret and then tells the controller. Callbacks reach the object through
 * a shared box holding its pointer, which the destructor empties. The controller is held weakly,
 * and without one the window shows the "neither open" text.
 */
#include "CorvaneConsoleMac/streaming/StreamingWindow.h"

#include "CorvaneConsoleMac/streaming/Streaming.h"

namespace corvane {

namespace {

using platform::TextColor;

const char* const neitherOpen =
    "Neither OBS nor Streamlabs is open. Open one on this Mac and Corvane Remote connects by itself.";

std::shared_ptr<platform::Label> windowText(const std::string& text) {
    auto label = std::make_shared<platform::Label>(text);
    label->wraps = true;
    label->maxWidth = 370;
    return label;
}

// Text of nothing but whitespace gives "". For " ab " the first kept index is 1 and the last is 2,
// so the length is 2 - 1 + 1 = 2.
std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n\v\f";
    auto start = text.find_first_not_of(space);
    if (start == std::string::npos) return "";
    return text.substr(start, text.find_last_not_of(space) - start + 1);
}

}  // namespace

StreamingWindow::StreamingWindow(platform::Application& app)
    : app_(app), alive_(std::make_shared<StreamingWindow*>(this)) {}

// The box is emptied first, so that a button or close handler still held by a living window finds
// null and does nothing. The observer is then removed from the controller, if that still exists.
StreamingWindow::~StreamingWindow() {
    *alive_ = nullptr;
    if (auto streaming = streaming_.lock(); streaming && observer_) streaming->unobserve(*observer_);
}

// Neither refreshes nor observes; show() does both, so attach before showing the window.
void StreamingWindow::attach(std::shared_ptr<Streaming> streaming) { streaming_ = std::move(streaming); }

// Depends on its arguments alone. A missing or unknown app gives the "neither open" text, and
// being connected outranks any problem still set.
std::pair<std::string, TextColor> StreamingWindow::statusOf(const std::optional<std::string>& app, bool connected,
                                                            const std::optional<std::string>& problem,
                                                            const std::optional<std::string>& version) {
    if (!app) return {neitherOpen, TextColor::secondary};
    if (connected) {
        if (*app != "obs" && *app != "streamlabs") return {neitherOpen, TextColor::secondary};
        std::string text = std::string("✓  Connected") + (*app == "obs" ? " to OBS" : " to Streamlabs");
        return {text + (version ? " " + *version : "") + ".", TextColor::green};
    }
    // A problem with no text of its own, or none at all, reads as still connecting. The same code
    // can differ by app: "too_old" has a message only for OBS.
    const std::string p = problem.value_or("");
    if (*app == "streamlabs") {
        if (p == "needs_setup")
            return {"Turn on Streamlabs' Remote Control: in Streamlabs, choose Settings › Remote Control, then click the "
                    "QR code.",
                    TextColor::label};
        if (p == "needs_password")
            return {"Corvane Remote needs Streamlabs' Remote Control token. Copy it from Streamlabs (Settings › Remote "
                    "Control, click the QR code) and enter it below.",
                    TextColor::orange};
        return {"Connecting to Streamlabs…", TextColor::label};
    }
    if (*app == "obs") {
        if (p == "needs_setup")
            return {"Turn on OBS's WebSocket server: in OBS, choose Tools › WebSocket Server Settings, then tick Enable "
                    "WebSocket server.",
                    TextColor::label};
        if (p == "needs_password")
            return {"Corvane Remote couldn't sign in to OBS. Enter OBS's server password below.", TextColor::orange};
        if (p == "too_old")
            return {"This needs OBS 28 or later. Update OBS, then open it again.", TextColor::label};
        return {"Connecting to OBS…", TextColor::label};
    }
    return {neitherOpen, TextColor::secondary};
}

// Looks up only whether a secret is stored, giving "Password saved" or "Password"; the secret
// itself never reaches the view.
std::string StreamingWindow::placeholder(const std::string& account, const std::string& noun) const {
    auto streaming = streaming_.lock();
    return streaming && streaming->passwords().get(account) ? noun + " saved" : noun;
}

void StreamingWindow::show() {
    // One window at a time: an open one is only brought forward, which also keeps a second
    // observer from being registered.
    if (window_) {
        app_.activate();
        app_.orderFront(window_);
        return;
    }
    auto window = std::make_shared<platform::Window>("Streaming apps", 420, 300);
    window->closable = true;
    // The Close button belongs to the window, so a strong pointer in its action would make the
    // window own itself and never be freed.
    std::weak_ptr<platform::Window> weakWindow = window;
    auto alive = alive_;

    auto intro = windowText(
        "With OBS or Streamlabs open on this Mac, your phone's Streaming buttons go straight to it: no hotkeys to set "
        "up, and the phone shows your scenes and sound.");
    status_ = windowText("");
    auto heading = [](const std::string& text) {
        auto label = std::make_shared<platform::Label>(text);
        label->weight = platform::FontWeight::bold;
        label->fontSize = 13;
        return label;
    };
    auto small = [](const std::string& text) {
        auto label = windowText(text);
        label->fontSize = 11;
        label->color = TextColor::secondary;
        return label;
    };
    auto secret = [&](const std::string& account, const std::string& noun, void (StreamingWindow::*action)()) {
        auto field = std::make_shared<platform::TextField>();
        field->secure = true;
        field->width = 256;
        field->placeholder = placeholder(account, noun);
        auto button = std::make_shared<platform::Button>("Save");
        // `alive` is copied into the action, not the window object's address, because the button
        // may outlive this object.
        button->action = [alive, action] {
            if (auto self = *alive) (self->*action)();
        };
        auto row = std::make_shared<platform::StackView>(platform::Orientation::horizontal,
                                                         std::vector<std::shared_ptr<platform::View>>{field, button});
        row->spacing = 8;
        return std::pair{field, row};
    };
    auto obsTitle = heading("OBS Studio");
    auto obsHint = small(
        "Server password, only if Corvane Remote asks for it (in OBS: Tools › WebSocket Server Settings › Show Connect "
        "Info):");
    auto [passwordField, obsRow] = secret("obs", "Password", &StreamingWindow::savePassword);
    auto slTitle = heading("Streamlabs Desktop");
    auto slHint = small(
        "Remote Control token (in Streamlabs: Settings › Remote Control, click the QR code, then copy the token):");
    auto [tokenField, slRow] = secret("streamlabs", "Token", &StreamingWindow::saveToken);
    field_ = passwordField;
    tokenField_ = tokenField;

    auto close = std::make_shared<platform::Button>("Close");
    close->isDefault = true;
    close->keyEquivalent = "\r";
    close->action = [&app = app_, weakWindow] {
        if (auto w = weakWindow.lock()) app.close(w);
    };
    auto bottom = std::make_shared<platform::StackView>(
        platform::Orientation::horizontal,
        std::vector<std::shared_ptr<platform::View>>{std::make_shared<platform::Spacer>(), close});
    bottom->width = 370;

    auto stack = std::make_shared<platform::StackView>(
        platform::Orientation::vertical,
        std::vector<std::shared_ptr<platform::View>>{intro, status_, obsTitle, obsHint, obsRow, slTitle, slHint, slRow,
                                                     bottom});
    stack->alignment = platform::StackAlignment::leading;
    stack->spacing = 10;
    stack->width = 370;
    stack->setCustomSpacing(16, *intro);
    stack->setCustomSpacing(18, *status_);
    stack->setCustomSpacing(18, *obsRow);
    stack->setCustomSpacing(18, *slRow);
    auto container = std::make_shared<platform::StackView>(platform::Orientation::vertical,
                                                           std::vector<std::shared_ptr<platform::View>>{stack});
    container->insets[0] = 20;
    container->insets[1] = 24;
    container->insets[2] = 18;
    container->insets[3] = 24;
    window->content = container;
    window_ = window;

    // The status text goes in before the window is fitted, so its wrapped lines count towards the
    // height.
    refresh();
    app_.fitToContent(window);
    if (auto streaming = streaming_.lock()) {
        observer_ = streaming->observe([alive] {
            if (auto self = *alive) self->refresh();
        });
    }
    // Removing the observer here keeps repeated opening from piling up observers, and dropping
    // `window_` makes the next show() build a new window.
    window->onWillClose = [alive] {
        auto self = *alive;
        if (!self) return;
        if (auto streaming = self->streaming_.lock(); streaming && self->observer_) streaming->unobserve(*self->observer_);
        self->observer_.reset();
        self->window_.reset();
    };
    app_.activate();
    app_.orderFront(window);
}

void StreamingWindow::refresh() {
    if (!status_) return;
    auto streaming = streaming_.lock();
    StreamState state = streaming ? streaming->state() : StreamState();
    auto [text, color] = statusOf(state.app, state.connected, state.problem, state.version);
    // The controller can report changes this line doesn't show; stopping here avoids resizing and
    // redrawing the window for them.
    if (status_->text == text && status_->color == color) return;
    status_->text = text;
    status_->color = color;
    // `status_` outlives a closed window, so `window_` may be null here.
    if (window_) app_.fitToContent(window_);
    app_.setNeedsDisplay();
}

void StreamingWindow::save(const std::string& account, const std::shared_ptr<platform::TextField>& field,
                           const std::string& noun) {
    if (!field) return;
    auto streaming = streaming_.lock();
    if (!streaming) return;
    // A secret pasted with a stray space or line break is stored without it, and a blank field is
    // passed on as nullopt rather than as an empty secret.
    const std::string text = trimmed(field->text);
    streaming->passwords().set(account, text.empty() ? std::nullopt : std::optional<std::string>(text));
    // The typed secret is wiped from the field once stored. The placeholder must be worked out
    // after set(), as it depends on what is stored now.
    field->text.clear();
    field->placeholder = placeholder(account, noun);
    app_.setNeedsDisplay();
    // Comes last, so the controller finds the new secret already stored when it reacts.
    streaming->passwordChanged();
}

}  // namespace corvane
