/*
 * Opens a pairing on the server and shows it in a window, as a QR code and as an address and code
 * to type. A new `show` closes the previous window first, and closing a window is what ends its
 * pairing and stops the permission timer. Handlers that can outlive the controller reach it
 * through a shared cell that its destructor empties. The open window and the count of stale
 * endings live in the shared user interface.
 */
#include "CorvaneConsoleMac/app/PairingWindow.h"

#include <qrencode.h>

#include "CorvaneConsoleMac/app/PermissionStep.h"
#include "Platform/ApplicationServices/Accessibility.h"

namespace corvane {

namespace {

// Light modules left on each side of the code, which scanners need to find its edges.
constexpr int quietZone = 4;
constexpr int pointsPerModule = 8;

// A caption and a value on one baseline; the value can be selected and copied.
std::shared_ptr<platform::StackView> centred(const std::string& caption, const std::string& value) {
    auto name = std::make_shared<platform::Label>(caption);
    auto shown = std::make_shared<platform::Label>(value);
    shown->monospaced = true;
    shown->fontSize = 17;
    shown->weight = platform::FontWeight::semibold;
    shown->selectable = true;
    auto row = std::make_shared<platform::StackView>(platform::Orientation::horizontal,
                                                     std::vector<std::shared_ptr<platform::View>>{name, shown});
    row->alignment = platform::StackAlignment::firstBaseline;
    row->spacing = 12;
    return row;
}

std::shared_ptr<platform::Label> wrapping(const std::string& text) {
    auto label = std::make_shared<platform::Label>(text);
    label->wraps = true;
    label->alignment = platform::TextAlignment::center;
    label->maxWidth = 320;
    return label;
}

}  // namespace

PairingWindowController::PairingWindowController(platform::Application& app, ServerUserInterface& ui)
    : app_(app), ui_(ui), alive_(std::make_shared<PairingWindowController*>(this)) {}

// With the cell emptied, a later close of the window neither touches this object nor ends the
// pairing through it, so the timer has to be cancelled here.
PairingWindowController::~PairingWindowController() {
    *alive_ = nullptr;
    if (permissionTimer_) permissionTimer_->cancel();
}

// Encodes the text as bytes at error correction level M; version 0 lets the library pick the
// smallest symbol that fits. If encoding fails, the image keeps its name and description but has
// no size and no drawing.
platform::Image PairingWindowController::qr(const std::string& text) {
    platform::Image image;
    image.name = "pairing QR code";
    image.accessibilityDescription = "QR code";
    QRcode* code = QRcode_encodeData(static_cast<int>(text.size()),
                                     reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M);
    if (!code) return image;
    const int modules = code->width;
    const int side = modules + 2 * quietZone;
    std::string path;
    // One rectangle per horizontal run of dark modules keeps the drawing small.
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules;) {
            // The lowest bit of a module's byte is its colour, 1 for dark; the other bits carry
            // details of the symbol's structure and must be masked off.
            if (!(code->data[y * modules + x] & 1)) {
                ++x;
                continue;
            }
            int run = 0;
            while (x + run < modules && (code->data[y * modules + x + run] & 1)) ++run;
#if defined(__GNUC__) && !defined(__clang__)
            // GCC 12 at -O3 reports a possible overlap of 2^63 bytes inside these string
            // concatenations: a known false positive of that version.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
            // Seven dark modules from the top left corner give "M4,4h7v1h-7z": four modules in and
            // down for the margin, then a bar 7 wide and 1 high.
            path += "M" + std::to_string(x + quietZone) + "," + std::to_string(y + quietZone) + "h" +
                    std::to_string(run) + "v1h-" + std::to_string(run) + "z";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
            x += run;
        }
    }
    QRcode_free(code);
    // One unit of the view box is one module. A symbol of 25 modules has a side of 33 with both
    // margins, so the image is 264 points wide.
    image.width = image.height = side * pointsPerModule;
    const std::string size = std::to_string(side * pointsPerModule);
    image.svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + size + "\" height=\"" + size +
                "\" viewBox=\"0 0 " + std::to_string(side) + " " + std::to_string(side) +
                "\" shape-rendering=\"crispEdges\"><rect width=\"" + std::to_string(side) + "\" height=\"" +
                std::to_string(side) + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
    return image;
}

// Shows the first address only, and drops its port when it is the default one; a different port
// stays visible.
std::string PairingWindowController::shownAddress(const std::vector<std::string>& addresses) {
    if (addresses.empty()) return "No network";
    std::string address = addresses.front();
    const std::string suffix = defaultPortSuffix;
    if (address.ends_with(suffix)) address.resize(address.size() - suffix.size());
    return address;
}

