#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CorvaneConsoleMac/link/Wake.h"
#include "Platform/Process/Pmset.h"
#include "Platform/SystemConfiguration/Interfaces.h"

namespace corvane {
namespace {

using platform::AddressFamily;
using platform::InterfaceAddress;
using platform::InterfaceType;
using platform::NetworkInterface;

// An interface shows up as two rows that share a name: this one carries the IPv4 address and the
// up and loopback flags, and link() makes the one with the hardware address. A test leaves one row
// out or spoils it to disqualify the interface.
InterfaceAddress ipv4(const std::string& name, bool up = true, bool loopback = false) {
    return {name, up, loopback, AddressFamily::ipv4, "192.168.1.2", {}};
}
InterfaceAddress link(const std::string& name, std::uint8_t last, bool loopback = false) {
    return {name, true, loopback, AddressFamily::link, "", {0x00, 0x1c, 0x42, 0x00, 0x00, last}};
}

// The clock stands still unless a test advances it, so no answer expires through real time
// passing.
class WakeTest : public ::testing::Test {
protected:
    ManualClock clock;
    void SetUp() override {
        platform::SystemInterfaces::shared().reset();
        platform::Pmset::shared().reset();
        Wake::resetCache();
    }
    // The same reset runs afterwards, so later tests in this executable don't inherit interfaces,
    // pmset output or a cached answer.
    void TearDown() override { SetUp(); }
    void setInterfaces(std::vector<InterfaceAddress> addresses, std::vector<NetworkInterface> kinds) {
        platform::SystemInterfaces::shared().setInterfaceAddresses(std::move(addresses));
        platform::SystemInterfaces::shared().setNetworkInterfaces(std::move(kinds));
    }
    std::size_t pmsetRuns() const { return platform::Pmset::shared().runs().size(); }
};

// Names sort as text, so en10 comes before en2, and its last byte 10 prints as 0a. Interfaces with
// no listed kind rank with the wired ones. The Wi-Fi en0 would be first by name but goes behind
// the four others, where the limit of four cuts it off. The nameless Wi-Fi entry must not affect
// any interface.
TEST_F(WakeTest, WiredInterfacesComeFirstThenByNameAndAtMostFour) {
    setInterfaces({ipv4("en0"), link("en0", 0), ipv4("en5"), link("en5", 5), ipv4("en10"), link("en10", 10),
                   ipv4("en2"), link("en2", 2), ipv4("en3"), link("en3", 3)},
                  {{std::string("en0"), InterfaceType::wifi}, {std::nullopt, InterfaceType::wifi},
                   {std::string("en5"), InterfaceType::ethernet}});
    platform::Pmset::shared().setSettingsOutput(platform::Pmset::macSettingsOutput());
    auto info = Wake::info(clock);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->macs, (std::vector<std::string>{"00:1c:42:00:00:0a", "00:1c:42:00:00:02", "00:1c:42:00:00:03",
                                                    "00:1c:42:00:00:05"}));
    EXPECT_EQ(info->json(), nlohmann::json::parse(R"({"macs":["00:1c:42:00:00:0a","00:1c:42:00:00:02",
        "00:1c:42:00:00:03","00:1c:42:00:00:05"],"on":true})"));
}

// Each rejected interface breaks one condition and meets the others, so an extra address in the
// result points to the check that stopped working.
TEST_F(WakeTest, InterfacesThatCannotWakeTheMacAreLeftOut) {
    InterfaceAddress down = ipv4("en4", false);
    InterfaceAddress zero = {"en6", true, false, AddressFamily::link, "", Bytes(6, 0)};
    InterfaceAddress longAddress = {"en7", true, false, AddressFamily::link, "", Bytes(8, 1)};
    setInterfaces({ipv4("en1"), link("en1", 1),                  // kept
                   ipv4("en6"), zero,                            // all-zero hardware address
                   ipv4("bridge0"), link("bridge0", 2),          // not "en"
                   link("en3", 3),                               // no IPv4 address
                   ipv4("en8", true, true), link("en8", 8, true),  // loopback
                   down, link("en4", 4),                         // its IPv4 entry is down
                   ipv4("en7"), longAddress},
                  {});
    auto info = Wake::info(clock);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->macs, std::vector<std::string>{"00:1c:42:00:00:01"});
}

TEST_F(WakeTest, NoQualifyingInterfaceGivesNothingWithoutRunningPmset) {
    setInterfaces({ipv4("lo0", true, true)}, {});
    EXPECT_FALSE(Wake::info(clock));
    platform::SystemInterfaces::shared().setInterfaceAddresses(std::nullopt);
    // Goes past the sixty seconds, so the second question really meets the missing address list
    // and not an answer kept from the empty one.
    clock.advance(seconds(61));
    EXPECT_FALSE(Wake::info(clock));
    EXPECT_EQ(pmsetRuns(), 0u);
}

// The first womp line with a value decides, so 1 followed by 0 reads as on. The value must be 1 to
// count as on: 2 reads as off. The name must match whole, so wompx leaves the setting unknown, as
// does a pmset that cannot be run.
TEST_F(WakeTest, WakeForNetworkAccessIsReadFromPmset) {
    struct Case {
        std::string output;
        bool missing;
        std::optional<bool> on;
    };
    const Case cases[] = {
        {" womp                 0\n", false, false},
        {"womp\t1\n", false, true},
        {"Currently in use:\n womp 1 \n womp 0\n", false, true},
        {" womp\n womp 2\n", false, false},  // a line with one field does not decide
        {" wompx 1\n sleep 1\n", false, std::nullopt},
        {"", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        // The clock doesn't move between cases, so without this every case after the first would
        // get the first one's answer.
        Wake::resetCache();
        platform::Pmset::shared().setSettingsOutput(bytesOf(c.output));
        platform::Pmset::shared().setMissing(c.missing);
        auto info = Wake::info(clock);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->on, c.on);
        // Here !c.on asks whether the optional is empty, not whether the setting is off: a known
        // false must appear in the JSON as false, not null.
        EXPECT_EQ(info->json()["on"].is_null(), !c.on);
    }
}

TEST_F(WakeTest, ASettingNobodyToldTheStandInIsUnknownNotOn) {
    // This machine's own interfaces, and no Mac setting to go with them: "on" is null, as when
    // pmset cannot be run, never an answer made up.
    setInterfaces({ipv4("en0"), link("en0", 1)}, {});
    auto info = Wake::info(clock);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->json(), nlohmann::json::parse(R"({"macs":["00:1c:42:00:00:01"],"on":null})"));
}

TEST_F(WakeTest, AnswerIsKeptForSixtySeconds) {
    auto first = Wake::info(clock);
    ASSERT_TRUE(first);
    EXPECT_EQ(platform::Pmset::shared().runs(), (std::vector<std::vector<std::string>>{{"-g"}}));
    platform::Pmset::shared().setSettingsOutput(bytesOf("womp 0\n"));
    clock.advance(seconds(10));
    EXPECT_EQ(Wake::info(clock), first);
    EXPECT_EQ(pmsetRuns(), 1u);
    // 10 s plus 51 s makes 61 s since the first answer, just past the limit, so pmset runs again
    // and the new output shows. Reading at 10 s must not have extended the period.
    clock.advance(seconds(51));
    EXPECT_EQ(Wake::info(clock)->on, false);
    EXPECT_EQ(pmsetRuns(), 2u);
}

}  // namespace
}  // namespace corvane
