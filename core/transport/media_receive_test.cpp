#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "core/runtime/event_log.h"
#include "core/transport/media_transport_internal.h"
#include "core/transport/media_transport_testing.h"
#include "core/transport/session_key_crypto.h"
#include "testing/support/blocked_threads.h"
#include "testing/support/deadline.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"

namespace {

using namespace std::chrono_literals;

using vorna::testing::aThreadWaitsIn;
using vorna::testing::Deliveries;
using vorna::testing::mediaPacket;
using vorna::testing::protectedDatagram;
using vorna::testing::UdpPeer;

constexpr uint32_t kSpi = 0x00C0FFEE;

// The receive threads with a peer on loopback.
class MediaReceive : public vorna::testing::MediaTransportTest {
protected:
    // Connects, configures and lets the receive side start (after a first datagram out).
    uint16_t start(uint32_t algorithm) {
        const uint16_t port = connectTo(peer_);
        configure(algorithm, &tx_, &host_, kSpi);
        EXPECT_EQ(quil_gmac_enable_rx(1), QUIL_OK);
        (void)send(mediaPacket(9, 12), true);
        EXPECT_FALSE(peer_.receive().empty());
        return port;
    }

    UdpPeer peer_;
    vgmac_crypt_state tx_ = vorna::testing::fixedState(0x31, 0x71, 1);
    vgmac_crypt_state host_ = vorna::testing::fixedState(kSpi, 0x5A175A17, 40);
};

TEST_F(MediaReceive, DeliversAuthenticPacketsAndDropsTheRest) {
    const uint16_t port = start(VGMAC_ALGORITHM_AES_256_GCM);
    vgmac_crypt_state stranger = vorna::testing::fixedState(0x999, 0x5A175A17, 40);
    std::vector<uint8_t> tampered = protectedDatagram(&host_, mediaPacket(13, 12));
    tampered[20] ^= 1;
    peer_.sendTo(port, protectedDatagram(&host_, mediaPacket(2, 60)));
    peer_.sendTo(port, protectedDatagram(&stranger, mediaPacket(2, 12)));  // wrong SPI
    peer_.sendTo(port, tampered);
    peer_.sendTo(port, {1, 2, 3});  // too short to authenticate
    peer_.sendTo(port, protectedDatagram(&host_, mediaPacket(13, 28)));
    const auto packets = Deliveries::instance().waitFor(2);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].media, mediaPacket(2, 60));
    EXPECT_EQ(packets[0].classification, 3u);
    EXPECT_EQ(packets[0].length, 96u + VGMAC_WIRE_OVERHEAD);
    EXPECT_EQ(packets[0].transport_word, 0u);
    uint16_t ip_length = 0;
    std::memcpy(&ip_length, packets[0].prefix_ip.data(), 2);
    EXPECT_EQ(ip_length, 80) << "media length + 20, host byte order";
    EXPECT_EQ(packets[0].prefix_ip[7], 50) << "the emulated protocol byte";
    EXPECT_EQ(packets[1].media, mediaPacket(13, 28));
    EXPECT_EQ(packets[1].classification, 7u);
}

TEST_F(MediaReceive, TransportWordIsHandedOn) {
    // Before the receive thread starts: it places each datagram by this setting.
    ASSERT_EQ(quil_gmac_enable_transport_header(1), QUIL_OK);
    const uint16_t port = start(VGMAC_ALGORITHM_AES_256_GCM);
    std::vector<uint8_t> datagram = {0x93, 0x02, 0x00, 0x00};
    const std::vector<uint8_t> body = protectedDatagram(&host_, mediaPacket(9, 12));
    datagram.insert(datagram.end(), body.begin(), body.end());
    peer_.sendTo(port, datagram);
    const auto packets = Deliveries::instance().waitFor(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].transport_word, 0x93020000u);
    EXPECT_EQ(packets[0].media, mediaPacket(9, 12));
    EXPECT_EQ(packets[0].length, 52u + VGMAC_WIRE_OVERHEAD);
}

// With the transport word on, a datagram that holds no more than the word carries no media
// packet: it is dropped, not handed on with a length of nothing or less.
TEST_F(MediaReceive, DatagramsNoLongerThanTheTransportWordAreDropped) {
    ASSERT_EQ(quil_gmac_enable_transport_header(1), QUIL_OK);
    const uint16_t port = start(VGMAC_ALGORITHM_NONE);
    peer_.sendTo(port, {0x93, 0x02, 0x00});
    peer_.sendTo(port, {0x93, 0x02, 0x00, 0x00});
    std::vector<uint8_t> datagram = {0x93, 0x02, 0x00, 0x00};
    const std::vector<uint8_t> media = mediaPacket(9, 20);
    datagram.insert(datagram.end(), media.begin(), media.end());
    peer_.sendTo(port, datagram);
    const auto packets = Deliveries::instance().waitFor(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].media, media);
}

