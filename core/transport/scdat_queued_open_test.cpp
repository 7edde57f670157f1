// The secure data channel when the TLS layer's one connection is taken: opens queued behind
// an open connection or behind one whose own open failed, and resets in that state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "core/transport/scdat_test_fixture.h"
#include "testing/support/deadline.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"
#include "testing/support/loopback.h"

namespace {

using namespace std::chrono_literals;
using namespace vorna::transport::testing;
using namespace vorna::transport::scdat_testing;
using vorna::testing::EventLogCapture;
using vorna::testing::eventually;

// ---- an open queued behind a connection that holds the TLS layer's one connection ---------

// What holds the TLS layer's one connection when the next open comes: a connection that is
// open, or one whose own open failed, which holds it until its user resets it.
enum class Holder { Open, ConnectRefused, HandshakeRefused };

class ScdatQueuedOpen : public Scdat, public ::testing::WithParamInterface<Holder> {
protected:
    void SetUp() override {
        Scdat::SetUp();
        ASSERT_EQ(quil_mgmt_schan_register(&ScdatQueuedOpen::onTerminate, this), 0);
    }
    static int32_t onTerminate(void* context, int32_t reason) {
        auto* self = static_cast<ScdatQueuedOpen*>(context);
        std::lock_guard lock(self->mutex_);
        self->reasons_.push_back(reason);
        return 0;
    }
    std::vector<int32_t> reasons() {
        std::lock_guard lock(mutex_);
        return reasons_;
    }
    std::vector<int32_t> reasons_;
};

// The queued open waits until the holder gives the TLS connection back, then goes on and is
// reported: refused, it stayed pending with nothing ever told its user.
TEST_P(ScdatQueuedOpen, GoesOnOnceTheConnectionBeforeItIsReset) {
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_SCHAN);
    std::optional<TlsTestServer> openHost;
    std::optional<ClosedPort> closedHost;
    std::optional<vorna::testing::OpenSslServer> oldTlsHost;
    std::vector<int32_t> expectedReasons;
    scdat_handle holder = nullptr;
    switch (GetParam()) {
        case Holder::Open:
            openHost.emplace(TlsTestServer::Options{fx().otherHostCert, fx().otherHostKey});
            holder = openActive(*openHost);
            break;
        case Holder::ConnectRefused:
            closedHost.emplace();
            ASSERT_EQ(open(closedHost->port(), &holder), 0);
            expectedReasons = {SCNET_TERMINATE_CONNECT_FAILED};
            break;
        case Holder::HandshakeRefused:
            oldTlsHost.emplace(fx().otherHostCert, fx().otherHostKey,
                               std::vector<std::string>{"-naccept", "1", "-tls1_1", "-cipher",
                                                        "DEFAULT@SECLEVEL=0"});
            ASSERT_NE(oldTlsHost->port(), 0) << oldTlsHost->output();
            ASSERT_EQ(open(oldTlsHost->port(), &holder), 0);
            expectedReasons = {SCNET_TERMINATE_TLS_FAILED};
            break;
    }
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    scdat_handle queued = nullptr;
    ASSERT_EQ(open(server.port(), &queued), 0);
    if (!expectedReasons.empty()) {
        // The failed open is over: the holder's reset waits in the queue behind the next open
        // rather than ending an open under way.
        ASSERT_TRUE(eventually(
            [&] { return !log.texts("master_ready(): Failed scnet_client_open").empty(); }, 30s));
    }
    ASSERT_EQ(quil_mgmt_schan_reset(holder), 0);
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RESET));
    const size_t opens = GetParam() == Holder::Open ? 2 : 1;
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_OPEN, opens)) << "the queued open must go on";
    server.send(apduFrame(12));
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RX_DATA)) << "the queued connection must receive";

    std::vector<std::pair<uint32_t, scdat_handle>> seen;
    for (const Event& e : events()) seen.emplace_back(e.event, e.handle);
    std::vector<std::pair<uint32_t, scdat_handle>> expected = {
        {SCHAN_EVENT_RESET, holder}, {SCHAN_EVENT_OPEN, queued}, {SCHAN_EVENT_RX_DATA, queued}};
    if (GetParam() == Holder::Open) expected.emplace_back(SCHAN_EVENT_OPEN, holder);
    EXPECT_THAT(seen, ::testing::UnorderedElementsAreArray(expected));
    EXPECT_EQ(reasons(), expectedReasons) << "only the holder's own open failed";
}

INSTANTIATE_TEST_SUITE_P(Holders, ScdatQueuedOpen,
                         ::testing::Values(Holder::Open, Holder::ConnectRefused,
                                           Holder::HandshakeRefused),
                         [](const ::testing::TestParamInfo<Holder>& info) {
                             switch (info.param) {
                                 case Holder::Open:
                                     return "Open";
                                 case Holder::ConnectRefused:
                                     return "ConnectRefused";
                                 case Holder::HandshakeRefused:
                                     return "HandshakeRefused";
                             }
                             return "Unknown";
                         });

