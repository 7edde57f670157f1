#include "core/transport/scp.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/sar.h"
#include "core/transport/data_manager.h"
#include "core/transport/mgmt_hdc.h"
#include "core/transport/scp_internal.h"
#include "core/transport/scp_testing.h"
#include "testing/support/event_log_capture.h"

using vorna::testing::EventLogCapture;
using vorna::testing::ScpEndpoint;
using vorna::testing::ScpEvent;

namespace {

constexpr uint32_t kScpMtu = 100;
constexpr uint32_t kScpPayload = kScpMtu - 12;
constexpr uint32_t kScpTimeoutMs = 1000;  // 10 ticks
constexpr uint32_t kScpRetxMs = 300;      // 3 ticks

std::vector<uint8_t> scpApdu(uint32_t length, uint8_t first = 0) {
    std::vector<uint8_t> apdu(length);
    std::iota(apdu.begin(), apdu.end(), first);
    return apdu;
}

// The packet of a handshake message (type 1 INVITE, 2 OK) on a channel, byte for byte.
std::vector<uint8_t> scpHandshake(uint8_t channel, uint8_t type) {
    return {channel, 0, type, 0, 0, 0, 0, 1, 0, 1, 4, 0, type};
}

// A data packet: the SCP header, the segmentation header and the payload.
std::vector<uint8_t> scpData(uint8_t channel, uint32_t total, uint8_t kind,
                             const std::vector<uint8_t>& payload) {
    const auto n = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> p{channel,
                           0,
                           QUIL_SCP_TYPE_DATA,
                           0,
                           static_cast<uint8_t>(total >> 24),
                           static_cast<uint8_t>(total >> 16),
                           static_cast<uint8_t>(total >> 8),
                           static_cast<uint8_t>(total),
                           static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n),
                           kind,
                           0};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

ScpEvent scpEvent(uint32_t channel, uint32_t mask, uint32_t length = 0,
                  std::vector<uint8_t> apdu = {}) {
    return {channel, mask, length, std::move(apdu)};
}

class ScpChannels : public vorna::testing::ScpTimerFixture {
protected:
    // A client and a server without invite retransmission.
    void makePair(uint8_t retx = 0) {
        client_ =
            std::make_unique<ScpEndpoint>(true, retx, 450, kScpTimeoutMs, kScpRetxMs, kScpMtu);
        server_ =
            std::make_unique<ScpEndpoint>(false, retx, 450, kScpTimeoutMs, kScpRetxMs, kScpMtu);
    }
    void TearDown() override {
        client_.reset();
        server_.reset();
        ScpTimerFixture::TearDown();
    }
    // Server first, then the client's INVITE and the server's OK.
    void open(uint32_t channel) {
        ASSERT_EQ(server().connect(channel), QUIL_OK);
        ASSERT_EQ(client().connect(channel), QUIL_OK);
        EXPECT_EQ(ScpEndpoint::deliver(client(), server()), std::vector<int32_t>{QUIL_OK});
        EXPECT_EQ(ScpEndpoint::deliver(server(), client()), std::vector<int32_t>{QUIL_OK});
        ASSERT_EQ(client().state(channel), QUIL_SCP_STATE_OPEN);
        ASSERT_EQ(server().state(channel), QUIL_SCP_STATE_OPEN);
        client().clearEvents();
        server().clearEvents();
    }
    ScpEndpoint& client() { return *client_; }
    ScpEndpoint& server() { return *server_; }

