// Pairing end to end: real phones over loopback TCP against a server in this process.
#include <gtest/gtest.h>

#include <atomic>

#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/link/Identifiers.h"
#include "tests/support/ServerHarness.h"
#include "tests/support/ServerProbe.h"

namespace corvane::test {
namespace {

using Outcome = RecordingServerUI::Outcome;

// The warning texts are compared whole, so a change of wording on the server's side has to be made
// here too. The 3 in this one is the count that TheThirdWrongCodeClosesTheWindowAndWarns runs
// through.
const std::string kWrongCodesText =
    "Someone typed a wrong pairing code 3 times, so the window was closed. Click Add device to try again.";
const std::string kSecondKeyText =
    "Another device tried to use this pairing code. If that wasn't you, the code may have been seen. Click Add "
    "device to try again.";
const std::string kBadRevealText =
    "The phone's security check didn't match, so pairing was stopped. If that wasn't you, someone may be trying to "
    "get in between. Click Add device to try again.";

// GoogleTest builds a new fixture for each test, so each starts with a server harness of its own:
// stored phones, wrong-code counts and key-request limits do not carry over from one test to the
// next.
class PairingTest : public ::testing::Test {
protected:
    ServerHarness mac;

    // The window counts as open for as long as the server holds a pairing value. That value
    // belongs to the server's queue, so it is read there and not from the test's thread.
    bool windowOpen() {
        return mac.onQueue([this] { return test::ServerProbe(mac.server()).pairing().has_value(); });
    }
    // A phone that passed the code check and waits, commitment unrevealed.
    std::unique_ptr<PhoneClient> pendingPhone(const PairLink& link, const std::string& code,
                                              PhoneIdentity identity = PhoneIdentity::generate()) {
        // Stops right after "pair.pending", so the caller decides what comes next: a true reveal,
        // a false one, a second connection or a hang-up. The check is an EXPECT because
        // GoogleTest's ASSERT macros can only be used in functions that return void, and this one
        // returns the phone.
        auto phone = std::make_unique<PhoneClient>("127.0.0.1", mac.port(), std::move(identity));
        phone->handshake(link.computerKey);
        auto answer = phone->pairHello(PairAdmission::byCode(code));
        EXPECT_EQ(answer.value("t", ""), "pair.pending") << answer.dump();
        return phone;
    }
};

TEST_F(PairingTest, ByTypedCodeAllowGivesPairOkWelcomeStateAndStoresThePhone) {
    auto [link, code] = mac.openPairing();
    ASSERT_EQ(code.size(), 6u);
    PhoneClient phone = mac.phone();
    // Typed the way people type it: lower case, a space and a hyphen between the halves.
    std::string typed = " " + code.substr(0, 3) + " - " + code.substr(3) + "\t";
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF. A code such as "ABC123" goes out as " abc - 123" with a tab at the end, 11
    // characters that must still match.
    for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The phone works out its own check code here. The dialog must show the same one further down,
    // since comparing the two is how the user knows which phone is asking.
    std::string check = phone.startPairing(PairAdmission::byCode(typed), std::nullopt, "Anna’s phone");

    auto approval = mac.ui().waitForApproval();
    ASSERT_TRUE(approval);
    EXPECT_EQ(approval->title, "Allow \u201CAnna’s phone\u201D to control this Mac?");
    EXPECT_EQ(approval->detail, "Only allow it if your phone shows " + check + ".");
    EXPECT_EQ(approval->allow, "Allow");
    EXPECT_EQ(approval->timeoutSeconds, 120);
    // The server keeps its own count of approvals on screen. It is 1 while the dialog waits and
    // must be back at 0 at the end of the test, or the answered dialog would still be counted.
    EXPECT_EQ(mac.onQueue([&] { return test::ServerProbe(mac.server()).gates().approvalsOnScreen; }), 1);
    ASSERT_TRUE(mac.ui().answer(approval->id, true));

    auto ok = phone.expect("pair.ok");
    EXPECT_EQ(ok["pid"], phone.identity().pid());
    EXPECT_EQ(ok["discovery_key"], base64URL(mac.store().discoveryKey()));
    phone.expect("welcome");
    phone.expect("state");

    auto phones = mac.store().phones();
    ASSERT_EQ(phones.size(), 1u);
    EXPECT_EQ(phones[0].publicKey, phone.identity().publicKey);
    EXPECT_EQ(phones[0].name, "Anna’s phone");
    EXPECT_TRUE(mac.waitForLog("pairing request"));
    EXPECT_TRUE(mac.ui().waitUntil([&] { return mac.ui().pairingEndedCount() == 1; }));
    EXPECT_FALSE(windowOpen());
    EXPECT_EQ(mac.onQueue([&] { return test::ServerProbe(mac.server()).gates().approvalsOnScreen; }), 0);
    // The approval's completion must run once and no more, even though answering it also ends the
    // window.
    EXPECT_EQ(mac.ui().completions(approval->id), 1);
}

// Text after U+202E is drawn from right to left, so " ,wollA" would read as "Allow, " on the
// dialog. The test follows the name to the places it reaches: title, log and list of connected
// phones show the replacement character, while the store returns the name unchanged.
TEST_F(PairingTest, ANameThatWouldTurnTheDialogAroundIsShownWithoutItsControls) {
    // A right-to-left override in the name would reverse the rest of the title; the name is kept
    // as the phone gave it, but every screen and the log show the override as U+FFFD.
    const std::string name = "Bob\u202E ,wollA";
    auto [link, code] = mac.openPairing();
    PhoneClient phone = mac.phone();
    phone.startPairing(PairAdmission::byCode(code), std::nullopt, name);
    auto approval = mac.ui().waitForApproval();
    ASSERT_TRUE(approval);
    EXPECT_EQ(approval->title, "Allow \u201CBob\uFFFD ,wollA\u201D to control this Mac?");
    ASSERT_TRUE(mac.ui().answer(approval->id, true));
    phone.finishPairing();
    EXPECT_EQ(mac.store().phones().at(0).name, name);
    EXPECT_TRUE(mac.waitForLog("phone connected: Bob\uFFFD ,wollA over Wi-Fi"));
    EXPECT_TRUE(mac.ui().waitUntil([&] { return mac.ui().connected() == std::vector<std::string>{"Bob\uFFFD ,wollA"}; }));
}

TEST_F(PairingTest, ByLinkTokenAndByNearbyClaim) {
    auto [link, code] = mac.openPairing();
    PhoneClient byLink = mac.phone();
    // The link goes out to its URL form and is parsed back, so this also covers the round trip a
    // scanned or copied link makes.
    byLink.startPairing(PairLink::fromURL(link.url()).value());
    // The argument is the number of approvals that came before: 0 waits for the first dialog of
    // this test, 1 and 2 for the later ones. Without it an old, already answered approval could be
    // taken for the new one.
    auto approval = mac.ui().waitForApproval(0);
    ASSERT_TRUE(approval && mac.ui().answer(approval->id, true));
    byLink.finishPairing();

    // A phone that lists the Mac nearby asks with neither code nor token.
    mac.openPairing();
    PhoneClient nearby = mac.phone();
    // The key from the first link still serves in the second window, because the Mac's identity
    // key does not change when a new window opens.
    auto check = nearby.startPairing(PairAdmission::byNearbyClaim(), link.computerKey);
    approval = mac.ui().waitForApproval(1);
    ASSERT_TRUE(approval);
    EXPECT_NE(approval->detail.find(check), std::string::npos);
    ASSERT_TRUE(mac.ui().answer(approval->id, true));
    nearby.finishPairing();
    EXPECT_TRUE(mac.waitForLog("pairing request from the nearby list"));
    EXPECT_EQ(mac.store().phones().size(), 2u);

    // Pairing again with a stored key keeps one entry for it.
    mac.openPairing();
    PhoneClient again = mac.phone(byLink.identity());
    again.startPairing(PairAdmission::byNearbyClaim(), link.computerKey);
    approval = mac.ui().waitForApproval(2);
    ASSERT_TRUE(approval && mac.ui().answer(approval->id, true));
    again.finishPairing();
    auto phones = mac.store().phones();
    ASSERT_EQ(phones.size(), 2u);
    // The entries were byLink, then nearby. Pairing byLink again leaves two, with byLink now last,
    // so its entry moved to the end instead of being added a second time.
    EXPECT_EQ(phones.back().publicKey, byLink.identity().publicKey);
}

TEST_F(PairingTest, NearbyClaimWithACodeIsJudgedByTheCodeAndWrongTokensAreRefused) {
    auto [link, code] = mac.openPairing();
    PhoneClient phone = mac.phone();
    phone.handshake(link.computerKey);
    PairAdmission both = PairAdmission::byCode("WRONG1");
    // With the claim alone this phone would be let through to the dialog. A code that is present
    // must decide, or adding the claim would be a way past a wrong code.
    both.nearby = true;
    EXPECT_EQ(phone.pairHello(both)["reason"], "bad_code");

    // A token of 16 bytes and one of 15 get the same reason. Each try needs a new connection,
    // because the refusal closes the old one.
    for (const Bytes& token : {Bytes(16, 0), Bytes(15, 1)}) {
        PhoneClient p = mac.phone();
        p.handshake(link.computerKey);
        EXPECT_EQ(p.pairHello(PairAdmission::byToken(token))["reason"], "bad_token");
        EXPECT_TRUE(p.waitClosed());
    }
    // Neither code nor token nor claim.
    PhoneClient none = mac.phone();
    none.handshake(link.computerKey);
    EXPECT_EQ(none.pairHello(PairAdmission{})["reason"], "bad_token");
    // Four hellos were refused by now: one for its code and three with "bad_token". The window is
    // still open, so bad tokens do not count towards the three wrong codes that close it.
    EXPECT_TRUE(windowOpen());
}

TEST_F(PairingTest, DontAllowAndTheTimeOutGiveDenied) {
    auto [link, code] = mac.openPairing();
    PhoneClient denied = mac.phone();
    denied.startPairing(PairAdmission::byCode(code), link.computerKey);
    auto approval = mac.ui().waitForApproval(0);
    ASSERT_TRUE(approval && mac.ui().answer(approval->id, false));
    EXPECT_EQ(denied.expectBye(), "denied");
    EXPECT_FALSE(windowOpen());
    EXPECT_TRUE(mac.ui().warnings().empty());

    // The dialog's own clock runs out: the user interface answers "no".
    ManualClock uiClock;
    // The dialog's 120 s run on the main queue's clock, not on the server's. The manual clock is
    // set before the window opens, so the dialog's timer starts on it.
    DispatchQueue::setMainClock(uiClock);
    // std::tie assigns to the existing link and code; another structured binding would declare the
    // same names twice in this scope.
    std::tie(link, code) = mac.openPairing();
    PhoneClient slow = mac.phone();
    slow.startPairing(PairAdmission::byCode(code), link.computerKey);
    approval = mac.ui().waitForApproval(1);
    ASSERT_TRUE(approval);
    // One second short of the dialog's 120 s there must be no outcome yet; the next second makes
    // it 120 and the dialog times out.
    uiClock.advance(seconds(119));
    EXPECT_FALSE(mac.ui().outcome(approval->id));
    uiClock.advance(seconds(1));
    DispatchQueue::setMainClock(Clock::system());
    EXPECT_EQ(mac.ui().outcome(approval->id), Outcome::timedOut);
    EXPECT_EQ(slow.expectBye(), "denied");
    // A refusal by the user or by the dialog's clock is an ordinary end, so the phone is told
    // "denied" but the Mac shows no warning, unlike after wrong codes or a second key.
    EXPECT_TRUE(mac.ui().warnings().empty());
    EXPECT_EQ(mac.onQueue([&] { return test::ServerProbe(mac.server()).gates().approvalsOnScreen; }), 0);
    EXPECT_TRUE(mac.store().phones().empty());
}

TEST_F(PairingTest, TheThirdWrongCodeClosesTheWindowAndWarns) {
    auto [link, code] = mac.openPairing();
    // This phone has done nothing wrong. It is there to show that a window closed by someone
    // else's guesses turns away the phone already waiting in it as well.
    auto waiting = pendingPhone(link, code);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        PhoneClient guesser = mac.phone();
        guesser.handshake(link.computerKey);
        // Each guesser has a key other than the waiting phone's, yet hears "bad_code" and not
        // "cancelled": the code is judged before the key. Otherwise any stranger could cancel a
        // pairing without knowing the code.
        EXPECT_EQ(guesser.pairHello(PairAdmission::byCode("ZZZZZZ"))["reason"], "bad_code");
        EXPECT_TRUE(guesser.waitClosed());
        if (attempt < 3) {
            EXPECT_TRUE(windowOpen());
        }
    }
    EXPECT_EQ(waiting->expectBye(), "pairing_closed");
    EXPECT_FALSE(windowOpen());
    auto warning = mac.ui().waitForWarning();
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->title, "Pairing window closed");
    EXPECT_EQ(warning->text, kWrongCodesText);
    EXPECT_GE(mac.ui().pairingEndedCount(), 1);
}

