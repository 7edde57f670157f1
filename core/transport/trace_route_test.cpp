#include "core/transport/trace_route.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/event_log.h"
#include "core/runtime/rtos_clock.h"
#include "core/transport/trace_route_internal.h"
#include "testing/support/bytes.h"
#include "testing/support/event_log_capture.h"

namespace {

constexpr quil_socket kNoSocket = static_cast<quil_socket>(QUIL_INVALID_SOCKET);

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Three network namespaces: the tracer, a router and a destination, each pair joined by a
// veth link. The tracer is 10.77.1.1, the router 10.77.1.2 / 10.77.2.1, the destination
// 10.77.2.2. Only these subnets are routed, so name look-ups of the routers fail at once
// instead of waiting for an unreachable name server.
class TraceNetwork {
public:
    TraceNetwork() {
        static std::atomic<int> counter{0};
        const std::string prefix =
            "vtr" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
        tracer_ = prefix + "s";
        router_ = prefix + "r";
        destination_ = prefix + "d";
        const std::vector<std::string> setup = {
            "ip netns add " + tracer_,
            "ip netns add " + router_,
            "ip netns add " + destination_,
            "ip -n " + tracer_ + " link add s0 type veth peer name r0 netns " + router_,
            "ip -n " + router_ + " link add r1 type veth peer name d0 netns " + destination_,
            "ip -n " + tracer_ + " addr add 10.77.1.1/24 dev s0",
            "ip -n " + router_ + " addr add 10.77.1.2/24 dev r0",
            "ip -n " + router_ + " addr add 10.77.2.1/24 dev r1",
            "ip -n " + destination_ + " addr add 10.77.2.2/24 dev d0",
            "ip -n " + tracer_ + " link set lo up",
            "ip -n " + tracer_ + " link set s0 up",
            "ip -n " + router_ + " link set r0 up",
            "ip -n " + router_ + " link set r1 up",
            "ip -n " + destination_ + " link set d0 up",
            "ip -n " + tracer_ + " route add 10.77.2.0/24 via 10.77.1.2",
            "ip -n " + destination_ + " route add 10.77.1.0/24 via 10.77.2.1",
            inNamespace(router_, "echo 1 > /proc/sys/net/ipv4/ip_forward"),
            inNamespace(router_, "echo 0 > /proc/sys/net/ipv4/icmp_ratelimit"),
        };
        for (const std::string& command : setup) {
            if (!run(command)) {
                failure_ = command;
                return;
            }
        }
        ready_ = true;
    }
    ~TraceNetwork() {
        for (const std::string& name : {tracer_, router_, destination_})
            run("ip netns del " + name);
    }

    bool ready() const { return ready_; }
    const std::string& failure() const { return failure_; }

    void silenceDestination() {
        ASSERT_TRUE(
            run(inNamespace(destination_, "echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all")));
    }

    // Runs `body` on a thread that lives in the tracer's namespace; false when it cannot enter.
    bool runAsTracer(const std::function<void()>& body) { return runIn(tracer_, body); }

    // A raw ICMP socket of the destination's namespace: it sees the probes that reach it even
    // when the destination does not answer them. -1 when it cannot be had.
    int destinationIcmpSocket() {
        int fd = -1;
        runIn(destination_, [&] { fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP); });
        return fd;
    }

private:
    bool runIn(const std::string& name, const std::function<void()>& body) {
        bool entered = false;
        std::thread thread([&] {
            const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) ::close(fd);
            if (entered) body();
        });
        thread.join();
        return entered;
    }

    static std::string inNamespace(const std::string& name, const std::string& command) {
        return "ip netns exec " + name + " sh -c '" + command + "'";
    }

    std::string tracer_, router_, destination_, failure_;
    bool ready_ = false;
};

// Hop records for up to 30 hops, zero-filled.
std::unique_ptr<trace_route_hop[]> hopRecords() {
    return std::make_unique<trace_route_hop[]>(30);
}

class TraceRouteNetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "route traces need root for network namespaces and raw sockets";
        network_ = std::make_unique<TraceNetwork>();
        if (!network_->ready()) {
            GTEST_SKIP() << "network namespaces are not allowed here (" << network_->failure()
                         << ")";
        }
        quil_socket probe = kNoSocket;
        const bool raw = network_->runAsTracer([&] {
            if (quil_sock_socket(QUIL_AF_INET, QUIL_SOCK_RAW, QUIL_IPPROTO_ICMP, &probe) == 0) {
                EXPECT_EQ(QUIL_OK, quil_sock_socket_close(probe));
            } else {
                probe = kNoSocket;
            }
        });
        if (!raw || probe == kNoSocket) GTEST_SKIP() << "raw ICMP sockets are not allowed here";
    }

    std::unique_ptr<TraceNetwork> network_;
    trace_route_context context_;
};

