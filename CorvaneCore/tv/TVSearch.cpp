/*
 * Checks the inputs of a TV search and filters its answers, builds wake-up packets, and reads an
 * LG TV's power state and hardware addresses. A search takes its targets and duration through
 * kinds and seconds, request writes the query, and Answers collects the datagrams that come from
 * home addresses and name a wanted target. Answers is the only part that keeps state, so the order
 * of its offers matters. Hardware addresses from either source pass through normalised, which
 * gives them one spelling.
 */
#include "CorvaneCore/tv/TVSearch.h"

#include <algorithm>
#include <cctype>

namespace corvane {

namespace {

using json = nlohmann::json;

std::string lower(std::string s) {
    // The cast matters: std::tolower is undefined for a negative char, which bytes above 127 can
    // be.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Valid UTF-8 kept, each invalid sequence replaced by U+FFFD.
std::string repaired(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t b = bytes[i];
        // C0, C1 and bytes from F5 up can't start valid UTF-8, so they get length 0, as do
        // continuation bytes.
        std::size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
        bool ok = len > 0 && i + len <= bytes.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (bytes[i + k] & 0xC0) == 0x80;
        if (ok && len == 3) {
            const std::uint8_t n = bytes[i + 1];
            // After E0 a smaller second byte would be an overlong form, and after ED a larger one
            // would be a surrogate.
            ok = !(b == 0xE0 && n < 0xA0) && !(b == 0xED && n > 0x9F);
        }
        if (ok && len == 4) {
            const std::uint8_t n = bytes[i + 1];
            // The same for four bytes: F0 must not start an overlong form, and F4 must not go past
            // U+10FFFF.
            ok = !(b == 0xF0 && n < 0x90) && !(b == 0xF4 && n > 0x8F);
        }
        if (!ok) {
            out += "\xEF\xBF\xBD";
            // Skips one byte only, so valid text right after a broken start is kept.
            ++i;
            continue;
        }
        out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
        i += len;
    }
    return out;
}

}  // namespace

namespace TVSearch {

std::optional<std::vector<std::string>> kinds(const json* value) {
    // The limit counts the entries as given, before duplicates are dropped.
    if (!value || !value->is_array() || value->empty() || value->size() > maxKinds) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *value) {
        if (!e.is_string()) return std::nullopt;
        const auto& s = e.get_ref<const std::string&>();
        if (s.empty() || s.size() > 200) return std::nullopt;
        // Only visible ASCII passes. Request puts a target into its header text unchanged, where a
        // space or line break would alter the message.
        for (unsigned char c : s)
            if (c < 33 || c > 126) return std::nullopt;
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
    return out;
}

std::optional<int> seconds(const json* value) {
    // Only a missing value means the default of 2; a JSON null is refused like any other value
    // that is not an integer.
    if (!value) return 2;
    if (!value->is_number_integer()) return std::nullopt;
    // Unsigned numbers are compared at full width, before any narrowing, so a huge one can't wrap
    // into the range 1 to 5.
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        return u >= 1 && u <= 5 ? std::optional<int>(static_cast<int>(u)) : std::nullopt;
    }
    const auto i = value->get<std::int64_t>();
    return i >= 1 && i <= 5 ? std::optional<int>(static_cast<int>(i)) : std::nullopt;
}

std::optional<std::array<std::uint8_t, 4>> ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    std::size_t part = 0, start = 0;
    // Runs one step past the end so that the last part is closed like those before a dot.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '.') continue;
        // A fifth part is refused before it could be written past the array.
        if (part == 4) return std::nullopt;
        const std::string_view digits = text.substr(start, i - start);
        // Decimal only, and never more digits than a byte can need after its leading zeros.
        if (digits.empty() || digits.size() > 8) return std::nullopt;
        // Eight digits give at most 99999999, so the sum can't overflow. Leading zeros don't mean
        // octal: "010" is 10.
        unsigned value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return std::nullopt;
        out[part++] = static_cast<std::uint8_t>(value);
        start = i + 1;
    }
    if (part != 4) return std::nullopt;
    return out;
}

