#pragma once
// The pairing link the Mac shows as a QR code, and the phone's reading of it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneCore/link/Types.h"

namespace corvane {

struct PairLink {
    Bytes computerKey;                   // the Mac's 32-byte static public key
    Bytes token;                         // 16-byte one-time pairing token
    std::string name;                    // computer name shown on the phone
    std::vector<std::string> addresses;  // "a.b.c.d:port"
    bool bluetooth = false;

    // corvaneconsole://pair?v=1&k=…&t=…&n=…&a=…&b=0|1, in exactly this order.
    std::string url() const;
    // Nothing unless the text is a well-formed link of this version with a 32-byte key
    // and a 16-byte token.
    static std::optional<PairLink> fromURL(std::string_view text);

    bool operator==(const PairLink&) const = default;
};

}  // namespace corvane