TEST_F(TraceRouteNetworkTest, LoopbackIsOneHopAndOwnRequestsDoNotCount) {
    auto hops = hopRecords();
    int32_t rc = -1;
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_SOCK_UTIL);
    // The raw socket also receives our own echo requests on loopback; only the reply counts.
    ASSERT_TRUE(network_->runAsTracer(
        [&] { rc = trace_route(&context_, "127.0.0.1", hops.get(), 30, 2, 192, 12, 3000); }));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(hops[0].filled, 1);
    EXPECT_EQ(hops[0].probes, 10);  // 12 probes are cut to 10
    EXPECT_STREQ(hops[0].address, "127.0.0.1");
    for (int probe = 0; probe < 10; ++probe) EXPECT_GE(hops[0].rtt_ms[probe], 0) << probe;
    EXPECT_EQ(hops[1].filled, 0);
    EXPECT_EQ(context_.socket, kNoSocket);
    EXPECT_EQ(log.closeAndFind("trace_route: setting maximum of retries at each hop to 10").size(),
              1u);
    EXPECT_EQ(log.closeAndFind("trace_route: ---->  trace complete.  1 hops detected").size(), 1u);
    EXPECT_EQ(log.closeAndFind("hop [ 1] -- rtt [1]:").size(), 1u);
    // The shutdown of the unconnected raw socket says "not connected": that is no failure.
    EXPECT_TRUE(log.closeAndFind("Trace route: shutdown failed").empty());
}

// A host name is traced at the first address it resolves to.
TEST_F(TraceRouteNetworkTest, AHostNameIsTracedAtItsAddress) {
    auto hops = hopRecords();
    int32_t rc = -1;
    ASSERT_TRUE(network_->runAsTracer(
        [&] { rc = trace_route_by_name(&context_, "localhost", hops.get(), 30, 2, 32, 3, 3000); }));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(hops[0].filled, 1);
    EXPECT_STREQ(hops[0].address, "127.0.0.1");
    EXPECT_EQ(hops[1].filled, 0);
    EXPECT_EQ(context_.socket, kNoSocket);
}

TEST_F(TraceRouteNetworkTest, RoutesThroughTheRouterToTheDestination) {
    auto hops = hopRecords();
    int32_t rc = -1;
    ASSERT_TRUE(network_->runAsTracer(
        [&] { rc = trace_route(&context_, "10.77.2.2", hops.get(), 30, 0, 32, 3, 3000); }));
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(hops[0].filled, 1);
    EXPECT_STREQ(hops[0].address, "10.77.1.2");  // the router's time-exceeded answer
    EXPECT_STREQ(hops[0].name, "10.77.1.2");     // no name for it: the address
    ASSERT_EQ(hops[1].filled, 1);
    EXPECT_STREQ(hops[1].address, "10.77.2.2");  // the destination's echo reply ends the trace
    EXPECT_EQ(hops[2].filled, 0);
    for (int hop = 0; hop < 2; ++hop) {
        EXPECT_EQ(hops[hop].probes, 3);
        for (int probe = 0; probe < 3; ++probe) EXPECT_GE(hops[hop].rtt_ms[probe], 0);
    }
}

