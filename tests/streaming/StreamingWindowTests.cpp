// The "Streaming apps" window over a controller and a fake OBS: its status line follows the
// state, and a secret typed into it reaches the keychain and is never shown again.
#include <gtest/gtest.h>

#include "CorvaneConsoleMac/streaming/StreamingWindow.h"
#include "tests/streaming/StreamingRig.h"

namespace corvane {
namespace {

using platform::TextColor;
using test::FakeOBS;
using test::StreamingRig;

// statusOf is called here with plain values, so the wording and colour are checked with no window,
// rig or connection. The rows also show which input wins: a connected app gets the green line,
// with the version left out when there is none, and an app name other than obs or streamlabs reads
// the same as no app at all.
TEST(StreamingWindowStatus, EveryRowOfTheTable) {
    using Opt = std::optional<std::string>;
    struct Case {
        Opt app;
        bool connected;
        Opt problem, version;
        const char* text;
        TextColor color;
    } cases[] = {
        {std::nullopt, false, std::nullopt, std::nullopt,
         "Neither OBS nor Streamlabs is open. Open one on this Mac and Corvane Remote connects by itself.", TextColor::secondary},
        {"obs", true, std::nullopt, "30.2.0", "✓  Connected to OBS 30.2.0.", TextColor::green},
        {"obs", true, std::nullopt, std::nullopt, "✓  Connected to OBS.", TextColor::green},
        {"streamlabs", true, std::nullopt, "1.2", "✓  Connected to Streamlabs 1.2.", TextColor::green},
        {"streamlabs", false, "needs_password", std::nullopt,
         "Corvane Remote needs Streamlabs' Remote Control token. Copy it from Streamlabs (Settings › Remote Control, "
         "click the QR code) and enter it below.",
         TextColor::orange},
        {"streamlabs", false, std::nullopt, std::nullopt, "Connecting to Streamlabs…", TextColor::label},
        {"obs", false, "needs_setup", std::nullopt,
         "Turn on OBS's WebSocket server: in OBS, choose Tools › WebSocket Server Settings, then tick Enable WebSocket "
         "server.",
         TextColor::label},
        {"obs", false, "needs_password", std::nullopt,
         "Corvane Remote couldn't sign in to OBS. Enter OBS's server password below.", TextColor::orange},
        {"obs", false, std::nullopt, std::nullopt, "Connecting to OBS…", TextColor::label},
        {"other", false, std::nullopt, std::nullopt,
         "Neither OBS nor Streamlabs is open. Open one on this Mac and Corvane Remote connects by itself.", TextColor::secondary},
    };
    for (const auto& c : cases) {
        auto [text, color] = StreamingWindow::statusOf(c.app, c.connected, c.problem, c.version);
        EXPECT_EQ(text, c.text);
        // The loop gives no row number, so the expected text is printed to tell which row had the
        // wrong colour.
        EXPECT_EQ(color, c.color) << c.text;
    }
    // This case stays out of the table because only the start of its text is pinned. rfind with
    // position 0 can match nowhere but at the very beginning, so a result of 0 means "starts
    // with".
    auto [old, color] = StreamingWindow::statusOf("obs", false, "too_old", std::nullopt);
    EXPECT_EQ(old.rfind("This needs OBS 28 or later. ", 0), 0u);
    EXPECT_EQ(old.find("http"), std::string::npos);
}

// Follows one password from the field to the keychain and on to a live connection, then through
// closing, reopening and clearing. The fake OBS accepts only s3cret, so the green status proves
// that the stored value was the one used.
TEST(StreamingWindow, SavingAPasswordConnectsAndShowsOnlySaved) {
    FakeOBS obs("s3cret");
    StreamingRig rig;
    rig.obsSettings(obs.port(), std::nullopt);
    rig.apps->set("obs", StreamingAppRun{});
    rig.start();
    platform::Application app{DispatchQueue::main()};
    // The window is built, attached and shown inside onMain, then handed out as a unique_ptr.
    // Later steps go back through onMain to type, save or close.
    auto window = rig.onMain([&] {
        auto w = std::make_unique<StreamingWindow>(app);
        w->attach(rig.streaming);
        w->show();
        return w;
    });
    auto status = [&] { return rig.onMain([&] { return window->status()->text; }); };
    EXPECT_EQ(status(), "Corvane Remote couldn't sign in to OBS. Enter OBS's server password below.");
    EXPECT_EQ(rig.onMain([&] { return window->passwordField()->placeholder; }), "Password");

    rig.onMain([&] {
        // The padding is deliberate: the blanks and the newline must be trimmed before saving, so
        // "  s3cret \n" is stored as "s3cret".
        window->passwordField()->setTextFromFront("  s3cret \n");
        window->savePassword();
    });
    EXPECT_EQ(rig.passwords->get("obs"), "s3cret");
    EXPECT_EQ(rig.onMain([&] { return window->passwordField()->text; }), "");
    EXPECT_EQ(rig.onMain([&] { return window->passwordField()->placeholder; }), "Password saved");
    // Signing in finishes some time after savePassword returns, so this waits for the text instead
    // of reading it once.
    ASSERT_TRUE(rig.until([&] { return window->status()->text == "✓  Connected to OBS 30.2.0."; }));
    EXPECT_EQ(rig.onMain([&] { return window->status()->color; }), TextColor::green);
    // The whole content tree is dumped as one string, so the search covers everything the window
    // describes and not just the password field.
    const std::string page = rig.onMain([&] { return window->window()->content->describe().dump(); });
    EXPECT_EQ(page.find("s3cret"), std::string::npos);

    // Closed and opened again: built anew, the secret still only "saved"; an empty save forgets it.
    rig.onMain([&] {
        app.close(window->window());
        window->show();
    });
    EXPECT_EQ(rig.onMain([&] { return window->passwordField()->placeholder; }), "Password saved");
    rig.onMain([&] {
        window->tokenField()->setTextFromFront("tok");
        window->saveToken();
        // Three blanks trim down to nothing, which removes the obs entry instead of storing an
        // empty password. The token saved just before sits under its own key and must survive.
        window->passwordField()->setTextFromFront("   ");
        window->savePassword();
    });
    EXPECT_FALSE(rig.passwords->get("obs"));
    EXPECT_EQ(rig.passwords->get("streamlabs"), "tok");
    EXPECT_EQ(rig.onMain([&] { return window->passwordField()->placeholder; }), "Password");
    EXPECT_EQ(rig.onMain([&] { return window->tokenField()->placeholder; }), "Token saved");
    // The window is destroyed inside onMain, as it was created, instead of being left to the end
    // of the test body.
    rig.onMain([&] { window.reset(); });
}

}  // namespace
}  // namespace corvane
