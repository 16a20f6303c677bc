/*
 * Reads the text entries of an XML property list in one forward pass, without building a tree. A
 * small reader holds the document and one position; its methods return the next tag, the text
 * before a tag, or pass over a whole value, and each leaves the position where the next call goes
 * on. The function at the end drives it as a strict sequence of key and value. A failed read ends
 * the parse with nothing, so a caller doesn't get a half-filled map.
 */
#include "CorvaneCore/control/InfoPlist.h"

#include <cstdint>
#include <utility>

namespace corvane::InfoPlist {

namespace {

struct Tag {
    std::string name;
    bool closing = false;
    // An empty element has no closing tag to read, so callers test this before they ask for text
    // or a closing tag.
    bool empty = false;  // "<string/>"
};

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Passes white space, comments, the XML declaration and the document type.
    void skipMisc() {
        // Loops because these pieces may follow one another in any order, such as a declaration, a
        // line break and a comment. A CDATA section also starts with "<!" but is text, so it stays
        // in place.
        while (pos_ < text_.size()) {
            if (isSpace(text_[pos_])) {
                ++pos_;
            } else if (startsWith("<!--")) {
                skipPast("-->");
            } else if (startsWith("<?")) {
                skipPast("?>");
            } else if (startsWith("<!") && !startsWith("<![CDATA[")) {
                skipPast(">");
            } else {
                return;
            }
        }
    }

    // The tag at the current position; nothing when there is none or it is malformed.
    std::optional<Tag> tag() {
        skipMisc();
        if (pos_ >= text_.size() || text_[pos_] != '<') return std::nullopt;
        ++pos_;
        Tag tag;
        if (pos_ < text_.size() && text_[pos_] == '/') {
            tag.closing = true;
            ++pos_;
        }
        // The name ends at white space, ">" or "/", so "<string/>" gives "string" and leaves the
        // slash for the loop below to see.
        while (pos_ < text_.size() && !isSpace(text_[pos_]) && text_[pos_] != '>' && text_[pos_] != '/')
            tag.name += text_[pos_++];
        // Attributes are passed over; a quoted value may hold ">".
        char quote = 0;
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '/' && pos_ < text_.size() && text_[pos_] == '>') {
                // The ">" isn't consumed here; the next turn of the loop takes it and returns the
                // tag.
                tag.empty = true;
            } else if (c == '>') {
                // A tag without a name, such as "<>", counts as malformed.
                return tag.name.empty() ? std::nullopt : std::optional<Tag>(tag);
            }
        }
        return std::nullopt;
    }

    // The character data up to the next tag, entities and CDATA sections resolved.
    std::optional<std::string> text() {
        std::string out;
        while (pos_ < text_.size()) {
            if (startsWith("<![CDATA[")) {
                // The 9 is the length of "<![CDATA[" and the 3 below that of "]]>". What lies
                // between is copied as it stands, so "&amp;" in it isn't resolved.
                auto end = text_.find("]]>", pos_ + 9);
                if (end == std::string_view::npos) return std::nullopt;
                out.append(text_.substr(pos_ + 9, end - pos_ - 9));
                pos_ = end + 3;
            } else if (text_[pos_] == '<') {
                return out;
            } else if (text_[pos_] == '&') {
                if (!entity(out)) return std::nullopt;
            } else {
                out += text_[pos_++];
            }
        }
        // Text must be followed by a tag, so reaching the end of the document here is a failure.
        return std::nullopt;
    }

    // Passes the rest of a value whose opening tag was just read, nested values included.
    bool skipValue(const Tag& open) {
        if (open.empty) return true;
        // Depth counts the elements still open. For an array holding one string it goes from 1 to
        // 2 at the inner opening tag, back to 1 at its closing tag and to 0 at the array's own. An
        // empty element leaves it unchanged.
        std::size_t depth = 1;
        while (depth > 0) {
            // Text between the tags is read and dropped, because a tag can only be read from a
            // position at "<".
            if (!text()) return false;
            auto next = tag();
            if (!next) return false;
            if (next->closing)
                --depth;
            else if (!next->empty)
                ++depth;
        }
        return true;
    }

    // Consumes the tag whether or not it fits; callers give up on false, so the lost position
    // doesn't matter.
    bool closes(const char* name) {
        auto t = tag();
        return t && t->closing && t->name == name;
    }