// An ICMP message with a valid checksum: an echo request or reply {type, 0, sum, id, sequence},
// or (type 11) a time-exceeded message quoting an echo request from 10.77.1.1 to 10.77.9.9.
std::vector<uint8_t> foreignIcmp(uint8_t type, uint8_t id0, uint8_t id1, uint8_t sequence) {
    const std::vector<uint8_t> echo = {
        type == 11 ? uint8_t{8} : type, 0, 0, 0, id0, id1, 0, sequence};
    std::vector<uint8_t> packet = echo;
    if (type == 11) {
        // Time exceeded, then the quoted IPv4 header (protocol, from, to) and echo request.
        packet = {11, 0, 0, 0, 0, 0, 0, 0};
        const uint8_t quoted[20] = {0x45, 0, 0,  28, 0, 0, 0,  0,  1, IPPROTO_ICMP,
                                    0,    0, 10, 77, 1, 1, 10, 77, 9, 9};
        packet.insert(packet.end(), std::begin(quoted), std::end(quoted));
        packet.insert(packet.end(), echo.begin(), echo.end());
    }
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < packet.size(); i += 2)
        sum += static_cast<uint32_t>(packet[i] << 8 | packet[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    packet[2] = static_cast<uint8_t>(~sum >> 8);
    packet[3] = static_cast<uint8_t>(~sum);
    return packet;
}

// A silent destination, while foreign ICMP arrives at the tracer: echo replies with another
// sequence or identifier or from another host, echo requests, and router errors about a probe
// to another host, none of which may count as an answer.
TEST_F(TraceRouteNetworkTest, SilentHopsTimeOutAndForeignIcmpIsNoAnswer) {
    network_->silenceDestination();
    auto hops = hopRecords();
    int32_t rc = -1;
    std::atomic<bool> tracing{true};
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_SOCK_UTIL);
    ASSERT_TRUE(network_->runAsTracer([&] {
        quil_socket noise = kNoSocket;
        ASSERT_EQ(quil_sock_socket(QUIL_AF_INET, QUIL_SOCK_RAW, QUIL_IPPROTO_ICMP, &noise), 0);
        std::thread sender([&] {
            quil_sockaddr to{};
            to.family = QUIL_AF_INET;
            const uint32_t self = quil_sock_inet_addr("10.77.1.1");
            std::memcpy(to.data + 2, &self, 4);
            // {type, id, id, sequence}: a reply to no probe, a reply with another identifier, and
            // a request of another identifier (which the tracer's own host answers in kind).
            // Then what another trace with our identifier and sequences, to another host, gets
            // back: echo replies from a host other than the one probed (10.77.1.1 itself), and
            // time-exceeded messages quoting an echo request to 10.77.9.9.
            const uint8_t foreign[][4] = {
                {0, 0x34, 0xFF, 7},  {0, 0x12, 0x34, 1},  {8, 0x12, 0x34, 2},
                {0, 0x34, 0xFF, 0},  {0, 0x34, 0xFF, 1},  {0, 0x34, 0xFF, 2},
                {11, 0x34, 0xFF, 0}, {11, 0x34, 0xFF, 1}, {11, 0x34, 0xFF, 2}};
            while (tracing) {
                for (const auto& f : foreign) {
                    const std::vector<uint8_t> packet = foreignIcmp(f[0], f[1], f[2], f[3]);
                    int32_t sent = 0;
                    EXPECT_EQ(QUIL_OK, quil_sock_sendto(noise, packet.data(),
                                                        static_cast<int32_t>(packet.size()), 0,
                                                        &sent, &to, QUIL_SOCKADDR_IN_LEN));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        rc = trace_route(&context_, "10.77.2.2", hops.get(), 3, 2, 32, 3, 250);
        tracing = false;
        sender.join();
        EXPECT_EQ(QUIL_OK, quil_sock_socket_close(noise));
    }));
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(hops[0].address, "10.77.1.2");
    for (int hop = 1; hop < 3; ++hop) {
        EXPECT_EQ(hops[hop].filled, 1);
        EXPECT_STREQ(hops[hop].name, "Request timed out.");
        EXPECT_STREQ(hops[hop].address, "");
        for (int probe = 0; probe < 3; ++probe)
            EXPECT_EQ(hops[hop].rtt_ms[probe], -1) << hop << ' ' << probe;
    }
    EXPECT_EQ(log.closeAndFind("trace complete.  3 hops detected").size(), 1u);
    EXPECT_EQ(log.closeAndFind("hop [ 3] -- rtt [1]:     *   ,  [2]:     *   ,  [3]:     *    -- "
                               "ip:                  -- "
                               "name:        Request timed out.")
                  .size(),
              1u);
}

// The next echo request that reaches `fd` (a raw ICMP socket), IPv4 header and all, within 30
// seconds; empty when none comes.
std::vector<uint8_t> nextEchoRequest(int fd) {
    for (int packets = 0; packets < 100; ++packets) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 30000) != 1) return {};
        uint8_t packet[256];
        const ssize_t n = ::recv(fd, packet, sizeof packet, 0);
        if (n < 21) continue;
        const size_t header = static_cast<size_t>(packet[0] & 0x0F) * 4;  // IPv4 header, then ICMP
        if (static_cast<size_t>(n) > header && packet[header] == 8) {
            return std::vector<uint8_t>(packet, packet + n);
        }
    }
    return {};
}

bool echoRequestArrives(int fd) {
    return !nextEchoRequest(fd).empty();
}

// What goes on the wire for a probe: type 8, code 0, the Internet checksum, the identifier
// 0x34 0xFF, the hop index as a big-endian sequence number and the message of letters "x", with
// the hop's time-to-live: 1 for the first hop, one more for each next one.
TEST_F(TraceRouteNetworkTest, ProbesCarryTheHopIndexAndTheMessageOfLetters) {
    network_->silenceDestination();
    const int destination = network_->destinationIcmpSocket();
    ASSERT_GE(destination, 0);
    int local = -1;
    auto hops = hopRecords();
    int32_t loopback = -1, routed = -1;
    ASSERT_TRUE(network_->runAsTracer([&] {
        // A raw socket beside the trace's sees the requests that loopback delivers.
        local = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        loopback = trace_route(&context_, "127.0.0.1", hops.get(), 30, 0, 5, 1, 3000);
        routed = trace_route(&context_, "10.77.2.2", hops.get(), 2, 0, 5, 1, 100);
    }));
    ASSERT_GE(local, 0);
    EXPECT_EQ(loopback, 0);
    EXPECT_EQ(routed, 0);
    const struct Case {
        const char* what;
        int fd;
        uint8_t ttl;  // as it arrives
        const char* icmp;
    } cases[] = {
        {"first hop, on loopback", local, 1, "08005a0f34ff00007878787878"},
        // Sent with a time-to-live of 2, of which the router took one.
        {"second hop, at the destination", destination, 1, "08005a0e34ff00017878787878"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> packet = nextEchoRequest(c.fd);
        ASSERT_GE(packet.size(), 20u);
        EXPECT_EQ(packet[8], c.ttl);
        const size_t header = static_cast<size_t>(packet[0] & 0x0F) * 4;
        EXPECT_EQ(
            std::vector<uint8_t>(packet.begin() + static_cast<ptrdiff_t>(header), packet.end()),
            vorna::testing::fromHex(c.icmp));
    }
    ::close(local);
    ::close(destination);
}

// A select that waits for real and, when an echo reply is there to be read, lets the next of
// `delays` pass on the test clock first: the probe it answers took that long.
struct DelayedReplies {
    static inline std::vector<uint32_t> delays;
    static inline size_t replies = 0;
    static int32_t select(quil_socket socket, quil_fd_set* read_set, quil_fd_set* write_set,
                          quil_fd_set* except_set, int32_t timeout_ms, int32_t* ready) {
        const int32_t rc =
            quil_sock_select(socket, read_set, write_set, except_set, timeout_ms, ready);
        if (rc != 0 || *ready == 0) return rc;
        uint8_t packet[64];
        int32_t received = 0;
        if (quil_sock_recvfrom(socket, packet, sizeof packet, MSG_PEEK | MSG_DONTWAIT, &received,
                               nullptr, nullptr) == 0 &&
            received > 20 && packet[(packet[0] & 0x0F) * 4] == 0 && replies < delays.size()) {
            quil_rtos_test_clock_advance_unannounced(delays[replies++]);
        }
        return rc;
    }
};

// Printed, a trace announces itself, tells its end with the number of hops and gives each hop a
// line, whose round-trip text shows "<1 ms" for a probe answered within its millisecond and
// the milliseconds of the others.
TEST_F(TraceRouteNetworkTest, PrintedReportGivesEachProbesRoundTrip) {
    DelayedReplies::delays = {0, 7, 1234};
    DelayedReplies::replies = 0;
    quil_rtos_test_clock_install(nullptr);
    trace_route_test_set_select(&DelayedReplies::select);
    auto hops = hopRecords();
    int32_t rc = -1;
    ::testing::internal::CaptureStdout();
    const bool ran = network_->runAsTracer(
        [&] { rc = trace_route(&context_, "127.0.0.1", hops.get(), 30, 3, 32, 3, 3000); });
    const std::string printed = ::testing::internal::GetCapturedStdout();
    trace_route_test_set_select(nullptr);
    quil_rtos_test_clock_reset();
    ASSERT_TRUE(ran);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(hops[0].rtt_ms[0], 0);
    EXPECT_EQ(hops[0].rtt_ms[1], 7);
    EXPECT_EQ(hops[0].rtt_ms[2], 1234);
    char hop[TRACE_ROUTE_NAME_SIZE + 128];
    std::snprintf(hop, sizeof hop,
                  "hop [ 1] -- rtt [1]:    <1 ms,  [2]:     7 ms,  [3]:  1234 ms -- ip: "
                  "       127.0.0.1 -- name: %25s\n",
                  hops[0].name);
    EXPECT_EQ(printed,
              "trace_route: tracing route to IP address: 127.0.0.1 over a maximum of 30 hop(s)\n"
              "trace_route: trace complete.  1 hops detected \n" +
                  std::string(hop));
}

// Mode 1 logs the end of a trace and its hops at level 3, mode 2 at level 2; the announcement
// is at level 3 in both.
TEST_F(TraceRouteNetworkTest, LoggedReportTakesTheModesLevel) {
    const struct Case {
        uint32_t mode;
        int32_t level;
    } cases[] = {{1, 3}, {2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        auto hops = hopRecords();
        int32_t rc = -1;
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_SOCK_UTIL);
        ASSERT_TRUE(network_->runAsTracer([&] {
            rc = trace_route(&context_, "127.0.0.1", hops.get(), 30, c.mode, 32, 1, 3000);
        }));
        EXPECT_EQ(rc, 0);
        log.close();
        const struct {
            const char* text;
            int32_t level;
        } lines[] = {
            {"trace_route: tracing route to IP address: 127.0.0.1 over a maximum of 30 hop(s)", 3},
            {"trace_route: ---->  trace complete.  1 hops detected ", c.level},
            {"hop [ 1] -- rtt [1]:", c.level},
        };
        for (const auto& line : lines) {
            const std::vector<vorna::testing::LogLine> all = log.lines();
            const auto found = std::find_if(all.begin(), all.end(), [&](const auto& l) {
                return l.text.rfind(line.text, 0) == 0;
            });
            ASSERT_NE(found, all.end()) << line.text;
            EXPECT_EQ(found->level, line.level) << line.text;
            EXPECT_EQ(found->code, 0) << line.text;
        }
    }
}

TEST_F(TraceRouteNetworkTest, InterruptEndsAWaitingTrace) {
    network_->silenceDestination();
    const int destination = network_->destinationIcmpSocket();
    ASSERT_GE(destination, 0);
    auto hops = hopRecords();
    std::atomic<int32_t> rc{1};
    std::thread interrupter;
    ASSERT_TRUE(network_->runAsTracer([&] {
        interrupter = std::thread([&] {
            // The second hop's probe reached the silent destination: the first hop is done and
            // the trace waits for an answer that will not come.
            EXPECT_TRUE(echoRequestArrives(destination));
            trace_route_interrupt(&context_);
        });
        rc = trace_route(&context_, "10.77.2.2", hops.get(), 30, 0, 32, 3, 3000);
    }));
    interrupter.join();
    ::close(destination);
    EXPECT_EQ(rc.load(), -500);
    EXPECT_EQ(hops[0].filled, 1);  // the hops traced before stay filled
    EXPECT_EQ(hops[1].filled, 0);
    EXPECT_EQ(context_.socket, kNoSocket);
}

// A select that records each wait the trace asks of it and lets that much test-clock time pass
// with nothing arriving.
struct SilentSelect {
    static inline std::vector<int32_t> waits;
    static int32_t select(quil_socket, quil_fd_set* read_set, quil_fd_set*, quil_fd_set*,
                          int32_t timeout_ms, int32_t* ready) {
        waits.push_back(timeout_ms);
        if (timeout_ms > 0)
            quil_rtos_test_clock_advance_unannounced(static_cast<uint32_t>(timeout_ms));
        read_set->count = 0;
        *ready = 0;
        return 0;
    }
};

// The silent select and the test clock for the time of a test.
struct SilentSelectInstalled {
    SilentSelectInstalled() {
        quil_rtos_test_clock_install(nullptr);
        trace_route_test_set_select(&SilentSelect::select);
    }
    ~SilentSelectInstalled() {
        trace_route_test_set_select(nullptr);
        quil_rtos_test_clock_reset();
    }
};

// A wait of 2^31 ms or more does not fit one select's signed time-out, where a negative one
// means no limit: each select waits at most the longest positive time, and the trace selects
// again until the whole wait has passed. A wait of 0 still looks once for an answer already
// there.
TEST_F(TraceRouteNetworkTest, LongWaitsAreSelectedInPositivePiecesUntilTheDeadline) {
    constexpr int32_t kLongest = INT32_MAX;
    const struct Case {
        uint32_t wait_ms;
        std::vector<int32_t> selects;
    } cases[] = {
        {0, {0}},
        {1, {1}},
        {3000, {3000}},
        {0x7FFFFFFF, {kLongest}},
        {0x80000000, {kLongest, 1}},
        {0xFFFFFFFF, {kLongest, kLongest, 1}},
    };
    const SilentSelectInstalled installed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wait_ms);
        SilentSelect::waits.clear();
        auto hops = hopRecords();
        int32_t rc = -1;
        const uint64_t start = quil_rtos_clock_get_ms();
        ASSERT_TRUE(network_->runAsTracer(
            [&] { rc = trace_route(&context_, "10.77.2.2", hops.get(), 1, 0, 32, 1, c.wait_ms); }));
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(SilentSelect::waits, c.selects);
        EXPECT_EQ(quil_rtos_clock_get_ms() - start, c.wait_ms);
        EXPECT_EQ(hops[0].filled, 1);
        EXPECT_EQ(hops[0].rtt_ms[0], TRACE_ROUTE_RTT_TIMEOUT);
        EXPECT_STREQ(hops[0].name, "Request timed out.");
    }
}