// Splits a code of six characters for easier reading, "123456" into "123-456"; a code of another
// length is shown as it is.
std::string PairingWindowController::shownCode(const std::string& code) {
    if (code.size() != 6) return code;
    return code.substr(0, 3) + "-" + code.substr(3);
}

// The window's close handler keeps a plain pointer to `server`, so the server must outlive the
// window.
void PairingWindowController::show(ServerControls& server) {
    // The old window's close handling queues the end of its pairing before the new one opens.
    if (ui_.pairWindow) app_.close(ui_.pairWindow);
    auto opened = server.openPairing();
    // Ends of earlier pairings that the server queued before it opened this one arrive first;
    // they must leave this window open.
    ++ui_.staleEndMarkers;
    // This block queues behind the endings already waiting, so the count drops only after they
    // have run. A counter rather than a flag lets several quick calls overlap, each taking back
    // its own mark.
    app_.queue().async([alive = alive_] {
        if (*alive) --(*alive)->ui_.staleEndMarkers;
    });

    auto window = std::make_shared<platform::Window>("Add device", 380, 470);
    window->closable = true;

    std::vector<std::shared_ptr<platform::View>> views;
    std::string headingText = "Scan with the Corvane Remote app";
    // Without the permission the window starts with the step that grants it, and scanning becomes
    // step 2. The passed `true` makes the system show its own prompt as well.
    if (!platform::Accessibility::isProcessTrusted()) {
        std::weak_ptr<platform::Window> weakWindow = window;
        auto step = permissionStep(app_, true, [&app = app_, weakWindow] {
            if (auto shown = weakWindow.lock()) app.fitToContent(shown);
        });
        if (permissionTimer_) permissionTimer_->cancel();
        permissionTimer_ = step.timer;
        auto separator = std::make_shared<platform::Separator>();
        separator->width = 340;
        views.push_back(step.view);
        views.push_back(separator);
        platform::Accessibility::isProcessTrustedWithOptions(true);
        headingText = "2. " + headingText;
    }

    auto heading = std::make_shared<platform::Label>(headingText);
    heading->fontSize = 15;
    heading->weight = platform::FontWeight::bold;
    // The view has a fixed size whatever the symbol's, so a longer link gives smaller modules, not
    // a larger window.
    auto code = std::make_shared<platform::ImageView>(qr(opened.link.url()));
    code->width = code->height = 280;
    auto instructions = wrapping(
        "Open Corvane Remote on your phone, tap Scan QR code (or Add a computer in its computer list), and scan "
        "this code. You'll be asked to check a 6-digit code before allowing it. This code works once and expires "
        "in 5 minutes.");
    auto separator = std::make_shared<platform::Separator>();
    separator->width = 340;
    auto hint = wrapping("Can't scan? On the phone, choose Enter address instead and type:");
    hint->fontSize = 12;
    hint->color = platform::TextColor::secondary;
    auto addressRow = centred("Address", shownAddress(opened.link.addresses));
    auto codeRow = centred("Code", shownCode(opened.code));
    auto closeButton = std::make_shared<platform::Button>("Close");
    closeButton->action = [alive = alive_] {
        if (*alive) (*alive)->close();
    };

    views.insert(views.end(), {heading, code, instructions, separator, hint, addressRow, codeRow, closeButton});
    auto stack = std::make_shared<platform::StackView>(platform::Orientation::vertical, std::move(views));
    stack->alignment = platform::StackAlignment::center;
    stack->spacing = 12;
    for (double& inset : stack->insets) inset = 20;
    // Half the usual gap, so that the address and the code below it read as a pair.
    stack->setCustomSpacing(6, *addressRow);
    window->content = stack;
    app_.fitToContent(window);

    // Whoever closes the window (the button, the title bar, the next `show`), the poll stops and
    // the pairing ends.
    ServerControls* target = &server;
    // The cell is checked before `target` is used, so nothing is called on the server once the
    // controller is gone.
    window->onWillClose = [alive = alive_, target] {
        auto self = *alive;
        if (!self) return;
        if (self->permissionTimer_) self->permissionTimer_->cancel();
        self->permissionTimer_.reset();
        target->closePairingFromUI();
    };

    ui_.pairWindow = window;
    app_.activate();
    app_.orderFront(window);
}

// Does no cleanup itself: closing through the application runs the window's close handler, which
// stops the timer and ends the pairing. With no window open it does nothing.
void PairingWindowController::close() {
    if (ui_.pairWindow) app_.close(ui_.pairWindow);
}

}  // namespace corvane
