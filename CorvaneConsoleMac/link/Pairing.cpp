/*
 * Takes a phone from the pairing hello to a stored, active session. `open` makes the window with
 * its token and code; `request` checks one of them, or a nearby claim, binds the phone's key and
 * answers with a nonce; `reveal` checks the phone's nonce against its commitment and asks the
 * user; the answer leads to `completePairing` or a refusal. `window_` holds what the attempt
 * shares and `pairers_` what each connection has said, so steps that arrive out of order or after
 * the window went are turned away or ignored.
 */
#include "CorvaneConsoleMac/link/Pairing.h"

#include <sodium.h>

#include <stdexcept>

#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/Server.h"

#include "CorvaneCore/link/AddressPolicy.h"
#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/link/Framing.h"
#include "CorvaneCore/link/Identifiers.h"
#include "CorvaneCore/link/Spec.h"
#include "CorvaneCore/requests/Characters.h"
#include "Platform/SystemConfiguration/Interfaces.h"

namespace corvane {

namespace {

constexpr const char* kClosedByThisMac = "closed by this Mac";

const char* kWrongCodesTitle = "Pairing window closed";
const char* kWrongCodesText =
    "Someone typed a wrong pairing code 3 times, so the window was closed. Click Add device to try again.";
const char* kCancelledTitle = "Pairing cancelled";
const char* kSecondKeyText =
    "Another device tried to use this pairing code. If that wasn't you, the code may have been seen. Click Add "
    "device to try again.";
const char* kBadRevealText =
    "The phone's security check didn't match, so pairing was stopped. If that wasn't you, someone may be trying to "
    "get in between. Click Add device to try again.";

Bytes secureRandom(std::size_t count) {
    // sodium_init gives 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) throw std::runtime_error("no secure random source");
    Bytes out(count);
    randombytes_buf(out.data(), out.size());
    return out;
}

// The decoded bytes of a base64url text field of exactly `size` bytes.
std::optional<Bytes> keyField(const Message& msg, const char* name, std::size_t size) {
    // A field that is missing, not text, undecodable or of the wrong length gives the same
    // nullopt, so callers have one failure to handle.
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
        code.push_back(codeAlphabet[index]);
    }
    // 31 characters in 6 places give 887,503,681 codes, against which a window allows 3 wrong
    // tries.
    return code;
}

std::string PairingWindow::normalisedCode(std::string_view typed) {
    std::string out;
    for (std::size_t i = 0; i < typed.size();) {
        auto lead = static_cast<unsigned char>(typed[i]);
        // The lead byte tells the length of the UTF-8 sequence. A byte that can't lead one counts
        // as a single character, so the loop still moves on.
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off by the end of the text is shortened, which keeps the reads below
        // inside `typed`.
        if (i + length > typed.size()) length = typed.size() - i;
        // The mask keeps the lead byte's payload bits. A no-break space, C2 A0, has length 2: C2 &
        // 1F is 2, then (2 << 6) | 20 gives A0, which is white space, so both bytes are skipped.
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(typed[i + k]) & 0x3F);
        if (c == '-' || isWhiteSpace(c)) {
            i += length;
            continue;
        }
        // Only ASCII letters are raised. Other characters stay as typed and, being outside the
        // code's alphabet, make the comparison fail.
        if (length == 1 && lead >= 'a' && lead <= 'z')
            out.push_back(static_cast<char>(lead - 'a' + 'A'));
        else
            out.append(typed.substr(i, length));
        i += length;
    }
    return out;
}

// ---- the window -----------------------------------------------------------------------------

std::vector<std::string> Pairing::localAddresses() const {
    std::vector<std::string> out;
    auto list = platform::SystemInterfaces::shared().interfaceAddresses();
    if (!list) return out;
    for (const auto& entry : *list) {
        if (entry.family != platform::AddressFamily::ipv4) continue;
        if (AddressPolicy::isAllowed(entry.address, false)) out.push_back(entry.address + ":" + std::to_string(host_.listeningPort()));
    }
    return out;
}