    std::unique_ptr<ScpEndpoint> client_;
    std::unique_ptr<ScpEndpoint> server_;
};

TEST_F(ScpChannels, ClientAndServerOpenWithInviteAndOk) {
    makePair();
    ASSERT_EQ(server().connect(3), QUIL_OK);
    EXPECT_EQ(server().state(3), QUIL_SCP_STATE_CONNECT);
    EXPECT_EQ(server().sentCount(), 0u);  // a server waits for the INVITE

    ASSERT_EQ(client().connect(3), QUIL_OK);
    EXPECT_EQ(client().state(3), QUIL_SCP_STATE_CONNECT);
    const auto invite = client().takeSent();
    ASSERT_EQ(invite, (std::vector<std::vector<uint8_t>>{scpHandshake(3, QUIL_SCP_TYPE_INVITE)}));

    EXPECT_EQ(server().receive(invite[0]), QUIL_OK);
    EXPECT_EQ(server().state(3), QUIL_SCP_STATE_OPEN);
    EXPECT_EQ(server().events(), std::vector<ScpEvent>{scpEvent(3, QUIL_SCP_EVENT_OPEN)});
    const auto ok = server().takeSent();
    ASSERT_EQ(ok, (std::vector<std::vector<uint8_t>>{scpHandshake(3, QUIL_SCP_TYPE_OK)}));

    EXPECT_EQ(client().receive(ok[0]), QUIL_OK);
    EXPECT_EQ(client().state(3), QUIL_SCP_STATE_OPEN);
    EXPECT_EQ(client().events(), std::vector<ScpEvent>{scpEvent(3, QUIL_SCP_EVENT_OPEN)});
    // The other channels never moved.
    for (uint32_t channel : {0u, 2u, 4u, 7u}) {
        EXPECT_EQ(client().state(channel), QUIL_SCP_STATE_READY);
        EXPECT_EQ(server().state(channel), QUIL_SCP_STATE_READY);
    }
}

// The system call a thread of this process is in (-1 once it has ended).
long scpThreadSyscall(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    file >> number;
    return number;
}

// The owner's receive thread may take the peer's OK while the INVITE is still being sent. It
// must find the channel already in CONNECT, not in READY where an OK is ignored.
TEST_F(ScpChannels, AnOkTakenWhileTheInviteIsStillBeingSentOpensTheChannel) {
    makePair();
    std::thread receiver;
    std::atomic<pid_t> receiverTid{0};
    std::atomic<bool> received{false};
    client().whileSending = [&] {
        receiver = std::thread([&] {
            receiverTid = static_cast<pid_t>(syscall(SYS_gettid));
            EXPECT_EQ(client().receive(scpHandshake(2, QUIL_SCP_TYPE_OK)), QUIL_OK);
            received = true;
        });
        // Until the OK was handled or its thread waits for the channel's lock.
        while (!received && (receiverTid == 0 || scpThreadSyscall(receiverTid) != SYS_futex)) {
            std::this_thread::yield();
        }
    };
    ASSERT_EQ(client().connect(2), QUIL_OK);
    receiver.join();
    EXPECT_EQ(client().state(2), QUIL_SCP_STATE_OPEN);
    EXPECT_EQ(client().events(), std::vector<ScpEvent>{scpEvent(2, QUIL_SCP_EVENT_OPEN)});
}

TEST_F(ScpChannels, InviteBeforeTheServerOpensIsAnsweredWhenItOpens) {
    makePair();
    ASSERT_EQ(client().connect(1), QUIL_OK);
    EXPECT_EQ(ScpEndpoint::deliver(client(), server()), std::vector<int32_t>{QUIL_OK});
    EXPECT_EQ(server().state(1), QUIL_SCP_STATE_CONNECT_PENDING);
    EXPECT_EQ(server().sentCount(), 0u);

    ASSERT_EQ(server().connect(1), QUIL_OK);
    EXPECT_EQ(server().state(1), QUIL_SCP_STATE_OPEN);
    EXPECT_EQ(server().events(), std::vector<ScpEvent>{scpEvent(1, QUIL_SCP_EVENT_OPEN)});
    EXPECT_EQ(ScpEndpoint::deliver(server(), client()), std::vector<int32_t>{QUIL_OK});
    EXPECT_EQ(client().state(1), QUIL_SCP_STATE_OPEN);
}

TEST_F(ScpChannels, PendingInviteWithoutOpenLapsesBackToReady) {
    makePair();
    ASSERT_EQ(client().connect(1), QUIL_OK);
    EXPECT_EQ(ScpEndpoint::deliver(client(), server()), std::vector<int32_t>{QUIL_OK});
    tick(kScpTimeoutMs / 100);
    EXPECT_EQ(server().state(1), QUIL_SCP_STATE_READY);
    EXPECT_TRUE(server().events().empty());
}

TEST_F(ScpChannels, ApdusTravelBothWaysAndAreReadFromTheCompletionEvent) {
    makePair();
    open(5);
    client().readInCallback = true;
    server().readInCallback = true;
    const std::vector<uint8_t> up = scpApdu(1000, 7);
    const std::vector<uint8_t> down = scpApdu(3, 200);
    uint32_t sent = 0;
    ASSERT_EQ(quil_scp_data_send(client().scp, 5, up.data(), 1000, &sent), QUIL_OK);
    EXPECT_EQ(sent, 1000u);
    ASSERT_EQ(quil_scp_data_send(server().scp, 5, down.data(), 3, &sent), QUIL_OK);
    EXPECT_EQ(sent, 3u);

    const auto results = ScpEndpoint::deliver(client(), server());
    EXPECT_EQ(results.size(), (1000 + kScpPayload - 1) / kScpPayload);
    EXPECT_EQ(server().events(),
              std::vector<ScpEvent>{scpEvent(5, QUIL_SCP_EVENT_APDU_COMPLETE, 1000, up)});
    EXPECT_EQ(ScpEndpoint::deliver(server(), client()), std::vector<int32_t>{QUIL_OK});
    EXPECT_EQ(client().events(),
              std::vector<ScpEvent>{scpEvent(5, QUIL_SCP_EVENT_APDU_COMPLETE, 3, down)});
}

TEST_F(ScpChannels, ApdusAreCutIntoSegmentsOfTheMtuLessTwelve) {
    struct Case {
        uint32_t length;
        std::vector<uint8_t> kinds;
    };
    const Case cases[] = {
        {1, {QUIL_SAR_SEG_ONLY}},
        {kScpPayload, {QUIL_SAR_SEG_ONLY}},
        {kScpPayload + 1, {QUIL_SAR_SEG_FIRST, QUIL_SAR_SEG_LAST}},
        {2 * kScpPayload + 1, {QUIL_SAR_SEG_FIRST, QUIL_SAR_SEG_MIDDLE, QUIL_SAR_SEG_LAST}},
    };
    makePair();
    open(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::vector<uint8_t> apdu = scpApdu(c.length, 1);
        uint32_t sent = 0;
        ASSERT_EQ(quil_scp_data_send(client().scp, 2, apdu.data(), c.length, &sent), QUIL_OK);
        const auto packets = client().takeSent();
        ASSERT_EQ(packets.size(), c.kinds.size());
        uint32_t offset = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            const uint32_t payload = std::min(kScpPayload, c.length - offset);
            const std::vector<uint8_t> part(apdu.begin() + offset, apdu.begin() + offset + payload);
            EXPECT_EQ(packets[i], scpData(2, c.length, c.kinds[i], part));
            EXPECT_LE(packets[i].size(), kScpMtu);
            EXPECT_EQ(server().receive(packets[i]), QUIL_OK);
            offset += payload;
        }
        std::vector<uint8_t> got(c.length + 10);
        uint32_t length = 0;
        uint32_t more = 0;
        ASSERT_EQ(quil_scp_data_receive(server().scp, 2, got.data(),
                                        static_cast<uint32_t>(got.size()), &length, &more),
                  QUIL_OK);
        got.resize(length);
        EXPECT_EQ(got, apdu);
    }
}

// The largest message the HDC channels carry, cut at the smallest media payload a legal MTU
// gives (vorna.mtu_size 500), needs 344 segments: it arrives whole, and so does a second one
// that waits beside it before either is read.
TEST_F(ScpChannels, LargestHdcMessageAtTheSmallestPayloadArrivesWhole) {
    constexpr uint32_t kLength = QUIL_MGMT_HDC_MAX_APDU;
    constexpr uint32_t kMtu = VORNA_DATA_PAYLOAD_MIN;
    ScpEndpoint sender(true, 0, kLength, kScpTimeoutMs, kScpRetxMs, kMtu);
    ScpEndpoint receiver(false, 0, kLength, kScpTimeoutMs, kScpRetxMs, kMtu);
    for (const uint32_t channel : {0u, 1u}) {
        ASSERT_EQ(receiver.connect(channel), QUIL_OK);
        ASSERT_EQ(sender.connect(channel), QUIL_OK);
        ScpEndpoint::deliver(sender, receiver);
        ScpEndpoint::deliver(receiver, sender);
        ASSERT_EQ(sender.state(channel), QUIL_SCP_STATE_OPEN);
    }
    const std::vector<uint8_t> first = scpApdu(kLength, 3);
    const std::vector<uint8_t> second = scpApdu(kLength, 9);
    uint32_t sent = 0;
    ASSERT_EQ(quil_scp_data_send(sender.scp, 0, first.data(), kLength, &sent), QUIL_OK);
    ASSERT_EQ(quil_scp_data_send(sender.scp, 1, second.data(), kLength, &sent), QUIL_OK);
    const auto results = ScpEndpoint::deliver(sender, receiver);
    EXPECT_EQ(results.size(), 2 * ((kLength + kMtu - 13) / (kMtu - 12)));
    EXPECT_EQ(std::count(results.begin(), results.end(), QUIL_OK),
              static_cast<std::ptrdiff_t>(results.size()));
    for (const auto& [channel, apdu] : {std::pair{0u, &first}, std::pair{1u, &second}}) {
        SCOPED_TRACE(channel);
        std::vector<uint8_t> got(kLength);
        uint32_t length = 0;
        uint32_t more = 0;
        ASSERT_EQ(quil_scp_data_receive(receiver.scp, channel, got.data(), kLength, &length, &more),
                  QUIL_OK);
        EXPECT_EQ(length, kLength);
        EXPECT_EQ(more, 0u);
        EXPECT_TRUE(got == *apdu);
    }
}

