#include "core/transport/scdat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/rtos_clock.h"
#include "core/transport/scdat_test_fixture.h"
#include "core/transport/signalling_test_support.h"
#include "core/transport/tls_test_server.h"
#include "testing/support/blocked_threads.h"
#include "testing/support/deadline.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"
#include "testing/support/loopback.h"
#include "testing/support/tls_peer.h"

namespace {

using namespace std::chrono_literals;
using namespace vorna::transport::testing;
using namespace vorna::transport::scdat_testing;
using vorna::testing::EventLogCapture;
using vorna::testing::eventually;

TEST_F(Scdat, ASixthConnectionFindsNoRoomAndAFreedSlotGetsANewHandle) {
    const ClosedPort closed;
    const uint16_t port = closed.port();
    std::vector<scdat_handle> handles(5);
    for (scdat_handle& h : handles) ASSERT_EQ(open(port, &h), 0);
    scdat_handle sixth = nullptr;
    {
        EventLogCapture log(QUIL_EVENT_CAT_MGMT_SCHAN);
        EXPECT_EQ(open(port, &sixth), QUIL_ERR_NO_ROOM);
        EXPECT_EQ(
            log.closeAndFind("scdat_client_open(): No empty group control block left.").size(), 1u);
    }
    uint8_t byte = 0;
    uint32_t length = 0, remaining = 0, more = 0;
    EXPECT_EQ(quil_mgmt_schan_receive(handles[0], &byte, 1, &length, &remaining, &more),
              QUIL_ERR_NOT_INIT)
        << "a pending connection has nothing to receive";

    ASSERT_EQ(quil_mgmt_schan_reset(handles[0]), 0);
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RESET));
    scdat_handle again = nullptr;
    ASSERT_EQ(open(port, &again), 0);
    EXPECT_NE(again, handles[0]);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(quil_mgmt_schan_reset(handles[0]), QUIL_ERR_NOT_INIT) << "the old handle is stale";
    EXPECT_EQ(quil_mgmt_schan_restart(handles[0]), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_mgmt_schan_client_open(nullptr, "127.0.0.1", port, kSessionId, kNoHash, nullptr,
                                          0, nullptr, nullptr, 1, &Scdat::onEvent, this, &sixth),
              QUIL_ERR_NULL_PTR);
}

// A host's expected thumbprint goes with the open to the secure channel: the host's own
// self-signed certificate is then trusted.
TEST_F(Scdat, AnExpectedThumbprintMakesTheHostTrusted) {
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    const std::vector<uint8_t> sha1 = sha1Thumbprint(fx().otherHostCert);
    scdat_handle handle = nullptr;
    ASSERT_EQ(quil_mgmt_schan_client_open("localhost", "127.0.0.1", server.port(), kSessionId,
                                          kNoHash, sha1.data(), static_cast<uint32_t>(sha1.size()),
                                          fx().ozvCertFile.c_str(), fx().ozvKeyFile.c_str(), 1,
                                          &Scdat::onEvent, this, &handle),
              0);
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_OPEN));
    EXPECT_EQ(events().front().classification, SCNET_PEER_TRUSTED_HOST);
}

// The legacy certificate and key paths go together: an open given only one of them takes
// neither, and opens.
TEST_F(Scdat, AnOpenGivenOneLegacyPathWithoutTheOtherOpens) {
    const struct {
        const char* certificate;
        const char* key;
    } cases[] = {{fx().ozvCertFile.c_str(), nullptr}, {nullptr, fx().ozvKeyFile.c_str()}};
    size_t opened = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certificate != nullptr ? "certificate path only" : "key path only");
        TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
        scdat_handle handle = nullptr;
        ASSERT_EQ(quil_mgmt_schan_client_open("localhost", "127.0.0.1", server.port(), kSessionId,
                                              kNoHash, nullptr, 0, c.certificate, c.key, 1,
                                              &Scdat::onEvent, this, &handle),
                  0);
        ++opened;
        ASSERT_TRUE(waitEvent(SCHAN_EVENT_OPEN, opened));
        ASSERT_EQ(quil_mgmt_schan_reset(handle), 0);
        ASSERT_TRUE(waitEvent(SCHAN_EVENT_RESET, opened));
    }
}

TEST_F(Scdat, ReadsALongApduInPieces) {
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    scdat_handle handle = openActive(server);
    EXPECT_EQ(events().front().classification, SCNET_PEER_INVALID_CERT);
    const std::string frame = apduFrame(3000);
    server.send(frame);
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RX_DATA));
    std::string got;
    for (uint32_t expectRemaining : {2000u, 1000u, 0u}) {
        char piece[1000];
        uint32_t length = 0, remaining = 99, more = 99;
        ASSERT_EQ(quil_mgmt_schan_receive(handle, piece, sizeof piece, &length, &remaining, &more),
                  0);
        EXPECT_EQ(length, 1000u);
        EXPECT_EQ(remaining, expectRemaining);
        EXPECT_EQ(more, 0u);
        got.append(piece, length);
    }
    EXPECT_EQ(got, frame.substr(8));
    char piece[16];
    uint32_t length = 0, remaining = 0, more = 0;
    EXPECT_EQ(quil_mgmt_schan_receive(handle, piece, sizeof piece, &length, &remaining, &more),
              QUIL_ERR_POOL_EMPTY);
}