// A reconnection switches the transport word while the receive thread already waits on the
// new socket: the datagram that ends that wait is placed by the setting it arrives under, not
// by the one the wait began with (the host's first answer would be lost).
TEST_F(MediaReceive, ATransportWordSwitchedDuringAWaitingReadIsFollowed) {
    const uint16_t port = start(VGMAC_ALGORITHM_AES_256_GCM);
    struct Case {
        uint8_t word_enabled;
        uint8_t seed;
    };
    size_t delivered = 0;
    for (const Case& c : {Case{1, 1}, Case{0, 2}}) {
        ASSERT_TRUE(vorna::testing::eventually([] { return aThreadWaitsIn(SYS_recvfrom); }, 10s));
        ASSERT_EQ(quil_gmac_enable_transport_header(c.word_enabled), QUIL_OK);
        std::vector<uint8_t> datagram;
        if (c.word_enabled != 0) datagram = {0x93, 0x02, 0x00, 0x00};
        const std::vector<uint8_t> body = protectedDatagram(&host_, mediaPacket(9, 12, c.seed));
        datagram.insert(datagram.end(), body.begin(), body.end());
        peer_.sendTo(port, datagram);
        const auto packets = Deliveries::instance().waitFor(++delivered);
        ASSERT_EQ(packets.size(), delivered) << "word " << +c.word_enabled;
        EXPECT_EQ(packets.back().media, mediaPacket(9, 12, c.seed));
        EXPECT_EQ(packets.back().transport_word, c.word_enabled != 0 ? 0x93020000u : 0u);
        EXPECT_EQ(packets.back().length, datagram.size() + VGMAC_WIRE_OVERHEAD);
    }
}

TEST_F(MediaReceive, UnprotectedTrafficOnlyFromThePeer) {
    const uint16_t port = start(VGMAC_ALGORITHM_NONE);
    UdpPeer foreigner;
    peer_.sendTo(port, mediaPacket(9, 20, 1));
    foreigner.sendTo(port, mediaPacket(9, 20, 2));
    std::vector<uint8_t> too_long = mediaPacket(9, 1565, 3);
    peer_.sendTo(port, too_long);
    peer_.sendTo(port, mediaPacket(9, 1564, 4));
    const auto packets = Deliveries::instance().waitFor(2);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].media, mediaPacket(9, 20, 1));
    EXPECT_EQ(packets[1].media, mediaPacket(9, 1564, 4)) << "1565 bytes are dropped, 1564 pass";
}

// An unprotected datagram from the peer counts its own length in the bytes received, not the
// mark of its checked sender, and reaches the callback with the user word of its chain clear:
// the number of the connection it came under stays with the transport.
TEST_F(MediaReceive, AnUnprotectedDatagramLeavesTheTransportsMarksBehind) {
    const uint16_t port = start(VGMAC_ALGORITHM_NONE);
    const uint64_t before = vgmac_control_block().stats.rx_bytes.load();
    peer_.sendTo(port, mediaPacket(9, 20));
    const auto packets = Deliveries::instance().waitFor(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(vgmac_control_block().stats.rx_bytes.load() - before, 20u + VGMAC_WIRE_OVERHEAD);
    EXPECT_EQ(packets[0].user_word, 0u);
}

// Each datagram the receive thread drops before it reaches the packet checks leaves a line: the
// first of each cause after an open, so that a host or a stranger sending many floods nothing.
// A datagram the peer sends afterwards is delivered, which shows the ones before were read.
struct DroppedDatagrams {
    const char* name;
    bool transport_word;
    bool from_foreigner;
    std::vector<uint8_t> datagram;
    const char* line;
};

void PrintTo(const DroppedDatagrams& c, std::ostream* out) {
    *out << c.name;
}

class MediaReceiveDropReport : public MediaReceive,
                               public ::testing::WithParamInterface<DroppedDatagrams> {};

TEST_P(MediaReceiveDropReport, TheFirstDropOfACauseAfterAnOpenIsLogged) {
    const DroppedDatagrams& c = GetParam();
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
    if (c.transport_word) {
        ASSERT_EQ(quil_gmac_enable_transport_header(1), QUIL_OK);
    }
    const uint16_t port = start(VGMAC_ALGORITHM_NONE);
    UdpPeer foreigner;
    for (int i = 0; i < 3; ++i) (c.from_foreigner ? foreigner : peer_).sendTo(port, c.datagram);
    std::vector<uint8_t> good = mediaPacket(9, 20, 7);
    if (c.transport_word) good.insert(good.begin(), {0x93, 0x02, 0x00, 0x00});
    peer_.sendTo(port, good);
    ASSERT_EQ(Deliveries::instance().waitFor(1).size(), 1u);
    log.close();
    EXPECT_EQ(log.count(c.line), 1u) << log.allText();
}

INSTANTIATE_TEST_SUITE_P(
    Causes, MediaReceiveDropReport,
    ::testing::Values(
        DroppedDatagrams{"foreign_sender", false, true, mediaPacket(9, 20, 2),
                         "process_rx_path_vorna_sock: Dropping an unprotected datagram from a "
                         "sender other than the peer (reported once per open)."},
        DroppedDatagrams{"too_long", false, false, mediaPacket(9, 1565, 3),
                         "process_rx_path_vorna_sock: Dropping a datagram longer than its "
                         "receive buffer (reported once per open)."},
        DroppedDatagrams{"shorter_than_the_transport_word",
                         true,
                         false,
                         {0x93, 0x02, 0x00},
                         "process_rx_path_vorna_sock: Dropping a datagram of 3 bytes, shorter "
                         "than its transport header (reported once per open)."}),
    [](const ::testing::TestParamInfo<DroppedDatagrams>& info) { return info.param.name; });

// A datagram that fails authentication is dropped though its header and pad byte would pass
// the later checks: its tag's second last byte, read as the pad count, is at most 3.
TEST_F(MediaReceive, AnUnauthenticDatagramIsDroppedWhateverItsBytes) {
    const uint16_t port = start(VGMAC_ALGORITHM_AES_256_GCM);
    std::vector<uint8_t> forged;
    for (int i = 0; i < 4096 && forged.empty(); ++i) {
        std::vector<uint8_t> datagram = protectedDatagram(&host_, mediaPacket(2, 12));
        if (datagram[datagram.size() - 2] <= 3) forged = datagram;
    }
    ASSERT_FALSE(forged.empty());
    forged[20] ^= 1;
    peer_.sendTo(port, forged);
    peer_.sendTo(port, protectedDatagram(&host_, mediaPacket(13, 28)));
    const auto packets = Deliveries::instance().waitFor(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].media, mediaPacket(13, 28));
}

