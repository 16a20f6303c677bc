// OBS's WebSocket-server settings read from an arbitrary config.json (first byte even) or
// global.ini (odd). The readers give settings or nothing, never fail otherwise; a password they
// give is never empty, and the JSON reader gives nothing unless the text is a JSON object.
#include <cstdlib>
#include <string_view>

#include "CorvaneCore/streaming/OBSProtocol.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto settings = data[0] % 2 == 0 ? OBSServerSettings::fromConfigJSON(text) : OBSServerSettings::fromGlobalINI(text);
    if (settings && settings->password && settings->password->empty()) std::abort();
    if (data[0] % 2 == 0 && settings && !parseObject(text, obsMaxMessageBytes)) std::abort();
    return 0;
}