bool isHomeIPv4(std::string_view text) {
    auto a = ipv4(text);
    if (!a) return false;
    const auto [x, y, z, w] = *a;
    (void)z, (void)w;
    return x == 10 || (x == 192 && y == 168) || (x == 169 && y == 254) || (x == 172 && y >= 16 && y <= 31);
}

std::optional<std::string> kind(std::string_view answer, const std::vector<std::string>& targets) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= answer.size(); ++i) {
        if (i == answer.size() || answer[i] == '\n' || answer[i] == '\r') {
            lines.push_back(answer.substr(start, i - start));
            // A CR LF pair ends one line, not two; a lone CR or LF ends one as well.
            if (i + 1 < answer.size() && answer[i] == '\r' && answer[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (lines.empty() || lower(std::string(lines[0])).rfind("http/1.1 200", 0) != 0) return std::nullopt;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        // The header name matches in any case, but its value must equal a target exactly. The
        // first ST line decides, and later ones are not looked at.
        if (lower(std::string(trimmed(lines[i].substr(0, colon)))) != "st") continue;
        const std::string value(trimmed(lines[i].substr(colon + 1)));
        if (std::find(targets.begin(), targets.end(), value) != targets.end()) return value;
        return std::nullopt;
    }
    return std::nullopt;
}

std::string text(std::span<const std::uint8_t> answer) {
    // The cut moves back while it would fall on a continuation byte, so a character across the
    // limit is dropped whole instead of becoming U+FFFD.
    std::size_t cut = answer.size();
    if (answer.size() > maxAnswerBytes) {
        cut = maxAnswerBytes;
        while (cut > 0 && (answer[cut] & 0xC0) == 0x80) --cut;
    }
    return repaired(answer.first(cut));
}

// The reply delay in MX is capped at 3: a search of 5 seconds sends 3, one of 2 seconds sends 2.
std::string request(const std::string& target, int seconds) {
    return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: " +
           std::to_string(std::min(seconds, 3)) + "\r\nST: " + target + "\r\n\r\n";
}

Answers::Answers(std::vector<std::string> targets, std::set<std::string> kept)
    : targets_(std::move(targets)), kept_(std::move(kept)) {}

bool Answers::offer(const std::string& address, std::span<const std::uint8_t> datagram) {
    if (!isHomeIPv4(address)) return false;
    // Once the places are taken, a newcomer is dropped before its text is read.
    const bool placed = kept_.contains(address) || placed_.contains(address);
    // Kept addresses take no place and are still heard when the places are full, as are addresses
    // that already hold one.
    if (!placed && placed_.size() >= maxAnswers) return false;
    auto target = kind(std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()), targets_);
    // One address may answer once for each target; a repeat of the same pair is dropped. Both
    // tests come before the insert, so an answer without a wanted target uses up no place.
    if (!target || seen_.contains({address, *target})) return false;
    if (!placed) placed_.insert(address);
    seen_.emplace(address, *target);
    list_.push_back({{"address", address}, {"text", text(datagram)}});
    return true;
}

}  // namespace TVSearch

