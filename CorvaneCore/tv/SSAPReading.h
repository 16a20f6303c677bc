#pragma once
// How the messages an LG TV sends over SSAP read: which request a message answers, and whether
// it answers a registration or a request, with the TV's own words when it refuses. Pure.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "CorvaneCore/tv/TVSearch.h"

namespace corvane::SSAPReading {

// A message with a text "id": the id and the object. Nothing for text that is not JSON, JSON that
// is not an object, or an object without a text id.
std::optional<std::pair<std::string, nlohmann::json>> message(std::string_view text);

// What one message means for the request waiting on its id.
struct Judged {
    std::optional<std::variant<nlohmann::json, TVError>> outcome;  // nothing: keep waiting
    bool asking = false;  // the TV shows its Allow prompt
};
// For the registration: "registered" answers, "error" refuses, a "response" with "pairingType"
// means the TV asks its user.
Judged registration(const nlohmann::json& msg);
// For a request: an "error" or a payload with "returnValue" false fails with the TV's words;
// anything else answers with its payload.
Judged request(const nlohmann::json& msg);
// The client key a registration answer gives: 1 to 1024 bytes of text.
std::optional<std::string> clientKey(const nlohmann::json& answer);

}  // namespace corvane::SSAPReading