// The manager thread holds a connection's list for a moment while it adds a unit that has
// just arrived: a receive on the user's thread that comes then waits for it and gets the
// oldest unit, rather than failing while units wait. Here the test holds the list's lock.
TEST_F(Scdat, AReceiveWhileTheManagerAddsAUnitWaitsForTheList) {
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    scdat_handle handle = openActive(server);
    const std::string frame = apduFrame(12);
    server.send(frame);
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RX_DATA));
    quil_rtos_mutex list = nullptr;
    for (const scdat_detail::conn_cblk& conn : scdat_detail::g_scdat.conns) {
        if (conn.in_use && conn.handle == handle) list = conn.slot->mutex;
    }
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(quil_rtos_mutex_get(list, QUIL_WAIT_FOREVER), QUIL_OK);
    std::atomic<pid_t> receiver{0};
    std::atomic<bool> done{false};
    char apdu[64];
    uint32_t length = 0, remaining = 99, more = 99;
    auto received = std::async(std::launch::async, [&] {
        receiver = gettid();
        const int32_t rc =
            quil_mgmt_schan_receive(handle, apdu, sizeof apdu, &length, &remaining, &more);
        done = true;
        return rc;
    });
    EXPECT_TRUE(eventually([&] {
        return done.load() ||
               (receiver.load() != 0 && vorna::testing::threadWaitsIn(receiver, SYS_futex));
    })) << "the receive neither waited nor returned";
    ASSERT_EQ(quil_rtos_mutex_put(list), QUIL_OK);
    ASSERT_EQ(received.get(), 0) << "the receive failed while the list was held";
    EXPECT_EQ(std::string(apdu, length), frame.substr(8));
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(more, 0u);
}

TEST_F(Scdat, HttpTextMustFitWithItsTerminator) {
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    scdat_handle handle = openActive(server);
    std::string body(1000, 'x');
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
    // 1000 characters in all.
    std::string message;
    for (size_t b = 0; b < 1000; ++b) {
        std::string h = head + std::to_string(b) + "\r\n\r\n";
        if (h.size() + b == 1000) message = h + std::string(b, 'x');
    }
    ASSERT_EQ(message.size(), 1000u);
    for (int i = 0; i < 3; ++i) server.send(message);
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RX_DATA, 3));
    std::vector<char> buffer(1001, '#');
    uint32_t length = 0, remaining = 0, more = 0;
    EXPECT_EQ(quil_mgmt_schan_receive(handle, buffer.data(), 1000, &length, &remaining, &more),
              QUIL_ERR_FAILURE);
    ASSERT_EQ(quil_mgmt_schan_receive(handle, buffer.data(), 1001, &length, &remaining, &more), 0);
    ASSERT_EQ(length, 1000u);
    EXPECT_EQ(std::string(buffer.data(), length), message);
    EXPECT_EQ(buffer[length], '\0') << "the text comes with its terminator";
    EXPECT_EQ(more, 0u) << "text reads as the last unit, whatever follows it";
    // The text that did not fit is gone: the third is the one left.
    ASSERT_EQ(quil_mgmt_schan_receive(handle, buffer.data(), 1001, &length, &remaining, &more), 0);
    EXPECT_EQ(quil_mgmt_schan_receive(handle, buffer.data(), 1001, &length, &remaining, &more),
              QUIL_ERR_POOL_EMPTY);
}

