// The system's adapters, read in a network namespace of the test's own whose links and
// addresses the test sets itself: a veth pair, one end with an aliased address, loopback, and
// a tunnel that has no address of any kind.
#include "platform/network_adapters.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/support/child_process.h"
#include "testing/support/descriptor_shortage.h"

namespace vorna::platform {
namespace {

constexpr const char* kNamespaceVariable = "VORNA_ADAPTERS_NAMESPACE";

bool inAdaptersNamespace() {
    const char* value = std::getenv(kNamespaceVariable);
    return value != nullptr && std::string(value) == "1";
}

TEST(LinuxNetworkAdapters, ListingRunsInAPrivateNetworkNamespace) {
    if (inAdaptersNamespace()) GTEST_SKIP() << "this is the run inside the namespace";
    // The tunnel needs /dev/net/tun, which some machines keep for root alone.
    const vorna::testing::CommandResult probe = vorna::testing::runCommand(
        "unshare -rn sh -c 'ip link add va type veth peer name vb && "
        "ip tuntap add dev tun0 mode tun' 2>&1");
    if (probe.status != 0) {
        GTEST_SKIP() << "a private network namespace with a veth pair and a tunnel cannot be made "
                        "here: "
                     << probe.output;
    }
    const std::string setup =
        "ip link set lo up && ip addr add 10.9.0.1/32 dev lo label lo:9 && "
        "ip addr add 192.168.255.254/32 dev lo && "
        "ip link add va type veth peer name vb && "
        "ip link set va address 02:00:00:00:00:0a && ip link set vb address 02:00:00:00:00:0b && "
        "ip addr add 10.1.0.1/24 dev va && ip addr add 10.1.0.2/24 dev va label va:1 && "
        "ip addr add fd00::1/64 dev va nodad && ip tuntap add dev tun0 mode tun";
    const vorna::testing::CommandResult run = vorna::testing::runCommand(
        "unshare -rn sh -c '" + setup + " && " + kNamespaceVariable + "=1 exec \"$0\" " +
        "--gtest_filter=LinuxNetworkAdaptersInNamespace.*' '" + vorna::testing::thisProgram() +
        "' 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

// The system's listing into `adapters` while the process can open no descriptor. The call goes
// unchecked by UBSan's type check, which reads an object's vtable through a pipe of its own and,
// with no descriptor to make one, would take the object for one of no type.
__attribute__((no_sanitize("vptr"))) int listWithoutDescriptors(
    std::vector<NetworkAdapterInfo>& adapters) {
    const vorna::testing::DescriptorShortage shortage;
    EXPECT_TRUE(shortage.inPlace());
    return networkAdapters().listAdapters(adapters);
}

// A listing the system cannot make (no descriptor left for its socket) gives the system's
// error, and the list the caller had stays as it was.
TEST(LinuxNetworkAdapters, AListingWithoutADescriptorGivesTheSystemsError) {
    const std::vector<NetworkAdapterInfo> earlier{{"earlier", {1}, {"192.0.2.1"}}};
    std::vector<NetworkAdapterInfo> adapters = earlier;
    EXPECT_EQ(listWithoutDescriptors(adapters), EMFILE);
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].name, "earlier");
    EXPECT_EQ(adapters[0].ipv4Addresses, earlier[0].ipv4Addresses);
}

// An alias's address ("va:1") is its adapter's; an address of the longest form is whole; each
// adapter comes once, with its whole link address and its IPv4 and IPv6 addresses apart; a link
// with no address at all (tun0) is none; a second listing replaces the first.
TEST(LinuxNetworkAdaptersInNamespace, AdaptersWithTheirLinkAndIpv4Addresses) {
    if (!inAdaptersNamespace()) GTEST_SKIP() << "runs inside the namespace only";
    std::vector<NetworkAdapterInfo> adapters{{"stale", {1}, {"192.0.2.1"}}};
    for (int listing = 0; listing < 2; ++listing) {
        SCOPED_TRACE(listing);
        ASSERT_EQ(networkAdapters().listAdapters(adapters), 0);
        ASSERT_EQ(adapters.size(), 3u);
        EXPECT_EQ(adapters[0].name, "lo");
        EXPECT_EQ(adapters[0].hardwareAddress, std::vector<uint8_t>(6, 0));
        EXPECT_EQ(adapters[0].ipv4Addresses,
                  (std::vector<std::string>{"127.0.0.1", "10.9.0.1", "192.168.255.254"}));
        // The pair's ends come in the order the system made them: vb first.
        EXPECT_EQ(adapters[1].name, "vb");
        EXPECT_EQ(adapters[1].hardwareAddress, (std::vector<uint8_t>{2, 0, 0, 0, 0, 0x0b}));
        EXPECT_TRUE(adapters[1].ipv4Addresses.empty());
        EXPECT_EQ(adapters[2].name, "va");
        EXPECT_EQ(adapters[2].hardwareAddress, (std::vector<uint8_t>{2, 0, 0, 0, 0, 0x0a}));
        EXPECT_EQ(adapters[2].ipv4Addresses, (std::vector<std::string>{"10.1.0.1", "10.1.0.2"}));
        EXPECT_EQ(adapters[2].ipv6Addresses, (std::vector<std::string>{"fd00::1"}));
        EXPECT_TRUE(adapters[1].ipv6Addresses.empty());
    }
}

}  // namespace
}  // namespace vorna::platform
