/*
 * Builds the catalogue from JSON and judges TV steps against it. Parsing checks the outline
 * strictly and throws, while optional details of the wrong type fall back to defaults or are
 * dropped. A step object then passes through computerStep, which looks up its id and hands it to
 * values for typed, bounded parameters; fill and fillName put such values into templates and
 * names. For a whole run, tvCert applies computerStep to each TV step and then checks the brand
 * behind their shared certificate. Nothing here changes a catalogue once parse has returned it.
 */
#include "CorvaneCore/tv/TVCatalogue.h"

#include <cmath>
#include <set>

#include "CorvaneCore/facilities/NameText.h"
#include "CorvaneCore/link/Messages.h"

namespace corvane {

namespace {

using json = nlohmann::json;

TVRuleProblem badCatalogue() { return {"The TV catalogue couldn't be read.", "bad_catalogue"}; }
TVRuleProblem badStep() { return {"A TV step here isn't right.", "bad_request"}; }

// A JSON number that is exactly a signed 64-bit integer.
std::optional<std::int64_t> exactInteger(const json& v) {
    if (v.is_number_integer()) {
        // Unsigned values also count as integers here, and one above INT64_MAX would turn negative
        // in the conversion below.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The limits are minus and plus 2^63. The lower one fits a signed 64-bit integer and the
        // upper one does not, hence < on one side and >= on the other. So 5.0 gives 5, while 5.5
        // and infinities give nothing.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Returns a pointer into the object, valid only while that object lives unchanged. A value that is
// not an object reads like one without the key, so callers need no type check first.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> stringAt(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::string> nestedString(const json& object, const char* outer, const char* inner) {
    const json* o = member(object, outer);
    return o && o->is_object() ? stringAt(*o, inner) : std::nullopt;
}

// An empty array passes, so a catalogue may have no steps or no brands.
bool arrayOfObjects(const json* v) {
    if (!v || !v->is_array()) return false;
    for (const auto& e : *v)
        if (!e.is_object()) return false;
    return true;
}

std::vector<std::string> stringsOr(const json* v) {
    std::vector<std::string> out;
    if (!v || !v->is_array()) return out;
    // One entry that is not a string empties the whole list: ["a", 1] gives nothing, not ["a"].
    // For the computer's steps that means no step is allowed.
    for (const auto& e : *v)
        if (!e.is_string()) return {};
    for (const auto& e : *v) out.push_back(e.get<std::string>());
    return out;
}

// A limit that is missing or not an exact integer stays unset, and values then skips that check. A
// missing type becomes empty text, which values refuses for any value present.
TVCatalogue::Param readParam(const json& p) {
    TVCatalogue::Param param;
    param.type = stringAt(p, "type").value_or("");
    if (const json* v = member(p, "min")) param.min = exactInteger(*v);
    if (const json* v = member(p, "max")) param.max = exactInteger(*v);
    if (const json* v = member(p, "max_bytes")) param.maxBytes = exactInteger(*v);
    if (const json* v = member(p, "required"); v && v->is_boolean()) param.required = v->get<bool>();
    return param;
}

// A present value's plain text form: an integer in decimal, a string unchanged, a Boolean as word.
std::string plainText(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) {
        if (auto i = exactInteger(v)) return std::to_string(*i);
        return v.dump();
    }
    return v.dump();
}

// Decodes one UTF-8 scalar; invalid bytes give U+FFFD and advance by one.
char32_t nextScalar(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the length: 110 means two bytes, 1110 three and 11110
    // four. A continuation byte in first place matches none and gives 0. The caller must keep i
    // inside the text.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) return ++i, U'\uFFFD';
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Each further byte adds six bits: E2 82 AC starts as 0x02, becomes 0x82 and ends as 0x20AC,
    // the euro sign.
    for (int k = 1; k < len; ++k) {
        const auto n = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        // Only the first byte is given up, so the byte that broke the sequence is read again as a
        // possible start.
        if ((n & 0xC0) != 0x80) return ++i, U'\uFFFD';
        c = (c << 6) | (n & 0x3F);
    }
    i += static_cast<std::size_t>(len);
    return c;
}

// The reverse of nextScalar: the size of the scalar picks one to four bytes, the first carrying
// the length bits and the others six bits each. 0x20AC gives E2, 82, AC again.
void appendScalar(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool isWhite(char32_t c) {
    return c == U' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

TVCatalogue TVCatalogue::parse(std::string_view text) {
    // Nesting is measured on the raw text, so a document that is too deep is refused before a tree
    // is built from it.
    if (Messages::nestsDeeperThan(text, Messages::maxNesting)) throw badCatalogue();
    const json doc = Messages::parseOutsideOrThrow(text);
    if (!doc.is_object()) throw badCatalogue();
    const json* steps = member(doc, "steps");
    const json* computer = member(doc, "computer");
    const json* brands = member(doc, "brands");
    // These three parts are the ones a catalogue can't do without; a missing version only leaves
    // an empty text.
    if (!arrayOfObjects(steps) || !computer || !computer->is_object() || !arrayOfObjects(brands)) throw badCatalogue();

    TVCatalogue c;
    c.version = stringAt(doc, "tv_version").value_or("");
    for (const auto& s : *steps) {
        auto id = stringAt(s, "id");
        if (!id) throw badCatalogue();
        Step step;
        step.id = *id;
        step.name = stringAt(s, "name").value_or(*id);
        if (const json* params = member(s, "params"); params && params->is_object()) {
            // Parameters are taken all together or not at all: one that is not an object leaves
            // the step with none, though the step itself stays.
            bool allObjects = true;
            for (const auto& [name, p] : params->items()) allObjects = allObjects && p.is_object();
            if (allObjects)
                for (const auto& [name, p] : params->items()) step.params[name] = readParam(p);
        }
        // A repeated id replaces the earlier step, and the same holds for brands below.
        c.steps[*id] = std::move(step);
    }
    c.computerSteps = stringsOr(member(*computer, "steps"));
    // A missing or inexact number leaves the default from the header, 300 seconds here and 10 TVs
    // below.
    if (const json* v = member(*computer, "late_s"))
        if (auto i = exactInteger(*v)) c.lateSeconds = *i;
    if (const json* v = member(*computer, "max_tvs"))
        if (auto i = exactInteger(*v)) c.maxTVs = *i;
    for (const auto& b : *brands) {
        auto id = stringAt(b, "id");
        if (!id) throw badCatalogue();
        Brand brand;
        brand.id = *id;
        brand.name = stringAt(b, "name").value_or(*id);
        brand.connectURL = nestedString(b, "connect", "url");
        brand.ssdp = nestedString(b, "find", "ssdp");
        brand.pairingType = nestedString(b, "approval", "pairing_type");
        if (const json* approval = member(b, "approval"); approval && approval->is_object())
            brand.permissions = stringsOr(member(*approval, "permissions"));
        brand.pointer = nestedString(b, "pointer", "ssap");
        // The entry named "about" is skipped even when it is a string, so it never becomes a
        // query.
        if (const json* q = member(b, "queries"); q && q->is_object())
            for (const auto& [name, uri] : q->items())
                if (uri.is_string() && name != "about") brand.queries[name] = uri.get<std::string>();
        // A template that is not an object is left out, which makes tvCert treat the step as one
        // this brand doesn't have.
        if (const json* st = member(b, "steps"); st && st->is_object())
            for (const auto& [name, t] : st->items())
                if (t.is_object()) brand.steps[name] = t;
        c.brands[*id] = std::move(brand);
    }
    return c;
}

TVCatalogue::Checked TVCatalogue::computerStep(const TVValue& step) const {
    const TVRuleProblem cant{"A computer can't do that TV step.", "cant"};
    const json* tv = member(step, "tv");
    if (!tv || !tv->is_string()) throw cant;
    const std::string id = tv->get<std::string>();
    auto known = steps.find(id);
    // Being listed for the computer is not enough; the step must also be defined, since its
    // parameters are read from that definition. Either gap gives the same "cant" answer.
    if (std::find(computerSteps.begin(), computerSteps.end(), id) == computerSteps.end() || known == steps.end())
        throw cant;
    return {id, values(known->second, step)};
}

// Copies just the parameters the step declares, so other members of the object, such as "tv"
// itself, don't reach the result. The first parameter by name that fails decides which problem is
// thrown.
TVValue TVCatalogue::values(const Step& step, const TVValue& object) {
    json out = json::object();
    // std::map keeps the parameters in ascending order of their names.
    for (const auto& entry : step.params) {
        const std::string& name = entry.first;
        const Param& param = entry.second;
        // Called only when a check fails. For a step named "Volume" with an integer "level" from 0
        // to 100 it says: Volume needs a whole number from 0 to 100 for “level”.
        auto problem = [&] {
            std::string part;
            if (param.type == "integer")
                part = "a whole number from " + std::to_string(param.min.value_or(0)) + " to " +
                       (param.max ? std::to_string(*param.max) : std::string("any")) + " for \u201C" + name + "\u201D";
            else if (param.type == "string")
                part = "\u201C" + name + "\u201D" +
                       (param.maxBytes ? ", " + std::to_string(*param.maxBytes) + " bytes at most" : std::string());
            else
                part = "\u201C" + name + "\u201D";
            return TVRuleProblem(step.name + " needs " + part + ".", "bad_value");
        };
        const json* v = member(object, name.c_str());
        // Null and empty text count as not given, so a required string can't be met with "", and
        // an optional one is left out of the result.
        const bool absent = !v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty());
        if (absent) {
            if (param.required) throw problem();
            continue;
        }
        if (param.type == "integer") {
            if (!v->is_number() || v->is_boolean()) throw problem();
            auto i = exactInteger(*v);
            // This bound holds even for a parameter without limits of its own: 999999999999999 is
            // the largest value accepted. A whole float such as 12.0 passes and is stored as the
            // integer 12.
            if (!i || *i >= 1'000'000'000'000'000 || *i <= -1'000'000'000'000'000) throw problem();
            if ((param.min && *i < *param.min) || (param.max && *i > *param.max)) throw problem();
            out[name] = *i;
        } else if (param.type == "string") {
            if (!v->is_string()) throw problem();
            const auto& s = v->get_ref<const std::string&>();
            // The limit counts UTF-8 bytes, not characters, so "é" uses two.
            if (param.maxBytes && static_cast<std::int64_t>(s.size()) > *param.maxBytes) throw problem();
            out[name] = s;
        } else if (param.type == "boolean") {
            if (!v->is_boolean()) throw problem();
            out[name] = v->get<bool>();
        } else {
            throw problem();
        }
    }
    return out;
}

std::optional<TVValue> TVCatalogue::fill(const std::optional<TVValue>& templ, const TVValue& values) {
    if (!templ) return std::nullopt;
    json out = json::object();
    // No template stays no result, but a template that is not an object gives an empty object.
    if (!templ->is_object()) return out;
    for (const auto& [key, v] : templ->items()) {
        // Only values at the top level are replaced; nested ones are copied as they stand. The
        // given value keeps its JSON type: {"volume": "$level"} with level 12 becomes {"volume":
        // 12}, not "12".
        if (v.is_string() && !v.get_ref<const std::string&>().empty() && v.get_ref<const std::string&>()[0] == '$') {
            const std::string name = v.get<std::string>().substr(1);
            if (const json* given = member(values, name.c_str())) out[key] = *given;
        } else {
            out[key] = v;
        }
    }
    return out;
}

std::string TVCatalogue::fillName(const std::string& text, const TVValue& values) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '{') {
            const auto close = text.find('}', i + 1);
            // Needs at least one character between the braces, so "{}" stays as written.
            if (close != std::string::npos && close > i + 1) {
                const std::string name = text.substr(i + 1, close - i - 1);
                // Names consist of a to z and underscore. Anything else, such as "{Level}", is
                // kept as plain text instead of becoming "?".
                const bool ok = std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
                if (ok) {
                    const json* v = member(values, name.c_str());
                    out += v ? plainText(*v) : "?";
                    i = close + 1;
                    continue;
                }
            }
        }
        // Moves on by one character, so a placeholder right after a stray brace is still found:
        // "{{level}" with level 12 gives "{12".
        out += text[i++];
    }
    return out;
}

