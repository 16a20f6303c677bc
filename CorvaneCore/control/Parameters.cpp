#include "CorvaneCore/control/Parameters.h"

#include <cmath>
#include <limits>

#include "CorvaneCore/requests/RunFailure.h"

namespace corvane::Parameters {

namespace {

const Message* find(const Message& params, std::string_view key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::int64_t> whole(const Message& params, std::string_view key) {
    const Message* value = find(params, key);
    if (!value) return std::nullopt;
    if (value->is_number_integer()) {
        if (value->is_number_unsigned() &&
            value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return value->get<std::int64_t>();
    }
    if (!value->is_number_float()) return std::nullopt;
    const double number = value->get<double>();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0 ||
        number >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<std::int64_t>(number);
}

std::int64_t wholeIn(const Message& params, std::string_view key, std::int64_t low, std::int64_t high) {
    auto value = whole(params, key);
    if (!value || *value < low || *value > high) throw RunFailure("bad_request");
    return *value;
}

bool boolean(const Message& params, std::string_view key, bool fallback) {
    const Message* value = find(params, key);
    if (!value) return fallback;
    if (!value->is_boolean()) throw RunFailure("bad_request");
    return value->get<bool>();
}

std::string nonEmptyText(const Message& params, std::string_view key) {
    const Message* value = find(params, key);
    if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) throw RunFailure("bad_request");
    return value->get<std::string>();
}

}  // namespace corvane::Parameters
