// The "Add device" window: what it shows, one window at a time, and the pairing ending with it.
#include <gtest/gtest.h>
#include <qrencode.h>

#include <regex>

#include "CorvaneConsoleMac/app/PairingWindow.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {
namespace {

// Answers like the server: every close is reported back through `pairingEnded` on the
// application's queue, queued before the next pairing opens.
struct FakeServer : ServerControls {
    // Both pointers are set in SetUp, once the fixture's members exist. closePairingFromUI uses
    // them unchecked, so a server that skipped that step could not be closed.
    platform::Application* app = nullptr;
    ServerUserInterface* ui = nullptr;
    // The count also makes each pairing distinct: it fills the link's 16 bytes and ends the code,
    // so the first pairing has sixteen 1s and "AB1001", the second sixteen 2s and "AB1002".
    int opened = 0;
    int closes = 0;
    std::vector<std::string> addresses{"192.168.1.20:47317"};

    OpenedPairing openPairing() override {
        ++opened;
        PairLink link{Bytes(32, 7), Bytes(16, static_cast<std::uint8_t>(opened)), "Studio Mac", addresses, false};
        return {link, "AB" + std::to_string(1000 + opened)};
    }
    void closePairingFromUI() override {
        ++closes;
        // Queued, not called directly: the report runs only after the block now on the queue has
        // finished. When show() replaces a window, the old pairing's end therefore arrives with
        // the new window already up.
        app->queue().async([this] { ui->pairingEnded(); });
    }
    void setPaused(bool) override {}
    void removePhone(const std::string&) override {}
    void setPhoneNickname(const std::string&, std::optional<std::string>) override {}
    void setComputerNickname(std::optional<std::string>) override {}
    void sendText(std::string, bool, const std::string&) override {}
    void offer(std::vector<std::string>, const std::string&) override {}
    std::vector<ActivePhone> activePhones() override { return {}; }
    std::string computerName() override { return "Studio Mac"; }
};

// Puts a view before its children and keeps the children's order, so the searches below return the
// first match in the order of the window's layout.
void collect(const std::shared_ptr<platform::View>& view, std::vector<std::shared_ptr<platform::View>>& out) {
    out.push_back(view);
    for (const auto& child : view->children()) collect(child, out);
}

class PairingWindowTest : public ::testing::Test {
protected:
    // Order matters: each member is built from the ones above it, and destruction runs the other
    // way, so the controller and interface go before the application, queue and clock.
    ManualClock clock;
    DispatchQueue queue{"ui", clock};
    platform::Application app{queue};
    ServerUserInterface ui{app};
    PairingWindowController controller{app, ui};
    FakeServer server;

    void SetUp() override {
        server.app = &app;
        server.ui = &ui;
    }
    void TearDown() override {
        // An empty sync returns once everything queued before it has run. Without it a late
        // pairingEnded could run while the fixture is being destroyed.
        queue.sync([] {});
        // The trust flag is static and outlives the fixture, so a test that withdrew it would
        // change the ones after it.
        platform::Accessibility::setProcessTrusted(true);
    }

    void show() {
        queue.sync([&] { controller.show(server); });
        queue.sync([] {});  // what the server reported meanwhile
    }
    std::vector<std::shared_ptr<platform::View>> views() {
        std::vector<std::shared_ptr<platform::View>> all;
        // With no window the list stays empty, so texts() is empty and first() and withText() give
        // null instead of failing.
        if (auto w = controller.window()) collect(w->content, all);
        return all;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& v : views())
            if (auto label = std::dynamic_pointer_cast<platform::Label>(v)) out.push_back(label->text);
        return out;
    }
    template <class T>
    std::shared_ptr<T> first() {
        for (const auto& v : views())
            if (auto t = std::dynamic_pointer_cast<T>(v)) return t;
        return nullptr;
    }
    std::shared_ptr<platform::View> withText(const std::string& text) {
        for (const auto& v : views()) {
            if (auto label = std::dynamic_pointer_cast<platform::Label>(v); label && label->text == text) return v;
            if (auto button = std::dynamic_pointer_cast<platform::Button>(v); button && button->title == text) return v;
        }
        return nullptr;
    }
    bool open() {
        // False both when the controller has no window and when it has one that is off the screen.
        return queue.sync([&] { return controller.window() && app.isVisible(*controller.window()); });
    }
};