TEST_F(ScpChannels, BadHeadersAreRefusedBeforeAnyChannelIsLookedAt) {
    struct Case {
        std::vector<uint8_t> packet;
        std::string log;
    };
    const Case cases[] = {
        // PRI 1 with a channel id and a type that are wrong as well: the PRI is named.
        {{9, 1, 7, 0, 0, 0, 0, 1, 0, 1, 4, 0, 1},
         "quil_scp_rx_pkt_process: Bad SCP header: PRI out of range (1). ***"},
        {{8, 0, 7, 0, 0, 0, 0, 1, 0, 1, 4, 0, 1},
         "quil_scp_rx_pkt_process: Bad SCP header: Channel ID out of range (8). ***"},
        {{0, 0, 3, 0, 0, 0, 0, 1, 0, 1, 4, 0, 1},
         "quil_scp_rx_pkt_process: Bad SCP header: Invalid packet type (3). ***"},
        {{0, 0, 1, 0, 0, 0, 0, 1},
         "quil_scp_rx_pkt_process: Bad SCP header: packet too short (8 bytes). ***"},
        {{0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 4},
         "quil_scp_rx_pkt_process: Bad SCP header: packet too short (11 bytes). ***"},
    };
    makePair();
    for (const Case& c : cases) {
        EventLogCapture log(QUIL_EVENT_CAT_SCP);
        EXPECT_EQ(server().receive(c.packet), QUIL_ERR_NOT_SUPPORTED);
        EXPECT_EQ(log.closeAndFind("Bad SCP header"), std::vector<std::string>{c.log});
        EXPECT_EQ(server().liveBuffers(), 0u);  // the owner released the refused packet
    }
    for (uint32_t channel = 0; channel < QUIL_SCP_CHANNELS; ++channel)
        EXPECT_EQ(server().state(channel), QUIL_SCP_STATE_READY);
    EXPECT_TRUE(server().events().empty());
}

// The two headers alone are a whole packet: its type says all a handshake message has to say,
// and a data segment with no payload is handled as its channel's state handles data.
TEST_F(ScpChannels, APacketOfTheBareHeadersIsLongEnough) {
    makePair();
    EventLogCapture log(QUIL_EVENT_CAT_SCP);
    const std::vector<uint8_t> data = scpData(3, 0, QUIL_SAR_SEG_ONLY, {});
    ASSERT_EQ(data.size(), size_t{QUIL_SCP_PACKET_OVERHEAD});
    EXPECT_EQ(server().receive(data), QUIL_OK);  // READY: freed
    ASSERT_EQ(server().connect(3), QUIL_OK);
    std::vector<uint8_t> invite = scpHandshake(3, QUIL_SCP_TYPE_INVITE);
    invite.resize(QUIL_SCP_PACKET_OVERHEAD);
    EXPECT_EQ(server().receive(invite), QUIL_OK);
    EXPECT_EQ(server().state(3), QUIL_SCP_STATE_OPEN);
    EXPECT_EQ(server().liveBuffers(), 0u);
    EXPECT_TRUE(log.closeAndFind("Bad SCP header").empty());
}

TEST_F(ScpChannels, DataOutsideOpenIsFreedAndFlushed) {
    makePair();
    // READY: the segment is released at once and nothing is reported.
    EXPECT_EQ(server().receive(scpData(4, 10, QUIL_SAR_SEG_ONLY, scpApdu(10))), QUIL_OK);
    EXPECT_EQ(server().liveBuffers(), 0u);
    EXPECT_EQ(server().state(4), QUIL_SCP_STATE_READY);
    // CONNECT: likewise; the channel opens afterwards with nothing waiting.
    ASSERT_EQ(server().connect(4), QUIL_OK);
    EXPECT_EQ(server().receive(scpData(4, 10, QUIL_SAR_SEG_ONLY, scpApdu(10))), QUIL_OK);
    EXPECT_EQ(server().liveBuffers(), 0u);
    EXPECT_EQ(server().receive(scpHandshake(4, QUIL_SCP_TYPE_INVITE)), QUIL_OK);
    ASSERT_EQ(server().state(4), QUIL_SCP_STATE_OPEN);
    uint8_t buffer[16];
    uint32_t length = 0;
    uint32_t more = 0;
    EXPECT_EQ(quil_scp_data_receive(server().scp, 4, buffer, sizeof buffer, &length, &more),
              QUIL_ERR_POOL_EMPTY);
    EXPECT_EQ(server().events(), std::vector<ScpEvent>{scpEvent(4, QUIL_SCP_EVENT_OPEN)});
}

// The states that wait for the other half of the handshake take data the same way: the
// segment goes back at once and the handshake ends as it would have without it.
TEST_F(ScpChannels, DataWhileTheHandshakeIsPendingIsFreedAndFlushed) {
    makePair();
    // CONNECT_PENDING: the client's INVITE came before the server opened.
    ASSERT_EQ(client().connect(2), QUIL_OK);
    EXPECT_EQ(ScpEndpoint::deliver(client(), server()), std::vector<int32_t>{QUIL_OK});
    ASSERT_EQ(server().state(2), QUIL_SCP_STATE_CONNECT_PENDING);
    EXPECT_EQ(server().receive(scpData(2, 10, QUIL_SAR_SEG_ONLY, scpApdu(10))), QUIL_OK);
    EXPECT_EQ(server().liveBuffers(), 0u);
    EXPECT_EQ(server().state(2), QUIL_SCP_STATE_CONNECT_PENDING);
    ASSERT_EQ(server().connect(2), QUIL_OK);
    EXPECT_EQ(server().state(2), QUIL_SCP_STATE_OPEN);

    // RESET_PENDING: the client was reset before the server's OK.
    ASSERT_EQ(client().connect(5), QUIL_OK);
    ASSERT_EQ(quil_scp_sess_reset(client().scp, 5), QUIL_OK);
    ASSERT_EQ(client().state(5), QUIL_SCP_STATE_RESET_PENDING);
    EXPECT_EQ(client().receive(scpData(5, 10, QUIL_SAR_SEG_ONLY, scpApdu(10))), QUIL_OK);
    EXPECT_EQ(client().liveBuffers(), 0u);
    EXPECT_EQ(client().state(5), QUIL_SCP_STATE_RESET_PENDING);
    client().clearEvents();
    EXPECT_EQ(client().receive(scpHandshake(5, QUIL_SCP_TYPE_OK)), QUIL_OK);
    EXPECT_EQ(client().state(5), QUIL_SCP_STATE_READY);
    EXPECT_EQ(client().events(), std::vector<ScpEvent>{scpEvent(5, QUIL_SCP_EVENT_RESET)});
}

