#pragma once
// The replies every request handler shares.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "CorvaneCore/requests/RunFailure.h"

namespace corvane::Replies {

using Message = nlohmann::json;

// {"t":"err","code":code} with "id" (when given), "detail" and "msg" (each only when set).
// Handlers that always echo an id pass `id.value_or(0)`; the dispatcher passes the request's
// id as it came, so its own errors carry "id" only when the request had one.
Message error(const std::string& code, std::optional<std::int64_t> id,
              const std::optional<std::string>& detail = std::nullopt,
              const std::optional<std::string>& msg = std::nullopt);
Message error(const RunFailure& failure, std::optional<std::int64_t> id);

// The one way from a caught failure to what the phone hears of it: a `RunFailure` as it is, any
// other exception as `otherwise` ("bad_request" where the request could not be read, "failed"
// where the Mac could not do what it asked). Anything that is not an exception is thrown on.
RunFailure failureOf(std::exception_ptr error, const std::string& otherwise);

// {"t":"ok","id":id}, the request's id or 0 when it had none.
Message ok(std::optional<std::int64_t> id);

}  // namespace corvane::Replies
