// Reading the front browser tab: Apple events to Safari and Chromium browsers behind the
// automation consent, and Firefox's address bar through its Accessibility tree.
#include "CorvaneConsoleMac/control/BrowserTab.h"

#include <gtest/gtest.h>

#include "tests/control/MacApps.h"

namespace corvane::test {
namespace {

using Kind = BrowserTab::Read::Kind;

// Each test drives one reader against fakes for the running apps, Apple events and Accessibility
// trees. The whole process shares those fakes, so they are reset before and after the test.
// Members are destroyed in reverse order, and log stands before reader because the reader is given
// a function made from it.
class BrowserTabTest : public ::testing::Test {
protected:
    BrowserTabTest() {
        resetMacApps();
        reader.setLog(log.function());
    }
    ~BrowserTabTest() override { resetMacApps(); }

    // Folds a read into one text, so that one comparison checks both kind and address. An address
    // known to be empty gives "address " with the trailing space, which stays distinct from
    // "nothing".
    static std::string describe(const BrowserTab::Read& read) {
        switch (read.kind) {
        case Kind::asking: return "asking";
        case Kind::nothing: return "nothing";
        case Kind::address: return "address " + read.address;
        }
        return "";
    }
    // The same reader serves every call in a test, so what it remembers between reads, such as a
    // problem already logged, is part of what the tests check.
    std::string front() { return describe(reader.frontAddress()); }

    MainQueueThread mainThread;
    LogBook log;
    BrowserTab reader;
    const platform::RunningApplication safari{"com.apple.Safari", "Safari", 51};
    const platform::RunningApplication chrome{"com.google.Chrome", "Google Chrome", 52};
    const platform::RunningApplication firefox{"org.mozilla.firefox", "Firefox", 53};
};

TEST_F(BrowserTabTest, SafariAndChromiumAnswerAGetDataEventForTheFrontTab) {
    EXPECT_EQ(front(), "nothing");  // nothing in front
    putInFront({"com.apple.TextEdit", "TextEdit", 50});
    EXPECT_EQ(front(), "nothing");
    EXPECT_TRUE(AE::sentEvents().empty());

    browserShowing(safari, "https://www.example.com/a");
    EXPECT_EQ(front(), "address https://www.example.com/a");
    browserShowing(chrome, "https://www.example.com/b");
    EXPECT_EQ(front(), "address https://www.example.com/b");
    auto sent = AE::sentEvents();
    // One event per successful read, so index 1 is Chrome's, and its target is Chrome's process
    // identifier 52.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].event.eventClass, AE::fourCharCode("core"));
    EXPECT_EQ(sent[1].event.eventID, AE::fourCharCode("getd"));
    EXPECT_EQ(sent[1].event.target.int32Value(), 52);
    EXPECT_EQ(sent[1].sendMode, 19);        // wait for the reply, never interact
    EXPECT_EQ(sent[1].timeoutTicks, 120);   // 2 s

    // No window: nothing, quietly. Any other error: nothing, said once.
    AE::setScriptableBrowser(52, {AE::fourCharCode("acTa"), AE::fourCharCode("URL "), {}});
    EXPECT_EQ(front(), "nothing");
    AE::setScriptableBrowser(52, {AE::fourCharCode("acTa"), AE::fourCharCode("URL "), {"x"}, AE::errAETimeout});
    EXPECT_EQ(front(), "nothing");
    EXPECT_EQ(front(), "nothing");
    // The whole log is compared: the read without a window adds no line, and the two timed-out
    // reads share one.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"couldn't read com.google.Chrome's front tab (-1712)"});
}

TEST_F(BrowserTabTest, ConsentIsAskedOnceInTheBackgroundAndARefusalIsToldOnce) {
    browserShowing(safari, "https://www.example.com/");
    AE::setAutomationPermission(safari.processIdentifier, AE::errAEEventWouldRequireUserConsent);
    EXPECT_EQ(front(), "asking");
    // The question is put in the background, so the read above returns at once and the test has to
    // wait here for the dialog.
    ASSERT_EQ(AE::waitForConsentDialog(std::chrono::seconds(5)), safari.processIdentifier);
    EXPECT_EQ(front(), "asking");  // while the dialog is up, without asking again
    EXPECT_EQ(AE::consentDialogsShown(), 1);
    EXPECT_TRUE(AE::sentEvents().empty());
    ASSERT_TRUE(AE::answerConsentDialog(safari.processIdentifier, true));
    // The answer arrives in the background too. Waiting for its log line keeps the next read from
    // still finding the question open.
    ASSERT_TRUE(log.waitFor("allowed to read com.apple.Safari's tab address"));
    EXPECT_EQ(front(), "address https://www.example.com/");

    browserShowing(chrome, "https://www.example.com/");
    AE::setAutomationPermission(chrome.processIdentifier, AE::errAEEventWouldRequireUserConsent);
    EXPECT_EQ(front(), "asking");
    ASSERT_EQ(AE::waitForConsentDialog(std::chrono::seconds(5)), chrome.processIdentifier);
    ASSERT_TRUE(AE::answerConsentDialog(chrome.processIdentifier, false));
    ASSERT_TRUE(log.waitFor("not allowed to read com.google.Chrome's tab address (-1743)"));
    EXPECT_EQ(front(), "nothing");
    EXPECT_EQ(front(), "nothing");
    // The whole log in order proves that each browser was asked once and that the way to the
    // setting was told once, although two reads followed the refusal.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "asking macOS to let Corvane Remote read com.apple.Safari's tab address",
                               "allowed to read com.apple.Safari's tab address",
                               "asking macOS to let Corvane Remote read com.google.Chrome's tab address",
                               "not allowed to read com.google.Chrome's tab address (-1743)",
                               "not allowed to read com.google.Chrome's tab address: System Settings \xE2\x80\xBA "
                               "Privacy & Security \xE2\x80\xBA Automation \xE2\x80\xBA Corvane Remote"}));
}

