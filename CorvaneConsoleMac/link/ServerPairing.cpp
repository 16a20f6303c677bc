// Pairing: the pairing window, the plain key request, the pairing hello with its code, token or
// nearby claim, the commitment and its reveal, the user's approval and the new paired phone.
#include <sodium.h>

#include <stdexcept>

#include "CorvaneConsoleMac/link/BluetoothPeripheral.h"
#include "CorvaneConsoleMac/link/Server.h"

#include "CorvaneCore/link/AddressPolicy.h"
#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/link/Framing.h"
#include "CorvaneCore/link/Identifiers.h"
#include "CorvaneCore/link/Spec.h"
#include "CorvaneCore/requests/Characters.h"
#include "Platform/Foundation/Host.h"
#include "Platform/SystemConfiguration/Interfaces.h"

namespace corvane {

namespace {

constexpr const char* kClosedByThisMac = "closed by this Mac";

const char* kWrongCodesTitle = "Pairing window closed";
// The text spells out the number of tries, so it has to change together with
// PairingWindow::maxWrongCodes.
const char* kWrongCodesText =
    "Someone typed a wrong pairing code 3 times, so the window was closed. Click Add device to try again.";
const char* kCancelledTitle = "Pairing cancelled";
const char* kSecondKeyText =
    "Another device tried to use this pairing code. If that wasn't you, the code may have been seen. Click Add "
    "device to try again.";
const char* kBadRevealText =
    "The phone's security check didn't match, so pairing was stopped. If that wasn't you, someone may be trying to "
    "get in between. Click Add device to try again.";

// Random bytes for the window's token and the Mac's pairing nonce. sodium_init gives 0 the first
// time and 1 when it has already run, so only a negative result is a failure. Calling it before
// each draw is cheap, and throwing is better than handing out bytes that aren't random.
Bytes secureRandom(std::size_t count) {
    if (sodium_init() < 0) throw std::runtime_error("no secure random source");
    Bytes out(count);
    randombytes_buf(out.data(), out.size());
    return out;
}

// The decoded bytes of a base64url text field of exactly `size` bytes.
std::optional<Bytes> keyField(const Message& msg, const char* name, std::size_t size) {
    // A missing field, one that isn't text, text that doesn't decode and a wrong length all give
    // nullopt, so callers can compare the result without checking its size again.
    auto it = msg.find(name);
    if (it == msg.end() || !it->is_string()) return std::nullopt;
    auto bytes = bytesFromBase64URL(it->get_ref<const std::string&>());
    if (!bytes || bytes->size() != size) return std::nullopt;
    return bytes;
}

// Code points of the white space that a typed code may carry (Unicode White_Space).
bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// ---- the code -----------------------------------------------------------------------------

std::string PairingWindow::newCode() {
    if (sodium_init() < 0) throw std::runtime_error("no secure random source");
    std::string code;
    for (int i = 0; i < 6; ++i) {
        // randombytes_uniform draws without modulo bias.
        auto index = randombytes_uniform(static_cast<std::uint32_t>(codeAlphabet.size()));
        // randombytes_uniform gives 0 up to but not including its bound, so the index stays inside
        // the alphabet.
        code.push_back(codeAlphabet[index]);
    }
    return code;
}

// Brings what a person typed to the form the code is compared in: white space and hyphens go, and
// ASCII letters become capitals. For example "ab-c 1d" becomes "ABC1D". Any other character stays
// as it is, so it makes the comparison fail rather than vanish.
std::string PairingWindow::normalisedCode(std::string_view typed) {
    std::string out;
    for (std::size_t i = 0; i < typed.size();) {
        auto lead = static_cast<unsigned char>(typed[i]);
        // The lead byte tells how many bytes the UTF-8 character has. A byte that can't start a
        // sequence counts as one character of its own, so the loop moves on whatever the input is.
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off by the end of the text is shortened to what is there, which keeps the
        // reads below inside the string.
        if (i + length > typed.size()) length = typed.size() - i;
        // The mask keeps the payload bits of the lead byte. For a no-break space, C2 A0, the
        // length is 2 and the mask 0x1F, which leaves 0x02; the next byte adds 0x20, giving (0x02
        // << 6) | 0x20 = 0xA0, which is white space and is skipped.
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(typed[i + k]) & 0x3F);
        if (c == '-' || isWhiteSpace(c)) {
            i += length;
            continue;
        }
        if (length == 1 && lead >= 'a' && lead <= 'z')
            out.push_back(static_cast<char>(lead - 'a' + 'A'));
        else
            out.append(typed.substr(i, length));
        i += length;
    }
    return out;
}

std::string Server::newPairingCode() { return PairingWindow::newCode(); }

std::string Server::normalisedCode(std::string_view typed) { return PairingWindow::normalisedCode(typed); }

// ---- the window -----------------------------------------------------------------------------

std::string Server::computerName() const {
    // An empty nickname or host name counts as none, so the phone gets a name it can show in every
    // case.
    if (auto nickname = store_.nickname(); nickname && !nickname->empty()) return *nickname;
    if (auto host = platform::Host::localizedName(); host && !host->empty()) return *host;
    return "Mac";
}

// The IPv4 addresses, each with the listener's port, that go into the pairing link. Loopback is
// left out, since on the phone it would mean the phone itself. When the interfaces can't be read
// the list is empty and the link is still made.
std::vector<std::string> Server::localAddresses() const {
    std::vector<std::string> out;
    auto list = platform::SystemInterfaces::shared().interfaceAddresses();
    if (!list) return out;
    for (const auto& entry : *list) {
        if (entry.family != platform::AddressFamily::ipv4) continue;
        if (AddressPolicy::isAllowed(entry.address, false)) out.push_back(entry.address + ":" + std::to_string(port));
    }
    return out;
}

std::pair<PairLink, std::string> Server::openPairing() {
    auto open = [this] {
        // A fresh window replaces an earlier one whole: the old token and code stop working, and
        // the wrong-code count, the key-request count and the bound key start over.
        PairingWindow window;
        window.token = secureRandom(16);
        window.code = newPairingCode();
        window.opened = queue_.clock().now();
        pairing = window;
        PairLink link{store_.identityPublicKey(), window.token, computerName(), localAddresses(),
                      bluetooth && bluetooth->isOn()};
        return std::make_pair(std::move(link), window.code);
    };
    // A sync onto the queue that is already running would wait for itself, so on the server queue
    // the work is done directly.
    return queue_.isCurrent() ? open() : queue_.sync(open);
}

void Server::closePairingFromUI() {
    queue_.async([weak = weak_from_this()] {
        if (auto s = weak.lock()) s->closePairing();
    });
}

void Server::closePairing() {
    // The pending phone is closed while the window still names it, so that its approval goes too.
    if (pairing) {
        if (auto pending = pairing->pending.lock()) turnAway(*pending, "pairing_closed");
    }
    pairing.reset();
    tellUI([](ServerUI& ui) { ui.pairingEnded(); });
}

// Ends the window after something that may be an attack: the pending phone gets `pendingReason`,
// its approval goes, and the user hears why.
void Server::endPairing(const std::optional<std::string>& pendingReason, const std::string& title,
                        const std::string& text) {
    // Without a reason nobody is sent away here; the caller has already dealt with the pending
    // phone.
    if (pairing && pendingReason) {
        if (auto pending = pairing->pending.lock()) turnAway(*pending, *pendingReason);
    }
    // Must come before the reset, because the window is what holds the id of the approval on
    // screen.
    cancelPendingApproval();
    pairing.reset();
    tellUI([title, text](ServerUI& ui) {
        ui.pairingEnded();
        ui.warn(title, text);
    });
}

// The phone learns the reason from the bye, so it has to be sent before the connection closes.
void Server::turnAway(Conn& conn, const std::string& reason) {
    conn.send({{"t", "bye"}, {"reason", reason}});
    conn.close(kClosedByThisMac);
}

// ---- the key request ------------------------------------------------------------------------

void Server::keyRequest(const std::shared_ptr<Conn>& conn) {
    const TimePoint now = queue_.clock().now();
    // Key requests have a limit of their own per rate key. A connection for which uncount gives no
    // key skips it, but still meets the window's limit below.
    if (auto key = uncount(*conn)) {
        auto recent = recentStamps(keyAsks[*key], now, seconds(PairingWindow::keyAskSpan));
        if (recent.size() >= PairingWindow::maxKeyAsks) {
            // The refused request gets no stamp, so asking again while blocked doesn't lengthen
            // the block.
            keyAsks[*key] = std::move(recent);
            conn->close(kClosedByThisMac);
            return;
        }
        recent.push_back(now);
        keyAsks[*key] = std::move(recent);
    }
    // The second limit belongs to the window and covers all askers together. Only requests that
    // get past this check count towards it.
    if (!pairing || now - pairing->opened > seconds(Spec::pairingWindow) ||
        pairing->keyRequests >= PairingWindow::maxKeyRequests) {
        conn->close(kClosedByThisMac);
        return;
    }
    ++pairing->keyRequests;
    try {
        Message reply = {{"t", "key"}, {"v", 1}, {"k", base64URL(store_.identityPublicKey())}, {"n", computerName()}};
        // Written straight to the link as a plain frame, not through conn->send as the other
        // messages here. The phone asks because it doesn't have this Mac's key yet.
        conn->link->write(Framing::frame(Messages::encode(reply)));
    } catch (const std::exception&) {
        // Nothing written; the connection closes all the same.
    }
    conn->close(kClosedByThisMac);
}

// ---- the pairing hello ----------------------------------------------------------------------

void Server::pairRequest(const std::shared_ptr<Conn>& conn, const Message& msg) {
    // Checked before the window and the code, so a phone that sends no usable commitment hears
    // update_needed and doesn't use up one of the tries.
    auto commit = keyField(msg, "commit", 32);
    if (!commit) return turnAway(*conn, "update_needed");
    const TimePoint now = queue_.clock().now();
    if (!pairing || now - pairing->opened > seconds(Spec::pairingWindow)) return turnAway(*conn, "pairing_closed");

    auto nearby = msg.find("nearby");
    bool claimsNearby = nearby != msg.end() && nearby->is_boolean() && nearby->get<bool>();
    auto code = msg.find("code");
    // A nearby claim counts only when it comes alone. With a code or token beside it, that must be
    // right: {"nearby": true, "code": "X"} is judged by its code. The claim itself proves nothing;
    // the check code and the user's answer decide.
    if (claimsNearby && code == msg.end() && !msg.contains("token")) {
        log("pairing request from the nearby list");
    } else if (code != msg.end() && code->is_string()) {
        // Cut to length before it is normalised, so a huge field costs little work.
        auto typed = normalisedCode(Characters::firstCharacters(code->get_ref<const std::string&>(),
                                                                PairingWindow::typedCodeChars));
        // Compared in constant time, so the delay doesn't tell how much of a guess was right.
        if (!constantTimeEqual(bytesOf(typed), bytesOf(pairing->code))) {
            // The count sits in the window, not in the connection, so reconnecting doesn't give a
            // phone new tries.
            ++pairing->wrongCodes;
            turnAway(*conn, "bad_code");
            if (pairing && pairing->wrongCodes >= PairingWindow::maxWrongCodes)
                endPairing("pairing_closed", kWrongCodesTitle, kWrongCodesText);
            return;
        }
    } else {
        auto token = keyField(msg, "token", pairing->token.size());
        // Wrong tokens aren't counted: 16 random bytes can't be found by guessing, unlike a code
        // of six characters.
        if (!token || !constantTimeEqual(*token, pairing->token)) return turnAway(*conn, "bad_token");
    }

    const Bytes& phoneKey = conn->transport->remoteStatic();
    // The first phone to get this far binds the window to its key. A second key means the code,
    // token or claim was used by another device, and as the Mac can't tell which one is the
    // user's, both are turned away and the window ends.
    if (pairing->boundKey && *pairing->boundKey != phoneKey) {
        if (auto pending = pairing->pending.lock()) turnAway(*pending, "cancelled");
        turnAway(*conn, "cancelled");
        endPairing(std::nullopt, kCancelledTitle, kSecondKeyText);
        return;
    }

    if (auto older = pairing->pending.lock(); older && older != conn) {
        // The same phone came back: its older connection makes way, silently.
        older->pairingSuperseded = true;
        older->close(kClosedByThisMac);
        // The older dialog shows a check code made from the older handshake; the new connection
        // gets its own after its reveal.
        cancelPendingApproval();
    }

    pairing->boundKey = phoneKey;
    pairing->pending = conn;
    conn->state = Conn::State::pending;
    auto name = msg.find("name");
    conn->pendingName = name != msg.end() && name->is_string()
                            ? std::string(Characters::firstCharacters(name->get_ref<const std::string&>(),
                                                                      PairingWindow::nameChars))
                            : std::string("Phone");
    // Made and sent only once the phone's commitment is in hand, so the phone can't pick its own
    // nonce to suit this one.
    conn->computerNonce = secureRandom(32);
    conn->pairCommit = *commit;
    conn->send({{"t", "pair.pending"}, {"nonce", base64URL(*conn->computerNonce)}});
}

// ---- the reveal and the user's answer --------------------------------------------------------

void Server::pairReveal(const std::shared_ptr<Conn>& conn, const Message& msg) {
    // Only the connection the window is waiting for may reveal, and only after a hello that was
    // accepted.
    if (!conn->pairCommit || !conn->computerNonce || !pairing || pairing->pending.lock() != conn) {
        conn->close(kClosedByThisMac);
        return;
    }
    Bytes commit = std::move(*conn->pairCommit);
    // Moving the bytes out leaves the optional engaged. The reset makes the commitment good for
    // one reveal: a second one fails the check above and closes the connection.
    conn->pairCommit.reset();

    auto nonce = keyField(msg, "nonce", 32);
    // The nonce must be the one committed to in the hello. Otherwise the phone's side could try
    // nonces after seeing the Mac's until the short check code came out as it liked.
    if (!nonce || !constantTimeEqual(pairCommit(*nonce), commit)) {
        turnAway(*conn, "bad_reveal");
        pairing.reset();
        tellUI([](ServerUI& ui) {
            ui.pairingEnded();
            ui.warn(kCancelledTitle, kBadRevealText);
        });
        return;
    }

    // Both ends work this out for themselves. Someone relaying between them would have a separate
    // handshake with each, with different hashes, so the two codes wouldn't match and the user
    // could see it.
    std::string check = pairingCheckCode(conn->transport->handshakeHash(), *nonce, *conn->computerNonce);
    log("pairing request");

    std::string name = conn->pendingName.value_or("Phone");
    std::string title = "Allow \u201C" + name + "\u201D to control this Mac?";
    std::string detail = "Only allow it if your phone shows " + check + ".";
    std::weak_ptr<Conn> weakConn = conn;
    // The bare `this` is fine because putApproval calls this only while it holds the server
    // locked. The answer comes through the server queue, so the id is stored in the window before
    // it can be handled.
    pairing->approval = putApproval(title, detail, "Allow", [this, weakConn](ApprovalID id, bool allowed) {
        approvalAnswered(weakConn.lock(), id, allowed);
    });
}

// Every approval on screen goes through here: the count that holds runs and input back, the
// release of what phones hold, and the answer back on the server queue.
ApprovalID Server::putApproval(const std::string& title, const std::string& detail, const std::string& allow,
                               std::function<void(ApprovalID, bool)> done) {
    // Goes up before the dialog is even queued, so there is no gap in which a run could slip in.
    // The answer below brings it down, so each call here needs exactly one answer.
    ++gates.approvalsOnScreen;
    events_->approvalShown();
    const ApprovalID id = nextApprovalID_++;
    // The answer holds the server weakly: a dialog on screen keeps nothing alive.
    std::weak_ptr<Server> weakServer = weak_from_this();
    auto answered = [weakServer, id, done = std::move(done)](bool allowed) {
        auto s = weakServer.lock();
        if (!s) return;
        // The answer may come on another thread, while the counts and the pairing belong to the
        // server queue. The server is locked again there because it may have gone in between.
        s->queue_.async([weakServer, id, done, allowed] {
            auto s = weakServer.lock();
            if (!s) return;
            --s->gates.approvalsOnScreen;
            done(id, allowed);
        });
    };
    // Names and texts from phones are in these; nothing in them may turn the sentence around.
    DispatchQueue::main().async([weakUI = ui, id, title = Characters::shown(title), detail = Characters::shown(detail, true),
                                 allow, answered] {
        if (auto u = weakUI.lock())
            u->askApproval(id, title, detail, allow, Spec::approvalTimeout, answered);
        else
            answered(false);  // nobody to ask: the count that went up must come down again
    });
    return id;
}

void Server::askApproval(const std::string& title, const std::string& detail, const std::string& allow,
                         std::function<void(bool allowed)> done) {
    // Callers of this form don't need the id; pairing does, to tell its current approval from an
    // earlier one.
    putApproval(title, detail, allow, [done = std::move(done)](ApprovalID, bool allowed) { done(allowed); });
}

void Server::approvalAnswered(const std::shared_ptr<Conn>& conn, ApprovalID id, bool allowed) {
    // Only the approval that was answered is cleared; a late answer to an older one leaves the
    // newer id in place.
    if (pairing && pairing->approval == id) pairing->approval.reset();
    // An answer can come after the phone left, the window closed or another connection took over.
    // It then changes nothing, so a late Allow never pairs a phone the window no longer waits for.
    if (!conn || conn->state == Conn::State::closed || !pairing || pairing->pending.lock() != conn ||
        conn->pairingSuperseded)
        return;
    if (allowed) return completePairing(conn);
    // A false comes from a refusal and also when there was no UI to ask. Either way the window
    // ends, and the user has to open a new one for another try.
    turnAway(*conn, "denied");
    pairing.reset();
    tellUI([](ServerUI& ui) { ui.pairingEnded(); });
}

void Server::completePairing(const std::shared_ptr<Conn>& conn) {
    const Bytes& key = conn->transport->remoteStatic();
    // Wall-clock time, because these dates are stored with the phone; the clock that times the
    // window is only good for measuring spans.
    auto now = Date::fromWallTime(queue_.clock().wallNow());
    PairedPhone phone{deviceID(key), key, conn->pendingName.value_or("Phone"), std::nullopt, now, now};
    // Stored before pair.ok goes out, so a phone that is told it is paired is already known to the
    // Mac.
    store_.addPhone(phone);
    // One window pairs one phone: from here on its code and token are worth nothing.
    pairing.reset();
    tellUI([](ServerUI& ui) { ui.pairingEnded(); });
    // Sent before the connection is activated, so the phone has its pid and the discovery key
    // before ordinary traffic starts.
    conn->send({{"t", "pair.ok"}, {"pid", phone.pid}, {"discovery_key", base64URL(store_.discoveryKey())}});
    activate(conn, phone);
}

}  // namespace corvane