namespace WakeFor {

std::optional<std::string> normalised(const std::string& mac) {
    std::string s = lower(mac);
    std::replace(s.begin(), s.end(), '-', ':');
    if (s.size() != 17) return std::nullopt;
    for (std::size_t i = 0; i < 17; ++i) {
        const char c = s[i];
        // Every third character must be a colon and the rest hexadecimal digits, so
        // "AA-BB-CC-00-11-22" becomes "aa:bb:cc:00:11:22".
        if (i % 3 == 2 ? c != ':' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    if (s == "00:00:00:00:00:00") return std::nullopt;
    return s;
}

std::optional<std::vector<std::string>> macs(const json* value) {
    // More than four entries are refused even if duplicates would bring them down to four. Unlike
    // hosts, one bad entry here refuses the whole list.
    if (!value || !value->is_array() || value->empty() || value->size() > 4) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *value) {
        if (!e.is_string()) return std::nullopt;
        auto m = normalised(e.get<std::string>());
        if (!m) return std::nullopt;
        if (std::find(out.begin(), out.end(), *m) == out.end()) out.push_back(*m);
    }
    return out;
}

// Entries that are not home addresses are skipped, and reading stops once four are found. No
// usable entry gives an empty list, not a failure.
std::vector<std::string> hosts(const json* value) {
    std::vector<std::string> out;
    if (!value || !value->is_array()) return out;
    for (const auto& e : *value) {
        if (out.size() == 4) break;
        if (e.is_string() && TVSearch::isHomeIPv4(e.get_ref<const std::string&>())) out.push_back(e.get<std::string>());
    }
    return out;
}

std::vector<std::uint8_t> packet(const std::string& mac) {
    std::vector<std::uint8_t> bytes;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= mac.size(); ++i) {
        if (i < mac.size() && mac[i] != ':') continue;
        const std::string part = mac.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part.size() > 2) continue;
        bool hex = std::all_of(part.begin(), part.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
        if (hex) bytes.push_back(static_cast<std::uint8_t>(std::stoul(part, nullptr, 16)));
    }
    // Six FF bytes, then the address sixteen times: with a normalised address of 6 bytes that
    // makes 6 + 16 * 6 = 102 bytes.
    std::vector<std::uint8_t> out(6, 0xFF);
    for (int k = 0; k < 16; ++k) out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

}  // namespace WakeFor

namespace LGReading {

// Looks at "processing" first, since it can overrule a state of "Active". A missing or unknown
// state gives "off". The words in "processing" match in any case, those in "state" only as spelled
// here.
std::string power(const json* answer) {
    if (!answer || !answer->is_object()) return "off";
    std::string processing;
    if (auto p = answer->find("processing"); p != answer->end() && p->is_string()) processing = lower(p->get<std::string>());
    // A TV on its way to standby still says "Active" while it prepares; a power-off sent then
    // would switch it back on, so those moments count as off.
    if (processing.find("power off") != std::string::npos || processing.find("suspend") != std::string::npos ||
        processing.find("active standby") != std::string::npos)
        return "off";
    std::string state;
    if (auto s = answer->find("state"); s != answer->end() && s->is_string()) state = s->get<std::string>();
    if (state == "Active Standby") return "off";
    if (state == "Active" || state == "Screen Saver") return "on";
    if (state == "Screen Off") return "screen_off";
    return "off";
}

// Candidates are tried in a fixed order: wired, wireless, then the software's device_id. The
// result keeps that order, without duplicates or values that are not hardware addresses, and may
// be empty.
std::vector<std::string> macs(const json* network, const json* software) {
    std::vector<const json*> candidates;
    auto inner = [](const json* o, const char* outer, const char* key) -> const json* {
        if (!o || !o->is_object()) return nullptr;
        auto it = o->find(outer);
        if (it == o->end() || !it->is_object()) return nullptr;
        auto v = it->find(key);
        return v == it->end() ? nullptr : &*v;
    };
    candidates.push_back(inner(network, "wiredInfo", "macAddress"));
    candidates.push_back(inner(network, "wifiInfo", "macAddress"));
    if (software && software->is_object())
        if (auto d = software->find("device_id"); d != software->end()) candidates.push_back(&*d);
    std::vector<std::string> out;
    for (const json* c : candidates) {
        if (!c || !c->is_string()) continue;
        auto m = WakeFor::normalised(c->get<std::string>());
        if (m && std::find(out.begin(), out.end(), *m) == out.end()) out.push_back(*m);
    }
    return out;
}

}  // namespace LGReading

}  // namespace corvane