TEST_F(ScpChannels, SegmentsThatDoNotFitTheirApduAreDroppedAndTheChannelGoesOn) {
    makePair();
    open(0);
    EventLogCapture log(QUIL_EVENT_CAT_SCP);
    const std::vector<std::vector<uint8_t>> bad = {
        scpData(0, 20, QUIL_SAR_SEG_LAST, scpApdu(20)),    // a last segment with no first
        scpData(0, 20, QUIL_SAR_SEG_MIDDLE, scpApdu(10)),  // a middle one with no first
    };
    for (const auto& packet : bad) EXPECT_EQ(server().receive(packet), QUIL_ERR_FAILURE);
    // A header that claims more payload than the packet holds is not read beyond its end.
    auto truncated = scpData(0, 50, QUIL_SAR_SEG_ONLY, scpApdu(50));
    truncated.resize(30);
    EXPECT_EQ(server().receive(truncated), QUIL_ERR_FAILURE);
    EXPECT_EQ(server().liveBuffers(), 0u);
    EXPECT_EQ(log.closeAndFind("Segment out of order and ignored").size(), 3u);

    EXPECT_EQ(server().receive(scpData(0, 2, QUIL_SAR_SEG_ONLY, {7, 8})), QUIL_OK);
    EXPECT_EQ(server().events(),
              std::vector<ScpEvent>{scpEvent(0, QUIL_SCP_EVENT_APDU_COMPLETE, 2)});
    EXPECT_EQ(quil_scp_apdu_flush(server().scp, 0), QUIL_OK);
    EXPECT_EQ(quil_scp_apdu_flush(server().scp, 0), QUIL_ERR_POOL_EMPTY);
    EXPECT_EQ(server().liveBuffers(), 0u);
}

TEST_F(ScpChannels, ResetDuringConnectIsReportedWhenTheHandshakeEnds) {
    enum class Ending { Ok, Invite, Timeout };
    struct Case {
        Ending ending;
        uint32_t reported;
        size_t okSent;
    };
    const Case cases[] = {
        {Ending::Ok, QUIL_SCP_EVENT_RESET, 0},
        {Ending::Invite, QUIL_SCP_EVENT_RESET, 1},
        {Ending::Timeout, QUIL_SCP_EVENT_OPEN_TIMEOUT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ending));
        makePair();
        ASSERT_EQ(client().connect(6), QUIL_OK);
        (void)client().takeSent();
        ASSERT_EQ(quil_scp_sess_reset(client().scp, 6), QUIL_OK);
        EXPECT_EQ(client().state(6), QUIL_SCP_STATE_RESET_PENDING);
        EXPECT_TRUE(client().events().empty());  // nothing yet
        switch (c.ending) {
            case Ending::Ok:
                EXPECT_EQ(client().receive(scpHandshake(6, QUIL_SCP_TYPE_OK)), QUIL_OK);
                break;
            case Ending::Invite:
                EXPECT_EQ(client().receive(scpHandshake(6, QUIL_SCP_TYPE_INVITE)), QUIL_OK);
                break;
            case Ending::Timeout:
                tick(kScpTimeoutMs / 100);
                break;
        }
        EXPECT_EQ(client().state(6), QUIL_SCP_STATE_READY);
        EXPECT_EQ(client().events(), std::vector<ScpEvent>{scpEvent(6, c.reported)});
        const auto sent = client().takeSent();
        EXPECT_EQ(sent.size(), c.okSent);
        if (c.okSent == 1) {
            EXPECT_EQ(sent[0], scpHandshake(6, QUIL_SCP_TYPE_OK));
        }
        // No timer is left to fire later.
        client().clearEvents();
        tick(kScpTimeoutMs / 100);
        EXPECT_TRUE(client().events().empty());
        client_.reset();
        server_.reset();
    }
}

TEST_F(ScpChannels, ResetOfAnOpenOrReadyChannelIsReportedAtOnce) {
    makePair();
    open(7);
    ASSERT_EQ(server().receive(scpData(7, 2, QUIL_SAR_SEG_ONLY, {1, 2})), QUIL_OK);
    server().clearEvents();
    ASSERT_EQ(quil_scp_sess_reset(server().scp, 7), QUIL_OK);
    EXPECT_EQ(server().state(7), QUIL_SCP_STATE_READY);
    EXPECT_EQ(server().liveBuffers(), 0u);  // the waiting APDU went with the reset
    ASSERT_EQ(quil_scp_sess_reset(server().scp, 7), QUIL_OK);
    EXPECT_EQ(server().events(), (std::vector<ScpEvent>{scpEvent(7, QUIL_SCP_EVENT_RESET),
                                                        scpEvent(7, QUIL_SCP_EVENT_RESET)}));
    uint32_t sent = 0;
    const uint8_t byte = 1;
    EXPECT_EQ(quil_scp_data_send(server().scp, 7, &byte, 1, &sent), QUIL_ERR_NOT_INIT);
}

