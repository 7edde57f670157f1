// The emulated link, checked from outside with UDP: its delay, its random loss and its
// bottleneck rate. The checks have slack for a loaded machine: delays are lower bounds, the
// rate bound allows for late wake-ups. The tests run in a private network (the program runs
// itself again under unshare -rn).
#include "testing/support/emulated_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "testing/support/blocked_threads.h"
#include "testing/support/deadline.h"
#include "testing/support/eventually.h"

namespace {

using vorna::testing::EmulatedLink;
using vorna::testing::EmulatedLinkConfig;
using vorna::testing::LinkCounts;
using vorna::testing::LinkShape;
using LinkClock = std::chrono::steady_clock;

constexpr uint16_t kLinkTestPort = 47200;

TEST(EmulatedLinkRun, InAPrivateNetwork) {
    if (vorna::testing::inPrivateNetwork()) GTEST_SKIP() << "this is the run inside";
    if (const std::string why = vorna::testing::emulatedLinkUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    const vorna::testing::CommandResult result = vorna::testing::runSelfInPrivateNetwork(
        {"--gtest_filter=EmulatedLinkInside.*:*/EmulatedLinkLoss.*"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ]"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("[  SKIPPED ]"), std::string::npos) << result.output;
}

TEST(EmulatedLinkRun, RefusesOutsideAPrivateNetwork) {
    if (vorna::testing::inPrivateNetwork()) GTEST_SKIP() << "this is the run inside";
    EmulatedLink link(EmulatedLinkConfig{});
    EXPECT_FALSE(link.ok());
    EXPECT_EQ(link.farUdpSocket(kLinkTestPort), -1);
}

void sendDatagram(int fd, const char* address, size_t length, uint32_t index = 0) {
    uint8_t datagram[1500] = {};
    std::memcpy(datagram, &index, sizeof index);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kLinkTestPort);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    ASSERT_EQ(::sendto(fd, datagram, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(length));
}

// The next datagram's length within `limit`; -1 when none came.
ssize_t receiveDatagram(int fd, std::chrono::milliseconds limit) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(limit.count())) <= 0) return -1;
    uint8_t datagram[1500];
    return ::recv(fd, datagram, sizeof datagram, 0);
}

class EmulatedLinkInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vorna::testing::inPrivateNetwork()) GTEST_SKIP() << "runs in a private network";
    }
    void open(const EmulatedLinkConfig& config) {
        link_ = std::make_unique<EmulatedLink>(config);
        ASSERT_TRUE(link_->ok()) << link_->error();
        near_ = EmulatedLink::nearUdpSocket(kLinkTestPort);
        far_ = link_->farUdpSocket(kLinkTestPort);
        ASSERT_GE(near_, 0);
        ASSERT_GE(far_, 0);
    }
    void TearDown() override {
        if (near_ >= 0) ::close(near_);
        if (far_ >= 0) ::close(far_);
        link_.reset();
    }

    std::unique_ptr<EmulatedLink> link_;
    int near_ = -1;
    int far_ = -1;
};

TEST_F(EmulatedLinkInside, APingPongTakesAtLeastTheRoundTrip) {
    EmulatedLinkConfig config;
    config.near_to_far.delay = std::chrono::milliseconds(10);
    config.far_to_near.delay = std::chrono::milliseconds(15);
    open(config);
    for (int round = 0; round < 5; ++round) {
        const auto start = LinkClock::now();
        sendDatagram(near_, EmulatedLink::kFarAddress, 100);
        ASSERT_EQ(receiveDatagram(far_, std::chrono::seconds(5)), 100);
        const auto there = LinkClock::now();
        sendDatagram(far_, EmulatedLink::kNearAddress, 200);
        ASSERT_EQ(receiveDatagram(near_, std::chrono::seconds(5)), 200);
        const auto back = LinkClock::now();
        EXPECT_GE(there - start, std::chrono::milliseconds(10));
        EXPECT_GE(back - there, std::chrono::milliseconds(15));
        EXPECT_LT(back - start, std::chrono::seconds(5));  // it did come back
    }
    const LinkCounts out = link_->counts(EmulatedLink::kNearToFar);
    const LinkCounts in = link_->counts(EmulatedLink::kFarToNear);
    EXPECT_EQ(out.delivered, 5u);
    EXPECT_EQ(in.delivered, 5u);
    EXPECT_EQ(out.bytes_delivered, 5u * (100 + 28));  // IPv4 and UDP headers
    EXPECT_EQ(in.random_losses + in.queue_drops + in.write_failures, 0u);
}

// A process started through the link lives in the far namespace: it sees the far device and
// address, and the near one is not there.
TEST_F(EmulatedLinkInside, AProcessStartedFarSeesTheFarNamespace) {
    open(EmulatedLinkConfig{});
    auto far = link_->startInFar({"ip", "-4", "-o", "addr", "show"});
    ASSERT_NE(far, nullptr);
    ASSERT_TRUE(far->waitFor(std::chrono::seconds(10)).has_value());
    const std::string seen = far->output();
    EXPECT_NE(seen.find(std::string("inet ") + EmulatedLink::kFarAddress + "/24"),
              std::string::npos)
        << seen;
    EXPECT_EQ(seen.find(EmulatedLink::kNearAddress), std::string::npos) << seen;
}