TEST_F(PairingWindowTest, ShowsTheCodeTheAddressAndTheQRCodeOfTheLink) {
    show();
    ASSERT_TRUE(open());
    EXPECT_EQ(controller.window()->title, "Add device");
    auto t = texts();
    EXPECT_EQ(t.front(), "Scan with the Corvane Remote app");
    // The first pairing's "AB1001" is shown in two groups of three.
    EXPECT_NE(std::find(t.begin(), t.end(), "AB1-001"), t.end());
    EXPECT_NE(std::find(t.begin(), t.end(), "192.168.1.20"), t.end());
    EXPECT_NE(std::find(t.begin(), t.end(), "Can't scan? On the phone, choose Enter address instead and type:"),
              t.end());

    auto image = first<platform::ImageView>();
    ASSERT_TRUE(image);
    ASSERT_FALSE(image->image.svg.empty());
    // Rebuilds the link that the fake server gave for its first pairing. Every field has to match,
    // since the QR code compared below is made from the resulting URL.
    PairLink link{Bytes(32, 7), Bytes(16, 1), "Studio Mac", server.addresses, false};
    std::string url = link.url();
    // Version 0 lets libqrencode pick the smallest size that fits. The correction level must be
    // the one the window uses, or the two patterns would differ.
    QRcode* code = QRcode_encodeString8bit(url.c_str(), 0, QR_ECLEVEL_M);
    ASSERT_NE(code, nullptr);
    int dark = 0;
    // Only the lowest bit of a module's byte tells dark from light; libqrencode keeps other flags
    // in the higher bits.
    for (int i = 0; i < code->width * code->width; ++i) dark += code->data[i] & 1;
    // Four light modules on either side form the quiet zone. A code 41 modules wide gives a side
    // of 49 and, at 8 per module, an image 392 wide.
    const int side = code->width + 8;
    QRcode_free(code);
    const auto& svg = image->image.svg;
    EXPECT_NE(svg.find("viewBox=\"0 0 " + std::to_string(side) + " " + std::to_string(side) + "\""),
              std::string::npos);
    int drawn = 0;
    // The picture draws each horizontal run of dark modules as one piece, "h7v1" for seven of
    // them, so the run lengths add up to the number of dark modules.
    std::regex run("h(\\d+)v1");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), run); it != std::sregex_iterator(); ++it)
        drawn += std::stoi((*it)[1]);
    EXPECT_EQ(drawn, dark);
    EXPECT_EQ(image->image.width, side * 8);
}

TEST_F(PairingWindowTest, AddressAndCodeAsShown) {
    using C = PairingWindowController;
    // Only the first address is shown, and port 47317 is left off; the next case keeps 50000
    // because the phone's user would have to type it.
    EXPECT_EQ(C::shownAddress({"10.0.0.2:47317", "10.0.0.3:47317"}), "10.0.0.2");
    EXPECT_EQ(C::shownAddress({"10.0.0.2:50000"}), "10.0.0.2:50000");
    EXPECT_EQ(C::shownAddress({}), "No network");
    EXPECT_EQ(C::shownCode("K7QM2X"), "K7Q-M2X");
}

TEST_F(PairingWindowTest, OpeningAgainClosesThePreviousWindowAndKeepsTheNewOne) {
    show();
    // Holding the old window keeps it alive, so its visibility can still be asked about after the
    // controller has moved on.
    auto old = controller.window();
    show();
    EXPECT_EQ(server.opened, 2);
    EXPECT_EQ(server.closes, 1);  // the old pairing closed before the new one opened
    queue.sync([] {});
    ASSERT_TRUE(open());  // the old pairing's end left the new window open
    EXPECT_NE(controller.window(), old);
    EXPECT_FALSE(queue.sync([&] { return app.isVisible(*old); }));
    auto t = texts();
    EXPECT_NE(std::find(t.begin(), t.end(), "AB1-002"), t.end());
}