std::string TVCatalogue::text(const TVValue* value) {
    if (!value || value->is_null()) return "";
    const std::string plain = plainText(*value);
    std::string line;
    bool pendingSpace = false;
    for (std::size_t i = 0; i < plain.size();) {
        char32_t c = nextScalar(plain, i);
        if (c < 33 || (c >= 127 && c <= 159)) c = U' ';
        if (isWhite(c)) {
            // White space is only remembered here and written before the next visible character.
            // Leading white space therefore adds nothing and trailing white space is never
            // written.
            pendingSpace = !line.empty();
            continue;
        }
        if (pendingSpace) line += ' ';
        pendingSpace = false;
        appendScalar(line, c);
    }
    return NameText::trimmedAndCut(line, 200);
}

namespace TVRun {

bool isCert(const std::string& s) {
    // Upper case is refused, so one certificate has one spelling and plain string comparison is
    // enough.
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isCert(const TVValue* value) { return value && value->is_string() && isCert(value->get<std::string>()); }

std::optional<std::string> tvCert(const std::vector<TVValue>& steps, const TVCatalogue& catalogue, const BrandOf& brandOf) {
    auto isTV = [](const json& s) { return s.is_object() && s.contains("tv"); };
    auto firstTV = std::find_if(steps.begin(), steps.end(), isTV);
    if (firstTV == steps.end()) return std::nullopt;
    // A run that addresses a TV must set a timer in an earlier step than its first TV step.
    auto firstTimer = std::find_if(steps.begin(), steps.end(), [](const json& s) { return s.is_object() && s.contains("timer"); });
    // A step holding both would have its TV part dropped from the timer it sets.
    if (firstTimer == steps.end() || firstTimer >= firstTV) throw badStep();
    std::set<std::string> certs;
    // A missing certificate enters the set as empty text. It then either makes a second entry
    // beside a real one or fails isCert alone, so every TV step must name the same certificate.
    for (const auto& s : steps)
        if (isTV(s)) certs.insert(stringAt(s, "tv_cert").value_or(""));
    if (certs.size() != 1 || !isCert(*certs.begin())) throw badStep();
    const std::string cert = *certs.begin();
    for (const auto& s : steps) {
        if (!isTV(s)) continue;
        if (s.contains("tv_id")) throw badStep();
        // The finer reason, "cant" or "bad_value", is replaced by the one general "bad_request".
        try {
            (void)catalogue.computerStep(s);
        } catch (const TVRuleProblem&) {
            throw badStep();
        }
    }
    // Asked only after the steps themselves have passed, so a malformed run is reported as such
    // even for an unknown TV. An empty brandOf counts as not knowing the TV.
    const TVCatalogue::Brand* brand = brandOf ? brandOf(cert) : nullptr;
    if (!brand) throw TVRuleProblem("This computer doesn't control that TV.", "not_found");
    // A step may be allowed for computers in general and still have no template for this brand.
    for (const auto& s : steps)
        if (isTV(s) && !brand->steps.contains(stringAt(s, "tv").value_or(""))) throw badStep();
    return cert;
}

}  // namespace TVRun

}  // namespace corvane