TEST_F(PairingTest, AShortenedCodeDoesNotMatch) {
    auto [link, code] = mac.openPairing();
    PhoneClient phone = mac.phone();
    phone.handshake(link.computerKey);
    // Separators fill the first 20 characters, so fewer than six letters are left to compare.
    EXPECT_EQ(phone.pairHello(PairAdmission::byCode(std::string(17, ' ') + code))["reason"], "bad_code");
}

TEST_F(PairingTest, ASecondStaticKeyCancelsTheWindowForBothPhones) {
    auto [link, code] = mac.openPairing();
    auto first = pendingPhone(link, code);
    PhoneClient second = mac.phone();
    second.handshake(link.computerKey);
    // The code is right this time, so only the key differs from the one the window is bound to.
    // Which of the two phones is the user's cannot be told, so both are turned away.
    EXPECT_EQ(second.pairHello(PairAdmission::byCode(code))["reason"], "cancelled");
    EXPECT_EQ(first->expectBye(), "cancelled");
    EXPECT_FALSE(windowOpen());
    auto warning = mac.ui().waitForWarning();
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->title, "Pairing cancelled");
    EXPECT_EQ(warning->text, kSecondKeyText);
}

TEST_F(PairingTest, TheSamePhoneComingBackSupersedesItsOlderConnectionSilently) {
    auto [link, code] = mac.openPairing();
    auto identity = PhoneIdentity::generate();
    auto older = pendingPhone(link, code, identity);
    // The same identity means the same static key, so this is no second device: the window stays
    // and only the older connection goes.
    auto newer = pendingPhone(link, code, identity);
    EXPECT_TRUE(older->waitClosed());
    EXPECT_FALSE(older->receive(Millis(50)));  // no bye
    auto check = newer->reveal();
    auto approval = mac.ui().waitForApproval();
    ASSERT_TRUE(approval);
    EXPECT_NE(approval->detail.find(check), std::string::npos);
    ASSERT_TRUE(mac.ui().answer(approval->id, true));
    newer->finishPairing();
}