// An empty datagram is returned at once: it never reaches the packet checks.
TEST_F(MediaReceive, AnEmptyDatagramIsLeftAtTheSocket) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
    const uint16_t port = start(VGMAC_ALGORITHM_NONE);
    peer_.sendTo(port, {});
    peer_.sendTo(port, mediaPacket(9, 20));
    const auto packets = Deliveries::instance().waitFor(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].media, mediaPacket(9, 20));
    log.close();
    EXPECT_FALSE(log.contains("pkt_rx_process_thread_entry: classify_and_decrypt() failed!"))
        << log.allText();
}

// A datagram taken while the protection was on was not checked for its sender. When the
// protection goes off before the packet thread comes to it, it is dropped, not handed on as
// if the peer had sent it; the peer's next datagram is.
TEST_F(MediaReceive, ADatagramTakenUnderProtectionIsNotHandedOnWithoutIt) {
    const uint16_t port = start(VGMAC_ALGORITHM_AES_256_GCM);
    Deliveries::instance().hold();
    peer_.sendTo(port, protectedDatagram(&host_, mediaPacket(2, 60)));
    ASSERT_EQ(Deliveries::instance().waitFor(1).size(), 1u) << "the packet thread is held";
    UdpPeer foreigner;
    foreigner.sendTo(port, mediaPacket(9, 20, 2));
    vgmac_cblk& cb = vgmac_control_block();
    ASSERT_TRUE(vorna::testing::eventually([&] { return cb.rx_queue.size() == 1; }, 10s));
    configure(VGMAC_ALGORITHM_NONE, nullptr, nullptr, 0);
    peer_.sendTo(port, mediaPacket(9, 20, 3));
    ASSERT_TRUE(vorna::testing::eventually([&] { return cb.rx_queue.size() == 2; }, 10s));
    Deliveries::instance().release();
    const auto packets = Deliveries::instance().waitFor(2);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[1].media, mediaPacket(9, 20, 3)) << "the foreigner's datagram is dropped";
}

// Without protection a datagram is vouched for by its sender being the peer of the connection
// it arrived under. One that the last host sent, checked and queued before the socket was
// closed and the next connection made, is not handed to the next connection: the next host's
// own datagram is, as in a first session.
TEST_F(MediaReceive, AnEarlierHostsQueuedDatagramIsNotHandedToTheNextConnection) {
    const uint16_t port = start(VGMAC_ALGORITHM_NONE);
    Deliveries::instance().hold();
    peer_.sendTo(port, mediaPacket(9, 20, 1));
    ASSERT_EQ(Deliveries::instance().waitFor(1).size(), 1u) << "the packet thread is held";
    peer_.sendTo(port, mediaPacket(9, 20, 2));
    vgmac_cblk& cb = vgmac_control_block();
    ASSERT_TRUE(vorna::testing::eventually([&] { return cb.rx_queue.size() == 1; }, 10s));
    ASSERT_EQ(quil_vgmac_close_vorna_sock(), QUIL_OK);
    UdpPeer next_host;
    const uint16_t next_port = connectTo(next_host);
    configure(VGMAC_ALGORITHM_NONE, &tx_, &host_, kSpi);
    next_host.sendTo(next_port, mediaPacket(9, 20, 3));
    ASSERT_TRUE(vorna::testing::eventually([&] { return cb.rx_queue.size() == 2; }, 10s));
    Deliveries::instance().release();
    const auto packets = Deliveries::instance().waitFor(2);
    ASSERT_GE(packets.size(), 2u);
    EXPECT_EQ(packets[1].media, mediaPacket(9, 20, 3)) << "the earlier host's datagram is dropped";
    EXPECT_EQ(packets.size(), 2u);
}