TEST_F(Scdat, SendsFramedApdusAndTextUpToTheLimit) {
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    scdat_handle handle = openActive(server);
    const char apdu[12] = {'s', 's', 'i', 'g', 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(quil_mgmt_schan_send(handle, apdu, sizeof apdu), 0);
    std::string expected = std::string("\0\0\0\0\0\0\0\x0c", 8) + std::string(apdu, sizeof apdu);
    ASSERT_TRUE(eventually([&] { return server.received() == expected; }, 30s));
    ASSERT_EQ(quil_mgmt_schan_send(handle, "ssig", 4), 0);  // the bare marker is an APDU too
    expected += std::string("\0\0\0\0\0\0\0\x04ssig", 12);
    ASSERT_TRUE(eventually([&] { return server.received() == expected; }, 30s));

    std::string largest = apduFrame(4096).substr(8);
    EXPECT_EQ(quil_mgmt_schan_send(handle, largest.data(), 4096), 0);
    EXPECT_EQ(quil_mgmt_schan_send(handle, std::string(4097, 's').data(), 4097),
              QUIL_ERR_NOT_SUPPORTED);
    expected += apduFrame(4096);
    const std::string post = "POST /vorna-client HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(quil_mgmt_schan_send(handle, post.c_str(), static_cast<uint32_t>(post.size())), 0);
    expected += post;
    EXPECT_TRUE(eventually([&] { return server.received() == expected; }, 30s))
        << server.received().size();
    EXPECT_EQ(quil_mgmt_schan_send(handle, nullptr, 1), QUIL_ERR_NULL_PTR);
    uint8_t byte = 0;
    uint32_t length = 7, remaining = 7, more = 7;
    EXPECT_EQ(quil_mgmt_schan_receive(handle, nullptr, 1, &length, &remaining, &more),
              QUIL_ERR_NULL_PTR);
    EXPECT_EQ(quil_mgmt_schan_receive(handle, &byte, 1, &length, &remaining, nullptr),
              QUIL_ERR_NULL_PTR);
    EXPECT_EQ(length, 7u) << "a refused receive writes nothing";
}

TEST_F(Scdat, ALostConnectionIsReportedAndFreed) {
    scdat_handle handle = nullptr;
    {
        TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
        handle = openActive(server);
        server.send(apduFrame(0));  // a frame of length 0 ends the connection
        ASSERT_TRUE(waitEvent(SCHAN_EVENT_LOST));
    }
    EXPECT_EQ(quil_mgmt_schan_reset(handle), QUIL_ERR_NOT_INIT);
}

// A host's last answer, sent just before it closes: the user is told of the data, then of the
// loss, and reads the data on its own thread after both.
TEST_F(Scdat, UnitsThatArrivedBeforeALossAreStillReadInOrder) {
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_SCHAN);
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    scdat_handle handle = openActive(server);
    ASSERT_NO_FATAL_FAILURE(holdManagerAtData(server));
    server.send(apduFrame(20));
    ASSERT_NO_FATAL_FAILURE(endConnection(server, log));
    releaseManager();
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_LOST));
    EXPECT_EQ(quil_mgmt_schan_send(handle, "ssig", 4), QUIL_ERR_NOT_INIT);

    for (uint32_t size : {12u, 20u}) {
        char unit[64];
        uint32_t length = 0, remaining = 99, more = 99;
        ASSERT_EQ(quil_mgmt_schan_receive(handle, unit, sizeof unit, &length, &remaining, &more), 0)
            << size;
        EXPECT_EQ(std::string(unit, length), apduFrame(size).substr(8));
        EXPECT_EQ(remaining, 0u);
        EXPECT_EQ(more, size == 12u ? 1u : 0u);
    }
    // Read out, the connection's block goes without another report. The manager thread logs
    // the transition before it frees the block, so the wait is for the handle itself to go:
    // nothing is left to read, so asking reads nothing.
    uint8_t byte = 0;
    uint32_t length = 0, remaining = 0, more = 0;
    EXPECT_TRUE(eventually(
        [&] {
            return quil_mgmt_schan_receive(handle, &byte, 1, &length, &remaining, &more) ==
                   QUIL_ERR_NOT_INIT;
        },
        30s));
    EXPECT_EQ(log.closeAndFind("CONN_LOST -> CONN_CLOSED on FREE_LOST").size(), 1u);
    EXPECT_EQ(quil_mgmt_schan_reset(handle), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(eventCount(SCHAN_EVENT_LOST), 1u);
    EXPECT_EQ(eventCount(SCHAN_EVENT_RESET), 0u);
}

TEST_F(Scdat, AResetOfALostConnectionDropsItsUnreadUnits) {
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_SCHAN);
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    scdat_handle handle = openActive(server);
    ASSERT_NO_FATAL_FAILURE(holdManagerAtData(server));
    ASSERT_NO_FATAL_FAILURE(endConnection(server, log));
    releaseManager();
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_LOST));
    EXPECT_EQ(quil_mgmt_schan_reset(handle), QUIL_ERR_NOT_INIT) << "the connection is gone";
    ASSERT_TRUE(eventually(
        [&] { return !log.texts("CONN_LOST -> CONN_CLOSED on FREE_LOST").empty(); }, 30s));
    // The slot and the unit's buffer are free again: five connections open. The manager thread
    // logs the transition before it frees the connection's block and then its group's, so the
    // fifth open waits for the group; opens to a closed port stay pending and free nothing.
    const ClosedPort closed;
    const uint16_t port = closed.port();
    for (int i = 0; i < 4; ++i) {
        scdat_handle another = nullptr;
        EXPECT_EQ(open(port, &another), 0) << i;
    }
    scdat_handle fifth = nullptr;
    EXPECT_TRUE(eventually([&] { return open(port, &fifth) == 0; }, 30s));
    uint8_t byte = 0;
    uint32_t length = 0, remaining = 0, more = 0;
    EXPECT_EQ(quil_mgmt_schan_receive(handle, &byte, 1, &length, &remaining, &more),
              QUIL_ERR_NOT_INIT);
    EXPECT_EQ(eventCount(SCHAN_EVENT_RESET), 0u);
}

TEST_F(Scdat, AResetAskedBeforeTheLossWasKnownFreesTheLostConnection) {
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_SCHAN);
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    scdat_handle handle = openActive(server);
    ASSERT_NO_FATAL_FAILURE(holdManagerAtData(server));
    ASSERT_NO_FATAL_FAILURE(endConnection(server, log));
    ASSERT_EQ(quil_mgmt_schan_reset(handle), 0) << "queued behind the loss";
    releaseManager();
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_LOST));
    ASSERT_TRUE(
        eventually([&] { return !log.texts("CONN_LOST -> CONN_CLOSED on RESET").empty(); }, 30s));
    EXPECT_EQ(quil_mgmt_schan_reset(handle), QUIL_ERR_NOT_INIT);
}

