#include "core/api/mgmt_trace_route.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include "core/api/pri.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "core/transport/sock.h"
#include "testing/support/eventually.h"

namespace {

using vorna::testing::eventually;

struct Results {
    std::mutex mutex;
    std::vector<int32_t> results;

    std::vector<int32_t> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return results;
    }
};

void record(void* context, int32_t result, const uint32_t* value) {
    auto* results = static_cast<Results*>(context);
    std::lock_guard<std::mutex> lock(results->mutex);
    results->results.push_back(value != nullptr && *value == 0 ? result : -1);
}

class TraceRouteServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(quil_rtos_init(), 0);
        ASSERT_EQ(quil_pri_init(nullptr, nullptr), 0);
    }
    void TearDown() override {
        quil_mgmt_trace_route_exit();
        quil_pri_deinit();
        EXPECT_EQ(QUIL_OK, quil_rtos_exit());
    }

    // The records the service thread reports into belong to the fixture, not to a test body:
    // they outlive TearDown, which stops that thread, also when an assertion ends a test early.
    Results first_;
    Results second_;

    static void setPeer(const char* address) {
        quil_pri_ctxt_lock();
        std::snprintf(quil_pri_ctxt_get()->peer_address, QUIL_PRI_PEER_ADDRESS_SIZE, "%s", address);
        quil_pri_ctxt_unlock();
    }
};

TEST(TraceRouteServiceStates, RefusesRequestsUntilStarted) {
    EXPECT_EQ(quil_mgmt_trace_route_begin(), -503);
    EXPECT_EQ(quil_mgmt_trace_route_register_cback(record, nullptr), -503);
}

TEST_F(TraceRouteServiceTest, StartsOnceAndHoldsSixteenCallbacks) {
    ASSERT_EQ(quil_mgmt_trace_route_init(), 0);
    EXPECT_EQ(quil_mgmt_trace_route_init(), -503);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(quil_mgmt_trace_route_register_cback(record, &first_), 0);
    EXPECT_EQ(quil_mgmt_trace_route_register_cback(record, &first_), -505);
}

// Every init of the library registers the session manager's callback once more: a stop must
// give the places back, or an application that signs in again sixteen times could register
// no more, and a callback of an earlier run would be called with a context long gone.
TEST_F(TraceRouteServiceTest, ARestartedServiceHoldsOnlyTheCallbacksRegisteredSinceItsStart) {
    setPeer("host.example");
    ASSERT_EQ(quil_mgmt_trace_route_init(), 0);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(quil_mgmt_trace_route_register_cback(record, &first_), 0);
    quil_mgmt_trace_route_exit();

    ASSERT_EQ(quil_mgmt_trace_route_init(), 0);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(quil_mgmt_trace_route_register_cback(record, &second_), 0) << i;
    EXPECT_EQ(quil_mgmt_trace_route_register_cback(record, &second_), -505);
    ASSERT_EQ(quil_rtos_open(), 0);
    ASSERT_EQ(quil_mgmt_trace_route_begin(), 0);
    ASSERT_TRUE(eventually([&] { return second_.taken().size() == 16; }));
    EXPECT_TRUE(first_.taken().empty());
}

TEST_F(TraceRouteServiceTest, APeerThatIsNotIpv4IsReportedToEveryCallbackOnce) {
    setPeer("host.example");
    ASSERT_EQ(quil_mgmt_trace_route_init(), 0);
    ASSERT_EQ(quil_mgmt_trace_route_register_cback(record, &first_), 0);
    ASSERT_EQ(quil_mgmt_trace_route_register_cback(record, &second_), 0);
    // Requests made before the thread runs count as one.
    ASSERT_EQ(quil_mgmt_trace_route_begin(), 0);
    ASSERT_EQ(quil_mgmt_trace_route_begin(), 0);
    ASSERT_EQ(quil_rtos_open(), 0);
    ASSERT_TRUE(eventually([&] { return !second_.taken().empty(); }));
    EXPECT_EQ(first_.taken(), std::vector<int32_t>{QUIL_MGMT_TRACE_ROUTE_NOT_IPV4});
    EXPECT_EQ(second_.taken(), std::vector<int32_t>{QUIL_MGMT_TRACE_ROUTE_NOT_IPV4});

    setPeer("10.1.2");  // not dotted IPv4 either
    ASSERT_EQ(quil_mgmt_trace_route_begin(), 0);
    ASSERT_TRUE(eventually([&] { return second_.taken().size() == 2; }));
    EXPECT_EQ(first_.taken().size(), 2u);
}

// The service thread looks for requests every 20 ms; the stop must not wait for that look to
// run out: the library's exit, and every test that stops the service, would wait up to 20 ms.
TEST_F(TraceRouteServiceTest, AStopEndsTheWaitingServiceThreadAtOnce) {
    quil_rtos_test_clock_install(nullptr);  // the 20 ms never pass unless the test moves time
    ASSERT_EQ(quil_mgmt_trace_route_init(), 0);
    ASSERT_EQ(quil_rtos_open(), 0);
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_wait_with(20, 5000));

    std::future<void> stopped = std::async(std::launch::async, quil_mgmt_trace_route_exit);
    const bool stoppedInTime =
        stopped.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!stoppedInTime) quil_rtos_test_clock_advance(20);  // lets a stop that waits go on
    stopped.get();
    quil_rtos_test_clock_reset();
    EXPECT_TRUE(stoppedInTime) << "the stop waited for the 20 ms wait to run out";
    EXPECT_EQ(quil_mgmt_trace_route_begin(), -503);
}

TEST_F(TraceRouteServiceTest, TracesTheLoopbackPeer) {
    quil_socket raw = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
    const bool rawAllowed =
        quil_sock_socket(QUIL_AF_INET, QUIL_SOCK_RAW, QUIL_IPPROTO_ICMP, &raw) == 0;
    if (rawAllowed) {
        ASSERT_EQ(QUIL_OK, quil_sock_socket_close(raw));
    }
    setPeer("127.0.0.1");
    ASSERT_EQ(quil_mgmt_trace_route_init(), 0);
    ASSERT_EQ(quil_mgmt_trace_route_register_cback(record, &first_), 0);
    ASSERT_EQ(quil_rtos_open(), 0);
    ASSERT_EQ(quil_mgmt_trace_route_begin(), 0);
    ASSERT_TRUE(eventually([&] { return !first_.taken().empty(); }, std::chrono::seconds(30)));
    // Without the rights for raw sockets the trace fails, and says so.
    EXPECT_EQ(first_.taken(), std::vector<int32_t>{rawAllowed ? QUIL_MGMT_TRACE_ROUTE_DONE
                                                              : QUIL_MGMT_TRACE_ROUTE_FAILED});
}

}  // namespace