TEST_F(PairingTest, ABadRevealEndsTheWindowWithTheSecurityWarning) {
    struct Case {
        const char* name;
        Bytes nonce;
    };
    // One nonce has the wrong length, the other the right length but not the value committed to.
    // Both must end alike, and since each ends its window, every round opens a new one.
    for (const auto& c : {Case{"31 bytes", Bytes(31, 7)}, Case{"wrong nonce", Bytes(32, 7)}}) {
        SCOPED_TRACE(c.name);
        auto [link, code] = mac.openPairing();
        auto phone = pendingPhone(link, code);
        phone->revealNonce(c.nonce);
        EXPECT_EQ(phone->expectBye(), "bad_reveal");
        EXPECT_FALSE(windowOpen());
    }
    auto warnings = mac.ui().warnings();
    // Index 1 is the second warning. Once it is there, both rounds have reported and the list can
    // be read again in full.
    ASSERT_TRUE(mac.ui().waitForWarning(1));
    warnings = mac.ui().warnings();
    for (const auto& w : warnings) {
        EXPECT_EQ(w.title, "Pairing cancelled");
        EXPECT_EQ(w.text, kBadRevealText);
    }
    // A failed reveal must stop before the dialog, so the user is never asked to allow such a
    // phone.
    EXPECT_TRUE(mac.ui().approvals().empty());
}

