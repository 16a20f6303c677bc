/*
 * Checks two answers about a peer's address given as text: whether it may connect, and under which
 * key its attempts are counted. The first is a table of addresses, each asked with loopback
 * refused and with loopback allowed. The second compares keys, so that spellings of one address or
 * one IPv6 network meet while different ones stay apart.
 */
#include <gtest/gtest.h>

#include "CorvaneCore/link/AddressPolicy.h"

namespace corvane {
namespace {

struct AddressCase {
    const char* address;
    bool allowed;          // with loopback refused, as every caller asks
    bool withLoopback;
};

// The rows sit at the edges of the ranges: 172.16 and 172.31 are in, 172.15 and 172.32 out;
// febf::1 is still link-local, fec0::1 no longer. An IPv4 address mapped into IPv6 is judged by
// the IPv4 part. Names, short forms and leading zeros are refused rather than interpreted.
constexpr AddressCase kAddresses[] = {
    {"10.1.2.3", true, true},
    {"10.255.255.255", true, true},
    {"172.16.0.1", true, true},
    {"172.31.255.255", true, true},
    {"172.15.255.255", false, false},
    {"172.32.0.1", false, false},
    {"192.168.0.10", true, true},
    {"192.169.0.1", false, false},
    {"169.254.3.4", true, true},
    {"169.253.0.1", false, false},
    {"8.8.8.8", false, false},
    {"0.0.0.0", false, false},
    {"127.0.0.1", false, true},
    {"127.8.9.10", false, true},
    {"fd12::1", true, true},
    {"fc00::1", true, true},
    {"FD12::1", true, true},
    {"fe80::1%en0", true, true},
    {"fe80::1", true, true},
    {"febf::1", true, true},
    {"fec0::1", false, false},
    {"::ffff:192.168.1.5", true, true},
    {"::ffff:8.8.8.8", false, false},
    {"::ffff:127.0.0.1", false, true},
    {"::1", false, true},
    {"::", false, false},
    {"2001:db8::1", false, false},
    {"192.168.1.5%en0", true, true},
    {"::ffff:fd00::1", false, false},  // not an address; must not become one
    {"mac.local", false, false},
    {"localhost", false, false},
    {"192.168.1", false, false},
    {"192.168.001.5", false, false},
    {"", false, false},
    {"%en0", false, false},
};

TEST(AddressPolicy, AllowsPrivateAndLinkLocalOnly) {
    for (const AddressCase& c : kAddresses) {
        EXPECT_EQ(AddressPolicy::isAllowed(c.address, false), c.allowed) << c.address;
        EXPECT_EQ(AddressPolicy::isAllowed(c.address, true), c.withLoopback) << c.address << " with loopback";
    }
}

TEST(AddressPolicy, RateKeyKeepsIPv4WholeAndGroupsIPv6ByNetwork) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.1.5", "192.168.1.5"},
        {"::ffff:192.168.1.5", "192.168.1.5"},
        {"::FFFF:c0a8:105", "192.168.1.5"},
        {"fe80::1:2:3:4%en0", "fe80:0:0:0"},
        {"fe80:0000:0000:0000:0001:0002:0003:0004", "fe80:0:0:0"},
        {"fd12:3456:789a:1::1", "fd12:3456:789a:1"},
        {"FD12:3456:789A:0001:ffff::9", "fd12:3456:789a:1"},
        {"not an address", "not an address"},
    };
    for (const auto& [address, key] : cases) EXPECT_EQ(AddressPolicy::rateKey(address), key) << address;

    EXPECT_NE(AddressPolicy::rateKey("192.168.1.5"), AddressPolicy::rateKey("192.168.1.6"));
    // The two differ in the fourth group, the last one that counts.
    EXPECT_NE(AddressPolicy::rateKey("fd12:3456:789a:1::1"), AddressPolicy::rateKey("fd12:3456:789a:2::1"));
}

}  // namespace
}  // namespace corvane