// A select that interrupts its trace and lets the next trace take the context.
struct Takeover {
    static inline trace_route_context* context = nullptr;
    static inline quil_socket next = kNoSocket;
    static int32_t select(quil_socket, quil_fd_set*, quil_fd_set*, quil_fd_set*, int32_t,
                          int32_t*) {
        trace_route_interrupt(context);
        if (quil_sock_socket(QUIL_AF_INET, QUIL_SOCK_RAW, QUIL_IPPROTO_ICMP, &next) == 0) {
            std::lock_guard<std::mutex> lock(context->mutex);
            context->socket = next;  // the next trace has started
        }
        return QUIL_WSAENOTSOCK;  // the select of the closed socket fails
    }
};

// A trace interrupted while it waits leaves the context alone once its socket is gone: by then
// the context may hold the socket of the next trace, which must stay open and registered.
TEST_F(TraceRouteNetworkTest, AnInterruptedTraceLeavesTheNextTracesSocketAlone) {
    Takeover::context = &context_;
    Takeover::next = kNoSocket;
    auto hops = hopRecords();
    int32_t rc = -1;
    trace_route_test_set_select(&Takeover::select);
    const bool ran = network_->runAsTracer(
        [&] { rc = trace_route(&context_, "10.77.2.2", hops.get(), 30, 0, 32, 3, 3000); });
    trace_route_test_set_select(nullptr);
    ASSERT_TRUE(ran);
    EXPECT_EQ(rc, QUIL_ERR_FAILURE);
    ASSERT_NE(Takeover::next, kNoSocket);
    EXPECT_EQ(context_.socket, Takeover::next);
    EXPECT_EQ(quil_sock_socket_close(Takeover::next), 0) << "the next trace's socket was closed";
    context_.socket = kNoSocket;
}