// The handshake stops the invitation timers on both ends, whichever opened first: one left
// running would expire after a reset in READY, which knows no invitation expiry, and a
// repetition timer would fire into the open channel. A retransmitting server ignores an INVITE
// before its own open, so that pair opens server first only.
TEST_F(ScpChannels, AnOpenLeavesNoInvitationTimerRunning) {
    for (const auto& [retx, serverFirst] :
         {std::pair<uint8_t, bool>{0, true}, {0, false}, {1, true}}) {
        SCOPED_TRACE(::testing::Message()
                     << "retx " << int{retx} << " server first " << serverFirst);
        makePair(retx);
        EventLogCapture log(QUIL_EVENT_CAT_SCP);
        if (serverFirst) {
            open(4);
        } else {
            ASSERT_EQ(client().connect(4), QUIL_OK);
            EXPECT_EQ(ScpEndpoint::deliver(client(), server()), std::vector<int32_t>{QUIL_OK});
            ASSERT_EQ(server().connect(4), QUIL_OK);
            EXPECT_EQ(ScpEndpoint::deliver(server(), client()), std::vector<int32_t>{QUIL_OK});
            ASSERT_EQ(server().state(4), QUIL_SCP_STATE_OPEN);
            ASSERT_EQ(client().state(4), QUIL_SCP_STATE_OPEN);
            client().clearEvents();
            server().clearEvents();
        }
        ASSERT_EQ(quil_scp_sess_reset(server().scp, 4), QUIL_OK);
        ASSERT_EQ(quil_scp_sess_reset(client().scp, 4), QUIL_OK);
        tick(2 * kScpTimeoutMs / 100);
        EXPECT_EQ(server().events(), std::vector<ScpEvent>{scpEvent(4, QUIL_SCP_EVENT_RESET)});
        EXPECT_EQ(client().events(), std::vector<ScpEvent>{scpEvent(4, QUIL_SCP_EVENT_RESET)});
        log.close();
        EXPECT_TRUE(log.texts("Invalid message").empty()) << log.allText();
        EXPECT_TRUE(log.texts("RETX_TIMER_EXPIRED").empty()) << log.allText();
    }
}

TEST_F(ScpChannels, InviteIsRepeatedUntilTheOkAndARepeatedInviteInOpenIsAnsweredQuietly) {
    makePair(1);
    ASSERT_EQ(server().connect(2), QUIL_OK);
    ASSERT_EQ(client().connect(2), QUIL_OK);
    tick(kScpRetxMs / 100);
    tick(kScpRetxMs / 100);
    const auto invites = client().takeSent();
    ASSERT_EQ(invites.size(), 3u);  // the first and two repetitions
    for (const auto& invite : invites) EXPECT_EQ(invite, scpHandshake(2, QUIL_SCP_TYPE_INVITE));

    for (const auto& invite : invites) EXPECT_EQ(server().receive(invite), QUIL_OK);
    EXPECT_EQ(server().state(2), QUIL_SCP_STATE_OPEN);
    EXPECT_EQ(server().events(), std::vector<ScpEvent>{scpEvent(2, QUIL_SCP_EVENT_OPEN)});
    EXPECT_EQ(server().takeSent().size(), 3u);  // one OK for each INVITE

    EXPECT_EQ(client().receive(scpHandshake(2, QUIL_SCP_TYPE_OK)), QUIL_OK);
    EXPECT_EQ(client().state(2), QUIL_SCP_STATE_OPEN);
    tick(kScpTimeoutMs / 100);
    EXPECT_EQ(client().sentCount(), 0u);  // the repetitions stopped with the OK
    EXPECT_EQ(client().events(), std::vector<ScpEvent>{scpEvent(2, QUIL_SCP_EVENT_OPEN)});
}

// A reset while the handshake is under way keeps repeating the INVITE until the peer answers.
TEST_F(ScpChannels, AResetDuringConnectKeepsRepeatingTheInvite) {
    makePair(1);
    ASSERT_EQ(client().connect(3), QUIL_OK);
    ASSERT_EQ(client().takeSent().size(), 1u);
    ASSERT_EQ(quil_scp_sess_reset(client().scp, 3), QUIL_OK);
    ASSERT_EQ(client().state(3), QUIL_SCP_STATE_RESET_PENDING);
    tick(kScpRetxMs / 100);
    tick(kScpRetxMs / 100);
    const auto invites = client().takeSent();
    ASSERT_EQ(invites.size(), 2u);
    for (const auto& invite : invites) EXPECT_EQ(invite, scpHandshake(3, QUIL_SCP_TYPE_INVITE));
    EXPECT_EQ(client().state(3), QUIL_SCP_STATE_RESET_PENDING);
}

TEST_F(ScpChannels, WithoutRetransmissionAnInviteInOpenOrReadyIsIgnored) {
    makePair();
    open(1);
    EXPECT_EQ(server().receive(scpHandshake(1, QUIL_SCP_TYPE_INVITE)), QUIL_OK);
    EXPECT_EQ(server().sentCount(), 0u);
    EXPECT_TRUE(server().events().empty());

    ScpEndpoint retxServer(false, 1, 450, kScpTimeoutMs, kScpRetxMs, kScpMtu);
    EXPECT_EQ(retxServer.receive(scpHandshake(1, QUIL_SCP_TYPE_INVITE)), QUIL_OK);
    EXPECT_EQ(retxServer.state(1), QUIL_SCP_STATE_READY);  // it must open first
    EXPECT_EQ(retxServer.receive(scpHandshake(1, QUIL_SCP_TYPE_OK)), QUIL_OK);
    EXPECT_EQ(retxServer.state(1), QUIL_SCP_STATE_READY);
}

// The invitation time-out and the last INVITE repetition fall due in the same tick when the
// time-out is a multiple of the period: the repetition then finds the channel READY.
TEST_F(ScpChannels, OpenWithoutAnswerTimesOutOnceAlsoWhenTheRepetitionFallsDueWithIt) {
    for (uint8_t retx : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(retx));
        ScpEndpoint lonely(true, retx, 450, 3000, 500, kScpMtu);
        EventLogCapture log(QUIL_EVENT_CAT_SCP);
        ASSERT_EQ(lonely.connect(0), QUIL_OK);
        tick(29);
        EXPECT_TRUE(lonely.events().empty());
        tick(1);
        EXPECT_EQ(lonely.state(0), QUIL_SCP_STATE_READY);
        EXPECT_EQ(lonely.events(), std::vector<ScpEvent>{scpEvent(0, QUIL_SCP_EVENT_OPEN_TIMEOUT)});
        EXPECT_EQ(lonely.takeSent().size(), retx == 1 ? 6u : 1u);
        tick(10);
        EXPECT_EQ(lonely.sentCount(), 0u);
        EXPECT_EQ(lonely.events().size(), 1u);
        log.close();
        EXPECT_TRUE(log.texts("Invalid message").empty()) << log.allText();
    }
}

// A server open that no INVITE answers times out as the client's does: READY again, the time-out
// told once, and nothing sent.
TEST_F(ScpChannels, ServerOpenWithoutInviteTimesOut) {
    ScpEndpoint lonely(false, 0, 450, 3000, 500, kScpMtu);
    ASSERT_EQ(lonely.connect(2), QUIL_OK);
    tick(29);
    EXPECT_EQ(lonely.state(2), QUIL_SCP_STATE_CONNECT);
    EXPECT_TRUE(lonely.events().empty());
    tick(1);
    EXPECT_EQ(lonely.state(2), QUIL_SCP_STATE_READY);
    EXPECT_EQ(lonely.events(), std::vector<ScpEvent>{scpEvent(2, QUIL_SCP_EVENT_OPEN_TIMEOUT)});
    EXPECT_EQ(lonely.sentCount(), 0u);
}

