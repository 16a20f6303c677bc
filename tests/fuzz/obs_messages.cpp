// The obs-websocket reader after a completed opening, fed arbitrary WebSocket messages (the input
// cut at zero bytes) with requests waiting. Every request is answered at most once, the link ends
// at most once and answers everything still waiting when it does, and no more requests wait than
// the bound.
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "CorvaneCore/streaming/OBSProtocol.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int ends = 0, ids = 0;
    std::map<int, int> answers;
    OBSProtocol::Hooks hooks;
    hooks.send = [](std::string) {};
    hooks.ready = [] {};
    hooks.event = [](const std::string&, const Message& d) {
        if (!d.is_object()) std::abort();
    };
    hooks.end = [&](OBSEnding, const std::string&) { ++ends; };
    // Ids the input can name: "1", "2", ...
    hooks.newRequestID = [&] { return std::to_string(++ids); };
    OBSProtocol obs("password", obsEventsWithoutMeters, hooks);
    obs.receive(R"({"op":0,"d":{"authentication":{"challenge":"c","salt":"s"}}})");
    obs.receive(R"({"op":2,"d":{}})");
    if (!obs.identified()) std::abort();
    auto ask = [&] {
        int n = static_cast<int>(answers.size());
        answers[n] = 0;
        obs.request("GetVersion", std::nullopt, [&answers, n](OBSReply reply) {
            if (++answers[n] > 1 || (!reply.data.is_object())) std::abort();
        });
    };
    for (int i = 0; i < 4; ++i) ask();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        auto cut = input.find('\0');
        obs.receive(input.substr(0, cut));
        if (obs.waiting() > OBSProtocol::maxWaiting) std::abort();
        ask();
        input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    }
    obs.failed(std::nullopt, "gone");
    obs.failed(4009, "again");
    if (ends != 1 || obs.waiting() != 0) std::abort();
    for (const auto& [n, count] : answers)
        if (count != 1) std::abort();
    return 0;
}