// A select that fails ends the trace with a failure and lets go of its socket: the context is
// free for the next trace, which is not refused as one still running.
TEST_F(TraceRouteNetworkTest, AFailedSelectEndsTheTraceAndFreesTheContext) {
    struct FailingSelect {
        static int32_t select(quil_socket, quil_fd_set*, quil_fd_set*, quil_fd_set*, int32_t,
                              int32_t*) {
            return QUIL_WSAENOTSOCK;
        }
    };
    auto hops = hopRecords();
    int32_t rc = -1;
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_SOCK_UTIL);
    trace_route_test_set_select(&FailingSelect::select);
    const bool ran = network_->runAsTracer(
        [&] { rc = trace_route(&context_, "10.77.2.2", hops.get(), 30, 2, 32, 3, 3000); });
    trace_route_test_set_select(nullptr);
    ASSERT_TRUE(ran);
    EXPECT_EQ(rc, QUIL_ERR_FAILURE);
    EXPECT_EQ(hops[0].filled, 0);
    EXPECT_EQ(context_.socket, kNoSocket);
    EXPECT_EQ(log.closeAndFind("trace_route: error [10038] occured in select operation").size(),
              1u);
    ASSERT_TRUE(network_->runAsTracer(
        [&] { rc = trace_route(&context_, "127.0.0.1", hops.get(), 30, 0, 32, 1, 3000); }));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(hops[0].filled, 1);
}