// The group block of a lost connection is free for the next open: that connection's loss is
// a report of its own, not one already queued.
TEST_F(Scdat, TheNextConnectionInAFreedSlotHasItsLossReportedToo) {
    for (size_t round = 1; round <= 2; ++round) {
        TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
        scdat_handle handle = nullptr;
        ASSERT_EQ(open(server.port(), &handle), 0);
        ASSERT_TRUE(waitEvent(SCHAN_EVENT_OPEN, round));
        server.send(apduFrame(0));
        ASSERT_TRUE(waitEvent(SCHAN_EVENT_LOST, round)) << round;
    }
}

TEST_F(Scdat, ASecondResetWhileTheFirstWaitsAsksForNothingMore) {
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_SCHAN);
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    scdat_handle handle = openActive(server);
    ASSERT_NO_FATAL_FAILURE(holdManagerAtData(server));
    ASSERT_EQ(quil_mgmt_schan_reset(handle), 0);
    ASSERT_EQ(quil_mgmt_schan_reset(handle), 0);
    releaseManager();
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RESET));
    log.close();
    EXPECT_EQ(log.texts("CONN_ACTIVE -> CONN_CLOSE_PENDING on RESET").size(), 1u) << log.allText();
    EXPECT_TRUE(log.texts("Could not process Msg=8").empty()) << log.allText();
    EXPECT_TRUE(log.texts("Could not find the SCDAT handle").empty()) << log.allText();
}

// Opens that wait for the TLS connection go on one at a time, in the order they were asked for.
TEST_F(Scdat, WaitingOpensGoOnInTheOrderAskedFor) {
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    scdat_handle holder = openActive(server);
    scdat_handle first = nullptr, second = nullptr;
    ASSERT_EQ(open(server.port(), &first), 0);
    ASSERT_EQ(open(server.port(), &second), 0);
    ASSERT_EQ(quil_mgmt_schan_reset(holder), 0);
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_OPEN, 2));
    ASSERT_EQ(quil_mgmt_schan_reset(first), 0);
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_OPEN, 3));
    std::vector<scdat_handle> opened;
    for (const Event& e : events())
        if (e.event == SCHAN_EVENT_OPEN) opened.push_back(e.handle);
    EXPECT_EQ(opened, (std::vector<scdat_handle>{holder, first, second}));
    ASSERT_EQ(quil_mgmt_schan_reset(second), 0);
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RESET, 3));
}

// A waiting open that is reset leaves the line: a later open on a free connection waits for none.
TEST_F(Scdat, AResetWaitingOpenLeavesTheLine) {
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    scdat_handle holder = openActive(server);
    scdat_handle waiting = nullptr;
    ASSERT_EQ(open(server.port(), &waiting), 0);
    ASSERT_EQ(quil_mgmt_schan_reset(waiting), 0);
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RESET));
    ASSERT_EQ(quil_mgmt_schan_reset(holder), 0);
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RESET, 2));
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_SCHAN);
    scdat_handle next = openActive(server);
    ASSERT_TRUE(eventually(
        [&] { return !log.texts("scdat_scnet_conn_callback(): SCNET_EVENT_OPEN").empty(); }, 30s));
    log.close();
    EXPECT_TRUE(log.texts("waits for the TLS connection").empty()) << log.allText();
    ASSERT_EQ(quil_mgmt_schan_reset(next), 0);
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RESET, 3));
}

TEST_F(Scdat, RestartReopensTheConnection) {
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    scdat_handle handle = openActive(server);
    ASSERT_EQ(quil_mgmt_schan_restart(handle), 0);
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_NEED_TO_RESTART));
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_OPEN, 2));
    EXPECT_TRUE(server.handshakes(2));
    ASSERT_EQ(quil_mgmt_schan_reset(handle), 0);
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RESET));
}

TEST_F(Scdat, AResetDuringAHangingOpenEndsIt) {
    TlsTestServer silent({"", "", false});
    scdat_handle handle = nullptr;
    ASSERT_EQ(open(silent.port(), &handle), 0);
    ASSERT_TRUE(
        eventually([&] { return silent.connections() == 1 && scnet_is_open_in_progress(); }, 30s));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(quil_mgmt_schan_reset(handle), 0);
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RESET));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s)
        << "the reset must end the hanging open promptly";
    EXPECT_FALSE(scnet_is_open_in_progress());
    EXPECT_EQ(eventCount(SCHAN_EVENT_OPEN), 0u);

    // The signalling side can go on with the next host.
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    EXPECT_NE(openActive(server), nullptr);
}

