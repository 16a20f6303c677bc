// Which catalogue site the address of the front browser tab is on.
#include "CorvaneCore/control/Sites.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Sites, AddressesSplitIntoHostAndPath) {
    struct Case {
        const char* address;
        std::optional<Sites::Parts> parts;
    };
    const Case cases[] = {
        {"  https://user:pw@WWW.Example.COM:8443/Watch/This?v=1#t=2\n", Sites::Parts{"www.example.com", "/Watch/This"}},
        {"example.com", Sites::Parts{"example.com", "/"}},
        {"localhost:8080/admin", Sites::Parts{"localhost", "/admin"}},
        {"example.com?q=/x", Sites::Parts{"example.com", "/"}},
        {"about:blank", std::nullopt},
        {"mailto:someone@example.com", std::nullopt},
        {"file:///Users/me/page.html", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Sites::parts(c.address), c.parts) << c.address;
}

TEST(Sites, TheLongestMatchingSiteWins) {
    const std::vector<std::pair<std::string, std::string>> sites = {
        {"tube", "tube.example"}, {"tube_music", "tube.example/music"}, {"other", "other.example"}, {"same", "tube.example"}};
    struct Case {
        const char* address;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"https://www.tube.example/watch", "tube"},           // a subdomain, and the earlier of two equal sites
        {"https://tube.example/music/list", "tube_music"},    // host and path beat the host alone
        {"https://tube.example/music", "tube_music"},
        {"https://tube.example/musicals", "tube"},           // a path matches whole segments only
        {"https://nottube.example/", std::nullopt},           // the same letters at the end aren't a subdomain
        {"https://tube.example.evil.test/", std::nullopt},
        {"about:blank", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Sites::match(c.address, sites), c.key) << c.address;
}

}  // namespace
}  // namespace corvane
