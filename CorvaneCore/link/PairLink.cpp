/*
 * Turns a pairing link into URL text and reads such text back. Writing joins the fields in a fixed
 * order, the binary ones as base64url and then percent-escaped. Reading cuts the text into scheme,
 * host and query, gathers the decoded query items in a map, then checks and copies the known keys,
 * so their order in the text does not matter and unknown ones are ignored. The cut parts are views
 * into the caller's text and last only as long as it does.
 */
#include "CorvaneCore/link/PairLink.h"

#include <map>

#include "CorvaneCore/link/Encoding.h"

namespace corvane {

namespace {

constexpr std::string_view scheme = "corvaneconsole";
constexpr std::string_view host = "pair";

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Leaves base64url text, digits, dots, colons and commas as they are. Everything else,
// "+" and "=" included, is escaped so that no reader can take it for a separator or a space.
std::string percentEncode(std::string_view value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that a byte from 0x80 up still gives table indexes 0 to 15: 0xE9 becomes "%E9"
    // through indexes 14 and 9.
    for (unsigned char c : value) {
        if (isUnreserved(c) || c == ':' || c == ',') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = text[i];
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra and must exist: a three-byte lead at 0 in a
        // text of two bytes fails here, before anything past the end is read.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            unsigned char next = text[i + k];
            if ((next & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Indexed by the number of continuation bytes, this refuses overlong forms: C0 AF decodes
        // to 0x2F, below the 0x80 that two bytes must reach. Surrogates and values past 0x10FFFF
        // are refused too.
        static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// A "+" is kept as a "+": these links are not form-encoded.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both hex digits must be there: "%4" fails, while "%41" gives 4 * 16 + 1 = 65, an "A".
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(char(high * 16 + low));
        i += 2;
    }
    // Checked on the whole result, because one character may span several escapes, as "%C3%A9"
    // does.
    if (!isValidUTF8(out)) return std::nullopt;
    return out;
}

// The characters a URL may hold as they are (RFC 3986); anything else means the text is
// not a URL at all.
bool isURLCharacter(unsigned char c) {
    static constexpr std::string_view others = "-._~:/?#[]@!$&'()*+,;=%";
    return isUnreserved(c) || others.find(char(c)) != std::string_view::npos;
}

bool isSchemeCharacter(unsigned char c, bool first) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (first) return letter;
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Without a "//" part the host stays empty; the query is unset without a "?" but set and empty
// when nothing follows it.
struct URLParts {
    std::string_view scheme;
    std::string_view host;
    std::optional<std::string_view> query;
};

std::optional<URLParts> splitURL(std::string_view text) {
    for (unsigned char c : text) {
        if (!isURLCharacter(c)) return std::nullopt;
    }
    URLParts parts;
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    parts.scheme = text.substr(0, colon);
    for (std::size_t i = 0; i < parts.scheme.size(); ++i) {
        if (!isSchemeCharacter(parts.scheme[i], i == 0)) return std::nullopt;
    }
    std::string_view rest = text.substr(colon + 1);
    // The fragment goes first, so that a "?" behind the "#" is not taken for the start of the
    // query.
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
        parts.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    if (!rest.starts_with("//")) return parts;  // no authority, hence no host
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find('/'));
    // User information is dropped before the port is looked for, since it may hold a colon itself:
    // "u:p@pair" leaves "pair".
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed IPv6 host has colons of its own, so an authority with "]" is kept whole.
    // Otherwise "pair:80" and "pair:" both leave "pair".
    if (std::size_t portColon = authority.rfind(':');
        portColon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
        for (char c : authority.substr(portColon + 1)) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        authority = authority.substr(0, portColon);
    }
    parts.host = authority;
    return parts;
}

}  // namespace

// The name has to be valid UTF-8 for fromURL to accept the result, and an address containing a
// comma would come back as two.
std::string PairLink::url() const {
    std::string joined;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) joined.push_back(',');
        joined += addresses[i];
    }
    std::string text = std::string(scheme) + "://" + std::string(host) + "?v=1";
    text += "&k=" + percentEncode(base64URL(computerKey));
    text += "&t=" + percentEncode(base64URL(token));
    text += "&n=" + percentEncode(name);
    text += "&a=" + percentEncode(joined);
    text += bluetooth ? "&b=1" : "&b=0";
    return text;
}

std::optional<PairLink> PairLink::fromURL(std::string_view text) {
    std::optional<URLParts> parts = splitURL(text);
    // Scheme and host are compared exactly, case included. A port, path or fragment in the text
    // has no effect on the outcome.
    if (!parts || parts->scheme != scheme || parts->host != host) return std::nullopt;

    std::map<std::string, std::string> items;
    if (parts->query) {
        std::string_view query = *parts->query;
        while (true) {
            std::size_t amp = query.find('&');
            std::string_view item = query.substr(0, amp);
            // Items are split at "&" and "=" before decoding, so an escaped "%26" or "%3D" stays
            // part of its value. An item without "=" is a name with an empty value.
            std::size_t equals = item.find('=');
            std::optional<std::string> name = percentDecode(item.substr(0, equals));
            std::optional<std::string> value =
                percentDecode(equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1));
            if (!name || !value) return std::nullopt;
            if (!item.empty()) items[*name] = *value;  // the later of two equal names wins
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
    }
    auto find = [&](const char* key) -> const std::string* {
        auto it = items.find(key);
        return it == items.end() ? nullptr : &it->second;
    };

    const std::string* version = find("v");
    if (!version || *version != "1") return std::nullopt;
    const std::string* key = find("k");
    const std::string* token = find("t");
    if (!key || !token) return std::nullopt;
    std::optional<Bytes> keyBytes = bytesFromBase64URL(*key);
    std::optional<Bytes> tokenBytes = bytesFromBase64URL(*token);
    if (!keyBytes || keyBytes->size() != 32 || !tokenBytes || tokenBytes->size() != 16) return std::nullopt;

    PairLink link;
    link.computerKey = std::move(*keyBytes);
    link.token = std::move(*tokenBytes);
    if (const std::string* name = find("n")) link.name = *name;
    if (const std::string* joined = find("a")) {
        // The value is already decoded, so "%2C" separates addresses just as "," does. Empty
        // pieces are skipped: "x,,y" gives two addresses and an empty value none.
        std::string_view rest = *joined;
        while (true) {
            std::size_t comma = rest.find(',');
            std::string_view piece = rest.substr(0, comma);
            if (!piece.empty()) link.addresses.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // Optional, unlike the version, key and token: a missing item or a value other than "1" means
    // false and does not reject the link.
    const std::string* bluetooth = find("b");
    link.bluetooth = bluetooth && *bluetooth == "1";
    return link;
}

}  // namespace corvane