private:
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    bool startsWith(std::string_view prefix) const { return text_.substr(pos_).starts_with(prefix); }

    void skipPast(std::string_view end) {
        auto found = text_.find(end, pos_);
        // A missing end moves to the end of the document, where the next read of a tag finds
        // nothing and the parse fails.
        pos_ = found == std::string_view::npos ? text_.size() : found + end.size();
    }

    // Appends the character that the reference at the current position stands for. False means the
    // reference has no near semicolon, an unknown name or a bad number, and the whole text then
    // fails.
    bool entity(std::string& out) {
        auto semicolon = text_.find(';', pos_);
        // The semicolon may be at most 12 characters after the "&", which is enough for
        // "&#x10FFFF;", where it is 9 away.
        if (semicolon == std::string_view::npos || semicolon - pos_ > 12) return false;
        std::string_view name = text_.substr(pos_ + 1, semicolon - pos_ - 1);
        pos_ = semicolon + 1;
        static constexpr std::pair<std::string_view, char> named[] = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        for (auto [entityName, character] : named)
            if (name == entityName) {
                out += character;
                return true;
            }
        if (name.size() < 2 || name[0] != '#') return false;
        std::uint32_t code = 0;
        bool hex = name[1] == 'x' || name[1] == 'X';
        // For "#x41" the digits are "41", read as hexadecimal 65, which is "A"; for "#65" they are
        // "65", read as decimal with the same result.
        std::string_view digits = name.substr(hex ? 2 : 1);
        if (digits.empty()) return false;
        for (char c : digits) {
            int value = c >= '0' && c <= '9'   ? c - '0'
                        : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                      : -1;
            if (value < 0) return false;
            code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(value);
            // Checked after each digit, so that a long number is refused before the 32-bit value
            // could overflow.
            if (code > 0x10FFFF) return false;
        }
        // Zero and the surrogate range aren't characters XML allows, and surrogates have no valid
        // UTF-8 form.
        if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return false;
        appendUTF8(out, code);
        return true;
    }

    // Writes the code point as one to four bytes. The euro sign, 0x20AC, falls in the three-byte
    // case: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
    static void appendUTF8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // A view, not a copy: the document must outlive the reader.
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::map<std::string, std::string>> strings(std::string_view document) {
    Reader reader(document);
    auto plist = reader.tag();
    if (!plist || plist->closing || plist->name != "plist" || plist->empty) return std::nullopt;
    auto dict = reader.tag();
    if (!dict || dict->closing || dict->name != "dict") return std::nullopt;
    std::map<std::string, std::string> values;
    // An empty dictionary is a valid result with no entries, unlike the failures that return
    // nothing.
    if (dict->empty) return values;
    for (;;) {
        auto next = reader.tag();
        if (!next) return std::nullopt;
        // Reading stops at the end of the top-level dictionary; what follows it isn't checked.
        // Nested dictionaries don't end the loop here, since they are passed over as values.
        if (next->closing && next->name == "dict") return values;
        if (next->closing || next->name != "key") return std::nullopt;
        std::string key;
        // "<key/>" stands for the empty key, and there is no text or closing tag to read.
        if (!next->empty) {
            auto text = reader.text();
            if (!text || !reader.closes("key")) return std::nullopt;
            key = std::move(*text);
        }
        auto value = reader.tag();
        if (!value || value->closing) return std::nullopt;
        if (value->name == "string") {
            std::string text;
            if (!value->empty) {
                auto read = reader.text();
                if (!read || !reader.closes("string")) return std::nullopt;
                text = std::move(*read);
            }
            // Assignment, not insertion, lets a later key replace an earlier one.
            values[key] = std::move(text);
        } else if (!reader.skipValue(*value)) {
            return std::nullopt;
        }
    }
}

}  // namespace corvane::InfoPlist
