// The test provisioner among other servers that take loopback ports as they come and go, as the
// servers of test programs running beside it do. The kernel's free ports are made few, so the
// neighbour keeps taking them; this runs in a private network (the program runs itself again
// under unshare -rn), whose port range is its own.
#include "testing/broker/test_provisioner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "testing/support/emulated_link.h"
#include "testing/support/loopback.h"

namespace vorna::testing {
namespace {

TEST(TestProvisionerRun, InAPrivateNetwork) {
    if (inPrivateNetwork()) GTEST_SKIP() << "this is the run inside";
    if (!privateNetworkAvailable()) GTEST_SKIP() << "unshare -rn is not available";
    const CommandResult result =
        runSelfInPrivateNetwork({"--gtest_filter=TestProvisionerInside.*"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ]"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("[  SKIPPED ]"), std::string::npos) << result.output;
}

// Listens on a free loopback port, closes it and takes another, until told to stop.
class PortTakingNeighbour {
public:
    PortTakingNeighbour()
        : thread_([this] {
              while (!stop_) {
                  uint16_t port = 0;
                  const int fd = listen_loopback(1, &port);
                  if (fd >= 0) close(fd);
              }
          }) {}
    ~PortTakingNeighbour() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(TestProvisionerInside, ListensOnAPortNoNeighbourTakesFromIt) {
    if (!inPrivateNetwork()) GTEST_SKIP() << "runs in a private network";
    {
        std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
        range << "40000 40007\n";
        ASSERT_TRUE(range.flush()) << "cannot narrow the port range";
    }
    const TestCertificates leaf = TestCertificates::generate();
    for (int round = 0; round < 5; ++round) {
        PortTakingNeighbour neighbour;
        TestProvisioner provisioner(leaf, "answer");
        ASSERT_TRUE(provisioner.ok()) << "round " << round;
        neighbour.stop();  // what listens on the port now is the provisioner's own
        EXPECT_TRUE(port_accepts(provisioner.port())) << "round " << round;
    }
}

}  // namespace
}  // namespace vorna::testing