// A reset that ends an open hanging in its handshake gives the TLS layer's one connection back
// from the user's thread. The open queued behind the hanging one must find it given back (one
// still held refuses the open), and the hanging connection, which holds it no more, must not
// end that open's connection when its reset comes to be handled.
TEST_F(Scdat, AResetEndingAHangingOpenLeavesTheOpenQueuedBehindItAlone) {
    TlsTestServer held({fx().otherHostCert, fx().otherHostKey, true, /*holdHandshake=*/true});
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    scdat_handle hanging = nullptr;
    ASSERT_EQ(open(held.port(), &hanging), 0);
    ASSERT_TRUE(
        eventually([&] { return held.connections() == 1 && scnet_is_open_in_progress(); }, 30s));
    scdat_handle next = nullptr;
    ASSERT_EQ(open(server.port(), &next), 0);  // waits in the queue behind the hanging open
    ASSERT_EQ(quil_mgmt_schan_reset(hanging), 0);
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_OPEN)) << "the queued open must go on";
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RESET));

    server.send(apduFrame(12));
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RX_DATA)) << "the next connection must still receive";
    std::vector<std::pair<uint32_t, scdat_handle>> seen;
    for (const Event& e : events()) seen.emplace_back(e.event, e.handle);
    EXPECT_THAT(seen,
                ::testing::UnorderedElementsAre(std::pair{uint32_t{SCHAN_EVENT_RESET}, hanging},
                                                std::pair{uint32_t{SCHAN_EVENT_OPEN}, next},
                                                std::pair{uint32_t{SCHAN_EVENT_RX_DATA}, next}));
}

// A reset from the user's thread that comes as the open succeeds (the connection made, just
// before the open returns) gives the TLS layer's one connection back on that thread. The
// opened connection holds it no more: its reset, handled once the open queued behind it has
// taken it up, must leave that open's connection alone.
TEST_F(Scdat, AResetLandingAsTheOpenSucceedsLeavesTheOpenQueuedBehindItAlone) {
    TlsTestServer first({fx().otherHostCert, fx().otherHostKey});
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    struct Landing {
        std::promise<void> reached;
        bool passed = false;  // the manager thread's alone
    } landing;
    std::future<void> reached = landing.reached.get_future();
    scnet_test_set_open_done_hook(
        [](void* context) {
            auto* landing = static_cast<Landing*>(context);
            if (std::exchange(landing->passed, true)) return;  // the open queued behind
            landing->reached.set_value();
            // The user's reset closes the open's socket, then waits for the open to end.
            EXPECT_TRUE(eventually([] { return quil_sock_count() == 0; }, 30s));
        },
        &landing);
    scdat_handle ending = nullptr;
    ASSERT_EQ(open(first.port(), &ending), 0);
    ASSERT_EQ(reached.wait_for(30s), std::future_status::ready);
    scdat_handle next = nullptr;
    ASSERT_EQ(open(server.port(), &next), 0);
    ASSERT_EQ(quil_mgmt_schan_reset(ending), 0);
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RESET));
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_OPEN)) << "the queued open must go on";

    server.send(apduFrame(12));
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RX_DATA)) << "the next connection must still receive";
    std::vector<std::pair<uint32_t, scdat_handle>> seen;
    for (const Event& e : events()) seen.emplace_back(e.event, e.handle);
    EXPECT_THAT(seen,
                ::testing::UnorderedElementsAre(std::pair{uint32_t{SCHAN_EVENT_RESET}, ending},
                                                std::pair{uint32_t{SCHAN_EVENT_OPEN}, next},
                                                std::pair{uint32_t{SCHAN_EVENT_RX_DATA}, next}));
}

// A user's reset that finds an open under way may come to end it only once that open is
// over. It must then leave alone what holds the TLS layer's one connection by that time: the
// connection just opened, whose own reset the user's reset queues, and after that the open
// queued behind it. Ended by the late reset, the opened connection gave the TLS connection to
// the queued open, and its queued reset then closed that open's connection.
TEST_F(Scdat, AForcedResetThatComesAfterItsOpenEndedLeavesTheConnectionsAlone) {
    TlsTestServer first({fx().otherHostCert, fx().otherHostKey});
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    struct Gate {
        std::promise<void> reached;
        std::promise<void> go;
        bool passed = false;  // the blocked thread's alone
    };
    auto block = [](void* context) {
        auto* gate = static_cast<Gate*>(context);
        if (std::exchange(gate->passed, true)) return;  // only the first comes to a stop
        gate->reached.set_value();
        gate->go.get_future().wait();
    };
    Gate handshake, reset;
    std::future<void> handshakeReached = handshake.reached.get_future();
    std::future<void> resetReached = reset.reached.get_future();
    scnet_test_set_handshake_done_hook(block, &handshake);
    scdat_detail::scdat_test_set_forced_reset_hook(block, &reset);
    holdManagerAt(SCHAN_EVENT_OPEN);

    scdat_handle ending = nullptr;
    ASSERT_EQ(open(first.port(), &ending), 0);
    ASSERT_EQ(handshakeReached.wait_for(30s), std::future_status::ready);
    auto resetting =
        std::async(std::launch::async, [ending] { return quil_mgmt_schan_reset(ending); });
    ASSERT_EQ(resetReached.wait_for(30s), std::future_status::ready);
    scdat_handle next = nullptr;
    ASSERT_EQ(open(server.port(), &next), 0);  // waits in the queue behind the open
    handshake.go.set_value();
    // The open is over and reported; the next open waits in line behind the opened connection.
    ASSERT_TRUE(managerHeld());
    reset.go.set_value();
    ASSERT_EQ(resetting.get(), 0);
    releaseManager();

    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RESET));
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_OPEN, 2)) << "the queued open must go on";
    server.send(apduFrame(12));
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RX_DATA)) << "the next connection must still receive";
    std::vector<std::pair<uint32_t, scdat_handle>> seen;
    for (const Event& e : events()) seen.emplace_back(e.event, e.handle);
    EXPECT_THAT(seen,
                ::testing::UnorderedElementsAre(std::pair{uint32_t{SCHAN_EVENT_OPEN}, ending},
                                                std::pair{uint32_t{SCHAN_EVENT_RESET}, ending},
                                                std::pair{uint32_t{SCHAN_EVENT_OPEN}, next},
                                                std::pair{uint32_t{SCHAN_EVENT_RX_DATA}, next}));
}

