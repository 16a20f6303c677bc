/*
 * Adds stricter rules to the general field readers for the parameters of an action. The optional
 * reader reports a bad value as nothing, while the others turn it into a failure that ends the
 * action.
 */
#include "CorvaneCore/control/Parameters.h"

#include <cmath>

#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane::Parameters {

std::optional<std::int64_t> whole(const Message& params, std::string_view key) {
    // A fraction is refused here where a request field would be cut towards zero.
    auto number = Fields::number(params, key);
    // 5.0 equals its truncated value and goes on; 5.5 is cut to 5, differs and is refused.
    if (!number || std::trunc(*number) != *number) return std::nullopt;
    return Fields::integer(params, key);
}

std::int64_t wholeIn(const Message& params, std::string_view key, std::int64_t low, std::int64_t high) {
    auto value = whole(params, key);
    // Both bounds are allowed values.
    if (!value || *value < low || *value > high) throw RunFailure("bad_request");
    return *value;
}

bool boolean(const Message& params, std::string_view key, bool fallback) {
    // The fallback covers a missing key and parameters that aren't an object; a key that is
    // present with an unsuitable value throws below.
    if (!params.is_object() || !params.contains(key)) return fallback;
    if (auto value = Fields::boolean(params, key)) return *value;
    throw RunFailure("bad_request");
}

std::string nonEmptyText(const Message& params, std::string_view key) {
    auto text = Fields::string(params, key);
    if (!text || text->empty()) throw RunFailure("bad_request");
    return std::move(*text);
}

}  // namespace corvane::Parameters