std::pair<PairLink, std::string> Pairing::open() {
    PairingWindow window;
    window.token = secureRandom(16);
    window.code = PairingWindow::newCode();
    window.opened = host_.queue().clock().now();
    // Replaces an older window whole, so the counts and the bound key start afresh. A phone that
    // waited in the old one no longer matches `pending`, and its reveal or approval then pairs
    // nothing.
    window_ = window;
    PairLink link{host_.store().identityPublicKey(), window.token, host_.computerName(), localAddresses(),
                  host_.bluetoothOn()};
    return std::make_pair(std::move(link), window.code);
}

void Pairing::close() {
    // The pending phone is closed while the window still names it, so that its approval goes too.
    if (window_) {
        if (auto pending = window_->pending.lock()) host_.turnAway(*pending, "pairing_closed");
    }
    window_.reset();
    host_.tellUI([](ServerUI& ui) { ui.pairingEnded(); });
}

void Pairing::tick(TimePoint now) {
    // A phone still waiting keeps the window past its time, so the user can finish answering.
    // `request` checks the age itself and lets no new phone in meanwhile.
    if (window_ && now - window_->opened > seconds(Spec::pairingWindow)) {
        auto waiting = window_->pending.lock();
        if (!waiting || waiting->state == Conn::State::closed) close();
    }
}

bool Pairing::awaitsReveal(const Conn& conn) const {
    auto it = pairers_.find(&conn);
    // `request` sets the commitment and `reveal` takes it out, so this holds only between the two.
    return it != pairers_.end() && it->second.commit.has_value();
}

void Pairing::prune(TimePoint now) {
    for (auto it = keyAsks_.begin(); it != keyAsks_.end();) {
        it->second = recentStamps(it->second, now, seconds(PairingWindow::keyAskSpan));
        // Keys without recent requests are erased, so the map doesn't grow with every source ever
        // seen.
        it = it->second.empty() ? keyAsks_.erase(it) : std::next(it);
    }
}

void Pairing::connectionClosed(Conn& conn) {
    // The map is keyed by address; an entry left behind could be taken for that of a later
    // connection at the same address.
    pairers_.erase(&conn);
    // Only the waiting phone's end takes the approval down. The window stays open, so the same
    // phone can come back to it.
    if (window_ && window_->pending.lock().get() == &conn) cancelPendingApproval();
}

void Pairing::cancelPendingApproval() {
    std::optional<ApprovalID> id = window_ ? window_->approval : std::nullopt;
    if (!id) return;
    // The id is captured by value, so the work doesn't depend on the window, which callers may
    // reset straight afterwards.
    host_.tellUI([id = *id](ServerUI& ui) { ui.dismissApproval(id); });
}

// Ends the window after something that may be an attack: the pending phone gets `pendingReason`,
// its approval goes, and the user hears why.
void Pairing::end(const std::optional<std::string>& pendingReason, const std::string& title, const std::string& text) {
    if (window_ && pendingReason) {
        if (auto pending = window_->pending.lock()) host_.turnAway(*pending, *pendingReason);
    }
    // Must come before the reset, since the approval's id is kept in the window.
    cancelPendingApproval();
    window_.reset();
    host_.tellUI([title, text](ServerUI& ui) {
        ui.pairingEnded();
        ui.warn(title, text);
    });
}

// ---- the key request ------------------------------------------------------------------------

void Pairing::keyRequest(const std::shared_ptr<Conn>& conn) {
    const TimePoint now = host_.queue().clock().now();
    // The request leaves the count of accepted connections and is counted here instead, by rate
    // key. Without a key only the window's own limit applies.
    if (auto key = host_.uncount(*conn)) {
        auto recent = recentStamps(keyAsks_[*key], now, seconds(PairingWindow::keyAskSpan));
        // With 30 requests in the last 60 seconds the next is refused. It isn't stamped itself, so
        // refused attempts don't prolong the wait.
        if (recent.size() >= PairingWindow::maxKeyAsks) {
            keyAsks_[*key] = std::move(recent);
            conn->close(kClosedByThisMac);
            return;
        }
        recent.push_back(now);
        keyAsks_[*key] = std::move(recent);
    }
    if (!window_ || now - window_->opened > seconds(Spec::pairingWindow) ||
        window_->keyRequests >= PairingWindow::maxKeyRequests) {
        conn->close(kClosedByThisMac);
        return;
    }
    // Counted before the write, so a failed reply uses up one of the window's 20 as well.
    ++window_->keyRequests;
    try {
        Message reply = {{"t", "key"},
                         {"v", 1},
                         {"k", base64URL(host_.store().identityPublicKey())},
                         {"n", host_.computerName()}};
        // The connection is still in its handshake, so the reply is framed and written to the link
        // directly, in the clear.
        conn->link->write(Framing::frame(Messages::encode(reply)));
    } catch (const std::exception&) {
        // Nothing written; the connection closes all the same.
    }
    conn->close(kClosedByThisMac);
}