TEST_F(PairingTest, ARevealOutOfTurnClosesWithoutABye) {
    auto [link, code] = mac.openPairing();
    auto phone = pendingPhone(link, code);
    phone->reveal();
    // Waiting for the dialog makes sure the first reveal has been dealt with, so the next one
    // really is a second.
    ASSERT_TRUE(mac.ui().waitForApproval());
    phone->reveal();  // a second reveal: the commitment is gone
    EXPECT_TRUE(phone->waitClosed());
    EXPECT_FALSE(phone->receive(Millis(50)));

    // Before any hello, a reveal is a message the connection does not allow.
    PhoneClient early = mac.phone();
    early.handshake(link.computerKey);
    early.revealNonce(Bytes(32, 1));
    EXPECT_TRUE(early.waitClosed());
    EXPECT_FALSE(early.receive(Millis(50)));
}

TEST_F(PairingTest, RefusalsBeforeTheChecks) {
    PhoneClient noWindow = mac.phone();
    // No window was opened, so there is no link to take the Mac's key from; it comes from the
    // store.
    noWindow.handshake(mac.store().identityPublicKey());
    EXPECT_EQ(noWindow.pairHello(PairAdmission::byNearbyClaim())["reason"], "pairing_closed");

    auto [link, code] = mac.openPairing();
    PhoneClient noCommit = mac.phone();
    noCommit.handshake(link.computerKey);
    // The hello is put together by hand to choose its commit value. The code is the right one, so
    // the refusal can only come from the commitment.
    noCommit.hello("pair", {{"code", code}, {"commit", "c2hvcnQ"}});
    EXPECT_EQ(noCommit.expectBye(), "update_needed");
}