// While the packet thread is held the receive thread queues what the peer sends; once the
// queue is full a further datagram is dropped, logged and its descriptor given back, and the
// queued ones arrive whole, in order, followed by what comes after.
TEST_F(MediaReceive, ADatagramBeyondAFullQueueIsDroppedAndTheQueuedOnesArrive) {
    const uint16_t port = start(VGMAC_ALGORITHM_NONE);
    const auto freeLarge = [] {
        uint32_t n = 0;
        return quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &n) == QUIL_OK ? n : 0;
    };
    const uint32_t free_before = freeLarge();
    Deliveries::instance().hold();
    peer_.sendTo(port, mediaPacket(9, 20, 0));
    ASSERT_EQ(Deliveries::instance().waitFor(1).size(), 1u) << "the packet thread is held";
    vgmac_cblk& cb = vgmac_control_block();
    constexpr uint32_t kBatch = 128;  // well within the socket's receive buffer
    for (uint32_t queued = 0; queued < VGMAC_RX_QUEUE_DEPTH; queued += kBatch) {
        for (uint32_t i = queued; i < queued + kBatch; ++i) {
            peer_.sendTo(port, mediaPacket(9, 20, static_cast<uint8_t>(i + 1)));
        }
        ASSERT_TRUE(
            vorna::testing::eventually([&] { return cb.rx_queue.size() == queued + kBatch; }, 10s));
    }
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
    constexpr uint32_t kDropped = 32;
    for (uint32_t i = 0; i < kDropped; ++i) peer_.sendTo(port, mediaPacket(9, 30, 0xEE));
    const std::string full =
        "process_rx_path_vorna_sock: Packet queue full! Throwing away received packet ...";
    ASSERT_TRUE(vorna::testing::eventually([&] { return log.count(full) == kDropped; }, 10s));
    log.close();
    EXPECT_EQ(log.find(full)->level, QUIL_EVENT_LEVEL_ERROR);
    EXPECT_EQ(cb.rx_queue.size(), static_cast<uint32_t>(VGMAC_RX_QUEUE_DEPTH));
    Deliveries::instance().release();
    ASSERT_EQ(Deliveries::instance().waitFor(VGMAC_RX_QUEUE_DEPTH + 1).size(),
              VGMAC_RX_QUEUE_DEPTH + 1u)
        << "the queue drained";
    peer_.sendTo(port, mediaPacket(9, 40, 0x77));
    const auto packets = Deliveries::instance().waitFor(VGMAC_RX_QUEUE_DEPTH + 2);
    ASSERT_EQ(packets.size(), VGMAC_RX_QUEUE_DEPTH + 2u);
    for (uint32_t i = 0; i <= VGMAC_RX_QUEUE_DEPTH; ++i) {
        ASSERT_EQ(packets[i].media, mediaPacket(9, 20, static_cast<uint8_t>(i))) << i;
    }
    EXPECT_EQ(packets.back().media, mediaPacket(9, 40, 0x77)) << "the dropped ones stay gone";
    // The receive thread may hold one for its next read that it did not hold at the start.
    EXPECT_TRUE(vorna::testing::eventually([&] { return freeLarge() + 1 >= free_before; }, 10s))
        << free_before - freeLarge() << " descriptors not given back";
}

// With protection on, authentication and the SPI alone decide: the sender's address does not.
TEST_F(MediaReceive, ProtectedTrafficPassesFromAnyAddress) {
    const uint16_t port = start(VGMAC_ALGORITHM_AES_256_GCM);
    UdpPeer foreigner;
    foreigner.sendTo(port, protectedDatagram(&host_, mediaPacket(2, 60)));
    const auto packets = Deliveries::instance().waitFor(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].media, mediaPacket(2, 60));
}

// Large buffers shorter than the longest datagram taken: a datagram longer than the room left
// in its buffer was cut short by the socket, and is dropped instead of handed on with the
// length the socket reports (bytes past the buffer's end).
class MediaReceiveSmallBuffers : public MediaReceive {
protected:
    static constexpr quil_desc_config kSmallPools{60, 256, 1024, 256};
    const quil_desc_config& pools() const override { return kSmallPools; }
};

TEST_F(MediaReceiveSmallBuffers, ADatagramLongerThanItsBufferIsDropped) {
    const uint16_t port = start(VGMAC_ALGORITHM_NONE);
    peer_.sendTo(port, mediaPacket(9, 1200, 5));  // from offset 36: past the 1024-byte buffer
    peer_.sendTo(port, mediaPacket(9, 988, 6));   // ends at the buffer's last byte
    // Datagrams are handled in the order they arrive: the first delivery is the second one.
    const auto packets = Deliveries::instance().waitFor(1);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.front().media, mediaPacket(9, 988, 6)) << "the cut datagram is dropped";
}

// A read begun with the transport word on reads four bytes earlier into its buffer: when the
// word goes off meanwhile, a datagram that no longer fits behind the header is dropped as too
// long (said once), not moved past the buffer's end; the next read takes one that fits.
TEST_F(MediaReceiveSmallBuffers, ADatagramThatNoLongerFitsOnceTheWordGoesOffIsDropped) {
    ASSERT_EQ(quil_gmac_enable_transport_header(1), QUIL_OK);
    const uint16_t port = start(VGMAC_ALGORITHM_NONE);
    ASSERT_TRUE(vorna::testing::eventually([] { return aThreadWaitsIn(SYS_recvfrom); }, 10s));
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
    ASSERT_EQ(quil_gmac_enable_transport_header(0), QUIL_OK);
    peer_.sendTo(port, mediaPacket(9, 990, 7));  // from offset 32 it fits; from 36 it would not
    peer_.sendTo(port, mediaPacket(9, 988, 8));
    const auto packets = Deliveries::instance().waitFor(1);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.front().media, mediaPacket(9, 988, 8)) << "the first is dropped";
    EXPECT_EQ(packets.front().transport_word, 0u);
    log.close();
    EXPECT_EQ(log.count("process_rx_path_vorna_sock: Dropping a datagram longer than its receive "
                        "buffer (reported once per open)."),
              1u)
        << log.allText();
}

