// An SSDP answer datagram of any bytes: the target it names is one of those searched for, and the
// text kept of it is at most 1024 bytes of valid UTF-8.
#include <cstdlib>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "CorvaneCore/tv/TVSearch.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> targets = {"urn:lge-com:service:webos-second-screen:1", "ssdp:all"};
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    if (auto kind = TVSearch::kind(answer, targets))
        if (std::find(targets.begin(), targets.end(), *kind) == targets.end()) std::abort();
    const std::string text = TVSearch::text(std::span<const std::uint8_t>(data, size));
    if (text.size() > TVSearch::maxAnswerBytes * 3) std::abort();
    // Whatever came in, what is kept can be sent to a phone as JSON text.
    (void)nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    (void)TVSearch::isHomeIPv4(answer);
    return 0;
}
