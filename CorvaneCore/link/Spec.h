#pragma once
// Protocol constants that both ends of the link must agree on.
#include <array>
#include <cstdint>
#include <string_view>

#include "CorvaneCore/link/Types.h"

namespace corvane::Spec {

inline constexpr int protocolMajor = 1;
inline constexpr std::string_view protocolVersion = "1.34.0";
inline constexpr std::string_view clipPushVersion = "1.27.0";
inline constexpr std::array<int, 1> supportedMajors{1};
inline constexpr std::string_view serviceType = "_corvaneconsole._tcp";
inline constexpr std::uint16_t defaultPort = 47317;
inline constexpr std::size_t maxMessageBytes = 16384;

// Seconds.
inline constexpr double handshakeTimeout = 5;
inline constexpr double silentSessionTimeout = 45;
inline constexpr double pairingWindow = 300;
inline constexpr double approvalTimeout = 120;
inline constexpr double ridPeriod = 900;

inline constexpr std::string_view bleService = "33336387-05B3-4113-8457-FBCF1235D775";
inline constexpr std::string_view bleToComputer = "F355D1D9-68D4-4D29-A1C1-218AD23B8A87";
inline constexpr std::string_view bleToPhone = "C52ADEA5-F646-44EA-AD74-17BFE3012DB7";
inline constexpr std::string_view bleInfo = "33336387-05B3-4113-8457-FBCF1235D776";

// The Noise prologue of a link: "CorvaneConsole/" + major + "|" + transport ("tcp" or "ble"), so a
// handshake made for one transport can never be completed over the other.
Bytes prologue(std::string_view transport);

// True when `version` is at least `minimum`, both "major.minor.patch"; false when either is not a
// valid version.
bool versionIsAtLeast(std::string_view version, std::string_view minimum);

}  // namespace corvane::Spec