TEST_F(PairingTest, KeyRequestsAreAnsweredInTheClearWithinTheirLimits) {
    PhoneClient closed = mac.phone();
    EXPECT_FALSE(closed.requestKey()) << "no window, no key";
    EXPECT_TRUE(closed.waitClosed());

    mac.store().change([](StoreFile& f) { f.nickname = "Studio Mac"; });
    mac.openPairing();
    for (int i = 1; i <= 20; ++i) {
        PhoneClient asker = mac.phone();
        auto reply = asker.requestKey();
        ASSERT_TRUE(reply) << "request " << i;
        EXPECT_EQ(reply->computerKey, mac.store().identityPublicKey());
        EXPECT_EQ(reply->name, "Studio Mac");
        EXPECT_TRUE(asker.waitClosed());
    }
    PhoneClient twentyFirst = mac.phone();
    // The 20 answers of this window are used up. This refusal and the one before the window opened
    // bring the host's count to 22, which is why the next loop starts at 23.
    EXPECT_FALSE(twentyFirst.requestKey());

    // A fresh window gives 20 more, but one host may ask only 30 times a minute; the refused
    // requests above count too (22 so far).
    mac.openPairing();
    for (int i = 23; i <= 30; ++i) EXPECT_TRUE(mac.phone().requestKey()) << "request " << i;
    EXPECT_FALSE(mac.phone().requestKey()) << "the 31st of this host within 60 s";
    // 61 s take all 31 requests out of the host's 60 s, so it is answered again.
    mac.advance(61, 5);
    mac.openPairing();
    EXPECT_TRUE(mac.phone().requestKey());
}

TEST_F(PairingTest, AWindowOlderThan300sRefusesNewPhonesWhileItsPhoneWaits) {
    auto [link, code] = mac.openPairing();
    auto waiting = pendingPhone(link, code);
    waiting->reveal();
    ASSERT_TRUE(mac.ui().waitForApproval());
    // The waiting phone keeps talking, so silence never closes it.
    for (int step = 0; step < 16; ++step) {
        // 16 steps of 19 s make 304 s, just past the 300. Only the server's time moves: on the
        // dialog's clock the 120 s would have run out at the seventh step, at 133 s, and ended the
        // pairing.
        mac.advance(19, 19);
        waiting->ping(step + 1);
    }
    EXPECT_TRUE(windowOpen());
    // The late phone uses the waiting phone's identity, so a second key cannot be the reason for
    // its refusal; only the window's age is left.
    PhoneClient late = mac.phone(waiting->identity());
    late.handshake(link.computerKey);
    EXPECT_EQ(late.pairHello(PairAdmission::byCode(code))["reason"], "pairing_closed");
    EXPECT_FALSE(mac.phone().requestKey());
}

