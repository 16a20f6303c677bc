#include "CorvaneConsoleMac/control/Scripts.h"

#include <algorithm>
#include <charconv>

#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/AppleScript/AppleScript.h"
#include "Platform/Process/Launcher.h"

namespace corvane {

namespace {

// The number the system gives when the user hasn't allowed this program to send Apple events to
// the target app.
constexpr int notAllowedToControl = -1743;

}  // namespace

void Scripts::appleScript(const std::string& source) const {
    if (dryRun_) return;
    auto outcome = platform::AppleScript(source).execute();
    if (!outcome.error) return;
    if (outcome.error->number == notAllowedToControl) throw RunFailure("needs_permission", std::string("automation"));
    throw RunFailure("failed", std::nullopt, "Script error " + std::to_string(outcome.error->number.value_or(0)));
}

void Scripts::shell(const std::string& program, const std::vector<std::string>& arguments) const {
    if (dryRun_) return;
    platform::Launcher::shared().launch(program, arguments);
}

std::optional<Scripts::Volume> Scripts::readVolume() {
    auto outcome = platform::AppleScript(
                       "set s to get volume settings\n"
                       "return ((output volume of s) as text) & \",\" & ((output muted of s) as text)")
                       .execute();
    if (outcome.error || !outcome.result.stringValue) return std::nullopt;
    std::vector<std::string> parts;
    const std::string& text = *outcome.result.stringValue;
    for (std::size_t start = 0; start <= text.size();) {
        auto comma = std::min(text.find(',', start), text.size());
        if (comma > start) parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    // Without a volume of its own the device reads "missing value", which is no number.
    if (parts.size() != 2) return std::nullopt;
    std::string_view number = parts[0];
    if (number.starts_with('+')) {
        number.remove_prefix(1);
        if (number.starts_with('-')) return std::nullopt;
    }
    long long level = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), level);
    if (number.empty() || (error != std::errc() && error != std::errc::result_out_of_range) ||
        end != number.data() + number.size())
        return std::nullopt;
    // A number too large for the type is still a decimal integer, and above 100.
    if (error == std::errc::result_out_of_range) level = number.starts_with('-') ? 0 : 100;
    return Volume{static_cast<int>(std::clamp<long long>(level, 0, 100)), parts[1] == "true"};
}

}  // namespace corvane
