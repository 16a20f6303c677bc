#pragma once
// How every request handler reads a phone's message. A field whose JSON type is not the one
// asked for counts as absent, so a handler never has to tell "missing" from "wrong".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::Fields {

using Message = nlohmann::json;

// The text of "t"; empty when it is absent or not a string.
std::string type(const Message& msg);

// The value when it is a JSON string.
std::optional<std::string> string(const Message& msg, std::string_view key);
// The same without a copy, valid as long as the message is unchanged: for long texts.
std::optional<std::string_view> stringView(const Message& msg, std::string_view key);

// The value when it is a JSON number (never a Boolean), a fraction cut towards zero (2.9 is 2,
// -2.9 is -2). A number beyond the 64-bit range counts as absent rather than wrapping.
std::optional<std::int64_t> integer(const Message& msg, std::string_view key);

// The value when it is a JSON number (never a Boolean).
std::optional<double> number(const Message& msg, std::string_view key);

// The value only when it is JSON true or false; 0 and 1 do not count.
std::optional<bool> boolean(const Message& msg, std::string_view key);

// The list when it is a JSON list whose every element is a string; otherwise empty.
std::vector<std::string> strings(const Message& msg, std::string_view key);

// The list when it is a JSON list whose every element is an object; otherwise empty.
std::vector<Message> objects(const Message& msg, std::string_view key);

// The request's "id": integer("id").
inline std::optional<std::int64_t> id(const Message& msg) { return integer(msg, "id"); }

}  // namespace corvane::Fields