// With the transport word on, the word counts towards the 1564 bytes a datagram may have.
TEST_F(MediaReceive, WithTheTransportWordADatagramOfMoreThan1564BytesInAllIsDropped) {
    ASSERT_EQ(quil_gmac_enable_transport_header(1), QUIL_OK);
    const uint16_t port = start(VGMAC_ALGORITHM_NONE);
    for (const auto& [total, seed] : {std::pair<size_t, uint8_t>{1565, 3}, {1564, 4}}) {
        std::vector<uint8_t> datagram = {0x93, 0x02, 0x00, 0x00};
        const std::vector<uint8_t> media = mediaPacket(9, total - 4, seed);
        datagram.insert(datagram.end(), media.begin(), media.end());
        peer_.sendTo(port, datagram);
    }
    // Datagrams are handled in the order they arrive: the first delivery is the second one.
    const auto packets = Deliveries::instance().waitFor(1);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.front().media, mediaPacket(9, 1560, 4));
}

// The receive thread reads what the socket holds in batches; a burst of many batches, with
// too-long datagrams that end a batch early among them, arrives whole and in order.
TEST_F(MediaReceive, ABurstOfManyBatchesArrivesWholeAndInOrder) {
    const uint16_t port = start(VGMAC_ALGORITHM_NONE);
    constexpr uint8_t kBurst = 100;
    for (uint8_t i = 0; i < kBurst; ++i) {
        if (i % 7 == 3) peer_.sendTo(port, mediaPacket(9, 1565, i));  // dropped by the reader
        peer_.sendTo(port, mediaPacket(9, 40, i));
    }
    const auto packets = Deliveries::instance().waitFor(kBurst);
    ASSERT_EQ(packets.size(), kBurst);
    for (uint8_t i = 0; i < kBurst; ++i) EXPECT_EQ(packets[i].media, mediaPacket(9, 40, i)) << +i;
}

// Without the transport word the largest datagram taken ends exactly at its buffer's end: a
// longer one must be dropped without a byte written past it, into the next buffer of the pool.
TEST_F(MediaReceive, ATooLongDatagramNeverWritesPastItsBuffer) {
    const uint16_t port = start(VGMAC_ALGORITHM_NONE);
    ASSERT_TRUE(vorna::testing::eventually([] { return aThreadWaitsIn(SYS_recvfrom); }, 10s));
    // The receive thread waits with its buffer; every other large buffer is held here, marked.
    const std::vector<uint8_t> too_long = mediaPacket(9, 1565, 3);
    const uint8_t mark = static_cast<uint8_t>(too_long.back() + 1);
    std::vector<quil_desc*> held;
    for (quil_desc* d = nullptr; quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d) == QUIL_OK;) {
        d->buffer[0] = mark;
        held.push_back(d);
    }
    peer_.sendTo(port, too_long);
    peer_.sendTo(port, mediaPacket(9, 20, 4));  // read into the buffer the drop gave back
    const auto packets = Deliveries::instance().waitFor(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].media, mediaPacket(9, 20, 4));
    size_t overwritten = 0;
    for (quil_desc* d : held) {
        if (d->buffer[0] != mark) ++overwritten;
        ASSERT_EQ(quil_desc_put(d), QUIL_OK);
    }
    EXPECT_EQ(overwritten, 0u);
}

TEST_F(MediaReceive, ClosingTheSocketWakesTheReceiveThread) {
    const uint16_t port = start(VGMAC_ALGORITHM_NONE);
    peer_.sendTo(port, mediaPacket(9, 20));
    ASSERT_EQ(Deliveries::instance().waitFor(1).size(), 1u);  // the thread is in its receive loop
    // Closed only once the thread waits in its receive: a close before that is seen by the
    // next receive as a socket gone, not as a wait cut short.
    ASSERT_TRUE(vorna::testing::eventually([] { return aThreadWaitsIn(SYS_recvfrom); }, 10s));
    const uint32_t before = vgmac_test_rx_interrupted_count();
    vorna::testing::returnsWithin(10s, "quil_vgmac_close_vorna_sock",
                                  [] { EXPECT_EQ(quil_vgmac_close_vorna_sock(), QUIL_OK); });
    EXPECT_TRUE(
        vorna::testing::eventually([&] { return vgmac_test_rx_interrupted_count() > before; }, 10s))
        << "the receive blocked in the socket ended when the socket closed";
    vorna::testing::returnsWithin(10s, "quil_gmac_exit", [] { quil_gmac_exit(); });
}

// The packet thread is held inside the receive callback, past the stop's grace, as the
// transport exits: the exit goes on without it and frees the transport, the thread, let go,
// leaves without touching what the exit freed, and the next exit deletes it.
TEST_F(MediaReceive, AnExitWhileTheCallbackHoldsTheDeliveryGoesOnWithoutIt) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
    const uint16_t port = start(VGMAC_ALGORITHM_NONE);
    Deliveries::instance().hold();
    peer_.sendTo(port, mediaPacket(9, 20));
    ASSERT_EQ(Deliveries::instance().waitFor(1).size(), 1u);  // held in the callback
    quil_rtos_test_set_stop_grace(50);
    vorna::testing::returnsWithin(10s, "quil_gmac_exit", [] {
        EXPECT_EQ(quil_vgmac_close_vorna_sock(), QUIL_OK);
        EXPECT_EQ(quil_vgmac_close(), QUIL_OK);
        quil_gmac_exit();
    });
    // Let go, the thread may take a while to end on a loaded machine: the usual grace.
    quil_rtos_test_set_stop_grace(0);
    Deliveries::instance().release();
    vorna::testing::returnsWithin(10s, "the next quil_gmac_exit", [] { quil_gmac_exit(); });
    log.close();
    EXPECT_EQ(log.count("vgmac packet thread did not end"), 1u);
}

