/*
 * Speaks the client side of the OBS protocol as a state machine driven from outside. Incoming text
 * passes from receive() through parseObject() to handle(), which acts on the op number: it answers
 * Hello, marks the link identified, passes on events and completes waiting requests by id.
 * Outgoing messages leave through send() and its hook. Requests are taken only between Identified
 * and the end, and once ended_ is set nothing more is received or sent. The settings readers stand
 * apart and find the port and password in OBS's own files.
 */
#include "CorvaneCore/streaming/OBSProtocol.h"

#include <sodium.h>

#include <fstream>
#include <sstream>

#include "CorvaneCore/link/Encoding.h"

namespace corvane {

namespace {

std::string sha256Base64(const std::string& text) {
    Bytes digest(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return base64Encode(digest);
}

// Nothing when the file cannot be opened or a read error occurs; an empty file gives an empty
// string.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

// The newline characters of global.ini: LF, CR, VT, FF, NEL, LS and PS (CR LF counts as one).
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0, i = 0;
    // Ends a line at `end` and skips the `width` bytes of its break. Empty lines are dropped, and
    // the views point into `text`, which must outlive them.
    auto cut = [&](std::size_t end, std::size_t width) {
        if (end > start) lines.push_back(text.substr(start, end - start));
        i = end + width;
        start = i;
    };
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            cut(i, 2);
        } else if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            cut(i, 1);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            cut(i, 2);
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            cut(i, 3);
        } else {
            ++i;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The width of a horizontal space at `at` (tab, space, or a Unicode space separator), 0 if none.
std::size_t spaceAt(std::string_view s, std::size_t at) {
    unsigned char c = static_cast<unsigned char>(s[at]);
    if (c == ' ' || c == '\t') return 1;
    // Past the end this gives 0, which matches none of the bytes below, so a character cut short
    // is not a space. `at` itself must lie inside `s`.
    auto byte = [&](std::size_t k) { return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : 0; };
    if (c == 0xC2 && byte(1) == 0xA0) return 2;                                   // no-break space
    if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;                // ogham space mark
    if (c == 0xE2 && byte(1) == 0x80 && byte(2) >= 0x80 && byte(2) <= 0x8A) return 3;  // en quad … hair space
    if (c == 0xE2 && byte(1) == 0x80 && byte(2) == 0xAF) return 3;                // narrow no-break space
    if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;                // medium mathematical space
    if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;                // ideographic space
    return 0;
}

std::string_view trimSpaces(std::string_view s) {
    while (!s.empty()) {
        std::size_t w = spaceAt(s, 0);
        if (!w) break;
        s.remove_prefix(w);
    }
    // From the back: find the last position whose space run reaches the end.
    bool trimmed = true;
    while (trimmed && !s.empty()) {
        trimmed = false;
        // A space is 1 to 3 bytes wide, so each width is tried and accepted only when the space
        // found there reaches exactly to the end. For "a" plus a no-break space (C2 A0), width 1
        // sees A0 and fails, width 2 sees C2 A0 and removes both.
        for (std::size_t w = 1; w <= 3 && w <= s.size(); ++w) {
            if (spaceAt(s, s.size() - w) == w) {
                s.remove_suffix(w);
                trimmed = true;
                break;
            }
        }
    }
    return s;
}

std::optional<std::int64_t> decimal(std::string_view s) {
    // With at most 18 characters, sign included, the largest value is 999999999999999999, below
    // the 64-bit maximum of 9223372036854775807, so the sum below cannot overflow.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        if (s.size() == 1) return std::nullopt;
        i = 1;
    }
    std::int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return negative ? -v : v;
}

}  // namespace

std::string OBSAuth::response(const std::string& password, const std::string& salt, const std::string& challenge) {
    return sha256Base64(sha256Base64(password + salt) + challenge);
}