// ---- a full queue ------------------------------------------------------------------------

// The manager thread is blocked in the handshake with a host that never answers: the stop
// must end that open itself, or it waits for the thread for ever.
TEST_F(Scdat, StoppingDuringAHangingOpenEndsIt) {
    std::future<void> stopped;
    {
        TlsTestServer silent({"", "", false});
        scdat_handle handle = nullptr;
        ASSERT_EQ(open(silent.port(), &handle), 0);
        ASSERT_TRUE(eventually(
            [&] { return silent.connections() == 1 && scnet_is_open_in_progress(); }, 30s));
        stopped = std::async(std::launch::async, [] { quil_mgmt_schan_exit(); });
        EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready)
            << "the stop must end the hanging open";
    }  // a stop still waiting ends once the silent host goes
    stopped.get();
    EXPECT_FALSE(scnet_is_open_in_progress());
}

// The stop can begin while the manager thread has taken up an open that has not started yet:
// the open, starting then and hanging, must be ended as well.
TEST_F(Scdat, StoppingJustBeforeAnOpenStartsEndsItToo) {
    std::promise<void> taken;
    std::future<void> openTaken = taken.get_future();
    scdat_detail::scdat_test_set_open_hook(
        [](void* context) {
            static_cast<std::promise<void>*>(context)->set_value();
            // The open goes on once the stop has cleared the run flag.
            (void)eventually([] { return !scdat_detail::g_scdat.run.load(); }, 30s);
        },
        &taken);
    std::future<void> stopped;
    {
        TlsTestServer silent({"", "", false});
        scdat_handle handle = nullptr;
        ASSERT_EQ(open(silent.port(), &handle), 0);
        ASSERT_EQ(openTaken.wait_for(30s), std::future_status::ready);
        stopped = std::async(std::launch::async, [] { quil_mgmt_schan_exit(); });
        EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready)
            << "the stop must end the open that started after it began";
    }  // a stop still waiting ends once the silent host goes
    stopped.get();
    EXPECT_FALSE(scnet_is_open_in_progress());
}

// With nothing queued the manager thread waits for a message 50 ms at a time: the stop must
// end that wait, not wait for it to run out at every session's end.
TEST_F(Scdat, StoppingAnIdleManagerEndsItsWaitAtOnce) {
    quil_rtos_test_clock_install(nullptr);  // the 50 ms never pass unless the test moves time
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_wait_with(scdat_detail::kQueueWaitMs, 5000));
    std::future<void> stopped = std::async(std::launch::async, [] { quil_mgmt_schan_exit(); });
    const bool stoppedInTime = stopped.wait_for(5s) == std::future_status::ready;
    if (!stoppedInTime) quil_rtos_test_clock_advance(scdat_detail::kQueueWaitMs);
    stopped.get();
    quil_rtos_test_clock_reset();
    EXPECT_TRUE(stoppedInTime) << "the stop waited for the manager's wait to run out";
}

// The signalling thread sends and receives whenever it likes, also while the manager thread
// moves the connection on: each call reads the connection's state while the manager thread
// may be changing it, which ThreadSanitizer reports unless both sides hold the lock.
TEST_F(Scdat, CallsOnTheUsersThreadReadTheStateTheManagerChanges) {
    std::promise<void> taken;
    std::future<void> openTaken = taken.get_future();
    scdat_detail::scdat_test_set_open_hook(
        [](void* context) { static_cast<std::promise<void>*>(context)->set_value(); }, &taken);
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    scdat_handle handle = nullptr;
    ASSERT_EQ(open(server.port(), &handle), 0);
    // From here the manager thread takes nothing from this one until the open is reported.
    ASSERT_EQ(openTaken.wait_for(30s), std::future_status::ready);
    const int32_t sent = quil_mgmt_schan_send(handle, "ssig", 4);
    EXPECT_TRUE(sent == 0 || sent == QUIL_ERR_NOT_INIT) << sent;
    char unit[16];
    uint32_t length = 0, remaining = 0, more = 0;
    const int32_t received =
        quil_mgmt_schan_receive(handle, unit, sizeof unit, &length, &remaining, &more);
    EXPECT_TRUE(received == QUIL_ERR_POOL_EMPTY || received == QUIL_ERR_NOT_INIT) << received;
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_OPEN));

    // The reset moves the connection on as the user's thread goes on sending.
    ASSERT_EQ(quil_mgmt_schan_reset(handle), 0);
    while (quil_mgmt_schan_send(handle, "ssig", 4) == 0) {
    }
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RESET));
}

