/*
 * Reads typed fields from a parsed JSON message. The readers share one lookup, which yields a
 * pointer into the message or null, and then test the JSON type before converting, so a wrong type
 * ends as an empty result rather than an exception. The two list readers accept or refuse a list
 * as a whole.
 */
#include "CorvaneCore/requests/Fields.h"

#include <cmath>
#include <limits>

namespace corvane::Fields {

namespace {

const Message* field(const Message& msg, std::string_view key) {
    if (!msg.is_object()) return nullptr;
    auto it = msg.find(key);
    return it == msg.end() ? nullptr : &*it;
}

}  // namespace

std::string type(const Message& msg) { return string(msg, "t").value_or(std::string()); }

std::optional<std::string> string(const Message& msg, std::string_view key) {
    const Message* v = field(msg, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::string_view> stringView(const Message& msg, std::string_view key) {
    const Message* v = field(msg, key);
    if (!v || !v->is_string()) return std::nullopt;
    // get_ref gives the string inside the message; a view of the copy that get returns would
    // dangle.
    return std::string_view(v->get_ref<const std::string&>());
}

std::optional<std::int64_t> integer(const Message& msg, std::string_view key) {
    const Message* v = field(msg, key);
    if (!v) return std::nullopt;
    // The library's is_number_integer is also true for unsigned values, so these are left to the
    // range check below: 9223372036854775808 must end as absent, not as a negative number.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_float()) {
        double d = std::trunc(v->get<double>());
        // -2^63 is exact in a double; 2^63 is the first value past the top.
        constexpr double lowest = -9223372036854775808.0;
        constexpr double pastTop = 9223372036854775808.0;
        // Written as a negated range so that NaN, which fails both comparisons, is refused too;
        // casting a double outside the range would be undefined.
        if (!(d >= lowest && d < pastTop)) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<double> number(const Message& msg, std::string_view key) {
    const Message* v = field(msg, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<bool> boolean(const Message& msg, std::string_view key) {
    const Message* v = field(msg, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::vector<std::string> strings(const Message& msg, std::string_view key) {
    const Message* v = field(msg, key);
    if (!v || !v->is_array()) return {};
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        // One wrong element empties the result: ["a", 1] gives no strings, not just "a".
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::vector<Message> objects(const Message& msg, std::string_view key) {
    const Message* v = field(msg, key);
    if (!v || !v->is_array()) return {};
    for (const auto& e : *v)
        if (!e.is_object()) return {};
    return std::vector<Message>(v->begin(), v->end());
}

}  // namespace corvane::Fields