// Each key counts only with the right JSON type; otherwise the default stays. So {} gives settings
// that are disabled, on port 4455, with a password required but none known.
std::optional<OBSServerSettings> OBSServerSettings::fromConfigJSON(std::string_view text) {
    auto object = parseObject(text, obsMaxMessageBytes);
    if (!object) return std::nullopt;
    OBSServerSettings s;
    auto at = [&](const char* key) { return object->find(key); };
    if (auto it = at("server_enabled"); it != object->end() && it->is_boolean()) s.enabled = it->get<bool>();
    if (auto it = at("server_port"); it != object->end()) {
        if (it->is_number_integer())
            s.port = it->get<std::int64_t>();
        else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
            s.port = static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
    if (auto it = at("auth_required"); it != object->end() && it->is_boolean()) s.authRequired = it->get<bool>();
    if (auto it = at("server_password"); it != object->end() && it->is_string() && !it->get<std::string>().empty())
        s.password = it->get<std::string>();
    return s;
}

std::optional<OBSServerSettings> OBSServerSettings::fromGlobalINI(std::string_view text) {
    OBSServerSettings s;
    bool inSection = false, found = false;
    for (std::string_view raw : splitLines(text)) {
        std::string_view line = trimSpaces(raw);
        if (!line.empty() && line.front() == '[') {
            inSection = line == "[OBSWebSocket]";
            continue;
        }
        if (!inSection) continue;
        // Splits at the first '=' only, so ServerPassword=a=b gives "a=b". Lines without one are
        // skipped and do not count as settings: a bare section header yields nothing.
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        found = true;
        std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        // Values are compared exactly: only "true" enables the server and only "false" turns the
        // password off, while a port that is no decimal number becomes 4455.
        if (key == "ServerEnabled")
            s.enabled = value == "true";
        else if (key == "ServerPort")
            s.port = decimal(value).value_or(4455);
        else if (key == "AuthRequired")
            s.authRequired = value != "false";
        else if (key == "ServerPassword")
            s.password = value.empty() ? std::nullopt : std::optional<std::string>(std::string(value));
    }
    if (!found) return std::nullopt;
    return s;
}

std::optional<OBSServerSettings> OBSServerSettings::read(const std::string& folder) {
    if (auto json = readFile(folder + "/plugin_config/obs-websocket/config.json")) {
        // A file that is not a JSON object falls through to global.ini; the two sources are not
        // merged.
        if (auto settings = fromConfigJSON(*json)) return settings;
    }
    auto ini = readFile(folder + "/global.ini");
    if (!ini) return std::nullopt;
    return fromGlobalINI(*ini);
}

std::optional<Message> parseObject(std::string_view bytes, std::size_t maxBytes) {
    if (bytes.size() > maxBytes) return std::nullopt;
    Message parsed = Messages::parseOutside(bytes);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

OBSReply OBSProtocol::notConnected() { return {false, -1, "not connected", Message::object()}; }
OBSReply OBSProtocol::connectionEnded() { return {false, -1, "the connection to OBS ended", Message::object()}; }
OBSReply OBSProtocol::noAnswerInTime() { return {false, -1, "OBS didn't answer in time", Message::object()}; }

// newRequestID must be set, since request() calls it unchecked; the other hooks may be left empty.
OBSProtocol::OBSProtocol(std::optional<std::string> password, std::int64_t subscriptions, Hooks hooks)
    : password_(std::move(password)), subscriptions_(subscriptions), hooks_(std::move(hooks)) {}

void OBSProtocol::receive(std::string_view bytes) {
    if (ended_) return;
    if (auto message = parseObject(bytes, obsMaxMessageBytes)) handle(*message);
}

void OBSProtocol::failed(std::optional<std::int64_t> closeCode, const std::string& description) {
    if (ended_) return;
    // This comes first, so code 4009 means a wrong password whether or not Identified has arrived.
    if (closeCode == wrongPasswordCloseCode)
        end(OBSEnding::wrongPassword, description);
    else if (identified_)
        end(OBSEnding::closed, description);
    else
        end(OBSEnding::refused, description);
}

void OBSProtocol::handle(const Message& message) {
    auto op = message.find("op");
    if (op == message.end() || !op->is_number_integer()) return;
    static const Message empty = Message::object();
    auto dIt = message.find("d");
    const Message& d = dIt != message.end() && dIt->is_object() ? *dIt : empty;
    auto textOf = [](const Message& object, const char* key) -> const std::string* {
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    switch (op->get<std::int64_t>()) {
        case 0: {  // Hello
            // Uses the mask held now, so a subscribe() made before Hello needs no message of its
            // own. Authentication is added only when OBS sent both challenge and salt as strings.
            Message identify = {{"rpcVersion", 1}, {"eventSubscriptions", subscriptions_}};
            auto auth = d.find("authentication");
            if (auth != d.end() && auth->is_object()) {
                const std::string* challenge = textOf(*auth, "challenge");
                const std::string* salt = textOf(*auth, "salt");
                if (challenge && salt) {
                    if (!password_) {
                        end(OBSEnding::wrongPassword, "OBS asked for a password");
                        return;
                    }
                    identify["authentication"] = OBSAuth::response(*password_, *salt, *challenge);
                }
            }
            send({{"op", 1}, {"d", std::move(identify)}});
            break;
        }
        case 2:  // Identified, also the answer to Reidentify
            identified_ = true;
            if (hooks_.ready) hooks_.ready();
            break;
        case 5: {  // Event
            if (!hooks_.event) break;
            const std::string* type = textOf(d, "eventType");
            auto data = d.find("eventData");
            // A missing type arrives as an empty string. The data refers into the message being
            // handled, so a hook that needs it later must copy it.
            hooks_.event(type ? *type : std::string(), data != d.end() && data->is_object() ? *data : empty);
            break;
        }
        case 7: {  // RequestResponse
            const std::string* id = textOf(d, "requestId");
            if (!id) break;
            auto found = waiting_.find(*id);
            if (found == waiting_.end()) break;
            // The callback is moved out and its entry erased before it runs, so it can call
            // request() or end() without disturbing this lookup and cannot be run a second time.
            auto done = std::move(found->second);
            waiting_.erase(found);
            OBSReply reply;
            auto status = d.find("requestStatus");
            const Message& s = status != d.end() && status->is_object() ? *status : empty;
            auto result = s.find("result");
            // Only a true result is a success. A missing code becomes 0, which keeps it apart from
            // the -1 of replies made on this side.
            reply.ok = result != s.end() && result->is_boolean() && result->get<bool>();
            auto code = s.find("code");
            reply.code = code != s.end() && code->is_number_integer() ? code->get<std::int64_t>() : 0;
            const std::string* comment = textOf(s, "comment");
            reply.comment = comment ? *comment : std::string();
            auto data = d.find("responseData");
            reply.data = data != d.end() && data->is_object() ? *data : Message::object();
            done(std::move(reply));
            break;
        }
        default:
            break;
    }
}

void OBSProtocol::request(const std::string& type, const std::optional<Message>& data,
                          std::function<void(OBSReply)> done) {
    // Refusals call `done` at once, before this returns, so the caller must be ready for that.
    if (!identified_ || ended_) return done(notConnected());
    if (waiting_.size() >= maxWaiting) return done({false, -1, "too many requests waiting for OBS", Message::object()});
    std::string id = hooks_.newRequestID();
    Message d = {{"requestType", type}, {"requestId", id}};
    if (data) d["requestData"] = *data;
    // Stored before sending, so an answer that comes in during the send finds it. The id must
    // differ from those still waiting, or it would replace another request's callback.
    waiting_[id] = std::move(done);
    send({{"op", 6}, {"d", std::move(d)}});
}

void OBSProtocol::subscribe(std::int64_t mask) {
    if (mask == subscriptions_) return;
    subscriptions_ = mask;
    if (identified_ && !ended_) send({{"op", 3}, {"d", {{"eventSubscriptions", mask}}}});
}

void OBSProtocol::end(OBSEnding ending, const std::string& reason) {
    if (ended_) return;
    // Set before the callbacks run, so a request() made from one is answered as not connected and
    // a nested end() returns at once.
    ended_ = true;
    // Moved to a local map so that no callback can change the map being walked.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& [id, done] : waiting) done(connectionEnded());
    if (hooks_.end) hooks_.end(ending, reason);
}

void OBSProtocol::send(const Message& message) {
    if (ended_ || !hooks_.send) return;
    std::string text;
    try {
        // dump() throws when a string holds invalid UTF-8.
        text = message.dump();
    } catch (const std::exception&) {
        return;  // a message that cannot be encoded is not sent
    }
    hooks_.send(std::move(text));
}

}  // namespace corvane