// ---- the pairing hello ----------------------------------------------------------------------

void Pairing::request(const std::shared_ptr<Conn>& conn, const Message& msg) {
    // The phone must commit to its nonce in this first message, before it learns the Mac's;
    // otherwise it could choose a nonce to suit.
    auto commit = keyField(msg, "commit", 32);
    if (!commit) return host_.turnAway(*conn, "update_needed");
    const TimePoint now = host_.queue().clock().now();
    if (!window_ || now - window_->opened > seconds(Spec::pairingWindow))
        return host_.turnAway(*conn, "pairing_closed");

    auto nearby = msg.find("nearby");
    bool claimsNearby = nearby != msg.end() && nearby->is_boolean() && nearby->get<bool>();
    auto code = msg.find("code");
    // A nearby claim counts only without a code or token, so a wrong code can't slip through by
    // adding it. No secret is checked on this path; the reveal and the user's approval still
    // decide.
    if (claimsNearby && code == msg.end() && !msg.contains("token")) {
        host_.log("pairing request from the nearby list");
    } else if (code != msg.end() && code->is_string()) {
        // The text is cut to 20 characters before it is normalised, which bounds the work yet
        // leaves room for spaces and dashes around the 6 that count.
        auto typed = PairingWindow::normalisedCode(
            Characters::firstCharacters(code->get_ref<const std::string&>(), PairingWindow::typedCodeChars));
        // Compared in constant time, so the time taken doesn't tell how much of the code was
        // right.
        if (!constantTimeEqual(bytesOf(typed), bytesOf(window_->code))) {
            ++window_->wrongCodes;
            host_.turnAway(*conn, "bad_code");
            // The third wrong code ends the window for everyone, including a phone already
            // waiting. The sender has had its "bad_code" by then.
            if (window_ && window_->wrongCodes >= PairingWindow::maxWrongCodes)
                end("pairing_closed", kWrongCodesTitle, kWrongCodesText);
            return;
        }
    } else {
        auto token = keyField(msg, "token", window_->token.size());
        if (!token || !constantTimeEqual(*token, window_->token)) return host_.turnAway(*conn, "bad_token");
    }

    const Bytes& phoneKey = conn->transport->remoteStatic();
    // A second key that passed the check means the code or token is known to another device. Which
    // of the two is the user's can't be told, so both are turned away.
    if (window_->boundKey && *window_->boundKey != phoneKey) {
        if (auto pending = window_->pending.lock()) host_.turnAway(*pending, "cancelled");
        host_.turnAway(*conn, "cancelled");
        // No reason is passed, because the waiting phone was already turned away above.
        end(std::nullopt, kCancelledTitle, kSecondKeyText);
        return;
    }

    // A repeated hello on the same connection must not close that connection, hence the comparison
    // with `conn`.
    if (auto older = window_->pending.lock(); older && older != conn) {
        // The same phone came back: its older connection makes way, silently.
        pairers_[older.get()].superseded = true;
        older->close(kClosedByThisMac);
        cancelPendingApproval();
    }

    window_->boundKey = phoneKey;
    window_->pending = conn;
    conn->state = Conn::State::pending;
    auto name = msg.find("name");
    Pairer& pairer = pairers_[conn.get()];
    pairer.name = name != msg.end() && name->is_string()
                      ? std::string(Characters::firstCharacters(name->get_ref<const std::string&>(),
                                                                PairingWindow::nameChars))
                      : std::string("Phone");
    pairer.computerNonce = secureRandom(32);
    // Stored before the Mac's nonce goes out, so that the reveal is held to what the phone said
    // without knowing that nonce.
    pairer.commit = *commit;
    conn->send({{"t", "pair.pending"}, {"nonce", base64URL(pairer.computerNonce)}});
}

