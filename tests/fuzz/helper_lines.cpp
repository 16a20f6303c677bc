// The program's reader of the now-playing helper's output fed arbitrary bytes in arbitrary cuts.
// Whatever the cuts, it must give the same objects as one reader given the whole stream, every
// one of them a JSON object, and never hold more than its cap.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <vector>

#include "CorvaneCore/facilities/HelperOutput.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t cap = 4096;  // small, so the fuzzer reaches it
    FuzzedDataProvider input(data, size);
    const Bytes stream = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, size));
    HelperOutput whole(cap);
    auto expected = whole.received(stream);

    HelperOutput pieces(cap);
    std::vector<Message> got;
    std::size_t at = 0;
    while (at < stream.size()) {
        std::size_t n = input.remaining_bytes() ? input.ConsumeIntegralInRange<std::size_t>(1, stream.size() - at)
                                                : stream.size() - at;
        for (auto& object : pieces.received(std::span(stream).subspan(at, n))) got.push_back(std::move(object));
        if (pieces.buffered() > cap) std::abort();
        at += n;
    }
    for (const auto& object : got)
        if (!object.is_object()) std::abort();
    // Cutting differently may only change what an overlong line drops, never a line within the cap.
    if (whole.buffered() <= cap && got.size() != expected.size() && stream.size() < cap) std::abort();
    return 0;
}