TEST(TraceRoute, RefusesBadRequestsBeforeOpeningASocket) {
    trace_route_context context;
    auto hops = hopRecords();
    EXPECT_EQ(trace_route(&context, nullptr, hops.get(), 30, 0, 32, 3, 100), -502);
    EXPECT_EQ(trace_route(&context, "10.0.0.1", nullptr, 30, 0, 32, 3, 100), -502);
    EXPECT_EQ(trace_route_by_name(&context, nullptr, hops.get(), 30, 0, 32, 3, 100), -502);
    EXPECT_EQ(trace_route(&context, "10.0.0.1", hops.get(), 30, 0, 193, 3, 100), -500);
    EXPECT_EQ(trace_route(&context, "::1", hops.get(), 30, 0, 32, 3, 100), -500);
    EXPECT_NE(trace_route(&context, "not an address!", hops.get(), 30, 0, 32, 3, 100), 0);
    EXPECT_EQ(trace_route_by_name(&context, "no-such-host.invalid", hops.get(), 30, 0, 32, 3, 100),
              -500);
    EXPECT_EQ(context.socket, kNoSocket);

    context.socket = 1234;  // a trace runs
    EXPECT_EQ(trace_route(&context, "10.0.0.1", hops.get(), 30, 0, 32, 3, 100), -503);
    context.socket = kNoSocket;
    trace_route_interrupt(&context);  // idle: nothing happens
    EXPECT_EQ(context.socket, kNoSocket);
}