// The first thread to reach a point of the transport is held there (or only noted, when not
// holding) until the test lets it go; later ones pass.
class FirstAt {
public:
    explicit FirstAt(vgmac_test_point point, bool hold = true) : point_(point), hold_(hold) {
        vgmac_test_set_hook(point_, &FirstAt::reach, this);
    }
    ~FirstAt() {
        vgmac_test_set_hook(point_, nullptr, nullptr);
        release();
    }
    FirstAt(const FirstAt&) = delete;
    FirstAt& operator=(const FirstAt&) = delete;

    bool reached() {
        std::lock_guard lock(mutex_);
        return reached_;
    }
    bool waitReached() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return reached_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    static void reach(void* context) {
        auto* self = static_cast<FirstAt*>(context);
        std::unique_lock lock(self->mutex_);
        if (self->reached_) return;
        self->reached_ = true;
        self->changed_.notify_all();
        if (self->hold_) self->changed_.wait(lock, [self] { return self->released_; });
    }

    const vgmac_test_point point_;
    const bool hold_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool released_ = false;
};

// A close that lands between two reads of a batch ends the receive loop's use of the socket
// as a close does: the owner is not told of a broken socket, so it does not end the session.
// The read that found the socket gone is still logged at critical level.
TEST_F(MediaReceive, ACloseBetweenTwoReadsIsNoSocketFailure) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
    const uint16_t port = start(VGMAC_ALGORITHM_NONE);
    FirstAt between(VGMAC_TEST_BETWEEN_READS);
    peer_.sendTo(port, mediaPacket(9, 20));
    ASSERT_TRUE(between.waitReached()) << "the first read of a batch took the datagram";
    const uint32_t before = vgmac_test_rx_interrupted_count();
    ASSERT_EQ(quil_vgmac_close_vorna_sock(), QUIL_OK);
    between.release();
    ASSERT_TRUE(vorna::testing::eventually(
        [&] { return vgmac_test_rx_interrupted_count() > before || !causes().empty(); }, 10s))
        << "the next read found the socket closed";
    EXPECT_TRUE(causes().empty());
    log.close();
    EXPECT_FALSE(log.contains("Vorna UDP Rx loop exited due to a socket error!"));
    const auto closing =
        log.find("process_rx_path_vorna_sock() not receiving; UDP socket is closing.");
    ASSERT_TRUE(closing.has_value()) << log.allText();
    EXPECT_EQ(closing->level, QUIL_EVENT_LEVEL_CRITICAL);
}

// The transport word handed on follows the setting at delivery: one switched off after the
// datagram was read, before it was delivered, hands on 0.
TEST_F(MediaReceive, ATransportWordSwitchedOffBeforeDeliveryIsNotHandedOn) {
    ASSERT_EQ(quil_gmac_enable_transport_header(1), QUIL_OK);
    const uint16_t port = start(VGMAC_ALGORITHM_AES_256_GCM);
    FirstAt link_read(VGMAC_TEST_LINK_READ);
    std::vector<uint8_t> datagram = {0x93, 0x02, 0x00, 0x00};
    const std::vector<uint8_t> body = protectedDatagram(&host_, mediaPacket(9, 12));
    datagram.insert(datagram.end(), body.begin(), body.end());
    peer_.sendTo(port, datagram);
    ASSERT_TRUE(link_read.waitReached());
    ASSERT_EQ(quil_gmac_enable_transport_header(0), QUIL_OK);
    link_read.release();
    const auto packets = Deliveries::instance().waitFor(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].transport_word, 0u);
    EXPECT_EQ(packets[0].media, mediaPacket(9, 12));
}

// A datagram taken while the protection is not configured is dropped, unprotected as it is.
TEST_F(MediaReceive, NothingIsDeliveredWhileTheProtectionIsReleased) {
    const uint16_t port = start(VGMAC_ALGORITHM_NONE);
    ASSERT_EQ(quil_gmac_crypt_release(), QUIL_OK);
    {
        FirstAt link_read(VGMAC_TEST_LINK_READ, false);
        peer_.sendTo(port, mediaPacket(9, 20, 1));
        ASSERT_TRUE(link_read.waitReached());
    }
    configure(VGMAC_ALGORITHM_NONE, &tx_, &host_, kSpi);  // after the pass that judged it
    peer_.sendTo(port, mediaPacket(9, 20, 2));
    const auto packets = Deliveries::instance().waitFor(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].media, mediaPacket(9, 20, 2));
}

// The receive call fails once with the error set here, then receives as the socket layer does.
std::atomic<int32_t> g_receive_failure{0};
int32_t receiveFailingOnce(quil_socket socket, void* buffer, int32_t length, int32_t flags,
                           int32_t* received, quil_sockaddr* from, int32_t* from_len) {
    const int32_t failure = g_receive_failure.exchange(0);
    if (failure != 0) {
        *received = 0;
        return failure;
    }
    return quil_sock_recvfrom(socket, buffer, length, flags, received, from, from_len);
}

