#include "testing/support/loopback.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// A peer given one port twice would serve both from one listener, with the first one's
// certificate: ports chosen together are never alike.
TEST(FreeLoopbackPorts, ChosenTogetherAreAllDifferent) {
    for (int round = 0; round < 200; ++round) {
        const auto ports = vorna::testing::free_loopback_ports<3>();
        EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).size(), ports.size());
        EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).count(0), 0u);
    }
}

}  // namespace
