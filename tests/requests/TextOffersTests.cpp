// Clipboard text sent from the Mac's menu to a phone: the push, the phone turning it down, and the
// warnings when it cannot go.
#include <gtest/gtest.h>

#include "CorvaneConsoleMac/requests/TextOffers.h"
#include "CorvaneCore/requests/TransferLimits.h"
#include "tests/support/ServerHarness.h"
#include "tests/support/ServerProbe.h"

namespace corvane {
namespace {

using test::ServerHarness;

TEST(TextOffers, PushesAreNumberedAndADeclineWarnsOnce) {
    ServerHarness mac;
    auto phone = mac.pairedPhone("Pixel");
    const std::string pid = phone->identity().pid();
    mac.areas().textOffers->sendText("first", false, pid);
    EXPECT_EQ(phone->waitFor("clip.push"),
              (Message{{"t", "clip.push"}, {"push", 1}, {"text", "first"}, {"truncated", false}}));
    mac.areas().textOffers->sendText("second, cut", true, pid);
    EXPECT_EQ(phone->waitFor("clip.push"),
              (Message{{"t", "clip.push"}, {"push", 2}, {"text", "second, cut"}, {"truncated", true}}));
    EXPECT_TRUE(mac.waitForLog("sent clipboard text to "));

    phone->send({{"t", "clip.decline"}, {"push", 2}});
    phone->send({{"t", "clip.decline"}, {"push", 2}});  // already declined
    phone->send({{"t", "clip.decline"}, {"push", 7}});  // never sent
    phone->send({{"t", "clip.decline"}});
    phone->ping();
    auto warning = mac.ui().waitForWarning(0);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->title, "The text wasn't sent");
    EXPECT_EQ(warning->text, "Pixel didn't take it.");
    EXPECT_FALSE(mac.ui().waitForWarning(1, std::chrono::milliseconds(200)));
}

TEST(TextOffers, TextThatCannotBeSentIsNeverReportedAsSent) {
    ServerHarness mac;
    auto phone = mac.pairedPhone("Pixel");
    // The menu cuts the clipboard to what one message holds; a text past that is not sent, and the
    // user hears so instead of the log claiming it went.
    mac.areas().textOffers->sendText(std::string(12000, '"'), false, phone->identity().pid());
    auto warning = mac.ui().waitForWarning(0);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->title, "The text wasn't sent");
    EXPECT_EQ(warning->text, "It couldn't be sent to Pixel.");
    EXPECT_TRUE(mac.waitForLog("couldn't send \"clip.push\" to a phone: it was over 16384 bytes"));
    EXPECT_FALSE(mac.waitForLog("sent clipboard text to ", test::Millis(0)));

    auto limited = ClipText::limit(std::string(12000, '"'));
    mac.areas().textOffers->sendText(limited.text, limited.truncated, phone->identity().pid());
    EXPECT_EQ(phone->waitFor("clip.push")["text"], std::string(6000, '"'));
}

TEST(TextOffers, AnOldOrAbsentPhoneGetsNothingAndTheUserIsTold) {
    ServerHarness mac;
    mac.areas().textOffers->sendText("hello", false, "nobody");
    auto absent = mac.ui().waitForWarning(0);
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->title, "The phone isn't connected");
    EXPECT_EQ(absent->text, "Open Corvane Remote on the phone, then try again.");

    auto paired = mac.pairedPhone("Pixel");
    auto identity = paired->identity();
    paired->close();
    // The first session must be gone, or the text could go to it instead.
    ASSERT_TRUE(mac.ui().waitUntil([&] { return mac.onQueue([&] { return test::ServerProbe(mac.server()).conns().empty(); }); }));
    auto old = mac.phone(identity);
    old.handshake(mac.store().identityPublicKey());
    old.hello("connect", {{"proto_version", "1.26.9"}});
    old.waitFor("welcome");
    mac.areas().textOffers->sendText("hello", false, identity.pid());
    auto update = mac.ui().waitForWarning(1);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->title, "Update Corvane Remote on Pixel");
    old.ping();
    EXPECT_FALSE(old.receive(test::Millis(200)));
}

}  // namespace
}  // namespace corvane
