// The Streamlabs JSON-RPC reader after a completed sign-in, fed arbitrary WebSocket messages (the
// input cut at zero bytes) with requests and promises waiting. Every request is answered at most
// once, the link ends at most once and answers everything still waiting when it does.
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "CorvaneCore/streaming/SLProtocol.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int ends = 0;
    std::map<int, int> answers;
    SLProtocol::Hooks hooks;
    hooks.send = [](std::string) {};
    hooks.ready = [] {};
    hooks.event = [](const std::string&, const std::optional<Message>&) {};
    hooks.end = [&](SLEnding, const std::string&) { ++ends; };
    SLProtocol sl("token", hooks);
    sl.start();
    sl.receive(R"({"jsonrpc":"2.0","id":1,"result":true})");
    if (!sl.signedIn()) std::abort();
    auto ask = [&] {
        int n = static_cast<int>(answers.size());
        answers[n] = 0;
        sl.request("StreamingService", "toggleStreaming", Message::array(), [&answers, n](SLReply) {
            if (++answers[n] > 1) std::abort();
        });
    };
    for (int i = 0; i < 4; ++i) ask();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        auto cut = input.find('\0');
        sl.receive(input.substr(0, cut));
        if (sl.waiting() > 2 * SLProtocol::maxWaiting) std::abort();
        ask();
        input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    }
    sl.failed("gone");
    if (ends != 1 || sl.waiting() != 0) std::abort();
    for (const auto& [n, count] : answers)
        if (count != 1) std::abort();
    return 0;
}
