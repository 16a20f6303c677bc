// The menu-bar page's request reader fed arbitrary bytes as one request, as its server hands it
// what a browser (or anything else on this computer) sent: the HTTP parser, the checks of host,
// origin and token, and the parsing of a POSTed action's JSON. An action it lets through is then
// carried out on an application showing a menu, an alert with a text field, an open panel and a
// window, as the page's clicks are.
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/Views.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/WebFront/WebFront.h"

using namespace corvane;
using namespace corvane::platform;

namespace {

// The seeds carry this token.
constexpr std::string_view pageToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

DispatchQueue& appQueue() {
    static DispatchQueue* queue = new DispatchQueue("fuzz page app");
    return *queue;
}

// The window and its views are made once, so their ids are the same for every input (views and
// windows number themselves from one count for the whole process).
const std::shared_ptr<Window>& sharedWindow() {
    static const std::shared_ptr<Window> window = [] {
        auto made = std::make_shared<Window>("Window", 320, 200);
        auto field = std::make_shared<TextField>("text");
        auto button = std::make_shared<Button>("Press");
        auto box = std::make_shared<Checkbox>("Tick");
        made->content = std::make_shared<StackView>(Orientation::vertical,
                                                    std::vector<std::shared_ptr<View>>{field, button, box});
        return made;
    }();
    return window;
}

// A screen with something on it for every kind of action; a fresh application for each input, so
// that one input's clicks never change what the next one finds.
void showEverything(Application& app) {
    app.statusItem().menuNeedsUpdate = [] {
        MenuItem first{"First"};
        first.handler = [](const MenuItem&) {};
        MenuItem more{"More"};
        MenuItem deeper{"Deeper"};
        deeper.handler = [](const MenuItem&) {};
        more.submenu = {deeper, MenuItem::separatorItem()};
        return std::vector<MenuItem>{first, MenuItem::separatorItem(), more};
    };
    app.openStatusMenu();
    Alert alert;
    alert.messageText = "Name";
    alert.buttons = {"Save", "Cancel"};
    alert.textField = std::string("initial");
    app.runAlert(alert, [](const AlertAnswer&) {});
    app.runOpenPanel(OpenPanel{}, [](const std::optional<std::vector<std::string>>&) {});
    app.orderFront(sharedWindow());
    app.showOpened(OpenedItem{OpenedItem::Kind::link, "https://example.org/"});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto request = WebFront::readRequest(bytes, pageToken);
    if (!request) return 0;
    switch (request->serves) {
    case PageRequest::Serves::refusal:
        if (request->status < 400 || request->status > 499) std::abort();
        if (request->action || request->reason.empty()) std::abort();
        return 0;
    case PageRequest::Serves::action:
        if (!request->action || !request->showsToken) std::abort();
        break;
    case PageRequest::Serves::state:
    case PageRequest::Serves::opened:
    case PageRequest::Serves::asset:
        // Nothing but a refusal is served without the token.
        if (!request->showsToken || request->action) std::abort();
        return 0;
    }
    Application app(appQueue());
    showEverything(app);
    request->action(app);
    app.snapshot();
    return 0;
}