TEST_F(BrowserTabTest, FirefoxsAddressBarIsFoundOutsideTheWebPage) {
    // Without a value the node gets no AXValue attribute at all, which differs from holding an
    // empty text. idKey picks the attribute that carries the identifier.
    auto field = [](const std::string& id, std::optional<std::string> value, const char* idKey = "AXDOMIdentifier") {
        auto node = AX::Node::make("AXTextField", {{idKey, id}});
        if (value) node->attributes["AXValue"] = *value;
        return node;
    };
    // The page comes first and holds a field posing as the address bar.
    auto page = AX::Node::make("AXWebArea", {}, {field("urlbar-input", "https://fake.example/")});
    // The toolbar's first field has another identifier, so being a text field outside the page
    // isn't enough to be taken.
    auto toolbar = AX::Node::make("AXToolbar", {}, {field("search", "x"), field("urlbar-input", "https://real.example/")});
    auto window = AX::Node::make("AXWindow", {}, {page, toolbar});
    AX::setApplication(firefox.processIdentifier, AX::Node::make("AXApplication", {{"AXFocusedWindow", window}}));
    putInFront(firefox);
    EXPECT_EQ(front(), "address https://real.example/");

    // An empty field, found by its plain identifier; no window at all: the empty address.
    toolbar->attributes["AXChildren"] = std::vector<NodeRef>{field("urlbar-input", std::nullopt, "AXIdentifier")};
    EXPECT_EQ(front(), "address ");
    AX::setApplication(firefox.processIdentifier, AX::Node::make("AXApplication"));
    EXPECT_EQ(front(), "address ");

    // A window whose only address field is in the page: nothing, said once.
    toolbar->attributes.erase("AXChildren");
    // The window is the same node as before and its toolbar has just lost its children, so the
    // only urlbar-input left is the one inside the page.
    AX::setApplication(firefox.processIdentifier, AX::Node::make("AXApplication", {{"AXFocusedWindow", window}}));
    EXPECT_EQ(front(), "nothing");
    EXPECT_EQ(front(), "nothing");
    EXPECT_EQ(log.count("couldn't find Firefox's address bar"), 1u);

    AX::setProcessTrusted(false);
    EXPECT_EQ(front(), "nothing");
    EXPECT_EQ(log.lines().back(), "can't read Firefox's address bar: Corvane Remote needs Accessibility");
}

TEST_F(BrowserTabTest, FirefoxsSearchStopsAfter1500Elements) {
    std::vector<NodeRef> fields;
    // With 3000 groups ahead of it, the address field lies well past the point where the search
    // gives up.
    for (int i = 0; i < 3000; ++i) fields.push_back(AX::Node::make("AXGroup"));
    fields.push_back(AX::Node::make("AXTextField", {{"AXDOMIdentifier", std::string("urlbar-input")}}));
    auto window = AX::Node::make("AXWindow", {}, fields);
    AX::setApplication(firefox.processIdentifier, AX::Node::make("AXApplication", {{"AXFocusedWindow", window}}));
    putInFront(firefox);
    EXPECT_EQ(front(), "nothing");
    // Counting reads of the role shows that the search ended early, rather than walking everything
    // and missing the field. On a Mac such reads are calls into another process, so a very large
    // window would otherwise hold up the reader.
    EXPECT_EQ(AX::attributeReads("AXRole"), 1500u);
}

}  // namespace
}  // namespace corvane::test
