#pragma once
#include <optional>
#include <stdexcept>
#include <string>

namespace corvane {

// The error that feature code throws towards the wire; the request layer turns it into
// {"t":"err","code":...,"detail":...,"msg":...}.
class RunFailure : public std::runtime_error {
public:
    explicit RunFailure(std::string code, std::optional<std::string> detail = std::nullopt,
                        std::optional<std::string> msg = std::nullopt);

    const std::string& code() const { return code_; }
    const std::optional<std::string>& detail() const { return detail_; }
    const std::optional<std::string>& msg() const { return msg_; }

private:
    std::string code_;
    std::optional<std::string> detail_;
    std::optional<std::string> msg_;
};

}  // namespace corvane