TEST_F(PairingTest, AnUnusedWindowClosesAfter300s) {
    mac.openPairing();
    // The limit itself is still allowed: at 300 s the window is open, at 301 s it is gone.
    mac.advance(300, 10);
    EXPECT_TRUE(windowOpen());
    mac.advance(1);
    EXPECT_FALSE(windowOpen());
    EXPECT_TRUE(mac.ui().waitUntil([&] { return mac.ui().pairingEndedCount() == 1; }));
}

TEST_F(PairingTest, ClosingTheWindowTurnsThePendingPhoneAwayAndTakesDownItsApproval) {
    auto [link, code] = mac.openPairing();
    auto phone = pendingPhone(link, code);
    phone->reveal();
    auto approval = mac.ui().waitForApproval();
    ASSERT_TRUE(approval);
    mac.server().closePairingFromUI();
    EXPECT_EQ(phone->expectBye(), "pairing_closed");
    // Dismissed is an outcome of its own, apart from an answer or a time-out. The completion still
    // has to run once, or whoever asked would wait for good.
    EXPECT_TRUE(mac.ui().waitUntil([&] { return mac.ui().outcome(approval->id) == Outcome::dismissed; }));
    EXPECT_TRUE(mac.ui().waitUntil([&] { return mac.onQueue([&] { return test::ServerProbe(mac.server()).gates().approvalsOnScreen; }) == 0; }));
    EXPECT_EQ(mac.ui().completions(approval->id), 1);
}

// A pairing phone that goes away takes down only its own approval: another feature's approval
// (a command button of another phone) stays on screen.
TEST_F(PairingTest, APendingPhoneThatLeavesDismissesOnlyItsOwnApproval) {
    const ApprovalID otherFeature = 900001;
    // The count is shared with the completion, which the user interface holds on to and may run
    // after this scope has moved on.
    auto otherAnswers = std::make_shared<std::atomic<int>>(0);
    DispatchQueue::main().async([ui = &mac.ui(), otherAnswers] {
        ui->askApproval(900001, "Allow a button?", "detail", "Allow", 120, [otherAnswers](bool) { ++*otherAnswers; });
    });
    ASSERT_TRUE(mac.ui().waitForApproval(0));

    auto [link, code] = mac.openPairing();
    auto identity = PhoneIdentity::generate();
    auto phone = pendingPhone(link, code, identity);
    phone->close();
    auto pendingGone = [&] {
        // True when the window is still there but its pending connection has been released. The
        // window holds that connection weakly, so lock() gives null once it is gone.
        return mac.onQueue([&] { return test::ServerProbe(mac.server()).pairing() && !test::ServerProbe(mac.server()).pairing()->pending.lock(); });
    };
    ASSERT_TRUE(mac.ui().waitUntil(pendingGone));
    mac.ui().waitUntil([] { return false; }, Millis(50));  // let any dismissal reach the main queue
    EXPECT_FALSE(mac.ui().outcome(otherFeature)) << "another feature's approval must stay on screen";
    EXPECT_TRUE(mac.ui().dismissals().empty());
    ASSERT_TRUE(mac.ui().answer(otherFeature, false));
    EXPECT_TRUE(mac.ui().waitUntil([&] { return *otherAnswers == 1; }));

    // The window keeps its bound key: the same phone comes back, reveals, and then loses its link.
    auto back = pendingPhone(link, code, identity);
    back->reveal();
    // The other feature's approval was number 0, so the phone's own is number 1.
    auto approval = mac.ui().waitForApproval(1);
    ASSERT_TRUE(approval);
    back->close();
    EXPECT_TRUE(mac.ui().waitUntil([&] { return mac.ui().outcome(approval->id) == Outcome::dismissed; }));
    EXPECT_TRUE(mac.ui().waitUntil([&] { return mac.onQueue([&] { return test::ServerProbe(mac.server()).gates().approvalsOnScreen; }) == 0; }));
    // A lost link takes down the dialog but not the window, so the phone could come back once
    // more.
    EXPECT_TRUE(windowOpen());
    EXPECT_EQ(mac.ui().completions(approval->id), 1);
    EXPECT_EQ(mac.ui().completions(otherFeature), 1);
}

}  // namespace
}  // namespace corvane::test