// ---- an open that failed before the TLS layer took it up --------------------------------

// A host name where an address belongs fails the open before the TLS layer's one connection
// is taken: that connection may then be another one's, which the failed one's reset must
// leave alone.
class ScdatEarlyFailure : public Scdat {
protected:
    scdat_handle openFailing(uint16_t port) {
        scdat_handle handle = nullptr;
        EXPECT_EQ(
            quil_mgmt_schan_client_open("localhost", "host.example", port, kSessionId, kNoHash,
                                        nullptr, 0, fx().ozvCertFile.c_str(),
                                        fx().ozvKeyFile.c_str(), 1, &Scdat::onEvent, this, &handle),
            0);
        return handle;
    }
    // The failed connection's reset is reported for it alone.
    void resetFailed(scdat_handle failed) {
        ASSERT_EQ(quil_mgmt_schan_reset(failed), 0);
        ASSERT_TRUE(waitEvent(SCHAN_EVENT_RESET));
        EXPECT_EQ(events().back().handle, failed);
    }
};

TEST_F(ScdatEarlyFailure, ItsResetLeavesTheNextOpenConnectionOpen) {
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    const scdat_handle failed = openFailing(server.port());
    const scdat_handle handle = openActive(server);  // opened after the failure was handled
    ASSERT_NO_FATAL_FAILURE(resetFailed(failed));

    server.send(apduFrame(12));
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RX_DATA)) << "the open connection must still receive";
    char unit[64];
    uint32_t length = 0, remaining = 0, more = 0;
    ASSERT_EQ(quil_mgmt_schan_receive(handle, unit, sizeof unit, &length, &remaining, &more), 0);
    EXPECT_EQ(std::string(unit, length), apduFrame(12).substr(8));
    EXPECT_EQ(eventCount(SCHAN_EVENT_LOST), 0u);
    EXPECT_EQ(eventCount(SCHAN_EVENT_RESET), 1u);
}

TEST_F(ScdatEarlyFailure, ItsResetLeavesTheNextConnectionsOpenUnderWay) {
    TlsTestServer held({fx().otherHostCert, fx().otherHostKey, true, /*holdHandshake=*/true});
    const scdat_handle failed = openFailing(held.port());
    scdat_handle handle = nullptr;
    ASSERT_EQ(open(held.port(), &handle), 0);
    ASSERT_TRUE(
        eventually([&] { return held.connections() == 1 && scnet_is_open_in_progress(); }, 30s));
    // The reset waits in the queue behind the open; only the open of its own connection would
    // it end at once.
    ASSERT_EQ(quil_mgmt_schan_reset(failed), 0);
    held.releaseHandshake();
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_OPEN)) << "the open under way must go on";
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RESET));
    // The reset went into the queue before the open's report, so it may be told first.
    std::vector<std::pair<uint32_t, scdat_handle>> seen;
    for (const Event& e : events()) seen.emplace_back(e.event, e.handle);
    EXPECT_THAT(seen,
                ::testing::UnorderedElementsAre(std::pair{uint32_t{SCHAN_EVENT_OPEN}, handle},
                                                std::pair{uint32_t{SCHAN_EVENT_RESET}, failed}));
}

// A connection the manager is closing has given the TLS layer's connection up: the open
// under way then is the next connection's, which a second reset of the closing one must leave
// alone.
TEST_F(Scdat, ASecondResetOfAClosingConnectionLeavesTheNextOpenAlone) {
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    TlsTestServer held({fx().otherHostCert, fx().otherHostKey, true, /*holdHandshake=*/true});
    const scdat_handle closing = openActive(server);
    ASSERT_NO_FATAL_FAILURE(holdManagerAtData(server));
    // Both wait behind the held manager: the close's end is queued behind the next open.
    ASSERT_EQ(quil_mgmt_schan_reset(closing), 0);
    scdat_handle next = nullptr;
    ASSERT_EQ(open(held.port(), &next), 0);
    releaseManager();
    ASSERT_TRUE(
        eventually([&] { return held.connections() == 1 && scnet_is_open_in_progress(); }, 30s));

    (void)quil_mgmt_schan_reset(closing);  // its answer depends on how far the close has got
    held.releaseHandshake();
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_OPEN, 2)) << "the next open must go on";
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RESET));
    std::vector<std::pair<uint32_t, scdat_handle>> seen;
    for (const Event& e : events()) seen.emplace_back(e.event, e.handle);
    EXPECT_THAT(seen,
                ::testing::UnorderedElementsAre(std::pair{uint32_t{SCHAN_EVENT_OPEN}, closing},
                                                std::pair{uint32_t{SCHAN_EVENT_RX_DATA}, closing},
                                                std::pair{uint32_t{SCHAN_EVENT_RESET}, closing},
                                                std::pair{uint32_t{SCHAN_EVENT_OPEN}, next}));
}

}  // namespace