TEST_F(Scdat, AnOpenThatCannotBeQueuedIsRefusedAndKeepsNoSlot) {
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    scdat_handle handle = openActive(server);
    ASSERT_NO_FATAL_FAILURE(holdManagerAtData(server));
    ASSERT_EQ(fillQueue(handle), SCDAT_QUEUE_DEPTH);

    const ClosedPort closed;
    const uint16_t port = closed.port();
    scdat_handle refused = nullptr;
    EXPECT_EQ(open(port, &refused), QUIL_ERR_NO_ROOM);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(quil_mgmt_schan_restart(handle), QUIL_ERR_NO_ROOM);

    releaseManager();
    EXPECT_TRUE(
        eventually([&] { return server.received().size() == SCDAT_QUEUE_DEPTH * 20; }, 30s));
    // The refused open holds no slot: four more fit beside the open connection.
    for (int i = 0; i < 4; ++i) {
        scdat_handle another = nullptr;
        EXPECT_EQ(open(port, &another), 0) << i;
    }
}

TEST_F(Scdat, ARebuildAfterARestartIsQueuedEvenWhenRequestsFillTheQueue) {
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    scdat_handle handle = openActive(server);
    holdManagerAt(SCHAN_EVENT_NEED_TO_RESTART);
    ASSERT_EQ(quil_mgmt_schan_restart(handle), 0);
    ASSERT_TRUE(managerHeld());
    ASSERT_EQ(fillQueue(handle), SCDAT_QUEUE_DEPTH);

    // Released, the manager closes the socket; the TLS layer's ready-to-restart must come
    // back through the full queue for the connection to open again.
    releaseManager();
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_OPEN, 2));
    EXPECT_TRUE(server.handshakes(2));
    ASSERT_EQ(quil_mgmt_schan_reset(handle), 0);
    EXPECT_TRUE(waitEvent(SCHAN_EVENT_RESET));
}

TEST_F(Scdat, AResetIsQueuedEvenWhenRequestsFillTheQueue) {
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    scdat_handle handle = openActive(server);
    ASSERT_NO_FATAL_FAILURE(holdManagerAtData(server));
    ASSERT_EQ(fillQueue(handle), SCDAT_QUEUE_DEPTH);

    ASSERT_EQ(quil_mgmt_schan_reset(handle), 0);
    EXPECT_EQ(quil_mgmt_schan_reset(handle), 0) << "a second reset asks for nothing more";
    releaseManager();
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_RESET));
    EXPECT_EQ(eventCount(SCHAN_EVENT_RESET), 1u);
    EXPECT_EQ(quil_mgmt_schan_reset(handle), QUIL_ERR_NOT_INIT) << "the closed connection is gone";
}

TEST_F(Scdat, ALossIsQueuedEvenWhenRequestsFillTheQueue) {
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_SCHAN);
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    scdat_handle handle = openActive(server);
    ASSERT_NO_FATAL_FAILURE(holdManagerAtData(server));
    ASSERT_EQ(fillQueue(handle), SCDAT_QUEUE_DEPTH);

    ASSERT_NO_FATAL_FAILURE(endConnection(server, log));
    releaseManager();
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_LOST));
    EXPECT_EQ(quil_mgmt_schan_reset(handle), QUIL_ERR_NOT_INIT)
        << "the lost connection's slot is free";
}

// ---- the connection machine's log ------------------------------------------------------

TEST_F(Scdat, EveryTransitionIsLoggedWithTheNamesOfBothStatesAndTheMessage) {
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_SCHAN);
    {  // opened, then reset by the user
        TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
        scdat_handle handle = openActive(server);
        ASSERT_EQ(quil_mgmt_schan_reset(handle), 0);
        ASSERT_TRUE(waitEvent(SCHAN_EVENT_RESET));
    }
    {  // reset while its open is refused
        const ClosedPort closed;
        scdat_handle handle = nullptr;
        ASSERT_EQ(open(closed.port(), &handle), 0);
        ASSERT_EQ(quil_mgmt_schan_reset(handle), 0);
        ASSERT_TRUE(waitEvent(SCHAN_EVENT_RESET, 2));
    }
    {  // opened, then lost
        TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
        openActive(server);
        server.send(apduFrame(0));  // a frame of length 0 ends the connection
        ASSERT_TRUE(waitEvent(SCHAN_EVENT_LOST));
    }
    EXPECT_EQ(log.closeAndFind("SCDAT: connection "),
              (std::vector<std::string>{
                  "SCDAT: connection 0: CONN_PENDING -> CONN_ACTIVE on OPEN_COMPLETE",
                  "SCDAT: connection 0: CONN_ACTIVE -> CONN_CLOSE_PENDING on RESET",
                  "SCDAT: connection 0: CONN_CLOSE_PENDING -> CONN_CLOSED on CLOSE_COMPLETE",
                  "SCDAT: connection 0: CONN_PENDING -> CONN_CLOSED on RESET",
                  "SCDAT: connection 0: CONN_PENDING -> CONN_ACTIVE on OPEN_COMPLETE",
                  "SCDAT: connection 0: CONN_ACTIVE -> CONN_CLOSED on LOST",
              }));
}