// A read fails (connection reset, or an error that gives the socket up) just as the owner
// closes the socket and opens the next one. The failure belongs to the socket that went: it
// neither closes the next socket nor tells its owner of a broken socket, which would end the
// new session.
class MediaReceiveFailure : public MediaReceive, public ::testing::WithParamInterface<int32_t> {
protected:
    void TearDown() override {
        vgmac_test_set_recvfrom(nullptr);
        MediaReceive::TearDown();
    }
};

TEST_P(MediaReceiveFailure, AFailureAcrossACloseAndReopenStaysWithTheOldSocket) {
    g_receive_failure = GetParam();
    vgmac_test_set_recvfrom(&receiveFailingOnce);
    FirstAt judged(VGMAC_TEST_ERROR_JUDGED);
    (void)start(VGMAC_ALGORITHM_NONE);
    ASSERT_TRUE(judged.waitReached()) << "the first read failed while its socket was open";
    ASSERT_EQ(quil_vgmac_close_vorna_sock(), QUIL_OK);
    const uint16_t port = connectTo(peer_);  // the next connection, with its own socket
    configure(VGMAC_ALGORITHM_NONE, &tx_, &host_, kSpi);
    ASSERT_TRUE(causes().empty());
    judged.release();
    peer_.sendTo(port, mediaPacket(9, 20, 8));
    const auto packets = Deliveries::instance().waitFor(1);
    ASSERT_EQ(packets.size(), 1u) << "the next socket is open and receives";
    EXPECT_EQ(packets[0].media, mediaPacket(9, 20, 8));
    EXPECT_TRUE(causes().empty()) << "its owner heard nothing of the socket before";
}

INSTANTIATE_TEST_SUITE_P(Errors, MediaReceiveFailure,
                         ::testing::Values(QUIL_WSAECONNRESET, QUIL_WSAENETDOWN));

// A read that gives the socket up tells the owner; only a connection reset also closes it.
class MediaReceiveGiveUp : public MediaReceiveFailure {};

TEST_P(MediaReceiveGiveUp, TheOwnerIsToldAndOnlyAConnectionResetClosesTheSocket) {
    g_receive_failure = GetParam();
    vgmac_test_set_recvfrom(&receiveFailingOnce);
    (void)start(VGMAC_ALGORITHM_NONE);
    ASSERT_TRUE(vorna::testing::eventually([this] { return !causes().empty(); }, 10s));
    EXPECT_EQ(causes(), (std::vector<int32_t>{VGMAC_CAUSE_SOCKET}));
    const bool closed = vgmac_control_block().media_socket.load() == QUIL_INVALID_SOCKET;
    EXPECT_EQ(closed, GetParam() == QUIL_WSAECONNRESET);
}

INSTANTIATE_TEST_SUITE_P(Errors, MediaReceiveGiveUp,
                         ::testing::Values(QUIL_WSAECONNRESET, QUIL_WSAENETDOWN));

// The receive errors the loop reads past: each ends one read and nothing else. The owner
// hears of no socket failure and the next datagram is delivered.
class MediaReceiveIgnoredError : public MediaReceiveFailure {};

TEST_P(MediaReceiveIgnoredError, TheNextDatagramIsDeliveredAndTheOwnerHearsNothing) {
    FirstAt judged(VGMAC_TEST_ERROR_JUDGED);
    const uint16_t port = start(VGMAC_ALGORITHM_NONE);
    g_receive_failure = GetParam();
    vgmac_test_set_recvfrom(&receiveFailingOnce);
    peer_.sendTo(port, mediaPacket(9, 20, 3));  // ends the read under way
    ASSERT_TRUE(judged.waitReached()) << "the error was read";
    judged.release();
    peer_.sendTo(port, mediaPacket(9, 20, 4));
    const auto packets = Deliveries::instance().waitFor(2);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.back().media, mediaPacket(9, 20, 4));
    EXPECT_TRUE(causes().empty());
    EXPECT_NE(vgmac_control_block().media_socket.load(), QUIL_INVALID_SOCKET);
}

INSTANTIATE_TEST_SUITE_P(Errors, MediaReceiveIgnoredError,
                         ::testing::Values(QUIL_WSAECONNREFUSED, QUIL_WSAEMSGSIZE, QUIL_WSAENOTCONN,
                                           10052 /* network reset */));

// A host whose port is gone answers each datagram with an ICMP port-unreachable. The media
// socket is not connected, so the answers end nothing: every send succeeds, the owner hears
// of no failure and the socket goes on receiving.
TEST_F(MediaReceive, PortUnreachableAnswersEndNothing) {
    const uint16_t port = start(VGMAC_ALGORITHM_AES_256_GCM);
    uint16_t gone_port = 0;
    {
        UdpPeer gone;
        gone_port = gone.port();
    }
    ASSERT_EQ(quil_vgmac_connect_vorna_sock(gone_port, QUIL_AF_INET, "127.0.0.1"), QUIL_OK);
    for (uint8_t seed = 1; seed <= 3; ++seed) {
        EXPECT_GT(send(mediaPacket(9, 12, seed), true), 0u) << +seed;
    }
    peer_.sendTo(port, protectedDatagram(&host_, mediaPacket(2, 60)));
    const auto packets = Deliveries::instance().waitFor(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].media, mediaPacket(2, 60));
    ASSERT_EQ(quil_vgmac_connect_vorna_sock(peer_.port(), QUIL_AF_INET, "127.0.0.1"), QUIL_OK);
    EXPECT_GT(send(mediaPacket(9, 12, 9), true), 0u);
    EXPECT_FALSE(peer_.receive().empty());
    EXPECT_TRUE(causes().empty());
}

