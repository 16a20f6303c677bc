/*
 * Builds the failure; the base class copies the code before the member takes it.
 */
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {

RunFailure::RunFailure(std::string code, std::optional<std::string> detail, std::optional<std::string> msg)
    : std::runtime_error(code), code_(std::move(code)), detail_(std::move(detail)), msg_(std::move(msg)) {}

}  // namespace corvane
