#pragma once
// Which network addresses count as local, and how connections are grouped per host.
#include <string>
#include <string_view>

namespace corvane::AddressPolicy {

// True for private and link-local addresses: 10/8, 172.16/12, 192.168/16, 169.254/16,
// fc00::/7 and fe80::/10, also in IPv4-mapped form ("::ffff:a.b.c.d") and with an interface
// scope ("%en0"). Loopback counts only when `allowLoopback`; host names never do.
bool isAllowed(std::string_view address, bool allowLoopback);

// The key that connections from one host share for the intake limits: an IPv4 address by
// itself (also when written IPv4-mapped), an IPv6 address by its /64 network, whatever its
// spelling, written as its first four groups ("fe80:0:0:0"). Other text is its own key.
std::string rateKey(std::string_view address);

}  // namespace corvane::AddressPolicy