// The number of the datagram socket of this process bound to `port`, or -1. Probed by call,
// so that the search opens no descriptor of its own.
int datagramDescriptorOn(uint16_t port) {
    constexpr int kDescriptorsSearched = 1024;  // a test process holds far fewer
    for (int fd = 0; fd < kDescriptorsSearched; ++fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int type = 0;
        socklen_t type_length = sizeof type;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 && type == SOCK_DGRAM) {
            return fd;
        }
    }
    return -1;
}

// The receive loop keeps the socket's handle between two reads of a batch, not its descriptor
// number: a socket that another part of the process opens on the freed number after a close
// there keeps its datagrams, and the loop's next read ends as a close.
TEST_F(MediaReceive, ANumberReusedAfterACloseBetweenReadsKeepsItsDatagrams) {
    const uint16_t port = start(VGMAC_ALGORITHM_NONE);
    const int media_fd = datagramDescriptorOn(port);
    ASSERT_GE(media_fd, 0);
    FirstAt between(VGMAC_TEST_BETWEEN_READS);
    peer_.sendTo(port, mediaPacket(9, 20));
    ASSERT_TRUE(between.waitReached()) << "the first read of a batch took the datagram";
    const uint32_t before = vgmac_test_rx_interrupted_count();
    ASSERT_EQ(quil_vgmac_close_vorna_sock(), QUIL_OK);
    ASSERT_EQ(::fcntl(media_fd, F_GETFD), -1) << "no read was under way: the close freed it";
    UdpPeer stranger;
    ASSERT_EQ(::dup2(stranger.fd(), media_fd), media_fd);
    const std::vector<uint8_t> theirs = mediaPacket(9, 24, 7);
    peer_.sendTo(stranger.port(), theirs);
    between.release();
    ASSERT_TRUE(vorna::testing::eventually(
        [&] { return vgmac_test_rx_interrupted_count() > before || !causes().empty(); }, 10s))
        << "the next read found the socket closed";
    EXPECT_TRUE(causes().empty());
    EXPECT_EQ(stranger.receive(), theirs) << "the datagram stayed with the socket it was sent to";
    ::close(media_fd);
}

// The cipher states go out of use only once a receive pass that read them has finished with
// them: their owner wipes and deletes them as soon as the release returns.
TEST_F(MediaReceive, CipherStatesAreReleasedAfterThePassUsingThem) {
    const uint16_t port = start(VGMAC_ALGORITHM_AES_256_GCM);
    FirstAt link_read(VGMAC_TEST_LINK_READ);
    FirstAt release_waits(VGMAC_TEST_PASS_WAIT, false);
    peer_.sendTo(port, protectedDatagram(&host_, mediaPacket(2, 60)));
    ASSERT_TRUE(link_read.waitReached()) << "the packet thread holds the host's state";
    auto released = std::async(std::launch::async, [this] {
        EXPECT_EQ(quil_gmac_crypt_release(), QUIL_OK);
        quil_secure_wipe(&host_, sizeof host_);  // as its owner's delete does
    });
    ASSERT_TRUE(vorna::testing::eventually([&] {
        return release_waits.reached() || released.wait_for(0s) == std::future_status::ready;
    }));
    link_read.release();
    released.get();
    const auto packets = Deliveries::instance().waitFor(1);
    ASSERT_EQ(packets.size(), 1u) << "decrypted before the state was wiped";
    EXPECT_EQ(packets[0].media, mediaPacket(2, 60));
}

// A new configuration lands while a packet of the one before is being checked against the
// receive window: the earlier packet is judged wholly by the configuration it was decrypted
// under, so its sequence number does not outlive the reset and refuse the new sender's first
// packets as far behind.
TEST_F(MediaReceive, APacketCheckedDuringAReconfigurationKeepsItsOwnWindow) {
    const uint16_t port = start(VGMAC_ALGORITHM_AES_256_GCM);
    FirstAt window_read(VGMAC_TEST_WINDOW_READ);
    FirstAt config_waits(VGMAC_TEST_PASS_WAIT, false);
    host_.sequence = 50000;
    peer_.sendTo(port, protectedDatagram(&host_, mediaPacket(2, 60)));
    ASSERT_TRUE(window_read.waitReached()) << "the earlier packet is in its window check";
    vgmac_crypt_state next_host = vorna::testing::fixedState(kSpi, 0x0BADCAFE, 90);
    auto configured = std::async(std::launch::async, [this, &next_host] {
        configure(VGMAC_ALGORITHM_AES_256_GCM, &tx_, &next_host, kSpi);
    });
    ASSERT_TRUE(vorna::testing::eventually([&] {
        return config_waits.reached() || configured.wait_for(0s) == std::future_status::ready;
    }));
    window_read.release();
    configured.get();
    next_host.sequence = 3;
    peer_.sendTo(port, protectedDatagram(&next_host, mediaPacket(13, 28)));
    const auto packets = Deliveries::instance().waitFor(2);
    ASSERT_EQ(packets.size(), 2u) << "the new sender's packet 3 passes the fresh window";
    EXPECT_EQ(packets[0].media, mediaPacket(2, 60));
    EXPECT_EQ(packets[1].media, mediaPacket(13, 28));
}

}  // namespace
