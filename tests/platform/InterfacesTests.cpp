// The interface lists: the simulated Mac for tests, and this machine's own for the program.
#include <gtest/gtest.h>

#include <algorithm>

#include "Platform/SystemConfiguration/Interfaces.h"

namespace corvane::platform {
namespace {

TEST(SystemInterfaces, ThisMachinesListHasItsLoopbackAndResetBringsBackTheSimulatedMac) {
    auto& interfaces = SystemInterfaces::shared();
    interfaces.useThisMachine();
    auto list = interfaces.interfaceAddresses();
    interfaces.reset();
    ASSERT_TRUE(list);
    auto loopback = std::find_if(list->begin(), list->end(), [](const InterfaceAddress& a) {
        return a.family == AddressFamily::ipv4 && a.address == "127.0.0.1";
    });
    ASSERT_NE(loopback, list->end());
    EXPECT_TRUE(loopback->loopback);
    EXPECT_TRUE(loopback->up);
    EXPECT_EQ(interfaces.interfaceAddresses(), SystemInterfaces::defaultAddresses());
}

}  // namespace
}  // namespace corvane::platform
