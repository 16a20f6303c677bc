// SSDP search and Wake-on-LAN on a real veth pair between two namespaces this test makes.
#include <gtest/gtest.h>

#include <unistd.h>

#include "CorvaneConsoleMac/tv/TVNetwork.h"
#include "tests/support/FakeTVNetwork.h"

namespace corvane::test {
namespace {

using json = nlohmann::json;

TEST(TVNetworkSearch, RepliesAreBoundedInSizeCountAndRepeats) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    HomeNetwork net("sd", 92);
    ASSERT_TRUE(net.ok());
    // One TV answering every target ten times, each answer padded past the reader's buffer (few
    // enough that no copy of the last target is lost from a full socket buffer).
    SSDPResponder flood({net.tvSide(), net.tvAddress(), "urn:a", 10, 3000, true});
    ASSERT_TRUE(flood.ready());
    std::vector<json> answers;
    HomeNetwork::enter(net.macSide(), [&] { answers = TVFind::search({"urn:a", "urn:b", "urn:c"}, 1); });
    ASSERT_EQ(answers.size(), 3u) << "one answer per address and target, however often it came";
    for (const auto& a : answers) {
        EXPECT_EQ(a["address"], net.tvAddress());
        EXPECT_LE(a["text"].get<std::string>().size(), 1024u);
    }
    EXPECT_GE(flood.searches(), 3 * 3) << "three passes of every target";
    auto first = flood.received().front();
    EXPECT_NE(first.find("MX: 1\r\n"), std::string::npos) << first;
}

TEST(TVNetworkSearch, NothingAnsweringIsAnEmptyList) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    HomeNetwork net("se", 93);
    ASSERT_TRUE(net.ok());
    std::vector<json> answers = {json::object()};
    HomeNetwork::enter(net.macSide(), [&] { answers = TVFind::search({"urn:nobody"}, 1); });
    EXPECT_TRUE(answers.empty());
}

TEST(TVNetworkWake, MagicPacketsGoToEveryHomeBroadcastAndTheGivenHosts) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    HomeNetwork net("wk", 94);
    ASSERT_TRUE(net.ok());
    UDPCapture capture(net.tvSide(), 9);
    ASSERT_TRUE(capture.ready());
    int sent = 0;
    // The host is written with leading zeros; it is read as decimal, so it is the TV.
    const std::string padded = "10.094.000.002";
    HomeNetwork::enter(net.macSide(), [&] { sent = WakeSender::send({"a0:b1:c2:d3:e4:f5", "11:22:33:44:55:66"}, {padded}); });
    // 255.255.255.255 has no route in this namespace; the interface's broadcast and the host do.
    EXPECT_GE(sent, 2 * 2 * 3);
    ASSERT_TRUE(capture.waitFor(static_cast<std::size_t>(2 * 2 * 3)));
    for (const auto& p : capture.datagrams()) {
        ASSERT_EQ(p.size(), 102u);
        EXPECT_TRUE(p[6] == 0xA0 || p[6] == 0x11);
    }
}

}  // namespace
}  // namespace corvane::test
