// The pairing link parser fed arbitrary text. A link it accepts has a 32-byte key and a 16-byte
// token, and writing it out again and reading that gives an equal link.
#include <cstdlib>
#include <string_view>

#include "CorvaneCore/link/PairLink.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<PairLink> link = PairLink::fromURL(text);
    if (!link) return 0;
    if (link->computerKey.size() != 32 || link->token.size() != 16) std::abort();
    for (const std::string& address : link->addresses)
        if (address.empty() || address.find(',') != std::string::npos) std::abort();
    const std::optional<PairLink> again = PairLink::fromURL(link->url());
    if (!again || *again != *link) std::abort();
    if (again->url() != link->url()) std::abort();
    return 0;
}
