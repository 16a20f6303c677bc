/*
 * Builds the JSON replies and turns caught exceptions into a RunFailure that error() can render.
 */
#include "CorvaneCore/requests/Replies.h"

namespace corvane::Replies {

Message error(const std::string& code, std::optional<std::int64_t> id, const std::optional<std::string>& detail,
              const std::optional<std::string>& msg) {
    Message reply = {{"t", "err"}, {"code", code}};
    if (id) reply["id"] = *id;
    if (detail) reply["detail"] = *detail;
    if (msg) reply["msg"] = *msg;
    return reply;
}

Message error(const RunFailure& failure, std::optional<std::int64_t> id) {
    return error(failure.code(), id, failure.detail(), failure.msg());
}

RunFailure failureOf(std::exception_ptr error, const std::string& otherwise) {
    // Rethrowing is how the type behind the pointer is found, so it must not be null. RunFailure
    // is caught first because it is itself a std::exception and would otherwise lose its code and
    // detail.
    try {
        std::rethrow_exception(error);
    } catch (const RunFailure& failure) {
        return failure;
    } catch (const std::exception&) {
        return RunFailure(otherwise);
    }
}

Message ok(std::optional<std::int64_t> id) { return {{"t", "ok"}, {"id", id.value_or(0)}}; }

}  // namespace corvane::Replies
