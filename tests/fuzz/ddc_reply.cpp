// A monitor's DDC/CI replies and capabilities string, as garbage from the bus would have them: a
// Get VCP reply, then a run of capabilities chunks collected as the screens controller does, and
// the values its "vcp(...)" section lists. Values stay within 16 bits, a chunk carries at most
// 32 bytes, the string is valid UTF-8 and every listed value is positive.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "CorvaneCore/facilities/Ddc.h"
#include "CorvaneCore/requests/Characters.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto code = input.ConsumeIntegral<std::uint8_t>();

    auto vcpReply = input.ConsumeBytes<std::uint8_t>(Ddc::vcpReplyLength);
    if (Ddc::replyValid(vcpReply)) {
        if (auto value = Ddc::vcpValue(vcpReply, code))
            if (value->cur < 0 || value->cur > 0xFFFF || value->max < 0 || value->max > 0xFFFF) std::abort();
    }

    Bytes collected;
    std::size_t offset = 0;
    for (std::size_t exchanges = 0; offset < Ddc::capabilitiesLimit && exchanges < Ddc::capabilitiesLimit / 32 &&
                                    input.remaining_bytes() > 0;
         ++exchanges) {
        auto reply = input.ConsumeBytes<std::uint8_t>(Ddc::capabilitiesReplyLength);
        auto chunk = Ddc::capabilitiesChunk(reply);
        if (!chunk) break;
        if (chunk->bytes.size() > 32) std::abort();
        if (chunk->last) break;
        if (chunk->advance == 0) std::abort();
        collected.insert(collected.end(), chunk->bytes.begin(), chunk->bytes.end());
        offset += chunk->advance;
    }
    if (collected.size() > Ddc::capabilitiesLimit) std::abort();
    if (auto text = Ddc::capabilitiesText(collected)) {
        if (!Characters::isValidUTF8(*text)) std::abort();
        for (int listed : {0x14, 0x60, static_cast<int>(code)})
            for (auto v : Ddc::capabilityValues(*text, listed))
                if (v <= 0) std::abort();
    }
    // The string as the monitor might send it whole, unchecked.
    const std::string raw(reinterpret_cast<const char*>(data), size);
    for (auto v : Ddc::capabilityValues(raw, code))
        if (v <= 0) std::abort();
    return 0;
}
