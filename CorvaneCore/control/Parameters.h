#pragma once
// How native actions read the parameters of a run step. A parameter that is missing, of another
// JSON type or out of range makes the action fail "bad_request" without detail or message,
// unless the action gives a default.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::Parameters {

using Message = nlohmann::json;

// The value when it is a JSON number with a whole value (5 and 5.0, not 5.5 and not true)
// within the 64-bit range.
std::optional<std::int64_t> whole(const Message& params, std::string_view key);

// A whole number from `low` to `high`. Throws RunFailure "bad_request".
std::int64_t wholeIn(const Message& params, std::string_view key, std::int64_t low, std::int64_t high);

// A JSON Boolean; `fallback` when the parameter is missing. Throws RunFailure "bad_request" for
// any other type.
bool boolean(const Message& params, std::string_view key, bool fallback);

// A text that is not empty. Throws RunFailure "bad_request".
std::string nonEmptyText(const Message& params, std::string_view key);

}  // namespace corvane::Parameters