// Two opens time out in the same tick, and the first one's event reopens the other channel
// before that channel's expiry has run. The expiry was taken off the wheel before the reopen
// restarted the timer: it must not end the new open, whose own time-out comes later.
TEST_F(ScpChannels, AnExpiryOvertakenByAReopenLeavesTheNewOpenRunning) {
    for (uint8_t retx : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(retx));
        ScpEndpoint lonely(true, retx, 450, kScpTimeoutMs, kScpRetxMs, kScpMtu);
        ASSERT_EQ(lonely.connect(0), QUIL_OK);
        ASSERT_EQ(lonely.connect(1), QUIL_OK);
        uint32_t reopened = QUIL_SCP_CHANNELS;
        lonely.whileReporting = [&](uint32_t channel, uint32_t mask) {
            EXPECT_EQ(mask, QUIL_SCP_EVENT_OPEN_TIMEOUT);
            reopened = 1 - channel;
            const auto other = static_cast<uint8_t>(reopened);
            EXPECT_EQ(lonely.receive(scpHandshake(other, QUIL_SCP_TYPE_OK)), QUIL_OK);
            EXPECT_EQ(quil_scp_sess_reset(lonely.scp, other), QUIL_OK);
            EXPECT_EQ(lonely.connect(other), QUIL_OK);
        };
        tick(kScpTimeoutMs / 100);
        ASSERT_LT(reopened, 2u);
        EXPECT_EQ(lonely.state(1 - reopened), QUIL_SCP_STATE_READY);
        EXPECT_EQ(lonely.state(reopened), QUIL_SCP_STATE_CONNECT);
        EXPECT_EQ(lonely.events(),
                  (std::vector<ScpEvent>{scpEvent(1 - reopened, QUIL_SCP_EVENT_OPEN_TIMEOUT),
                                         scpEvent(reopened, QUIL_SCP_EVENT_OPEN),
                                         scpEvent(reopened, QUIL_SCP_EVENT_RESET)}));
        lonely.clearEvents();
        tick(kScpTimeoutMs / 100);
        EXPECT_EQ(lonely.state(reopened), QUIL_SCP_STATE_READY);
        EXPECT_EQ(lonely.events(),
                  std::vector<ScpEvent>{scpEvent(reopened, QUIL_SCP_EVENT_OPEN_TIMEOUT)});
    }
}

// The peer's OK is taken on the packet thread just as the invitation timer runs out, after the
// timer thread found the expiry still wanted and before its callback began, and a reset follows
// at once: the expiry then meets a READY channel, whose table knows no invitation expiry. It
// changes nothing: the owner hears the open and the reset and no time-out, and the next open
// runs its whole time.
struct OkAsTheInvitationRunsOut {
    static inline ScpEndpoint* endpoint = nullptr;
    static inline std::atomic<bool> came{false};

    static void beforeCallback() {
        if (came.exchange(true)) return;
        std::thread packets([] {
            EXPECT_EQ(endpoint->receive(scpHandshake(0, QUIL_SCP_TYPE_OK)), QUIL_OK);
            EXPECT_EQ(quil_scp_sess_reset(endpoint->scp, 0), QUIL_OK);
        });
        packets.join();
    }
};

TEST_F(ScpChannels, AnInvitationExpiryOvertakenByTheOkAndAResetChangesNothing) {
    const uint32_t timeoutTicks = kScpTimeoutMs / 100;
    for (uint8_t retx : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(retx));
        // The repetition falls due after the invitation time: only the invitation expires.
        ScpEndpoint lonely(true, retx, 450, kScpTimeoutMs, 3 * kScpTimeoutMs, kScpMtu);
        ASSERT_EQ(lonely.connect(0), QUIL_OK);
        tick(timeoutTicks - 1);
        OkAsTheInvitationRunsOut::endpoint = &lonely;
        OkAsTheInvitationRunsOut::came = false;
        quil_vtimer_test_set_callback_hook(OkAsTheInvitationRunsOut::beforeCallback);
        tick();
        quil_vtimer_test_set_callback_hook(nullptr);
        ASSERT_TRUE(OkAsTheInvitationRunsOut::came.load());
        EXPECT_EQ(lonely.state(0), QUIL_SCP_STATE_READY);
        EXPECT_EQ(lonely.events(), (std::vector<ScpEvent>{scpEvent(0, QUIL_SCP_EVENT_OPEN),
                                                          scpEvent(0, QUIL_SCP_EVENT_RESET)}));
        lonely.clearEvents();
        (void)lonely.takeSent();
        ASSERT_EQ(lonely.connect(0), QUIL_OK);
        tick(timeoutTicks - 1);
        EXPECT_EQ(lonely.state(0), QUIL_SCP_STATE_CONNECT);
        EXPECT_TRUE(lonely.events().empty());
        tick();
        EXPECT_EQ(lonely.state(0), QUIL_SCP_STATE_READY);
        EXPECT_EQ(lonely.events(), std::vector<ScpEvent>{scpEvent(0, QUIL_SCP_EVENT_OPEN_TIMEOUT)});
    }
}