// Records of an earlier trace must not pass for hops of a trace that was refused.
TEST(TraceRoute, ARefusedTraceLeavesNoHopFilled) {
    trace_route_context context;
    auto hops = hopRecords();
    const auto fillAll = [&] {
        for (int hop = 0; hop < 30; ++hop) hops[hop].filled = 1;
    };
    fillAll();
    EXPECT_EQ(trace_route(&context, "10.0.0.1", hops.get(), 30, 0, 193, 3, 100), -500);
    for (int hop = 0; hop < 30; ++hop) EXPECT_EQ(hops[hop].filled, 0) << "size, hop " << hop;
    fillAll();
    EXPECT_EQ(trace_route(&context, "::1", hops.get(), 30, 0, 32, 3, 100), -500);
    for (int hop = 0; hop < 30; ++hop) EXPECT_EQ(hops[hop].filled, 0) << "IPv6, hop " << hop;
}

TEST(TraceRoute, ReportsTheSizeRefusalInTheModesWay) {
    trace_route_context context;
    auto hops = hopRecords();
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_SOCK_UTIL);
    EXPECT_EQ(trace_route(&context, "10.0.0.1", hops.get(), 30, 2, 193, 3, 100), -500);
    EXPECT_EQ(trace_route(&context, "10.0.0.1", hops.get(), 30, 0, 500, 3, 100),
              -500);  // silent mode
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(trace_route(&context, "10.0.0.1", hops.get(), 30, 3, 300, 3, 100), -500);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "trace_route: requested message size (300) plus header (8) larger than max buffer "
              "size (200) \n");
    EXPECT_EQ(
        log.closeAndFind(
               "trace_route: requested message size (193) plus header (8) larger than max buffer "
               "size (200)")
            .size(),
        1u);
}

// The lines a trace logged, once the log is closed: those of its category.
std::vector<vorna::testing::LogLine> traceLines(vorna::testing::EventLogCapture& log) {
    log.close();
    std::vector<vorna::testing::LogLine> lines = log.lines();
    std::erase_if(lines, [](const auto& line) { return line.category != "SOCK_UTIL"; });
    return lines;
}