// A message its state cannot take, and a TLS event for a connection already gone, are logged
// with the numbers of the message, the state and the event.
TEST_F(Scdat, MessagesThatFindNoTakerAreLoggedWithTheirNumbers) {
    EventLogCapture log(QUIL_EVENT_CAT_MGMT_SCHAN);
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    scdat_handle handle = openActive(server);
    ASSERT_NO_FATAL_FAILURE(holdManagerAtData(server));
    // All three are queued while the connection is still open. The reset is handled first,
    // so the data arrives in CONN_CLOSE_PENDING; the loss then frees the connection, and the
    // TLS layer's close that the reset started finds none.
    ASSERT_EQ(quil_mgmt_schan_reset(handle), 0);
    const char apdu[12] = {'s', 's', 'i', 'g', 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(quil_mgmt_schan_send(handle, apdu, sizeof apdu), 0);
    ASSERT_NO_FATAL_FAILURE(endConnection(server, log));
    releaseManager();
    ASSERT_TRUE(waitEvent(SCHAN_EVENT_LOST));
    ASSERT_TRUE(eventually([&] { return !log.texts("Could not find the SCNET").empty(); }, 30s));
    EXPECT_THAT(log.closeAndFind("Could not "),
                ::testing::ElementsAre(
                    "scdat_connection_fsm(0): Could not process Msg=2 in Connection State=2",
                    ::testing::MatchesRegex("\\(scdat_connection_fsm\\): Could not find the SCNET "
                                            "handle 0x[0-9A-F]{8}, event 4")));
}

// A start that fails in the TLS layer gives back what it made: the manager is as before it
// started (nothing for the leak check to find), its stop does nothing, and a later start works.
TEST_F(Scdat, AStartThatFailsInTheTlsLayerLeavesNothingAndALaterStartWorks) {
    quil_mgmt_schan_exit();
    scdat_detail::scdat_test_set_tls_init(
        [](quil_rtos_block_pool) -> int32_t { return QUIL_ERR_FAILURE; });
    const scdat_detail::scdat_manager& m = scdat_detail::g_scdat;
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(quil_mgmt_schan_init(), QUIL_ERR_FAILURE);
        EXPECT_EQ(m.queue, nullptr);
        EXPECT_EQ(m.pool, nullptr);
        EXPECT_EQ(m.group_mutex, nullptr);
        EXPECT_EQ(m.conn_mutex, nullptr);
        for (const scdat_detail::slot_mutex& slot : m.slots) EXPECT_EQ(slot.mutex, nullptr);
        EXPECT_EQ(m.thread, nullptr);
        EXPECT_FALSE(m.ready.load());
        EXPECT_FALSE(m.run.load());
        scdat_handle handle = nullptr;
        EXPECT_EQ(open(ClosedPort().port(), &handle), QUIL_ERR_NOT_INIT);
        quil_mgmt_schan_exit();
    }

    scdat_detail::scdat_test_set_tls_init(nullptr);
    ASSERT_EQ(quil_mgmt_schan_init(), 0);
    ASSERT_EQ(quil_mgmt_schan_register(&Scdat::terminated, this), 0);
    const ClosedPort closed;
    scdat_handle handle = nullptr;
    ASSERT_EQ(open(closed.port(), &handle), 0);
    ASSERT_EQ(quil_mgmt_schan_reset(handle), 0);
    EXPECT_TRUE(waitEvent(SCHAN_EVENT_RESET));
}

// A session start-up that fails before the real-time layer opens stops the secure data layer
// again: its thread never started, and the exit must not wait for it. It starts again afterwards.
TEST(ScdatBeforeOpen, ExitReturnsAndTheManagerStartsAgain) {
    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
    vorna::testing::returnsWithin(10s, "scdat_exit before quil_rtos_open", [] {
        ASSERT_EQ(quil_mgmt_schan_init(), QUIL_OK);
        quil_mgmt_schan_exit();
    });
    EXPECT_EQ(quil_mgmt_schan_register(nullptr, nullptr), QUIL_ERR_NOT_INIT);
    ASSERT_EQ(quil_rtos_exit(), QUIL_OK);

    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    ASSERT_EQ(quil_mgmt_schan_init(), QUIL_OK);
    vorna::testing::returnsWithin(10s, "scdat_exit after a restart",
                                  [] { quil_mgmt_schan_exit(); });
    EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
}

TEST(ScdatStopped, EveryOperationWantsTheManager) {
    uint8_t byte = 0;
    uint32_t length = 0, remaining = 0, more = 0;
    scdat_handle handle = nullptr;
    auto fake = reinterpret_cast<scdat_handle>(uintptr_t{0x1000});
    EXPECT_EQ(quil_mgmt_schan_register(nullptr, nullptr), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_mgmt_schan_client_open("h", "127.0.0.1", 1, kSessionId, kNoHash, nullptr, 0,
                                          nullptr, nullptr, 1, nullptr, nullptr, &handle),
              QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_mgmt_schan_send(fake, &byte, 1), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_mgmt_schan_receive(fake, &byte, 1, &length, &remaining, &more),
              QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_mgmt_schan_reset(fake), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_mgmt_schan_restart(fake), QUIL_ERR_NOT_INIT);
}

}  // namespace