TEST_F(ScpChannels, SendsAreRefusedByStateSizeChannelAndMtu) {
    makePair(1);
    const std::vector<uint8_t> big = scpApdu(451);
    uint32_t sent = 99;
    EXPECT_EQ(quil_scp_data_send(client().scp, 0, big.data(), 451, &sent), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(quil_scp_data_send(client().scp, 0, big.data(), 450, &sent), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_scp_data_send(client().scp, 0, nullptr, 4, &sent), QUIL_ERR_NULL_PTR);
    EXPECT_EQ(quil_scp_data_send(client().scp, 8, big.data(), 4, &sent), QUIL_ERR_INVALID_ARG);
    open(0);
    sent = 0;
    EXPECT_EQ(quil_scp_data_send(client().scp, 0, big.data(), 450, &sent), QUIL_OK);
    EXPECT_EQ(sent, 450u);
    EXPECT_EQ(quil_scp_mtu_set(client().scp, QUIL_SCP_MTU_UNSET), QUIL_OK);
    EXPECT_EQ(quil_scp_data_send(client().scp, 0, big.data(), 4, &sent), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_scp_mtu_set(client().scp, 12), QUIL_OK);  // no room for a payload byte
    EXPECT_EQ(quil_scp_data_send(client().scp, 0, big.data(), 4, &sent), QUIL_ERR_INVALID_ARG);

    // Without invite retransmission the instance sets no size limit of its own.
    ScpEndpoint plain(true, 0, 450, kScpTimeoutMs, kScpRetxMs, kScpMtu);
    EXPECT_EQ(quil_scp_data_send(plain.scp, 0, big.data(), 451, &sent), QUIL_ERR_NOT_INIT);

    uint8_t buffer[4];
    uint32_t length = 5;
    uint32_t more = 5;
    EXPECT_EQ(quil_scp_data_receive(plain.scp, 0, buffer, 4, &length, &more), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(more, 0u);
    EXPECT_EQ(quil_scp_data_receive(plain.scp, 8, buffer, 4, &length, &more), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_scp_apdu_flush(plain.scp, 8), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_scp_apdu_flush(nullptr, 0), QUIL_ERR_NULL_PTR);
}

// Data goes out on an open channel only: while the handshake or a reset is under way the
// send is refused and nothing is sent, whatever the state it finds.
TEST_F(ScpChannels, SendsBeforeTheChannelIsOpenAreRefusedAndSendNothing) {
    struct Case {
        const char* name;
        std::function<void()> reach;
        bool byClient;
        quil_scp_state state;
    };
    const Case cases[] = {
        {"client in CONNECT", [this] { ASSERT_EQ(client().connect(2), QUIL_OK); }, true,
         QUIL_SCP_STATE_CONNECT},
        {"server in CONNECT", [this] { ASSERT_EQ(server().connect(2), QUIL_OK); }, false,
         QUIL_SCP_STATE_CONNECT},
        {"server in CONNECT_PENDING",
         [this] { ASSERT_EQ(server().receive(scpHandshake(2, QUIL_SCP_TYPE_INVITE)), QUIL_OK); },
         false, QUIL_SCP_STATE_CONNECT_PENDING},
        {"client in RESET_PENDING",
         [this] {
             ASSERT_EQ(client().connect(2), QUIL_OK);
             ASSERT_EQ(quil_scp_sess_reset(client().scp, 2), QUIL_OK);
         },
         true, QUIL_SCP_STATE_RESET_PENDING},
    };
    const std::vector<uint8_t> apdu = scpApdu(10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makePair();
        c.reach();
        ScpEndpoint& sender = c.byClient ? client() : server();
        ASSERT_EQ(sender.state(2), c.state);
        (void)sender.takeSent();
        uint32_t sent = 99;
        EXPECT_EQ(quil_scp_data_send(sender.scp, 2, apdu.data(), 10, &sent), QUIL_ERR_NOT_INIT);
        EXPECT_EQ(sent, 0u);
        EXPECT_EQ(sender.sentCount(), 0u);
        EXPECT_EQ(sender.state(2), c.state);
        client_.reset();
        server_.reset();
    }
}

TEST_F(ScpChannels, InvalidEventsLeaveTheStateAndReturnNotInit) {
    makePair();
    EventLogCapture log(QUIL_EVENT_CAT_SCP);
    EXPECT_EQ(client().receive(scpHandshake(0, QUIL_SCP_TYPE_OK)), QUIL_OK);  // ignored in READY
    ASSERT_EQ(client().connect(0), QUIL_OK);
    EXPECT_EQ(client().connect(0), QUIL_ERR_NOT_INIT);  // CLIENT_OPEN in CONNECT
    EXPECT_EQ(client().state(0), QUIL_SCP_STATE_CONNECT);
    log.close();
    EXPECT_TRUE(
        log.contains("channel_fsm_ready_process: received SCP_EVENT_OK in READY state - ignoring"));
    EXPECT_TRUE(log.contains("channel_fsm_connect_process: Invalid message [CLIENT_OPEN]."));
}

// An expiry that finds the channel open is logged and ignored; one that finds it READY, which
// knows no invitation expiry, is refused and the invitation timer's callback says so.
TEST_F(ScpChannels, ExpiriesOutsideTheHandshakeAreLogged) {
    struct Case {
        bool open;
        void (*callback)(void*);
        std::string line;
    };
    const Case cases[] = {
        {true, scp_invite_timer_callback,
         "channel_fsm_open_process: Processing SCP_EVENT_INVITE_TIMER_EXPIRED - Ignore!!"},
        {true, scp_invite_retx_timer_callback,
         "channel_fsm_open_process: Processing SCP_EVENT_INVITE_RETX_TIMER_EXPIRED - Ignore!!"},
        {false, scp_invite_timer_callback,
         "scp_invite_timer_callback: scp_fsm() returned an error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        makePair();
        if (c.open) open(1);
        const quil_scp_state before = client().state(1);
        EventLogCapture log(QUIL_EVENT_CAT_SCP);
        c.callback(&client().scp->channels[1].inner);
        EXPECT_EQ(log.closeAndFind(c.line), std::vector<std::string>{c.line});
        EXPECT_EQ(client().state(1), before);
        EXPECT_TRUE(client().events().empty());
        EXPECT_EQ(client().sentCount(), 0u);
        client_.reset();
        server_.reset();
    }
}

// A retransmission expiry that comes after the handshake ended (in the tick that ended it, or
// before an OK or INVITE stopped the timer) is logged and changes nothing, as the channel
// waits for its open or was never opened.
TEST_F(ScpChannels, ARetransmissionExpiryAfterTheHandshakeIsLoggedAndIgnored) {
    struct Case {
        bool invited;  // the server holds the client's INVITE, not yet opened itself
        quil_scp_state state;
        std::string line;
    };
    const Case cases[] = {
        {false, QUIL_SCP_STATE_READY,
         "channel_fsm_ready_process: SCP_EVENT_INVITE_RETX_TIMER_EXPIRED after the handshake "
         "ended - ignoring"},
        {true, QUIL_SCP_STATE_CONNECT_PENDING,
         "channel_fsm_connect_pending_process: SCP_EVENT_INVITE_RETX_TIMER_EXPIRED after the "
         "handshake ended - ignoring"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        makePair();
        if (c.invited) {
            ASSERT_EQ(client().connect(1), QUIL_OK);
            ASSERT_EQ(ScpEndpoint::deliver(client(), server()), std::vector<int32_t>{QUIL_OK});
        }
        ASSERT_EQ(server().state(1), c.state);
        EventLogCapture log(QUIL_EVENT_CAT_SCP);
        scp_invite_retx_timer_callback(&server().scp->channels[1].inner);
        EXPECT_EQ(log.closeAndFind(c.line), std::vector<std::string>{c.line});
        EXPECT_EQ(server().state(1), c.state);
        EXPECT_TRUE(server().events().empty());
        EXPECT_EQ(server().sentCount(), 0u);
        client_.reset();
        server_.reset();
    }
}

// An open channel takes the peer's repeated OK quietly, and refuses to be opened again.
TEST_F(ScpChannels, AnOpenChannelIgnoresARepeatedOkAndRefusesASecondOpen) {
    makePair();
    open(1);
    EventLogCapture log(QUIL_EVENT_CAT_SCP);
    EXPECT_EQ(client().receive(scpHandshake(1, QUIL_SCP_TYPE_OK)), QUIL_OK);
    EXPECT_EQ(client().state(1), QUIL_SCP_STATE_OPEN);
    EXPECT_EQ(client().connect(1), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(client().state(1), QUIL_SCP_STATE_OPEN);
    EXPECT_TRUE(client().events().empty());
    EXPECT_EQ(client().sentCount(), 0u);
    log.close();
    EXPECT_EQ(log.texts("channel_fsm_open_process"),
              std::vector<std::string>{"channel_fsm_open_process: Invalid message [CLIENT_OPEN]."})
        << log.allText();
}

TEST(ScpModule, CallsBeforeInitAreRefused) {
    quil_scp_instance instance = reinterpret_cast<quil_scp_instance>(1);
    quil_scp_attr attr{};
    attr.rx_buf_free = [](void*, uint32_t, void*) {};
    attr.rx_memcpy = [](void*, uint32_t, uint8_t*, const uint8_t*, uint32_t) {};
    attr.wr_ptr_calc = [](void*, uint32_t, void*, uint32_t, uint8_t**) {};
    attr.rd_ptr_calc = [](void*, uint32_t, void*, uint32_t, const uint8_t**) {};
    attr.tx_memcpy = [](void*, uint32_t, uint8_t*, const uint8_t*, uint32_t) {};
    attr.buf_get = [](void*, uint32_t, void**, uint32_t) { return int32_t{QUIL_OK}; };
    attr.seg_out = [](void*, uint32_t, void*, uint32_t) {};
    EXPECT_EQ(quil_scp_create(&instance, &attr), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(instance, nullptr);
    uint8_t byte = 0;
    uint32_t sent = 0;
    EXPECT_EQ(quil_scp_data_send(nullptr, 0, &byte, 1, &sent), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_scp_rx_pkt_process(nullptr, &byte, 1), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_scp_sess_connect(nullptr, 0, nullptr, nullptr), QUIL_ERR_NOT_INIT);
}

TEST_F(ScpChannels, SecondInitIsRefused) {
    EXPECT_EQ(quil_scp_init(), QUIL_ERR_NOT_INIT);
    EXPECT_TRUE(quil_scp_is_initialized());
}

// Senders on two channels of each side, while the receive side of each endpoint runs on a
// thread of its own and reads every APDU from its completion event.
TEST_F(ScpChannels, ConcurrentSendsAndReceivesOnSeveralChannels) {
    makePair();
    open(0);
    open(1);
    client().readInCallback = true;
    server().readInCallback = true;
    constexpr int kApdus = 40;
    std::atomic<bool> sending{true};
    auto pump = [&](ScpEndpoint& from, ScpEndpoint& to) {
        while (sending.load() || from.sentCount() != 0) {
            for (int32_t rc : ScpEndpoint::deliver(from, to)) EXPECT_EQ(rc, QUIL_OK);
            from.waitForSent();
        }
    };
    auto send = [](ScpEndpoint& side, uint32_t channel) {
        for (int i = 0; i < kApdus; ++i) {
            const std::vector<uint8_t> apdu = scpApdu(150 + static_cast<uint32_t>(i), i);
            uint32_t sent = 0;
            EXPECT_EQ(quil_scp_data_send(side.scp, channel, apdu.data(),
                                         static_cast<uint32_t>(apdu.size()), &sent),
                      QUIL_OK);
        }
    };
    std::thread up(pump, std::ref(client()), std::ref(server()));
    std::thread down(pump, std::ref(server()), std::ref(client()));
    std::vector<std::thread> senders;
    for (uint32_t channel : {0u, 1u}) {
        senders.emplace_back(send, std::ref(client()), channel);
        senders.emplace_back(send, std::ref(server()), channel);
    }
    for (auto& t : senders) t.join();
    sending = false;
    client().wake();
    server().wake();
    up.join();
    down.join();
    for (ScpEndpoint* side : {&client(), &server()}) {
        const auto events = side->events();
        ASSERT_EQ(events.size(), 2u * kApdus);
        int next[2] = {0, 0};
        for (const ScpEvent& e : events) {
            const int i = next[e.channel]++;
            EXPECT_EQ(e.apdu, scpApdu(150 + static_cast<uint32_t>(i), i));
        }
    }
}

// Every event and state of a channel's machine has its own name, in number order; the
// numbers past the last have none.
TEST(ScpNames, EveryEventAndStateByNumber) {
    const char* const events[] = {"RX_DATA_EVENT",
                                  "RX_DATA",
                                  "INVITE",
                                  "INVITE_TIMER_EXPIRED",
                                  "INVITE_RETX_TIMER_EXPIRED",
                                  "OK",
                                  "RESET",
                                  "CLIENT_OPEN",
                                  "SERVER_OPEN"};
    ASSERT_EQ(std::size(events), size_t{SCP_EVENT_COUNT});
    for (uint32_t event = 0; event < SCP_EVENT_COUNT; ++event) {
        EXPECT_STREQ(scp_event_name(event), events[event]) << event;
    }
    const char* const states[] = {"READY", "CONNECT", "CONNECT_PENDING", "RESET_PENDING", "OPEN"};
    ASSERT_EQ(std::size(states), size_t{QUIL_SCP_STATE_OPEN} + 1);
    for (uint32_t state = 0; state < std::size(states); ++state) {
        EXPECT_STREQ(scp_state_name(state), states[state]) << state;
    }
    for (const uint32_t outside : {uint32_t{SCP_EVENT_COUNT}, 0xFFFFFFFFu}) {
        EXPECT_STREQ(scp_event_name(outside), "UNKNOWN") << outside;
    }
    for (const uint32_t outside : {uint32_t{QUIL_SCP_STATE_OPEN} + 1, 0xFFFFFFFFu}) {
        EXPECT_STREQ(scp_state_name(outside), "UNKNOWN") << outside;
    }
}

}  // namespace
