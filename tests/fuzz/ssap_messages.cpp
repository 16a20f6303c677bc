// What a TV sends once the link is up, read as the session and the driver read it: the input is
// split at line feeds into messages; the first messages answer the registration until one
// settles it, the rest answer requests. Each message is either dropped, kept waiting, or settles
// with an answer object or a TV error carrying the TV's words on one line.
#include <cstdlib>
#include <string_view>

#include "CorvaneCore/tv/SSAPReading.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    bool registered = false;
    while (!input.empty()) {
        const auto cut = input.find('\n');
        const std::string_view text = input.substr(0, cut);
        input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
        auto msg = SSAPReading::message(text);
        if (!msg) continue;
        if (!msg->second.is_object()) std::abort();
        auto judged = registered ? SSAPReading::request(msg->second) : SSAPReading::registration(msg->second);
        if (!judged.outcome) continue;
        if (auto* error = std::get_if<TVError>(&*judged.outcome)) {
            if (error->detail && error->detail->find('\n') != std::string::npos) std::abort();
            if (error->description().empty()) std::abort();
        } else {
            const auto& answer = std::get<nlohmann::json>(*judged.outcome);
            if (!answer.is_object()) std::abort();
            if (!registered) {
                if (auto key = SSAPReading::clientKey(answer); key && (key->empty() || key->size() > 1024)) std::abort();
                registered = true;
            }
        }
    }
    return 0;
}