// Two threads that ask the far thread for work at once each get their own work done and both
// return: the second caller comes while the first one's work runs. Which of the two the far
// thread's lock lets in first varies, so the meeting is repeated.
TEST_F(EmulatedLinkInside, TwoCallersOfTheFarThreadAtOnceBothReturn) {
    open(EmulatedLinkConfig{});
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> firstRuns{false};
        std::atomic<pid_t> second{0};
        std::atomic<int> done{0};
        vorna::testing::returnsWithin(std::chrono::seconds(20), "runInFar from two threads", [&] {
            std::thread other([&] {
                ASSERT_TRUE(vorna::testing::eventually([&] { return firstRuns.load(); }));
                second = gettid();
                link_->runInFar([&] { ++done; });
            });
            link_->runInFar([&] {
                firstRuns = true;
                // The second caller waits for the far thread (in a futex) before this ends.
                EXPECT_TRUE(vorna::testing::eventually([&] {
                    return second != 0 && vorna::testing::threadWaitsIn(second, SYS_futex);
                }));
                ++done;
            });
            other.join();
        });
        EXPECT_EQ(done, 2);
    }
}

// Over a few thousand datagrams the loss measured at the receiver is near the configured
// probability, and every loss is one the link counted.
struct LossCase {
    double loss;
    uint64_t seed;
};

class EmulatedLinkLoss : public EmulatedLinkInside,
                         public ::testing::WithParamInterface<LossCase> {};

TEST_P(EmulatedLinkLoss, MeasuredLossIsNearTheConfiguredProbability) {
    constexpr uint32_t kDatagrams = 4000;
    constexpr uint32_t kBurst = 100;  // what the device queues take without overflowing
    EmulatedLinkConfig config;
    config.near_to_far.loss = GetParam().loss;
    config.seed = GetParam().seed;
    open(config);
    uint32_t received = 0;
    for (uint32_t sent = 0; sent < kDatagrams;) {
        for (uint32_t i = 0; i < kBurst; ++i)
            sendDatagram(near_, EmulatedLink::kFarAddress, 500, sent++);
        // Every datagram sent so far entered the link and left it or was lost.
        ASSERT_TRUE(vorna::testing::eventually([&] {
            const LinkCounts c = link_->counts(EmulatedLink::kNearToFar);
            return c.packets_in == sent && c.delivered + c.random_losses == sent;
        }));
        const uint64_t delivered = link_->counts(EmulatedLink::kNearToFar).delivered;
        while (received < delivered) {
            ASSERT_EQ(receiveDatagram(far_, std::chrono::seconds(5)), 500);
            ++received;
        }
    }
    const LinkCounts counts = link_->counts(EmulatedLink::kNearToFar);
    EXPECT_EQ(counts.packets_in, kDatagrams);
    EXPECT_EQ(counts.random_losses, kDatagrams - received);
    EXPECT_EQ(counts.queue_drops, 0u);
    const double measured = 1.0 - static_cast<double>(received) / kDatagrams;
    EXPECT_NEAR(measured, GetParam().loss, 0.5 * GetParam().loss + 0.002)
        << received << " of " << kDatagrams << " arrived";
}

INSTANTIATE_TEST_SUITE_P(Probabilities, EmulatedLinkLoss,
                         ::testing::Values(LossCase{0.0, 1}, LossCase{0.01, 7},
                                           LossCase{0.05, 42}));

// Offered twice the bottleneck rate for a second, the link passes no more than the rate
// allows over the time the receiver saw packets, and drops the rest at its queue.
TEST_F(EmulatedLinkInside, ABottleneckBoundsTheRateAndCountsQueueOverflow) {
    constexpr uint64_t kRate = 4000000;  // 500 kB/s
    constexpr size_t kLength = 1000;
    constexpr auto kInterval = std::chrono::microseconds(1000);  // 8 Mbit/s offered
    constexpr auto kOffered = std::chrono::seconds(1);
    EmulatedLinkConfig config;
    config.near_to_far.rate_bps = kRate;
    config.near_to_far.queue_bytes = LinkShape::queueFor(kRate, 25);
    config.near_to_far.delay = std::chrono::milliseconds(5);
    open(config);
    uint64_t bytes = 0;  // after the first datagram
    LinkClock::time_point first{}, last{};
    const auto start = LinkClock::now();
    auto next_send = start;
    uint32_t sent = 0;
    // One loop sends on schedule and reads whatever arrived until the sending is over and the
    // link has let out what it held.
    for (;;) {
        const auto now = LinkClock::now();
        const bool sending = now - start < kOffered;
        while (sending && next_send <= now) {
            sendDatagram(near_, EmulatedLink::kFarAddress, kLength, sent++);
            next_send += kInterval;
        }
        const auto wait =
            sending ? std::chrono::duration_cast<std::chrono::milliseconds>(next_send - now) +
                          std::chrono::milliseconds(1)
                    : std::chrono::milliseconds(500);
        const ssize_t n = receiveDatagram(far_, wait);
        if (n < 0 && !sending) break;
        if (n <= 0) continue;
        last = LinkClock::now();
        if (first == LinkClock::time_point{}) {
            first = last;
        } else {
            bytes += kLength + 28;
        }
    }
    const LinkCounts counts = link_->counts(EmulatedLink::kNearToFar);
    ASSERT_NE(first, LinkClock::time_point{});
    const double window = std::chrono::duration<double>(last - first).count();
    // A receiver that woke up late for the first datagram sees a shorter window: 50 ms slack.
    EXPECT_LE(static_cast<double>(bytes), (window + 0.05) * kRate / 8)
        << bytes << " bytes in " << window << " s";
    EXPECT_GT(counts.queue_drops, 0u);
    EXPECT_EQ(counts.packets_in, counts.delivered + counts.queue_drops);
    EXPECT_EQ(counts.random_losses, 0u);
    EXPECT_GT(bytes, config.near_to_far.queue_bytes);  // more than the queue's content got out
    EXPECT_LT(counts.delivered, sent);
}

}  // namespace