TEST_F(PairingWindowTest, TheCloseButtonEndsThePairingOnce) {
    show();
    auto button = first<platform::Button>();
    ASSERT_TRUE(button);
    EXPECT_EQ(button->title, "Close");
    queue.sync([&] { EXPECT_TRUE(app.clickView(button->id())); });
    queue.sync([] {});
    EXPECT_EQ(server.closes, 1);
    EXPECT_FALSE(controller.window());  // the server's report forgot it
    // With no window left, closing again must not reach the server, so the count stays at one.
    queue.sync([&] { controller.close(); });
    EXPECT_EQ(server.closes, 1);
}

TEST_F(PairingWindowTest, TheServerEndingThePairingClosesTheWindow) {
    show();
    auto window = controller.window();
    // Called as the server would when it ends the pairing itself, with no click and no close from
    // the window first.
    queue.sync([&] { ui.pairingEnded(); });
    EXPECT_FALSE(controller.window());
    // This sync also lets the second pairingEnded run, the one queued by the fake server when the
    // window closed; it finds nothing left to close.
    EXPECT_FALSE(queue.sync([&] { return app.isVisible(*window); }));
    EXPECT_EQ(server.closes, 1);  // the close handling still tells the server, which ignores it
}

TEST_F(PairingWindowTest, WithoutAccessibilityTheStepComesFirstAndCollapsesOnceAllowed) {
    // Has to come before show(), so that the window is built with the permission step in it.
    platform::Accessibility::setProcessTrusted(false);
    // The prompt count belongs to the process, not to this test, so only its growth is compared.
    const int prompts = platform::Accessibility::promptsShown();
    show();
    auto t = texts();
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[0], "1. Allow Corvane Remote to control this Mac");
    EXPECT_NE(std::find(t.begin(), t.end(), "2. Scan with the Corvane Remote app"), t.end());
    EXPECT_EQ(platform::Accessibility::promptsShown(), prompts + 1);  // the system's own prompt too
    EXPECT_TRUE(controller.polling());

    // The workspace is shared as well; clearing it makes the exact comparison below cover this
    // button press alone.
    platform::Workspace::shared().clearOpened();
    auto settings = withText("Open System Settings");
    ASSERT_TRUE(settings);
    queue.sync([&] { EXPECT_TRUE(app.pressReturn()); });  // the step's button is the default one
    EXPECT_EQ(platform::Workspace::shared().opened(),
              std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"});

    std::shared_ptr<platform::View> explanation;
    for (const auto& v : views())
        if (auto label = std::dynamic_pointer_cast<platform::Label>(v); label && label->text.starts_with("So your phone"))
            explanation = v;
    ASSERT_TRUE(explanation);
    // The confirmation is in the view tree from the start and merely hidden, which is why it can
    // be found before permission is given.
    auto confirmation = withText("✓  Control allowed");
    ASSERT_TRUE(confirmation);
    const int fittings = controller.window()->fittings;
    // One poll while permission is still missing must leave the step as it was.
    clock.advance(seconds(1.0));
    EXPECT_TRUE(confirmation->hidden);

    platform::Accessibility::setProcessTrusted(true);
    // The change is noticed by the next poll, a second later, not at the moment the flag is set.
    clock.advance(seconds(1.0));
    queue.sync([&] {
        EXPECT_FALSE(confirmation->hidden);
        EXPECT_TRUE(explanation->hidden);
        EXPECT_TRUE(settings->hidden);
        EXPECT_EQ(controller.window()->fittings, fittings + 1);  // shrunk to what is left
    });
    EXPECT_FALSE(controller.polling());
    EXPECT_TRUE(open());
}

TEST_F(PairingWindowTest, ClosingTheWindowStopsThePermissionPoll) {
    platform::Accessibility::setProcessTrusted(false);
    show();
    ASSERT_TRUE(controller.polling());
    // Closes the window by its id, as a person would, without going through the controller's own
    // close().
    queue.sync([&] { EXPECT_TRUE(app.closeWindow(controller.window()->id())); });
    queue.sync([] {});
    EXPECT_FALSE(controller.polling());
    EXPECT_EQ(server.closes, 1);
    // No timer may remain on the manual clock, or the poll would go on for a window that is gone.
    EXPECT_EQ(clock.pending(), 0u);
}

}  // namespace
}  // namespace corvane