// Each refusal before a socket opens, printed in mode 3 and logged at level 1 in modes 1 and 2;
// an address that is none is logged in every mode, with the address check's code.
TEST(TraceRoute, RefusalsAreReportedInTheModesWay) {
    const struct Case {
        const char* what;
        std::function<int32_t(trace_route_context*, trace_route_hop*, uint32_t mode)> call;
        uint32_t mode;
        const char* printed;
        const char* logged;  // null: nothing is logged
    } cases[] = {
        {"size, logged",
         [](auto* c, auto* h, uint32_t m) {
             return trace_route(c, "10.0.0.1", h, 30, m, 193, 3, 100);
         },
         1, "",
         "trace_route: requested message size (193) plus header (8) larger than max buffer size "
         "(200)"},
        {"unresolved, printed",
         [](auto* c, auto* h, uint32_t m) {
             return trace_route_by_name(c, "no-such-host.invalid", h, 30, m, 32, 3, 100);
         },
         3, "trace_route: unable to resolve hostname no-such-host.invalid \n", nullptr},
        {"unresolved, logged",
         [](auto* c, auto* h, uint32_t m) {
             return trace_route_by_name(c, "no-such-host.invalid", h, 30, m, 32, 3, 100);
         },
         2, "", "trace_route: unable to resolve hostname no-such-host.invalid"},
        {"unresolved, silent",
         [](auto* c, auto* h, uint32_t m) {
             return trace_route_by_name(c, "no-such-host.invalid", h, 30, m, 32, 3, 100);
         },
         0, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        trace_route_context context;
        auto hops = hopRecords();
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_SOCK_UTIL);
        ::testing::internal::CaptureStdout();
        const int32_t rc = c.call(&context, hops.get(), c.mode);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(rc, -500);
        const auto lines = traceLines(log);
        if (c.logged == nullptr) {
            EXPECT_TRUE(lines.empty()) << lines.front().text;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.logged);
        EXPECT_EQ(lines[0].level, 1);
        EXPECT_EQ(lines[0].code, -500);
    }

    // Not an address: logged whatever the mode, with the check's own code.
    for (const uint32_t mode : {0u, 3u}) {
        SCOPED_TRACE(mode);
        trace_route_context context;
        auto hops = hopRecords();
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_SOCK_UTIL);
        const int32_t rc =
            trace_route(&context, "not an address!", hops.get(), 30, mode, 32, 3, 100);
        EXPECT_NE(rc, 0);
        const auto lines = traceLines(log);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, "trace_route: couldn't characterize address, not an address!");
        EXPECT_EQ(lines[0].level, 1);
        EXPECT_EQ(lines[0].code, rc);
    }
}

// Answers to the probe with sequence 5 sent from 10.77.1.1 to 10.77.2.2, their ICMP checksums
// computed by the RFC 1071 sum in Python.
TEST(TraceRoute, ClassifiesAnswersByTheirHeadersAndChecksum) {
    using vorna::testing::fromHex;
    // An echo reply with an odd number of bytes: the checksum pads the last one.
    const std::string reply =
        "4500001f00000000400100000a4d02020a4d0101"
        "0000d88134ff000578797a";
    // Time exceeded from the router 10.77.1.2, quoting the request's IP header and only the
    // 8 bytes of its ICMP header, as RFC 792 asks of routers.
    const std::string exceeded =
        "4500003800000000400100000a4d01020a4d0101"
        "0b0048bb00000000"
        "4500001f00000000400100000a4d01010a4d0202"
        "0800d28234ff0005";
    // The same with the quoted datagram's protocol UDP (17), its checksum fixed.
    const std::string exceededUdp =
        "4500003800000000400100000a4d01020a4d0101"
        "0b0048ab00000000"
        "4500001f00000000401100000a4d01010a4d0202"
        "0800d28234ff0005";
    // A parameter problem from the router, quoting the same request.
    const std::string parameterProblem =
        "4500003800000000400100000a4d01020a4d0101"
        "0c0047bb00000000"
        "4500001f00000000400100000a4d01010a4d0202"
        "0800d28234ff0005";
    const auto change = [](std::string hex, size_t at, const char* byte) {
        return hex.replace(2 * at, 2, byte);
    };
    struct Case {
        const char* what;
        std::string hex;
        TraceRouteAnswer kind;
    } cases[] = {
        {"odd-length echo reply", reply, TraceRouteAnswer::Valid},
        {"its last byte changed", change(reply, 30, "7b"), TraceRouteAnswer::BadChecksum},
        {"an IPv6 version nibble", change(reply, 0, "65"), TraceRouteAnswer::None},
        {"time exceeded quoting 8 bytes", exceeded, TraceRouteAnswer::Valid},
        {"quoting a UDP datagram", exceededUdp, TraceRouteAnswer::None},
        {"parameter problem quoting the request", parameterProblem, TraceRouteAnswer::Valid},
        {"its checksum broken", change(parameterProblem, 23, "bc"), TraceRouteAnswer::BadChecksum},
    };
    uint32_t destination = 0;
    const uint8_t address[4] = {10, 77, 2, 2};
    std::memcpy(&destination, address, 4);
    for (const Case& c : cases) {
        const std::vector<uint8_t> datagram = fromHex(c.hex);
        EXPECT_EQ(trace_route_classify_answer(datagram.data(), datagram.size(), 5, destination),
                  c.kind)
            << c.what;
    }
}

}  // namespace
