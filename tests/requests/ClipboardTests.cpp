// The clipboard both ways over a real session: "clip.set" puts text on the Mac's pasteboard,
// "clip.get" reads it back within the clipboard limit.
#include <gtest/gtest.h>

#include "CorvaneConsoleMac/requests/MacSmallRequests.h"
#include "Platform/AppKit/Pasteboard.h"
#include "tests/support/ServerHarness.h"

namespace corvane {
namespace {

using test::ServerHarness;

// Sends requests one at a time over a paired phone's session, checks each reply, and looks at the
// pasteboard directly to see what a request did or left alone. The pasteboard comes from general()
// and the fixture never resets it, so a test that depends on its starting content has to set or
// clear it first. `mac` must stay declared before `phone`, which is made from it.
class Clipboard : public ::testing::Test {
protected:
    ServerHarness mac;
    std::unique_ptr<test::PhoneClient> phone = mac.pairedPhone("Pixel");
    platform::Pasteboard& pasteboard = platform::Pasteboard::general();

    // Skips "state" messages and returns the first other one without matching its id, so a second
    // request must wait for the first one's reply.
    Message ask(const Message& request) {
        phone->send(request);
        for (;;) {
            auto reply = phone->receive();
            if (!reply) throw std::runtime_error("no reply to " + request.dump());
            if ((*reply)["t"] != "state") return *reply;
        }
    }
};

TEST_F(Clipboard, SetPutsTheTextOnThePasteboardWithinTheLimit) {
    EXPECT_EQ(ask({{"t", "clip.set"}, {"id", 5}, {"text", "hello from the phone"}}), (Message{{"t", "ok"}, {"id", 5}}));
    EXPECT_EQ(pasteboard.string(), std::optional<std::string>("hello from the phone"));
    // Exactly at the limit: 12000 bytes are taken, and the 12001 sent below are refused.
    const std::string full(12000, 'x');
    EXPECT_EQ(ask({{"t", "clip.set"}, {"text", full}, {"id", 6}}), (Message{{"t", "ok"}, {"id", 6}}));
    EXPECT_EQ(pasteboard.string(), std::optional<std::string>(full));

    EXPECT_EQ(ask({{"t", "clip.set"}, {"text", full + "x"}, {"id", 7}}),
              (Message{{"t", "err"}, {"id", 7}, {"code", "too_large"}}));
    EXPECT_EQ(ask({{"t", "clip.set"}, {"id", 8}}), (Message{{"t", "err"}, {"id", 8}, {"code", "bad_request"}}));
    EXPECT_EQ(pasteboard.string(), std::optional<std::string>(full));  // refused texts changed nothing
}

TEST_F(Clipboard, GetReadsThePasteboardCutToTheLimit) {
    pasteboard.clearContents();
    pasteboard.setString("caf\xC3\xA9");
    EXPECT_EQ(ask({{"t", "clip.get"}, {"id", 1}}),
              (Message{{"t", "clip"}, {"id", 1}, {"text", "caf\xC3\xA9"}, {"truncated", false}}));

    // The limit counts bytes: 11999 plus the two of "\xC3\xA9" make 12001. The cut drops that
    // character whole, leaving 11999 bytes and no broken UTF-8.
    pasteboard.setString(std::string(11999, 'a') + "\xC3\xA9");  // the last character would cross the limit
    auto reply = ask({{"t", "clip.get"}});
    EXPECT_EQ(reply["id"], 0);
    EXPECT_EQ(reply["text"], std::string(11999, 'a'));
    EXPECT_EQ(reply["truncated"], true);

    // With no text to read, the reply is an empty string, not an error.
    pasteboard.setImageWithoutText();
    EXPECT_EQ(ask({{"t", "clip.get"}, {"id", 2}}),
              (Message{{"t", "clip"}, {"id", 2}, {"text", ""}, {"truncated", false}}));
}

TEST_F(Clipboard, ADryRunLeavesThePasteboardAloneAndTheRestIsNotSupportedYet) {
    mac.onQueue([&] { mac.server().requests.mac = std::make_shared<MacSmallRequests>(true); });
    pasteboard.clearContents();
    // The count would also reveal a clear, which the nullopt check alone would miss.
    const int changes = pasteboard.changeCount();
    EXPECT_EQ(ask({{"t", "clip.set"}, {"id", 3}, {"text", "ignored"}}), (Message{{"t", "ok"}, {"id", 3}}));
    EXPECT_EQ(pasteboard.changeCount(), changes);
    EXPECT_EQ(pasteboard.string(), std::nullopt);
    EXPECT_EQ(ask({{"t", "apps.list"}, {"id", 4}}),
              (Message{{"t", "err"}, {"id", 4}, {"code", "not_supported"}, {"detail", "apps.list"}}));
}

}  // namespace
}  // namespace corvane