// ---- the reveal and the user's answer --------------------------------------------------------

void Pairing::reveal(const std::shared_ptr<Conn>& conn, const Message& msg) {
    auto found = pairers_.find(conn.get());
    // A reveal without a hello, a second reveal, or one from a connection the window no longer
    // waits for is closed without a reason.
    if (found == pairers_.end() || !found->second.commit || !window_ || window_->pending.lock() != conn) {
        conn->close(kClosedByThisMac);
        return;
    }
    Pairer& pairer = found->second;
    // Taken out before the check, so each commitment gets a single try.
    Bytes commit = std::move(*pairer.commit);
    pairer.commit.reset();

    auto nonce = keyField(msg, "nonce", 32);
    if (!nonce || !constantTimeEqual(pairCommit(*nonce), commit)) {
        host_.turnAway(*conn, "bad_reveal");
        window_.reset();
        host_.tellUI([](ServerUI& ui) {
            ui.pairingEnded();
            ui.warn(kCancelledTitle, kBadRevealText);
        });
        return;
    }

    // The code depends on the handshake and both nonces. Someone relaying between two separate
    // handshakes would have a different hash on each side, so the phone and the Mac should show
    // different codes.
    std::string check = pairingCheckCode(conn->transport->handshakeHash(), *nonce, pairer.computerNonce);
    host_.log("pairing request");

    std::string name = pairer.name;
    std::string title = "Allow \u201C" + name + "\u201D to control this Mac?";
    std::string detail = "Only allow it if your phone shows " + check + ".";
    // Held weakly, so an approval left on screen doesn't keep a closed connection alive.
    std::weak_ptr<Conn> weakConn = conn;
    // The answer comes only while the server, and so this pairing, exists.
    window_->approval = host_.putApproval(title, detail, "Allow", [this, weakConn](ApprovalID id, bool allowed) {
        approvalAnswered(weakConn.lock(), id, allowed);
    });
}

void Pairing::approvalAnswered(const std::shared_ptr<Conn>& conn, ApprovalID id, bool allowed) {
    // Cleared even if the answer turns out to be stale, so that an approval already answered isn't
    // dismissed later.
    if (window_ && window_->approval == id) window_->approval.reset();
    // An answer counts only for the connection that the current window waits for. One that comes
    // after the phone left, or after the window closed or was replaced, changes nothing.
    if (!conn || conn->state == Conn::State::closed || !window_ || window_->pending.lock() != conn) return;
    auto pairer = pairers_.find(conn.get());
    if (pairer == pairers_.end() || pairer->second.superseded) return;
    if (allowed) return completePairing(conn);
    host_.turnAway(*conn, "denied");
    // A refusal uses up the window; another attempt needs a new one with a fresh code and token.
    window_.reset();
    host_.tellUI([](ServerUI& ui) { ui.pairingEnded(); });
}

void Pairing::completePairing(const std::shared_ptr<Conn>& conn) {
    const Bytes& key = conn->transport->remoteStatic();
    auto now = Date::fromWallTime(host_.queue().clock().wallNow());
    PairedPhone phone{deviceID(key), key, pairers_[conn.get()].name, std::nullopt, now, now};
    Store& store = host_.store();
    // The phone is stored before "pair.ok" is sent, so it isn't told of a pairing that the store
    // has yet to be given.
    store.addPhone(phone);
    // One window pairs one phone: its code and token are worthless from here on.
    window_.reset();
    host_.tellUI([](ServerUI& ui) { ui.pairingEnded(); });
    conn->send({{"t", "pair.ok"}, {"pid", phone.pid}, {"discovery_key", base64URL(store.discoveryKey())}});
    // Comes after "pair.ok", so the phone's id and the discovery key are sent before the session
    // starts.
    host_.activate(conn, phone);
}

}  // namespace corvane
