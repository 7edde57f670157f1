#include "core/transport/media_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime/event_log.h"
#include "core/runtime/rtos_clock.h"
#include "core/transport/data_manager.h"
#include "core/transport/media_transport_testing.h"
#include "testing/support/child_process.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"
#include "testing/support/failing_random.h"
#include "testing/support/runtime_test_clock.h"
#include "testing/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using vorna::testing::mediaPacket;
using vorna::testing::UdpPeer;

class MediaTransport : public vorna::testing::MediaTransportTest {};

uint32_t be32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
           uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// The plaintext the transport protects: the media packet, zero filler, the filler count, 0.
std::vector<uint8_t> protectedPlaintext(const std::vector<uint8_t>& media) {
    std::vector<uint8_t> text = media;
    const size_t pad = ((media.size() + 18 + 3) & ~size_t{3}) - media.size() - 18;
    text.insert(text.end(), pad, 0);
    text.push_back(static_cast<uint8_t>(pad));
    text.push_back(0);
    return text;
}

TEST_F(MediaTransport, SendWhileNotConnectedSendsNothing) {
    const std::vector<uint8_t> media = mediaPacket(9, 20);
    EXPECT_EQ(send(media, false), 0u);
}

TEST_F(MediaTransport, ProtectedDatagramLayout) {
    UdpPeer peer;
    connectTo(peer);
    vgmac_crypt_state tx = vorna::testing::fixedState(0x1234567, 0xA1B2C3D4, 7);
    configure(VGMAC_ALGORITHM_AES_256_GCM, &tx, &tx, 0x1234567);
    const std::vector<uint8_t> media = mediaPacket(2, 12);
    EXPECT_EQ(send(media, true), 48u + VGMAC_WIRE_OVERHEAD);
    EXPECT_EQ(send(media, true), 48u + VGMAC_WIRE_OVERHEAD);
    const std::vector<uint8_t> first = peer.receive();
    const std::vector<uint8_t> second = peer.receive();
    ASSERT_EQ(first.size(), 48u) << "16 header, 12 media, 2 filler, count, 0, 16 tag";
    ASSERT_EQ(second.size(), 48u);
    EXPECT_EQ(be32(first, 0), 0x1234567u);
    EXPECT_EQ(be32(first, 4), 0u);
    EXPECT_EQ(be32(second, 4), 1u);
    EXPECT_EQ(be32(first, 8), 0x01B2C3D4u) << "counter seeded from the salt";
    EXPECT_EQ(be32(first, 12), 0xA1B2C3D4u);
    EXPECT_EQ(be32(second, 12), 0xA1B2C3D5u) << "the counter steps by one";
    EXPECT_EQ(tx.sequence, 2u);
}

TEST_F(MediaTransport, PythonDecryptsCapturedDatagrams) {
    UdpPeer peer;
    connectTo(peer);
    vgmac_crypt_state* tx = new_vgmac_crypt_state();
    ASSERT_NE(tx, nullptr);
    configure(VGMAC_ALGORITHM_AES_256_GCM, tx, tx, tx->header_spi);
    const std::vector<std::vector<uint8_t>> medias = {mediaPacket(2, 12, 3), mediaPacket(9, 44, 9),
                                                      mediaPacket(13, 1164, 200)};
    vorna::testing::TempFolder folder("vorna_media");
    for (size_t i = 0; i < medias.size(); ++i) {
        (void)send(medias[i], true);
        folder.write("datagram" + std::to_string(i), peer.receive());
    }
    std::vector<uint8_t> keys(tx->b.key, tx->b.key + 32);
    for (int shift : {24, 16, 8, 0}) keys.push_back(static_cast<uint8_t>(tx->b.salt >> shift));
    folder.write("keys", keys);
    folder.write("decrypt.py", std::string(R"(import sys, pathlib
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
folder = pathlib.Path(sys.argv[1])
keys = (folder / "keys").read_bytes()
aead = AESGCM(keys[:32])
for i in range(int(sys.argv[2])):
    d = (folder / ("datagram%d" % i)).read_bytes()
    nonce = keys[32:36] + d[8:16]
    print(d[0:4].hex(), int.from_bytes(d[4:8], "big"), aead.decrypt(nonce, d[16:], d[0:8]).hex())
)"));
    const auto result = vorna::testing::runCommand("python3 " + folder.file("decrypt.py").string() +
                                                   " " + folder.str() + " 3");
    ASSERT_EQ(result.status, 0) << result.output;
    const auto lines = result.lines();
    ASSERT_EQ(lines.size(), medias.size());
    char spi[9];
    std::snprintf(spi, sizeof spi, "%08x", tx->header_spi);
    for (size_t i = 0; i < medias.size(); ++i) {
        std::ostringstream expected;
        expected << spi << ' ' << i << ' ';
        for (uint8_t b : protectedPlaintext(medias[i])) {
            expected << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
        }
        EXPECT_EQ(lines[i], expected.str()) << "datagram " << i;
    }
    delete_vgmac_crypt_state(tx);
}

TEST_F(MediaTransport, TransportWordPrecedesTheDatagram) {
    UdpPeer peer;
    connectTo(peer);
    configure(VGMAC_ALGORITHM_NONE, nullptr, nullptr, 0);
    ASSERT_EQ(quil_gmac_enable_transport_header(1), QUIL_OK);
    const std::vector<uint8_t> media = mediaPacket(9, 10);
    EXPECT_EQ(send(media, true, 0x0B020000), 14u + VGMAC_WIRE_OVERHEAD);
    const std::vector<uint8_t> datagram = peer.receive();
    ASSERT_EQ(datagram.size(), 14u);
    EXPECT_EQ(be32(datagram, 0), 0x8B020000u) << "bit 31 forced";
    EXPECT_EQ(std::vector<uint8_t>(datagram.begin() + 4, datagram.end()), media);
}

// A caller's chain may cut its 34-byte prefix anywhere, even hold it in several descriptors:
// the datagram is the media packet behind it. A chain that ends inside the prefix carries no
// media packet and is refused with nothing sent.
TEST_F(MediaTransport, ThePrefixMaySpanDescriptorsAndAChainWithinItIsRefused) {
    UdpPeer peer;
    connectTo(peer);
    configure(VGMAC_ALGORITHM_NONE, nullptr, nullptr, 0);
    const std::vector<uint8_t> media = mediaPacket(9, 24, 5);
    const struct {
        std::vector<uint32_t> cuts;  // the bytes of each descriptor, prefix and media together
        int32_t result;
    } cases[] = {
        {{20, 14 + 24}, QUIL_OK},
        {{10, 10, 14, 24}, QUIL_OK},
        {{34, 0, 24}, QUIL_OK},
        {{20, 13}, QUIL_ERR_FAILURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cuts.size());
        std::vector<uint8_t> bytes(VGMAC_RX_PREFIX_SIZE, 0xA5);
        bytes.insert(bytes.end(), media.begin(), media.end());
        std::vector<quil_desc*> chain;
        uint32_t at = 0;
        for (uint32_t cut : c.cuts) {
            quil_desc* d = nullptr;
            ASSERT_EQ(quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d), QUIL_OK);
            std::memcpy(d->buffer, bytes.data() + at, cut);
            d->data_start = d->buffer;
            d->data_end = d->buffer + cut;
            d->flags &= ~QUIL_DESC_FLAG_LAST;
            if (!chain.empty()) chain.back()->next = d;
            chain.push_back(d);
            at += cut;
        }
        chain.back()->flags |= QUIL_DESC_FLAG_LAST;
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
        uint32_t sent = 7;
        EXPECT_EQ(quil_vgmac_encrypt_and_send(chain.front(), 0, &sent), c.result);
        log.close();
        EXPECT_EQ(quil_desc_put(chain.front()), QUIL_OK);
        if (c.result == QUIL_OK) {
            EXPECT_EQ(sent, media.size() + VGMAC_WIRE_OVERHEAD);
            EXPECT_EQ(peer.receive(), media);
        } else {
            EXPECT_EQ(sent, 0u);
            EXPECT_TRUE(peer.receive(0ms).empty());
            EXPECT_TRUE(log.contains("quil_desc_copy_buffer() failed to copy partial!"))
                << log.allText();
        }
    }
}

TEST_F(MediaTransport, FrameLimits) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
    UdpPeer peer;
    connectTo(peer);
    vgmac_crypt_state tx = vorna::testing::fixedState(0x999, 5, 1);
    configure(VGMAC_ALGORITHM_AES_256_GCM, &tx, &tx, 0x999);
    ASSERT_EQ(quil_gmac_enable_transport_header(1), QUIL_OK);
    EXPECT_EQ(send(mediaPacket(2, 1596), false), 1600u + VGMAC_WIRE_OVERHEAD);
    EXPECT_EQ(send(mediaPacket(2, 1597), false, 0, QUIL_ERR_FAILURE), 0u);
    ASSERT_EQ(quil_gmac_enable_transport_header(0), QUIL_OK);
    EXPECT_EQ(send(mediaPacket(2, 1564), true), 1600u + VGMAC_WIRE_OVERHEAD)
        << "1564 media bytes make a 1600-byte protected datagram";
    EXPECT_EQ(send(mediaPacket(2, 1580), true, 0, QUIL_ERR_FAILURE), 0u);
    EXPECT_EQ(send(mediaPacket(2, 10), true, 0, QUIL_ERR_FAILURE), 0u)
        << "10 + 18 does not round up to a multiple of 16";
    EXPECT_EQ(peer.receive().size(), 1600u);
    EXPECT_EQ(peer.receive().size(), 1600u);
    log.close();
    EXPECT_TRUE(log.contains("tx_buf is too small! (1601)"));
    EXPECT_TRUE(log.contains("tx_buf is too small! (1616 pad=2 chan=2)"));
    EXPECT_TRUE(log.contains("AES encryption failed!"));
}

TEST_F(MediaTransport, NonceStepsEvenFromAZeroSalt) {
    UdpPeer peer;
    connectTo(peer);
    vgmac_crypt_state tx = vorna::testing::fixedState(0x4242, 0, 3);
    configure(VGMAC_ALGORITHM_AES_256_GCM, &tx, &tx, 0x4242);
    std::vector<uint64_t> nonces;
    for (int i = 0; i < 4; ++i) {
        (void)send(mediaPacket(2, 12), true);
        const std::vector<uint8_t> d = peer.receive();
        ASSERT_EQ(d.size(), 48u);
        nonces.push_back(uint64_t{be32(d, 8)} << 32 | be32(d, 12));
    }
    EXPECT_EQ(nonces, (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST_F(MediaTransport, NonceCounterWrapsWithinSixtyBits) {
    vgmac_crypt_state state = vorna::testing::fixedState(0x4242, 0, 3);
    state.nonce_high = 0x0FFFFFFF;
    state.nonce_low = 0xFFFFFFFF;
    alignas(16) uint8_t frame[64] = {};
    ASSERT_EQ(vgmac_encrypt_packet(&state, frame, 32), QUIL_OK);
    EXPECT_EQ(state.nonce_high, 0u);
    EXPECT_EQ(state.nonce_low, 0u);
}

TEST_F(MediaTransport, TransmitStopsBeforeTheSequenceNumberWraps) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
    UdpPeer peer;
    connectTo(peer);
    vgmac_crypt_state tx = vorna::testing::fixedState(0x777, 0x10, 9);
    tx.sequence = 0xFFFFFFFE;
    configure(VGMAC_ALGORITHM_AES_256_GCM, &tx, &tx, 0x777);
    EXPECT_GT(send(mediaPacket(2, 12), true), 0u);
    EXPECT_TRUE(causes().empty());
    EXPECT_GT(send(mediaPacket(2, 12), true), 0u) << "the last sequence number still goes out";
    EXPECT_EQ(causes(), std::vector<int32_t>{VGMAC_CAUSE_KEY_EXHAUSTED});
    EXPECT_EQ(send(mediaPacket(2, 12), true, 0, QUIL_ERR_FAILURE), 0u);
    EXPECT_EQ(send(mediaPacket(2, 12), true, 0, QUIL_ERR_FAILURE), 0u);
    EXPECT_EQ(causes().size(), 1u) << "the cause is reported once";
    EXPECT_EQ(be32(peer.receive(), 4), 0xFFFFFFFEu);
    EXPECT_EQ(be32(peer.receive(), 4), 0xFFFFFFFFu);
    EXPECT_TRUE(peer.receive(50ms).empty()) << "sequence 0 is never sent again under these keys";
    log.close();
    EXPECT_TRUE(
        log.contains("Transmit keys used up: the sequence number would wrap; not sending."));
}

TEST_F(MediaTransport, NewStateHasLargeSpisAndUsesKeySetB) {
    for (int i = 0; i < 16; ++i) {
        vgmac_crypt_state* state = new_vgmac_crypt_state();
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->key_selector, 0);
        EXPECT_EQ(state->header_spi, state->b.spi);
        EXPECT_GE(state->b.spi, 256u);
        EXPECT_LT(state->b.spi, 0x80000000u);
        EXPECT_GE(state->a.spi, 256u);
        EXPECT_EQ(state->nonce_low, state->b.salt);
        EXPECT_EQ(state->nonce_high, state->b.salt & 0x0FFFFFFFu);
        delete_vgmac_crypt_state(state);
    }
}

// Keys, salts and SPIs all come from the generator: a state with a set it could not draw would
// protect packets under a key of zeros (or of whatever the memory held), so there is none.
TEST_F(MediaTransport, NoStateWhenTheGeneratorFailsEitherDraw) {
    using vorna::testing::FailingRandom;
    for (int goodDraws : {0, 1}) {  // set B fails, or set B is drawn and set A fails
        const FailingRandom failing(FailingRandom::Failure::draws, goodDraws);
        EXPECT_EQ(new_vgmac_crypt_state(), nullptr) << goodDraws << " good draws";
        EXPECT_EQ(failing.failedDraws(), 1) << "no draw after the first refused one";
    }
    const FailingRandom failing(FailingRandom::Failure::draws, 2);
    vgmac_crypt_state* state = new_vgmac_crypt_state();
    EXPECT_NE(state, nullptr);
    delete_vgmac_crypt_state(state);
}

TEST_F(MediaTransport, FirstStatisticsLineShowsNoLoss) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
    UdpPeer peer;
    connectTo(peer);
    quil_vgmac_log_stats(100, 50, 0, 100, 100);
    quil_vgmac_log_stats(150, 100, 0, 300, 150);
    log.close();
    const auto lines = log.texts("Stat frms:");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Loss=0.00%/0.00% (R/T)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Loss=50.00%/25.00% (R/T)"), std::string::npos) << lines[1];
}

// The closing statistics line gives the average rates of the bytes the transport sent and
// received over the seconds given, and each direction's loss among what was sent; zero
// seconds log nothing.
TEST_F(MediaTransport, TheClosingStatisticsLineAveragesTheRatesAndTheLosses) {
    UdpPeer peer;
    connectTo(peer);
    configure(VGMAC_ALGORITHM_NONE, nullptr, nullptr, 0);
    (void)send(mediaPacket(9, 1000), false);
    ASSERT_FALSE(peer.receive().empty());
    const uint64_t tx_bytes = vgmac_control_block().stats.tx_bytes.load();
    const uint64_t rx_bytes = vgmac_control_block().stats.rx_bytes.load();
    ASSERT_NE(tx_bytes, 0u);
    struct Case {
        uint64_t seconds, received, lost_rx, sent, lost_tx;
        const char* loss;  // null: no line
    };
    const Case cases[] = {
        {2, 90, 10, 75, 25, "Loss=10.00%/25.00% (R/T)"},
        {4, 0, 5, 0, 5, "Loss=0.00%/0.00% (R/T)"},
        {0, 90, 10, 75, 25, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
        quil_vgmac_log_session_stats(c.seconds, c.received, c.lost_rx, 0, c.sent, c.lost_tx);
        log.close();
        const auto lines = log.lines();
        std::vector<vorna::testing::LogLine> found;
        for (const auto& line : lines) {
            if (line.text.rfind("Session stats:", 0) == 0) found.push_back(line);
        }
        if (c.loss == nullptr) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << log.allText();
        char expected[200];
        std::snprintf(
            expected, sizeof expected, "Session stats: Average TX=%g average RX=%g (Mbps) %s",
            static_cast<double>(tx_bytes) * 8.0 / 1e6 / static_cast<double>(c.seconds),
            static_cast<double>(rx_bytes) * 8.0 / 1e6 / static_cast<double>(c.seconds), c.loss);
        EXPECT_EQ(found[0].text, expected);
        EXPECT_EQ(found[0].level, QUIL_EVENT_LEVEL_ERROR);
    }
}

// The sender is paced through both token buckets; a peer on loopback counts what arrives while
// the test clock runs 10 s in 5-ms steps. A sender inside a transmit batch is held back the
// same way, its queued datagrams going out before each wait.
class MediaTransportPacing : public vorna::testing::MediaTransportTest,
                             public ::testing::WithParamInterface<bool> {};  // batched

TEST_P(MediaTransportPacing, HoldsTheConfiguredRate) {
    const bool batched = GetParam();
    UdpPeer peer;
    connectTo(peer);
    configure(VGMAC_ALGORITHM_NONE, nullptr, nullptr, 0);
    const vorna::testing::ScopedTestClock clock;
    ASSERT_EQ(quil_vgmac_close(), QUIL_OK);
    ASSERT_EQ(quil_vgmac_open(), QUIL_OK);  // empty buckets, refilled from the test clock on
    constexpr uint32_t kRate = 1000;        // bytes per ms, 8 Mbit/s
    constexpr uint32_t kRunMs = 10000;
    ASSERT_EQ(quil_vgmac_set_tx_rate(kRate, kRate), QUIL_OK);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> counted{0};
    std::thread counter([&] {
        while (!stop.load()) {
            const std::vector<uint8_t> d = peer.receive(20ms);
            if (!d.empty()) counted += d.size() + VGMAC_WIRE_OVERHEAD;
        }
        for (std::vector<uint8_t> d = peer.receive(200ms); !d.empty(); d = peer.receive(200ms)) {
            counted += d.size() + VGMAC_WIRE_OVERHEAD;
        }
    });
    std::atomic<bool> stop_sending{false};
    std::atomic<uint64_t> reported{0};
    std::thread sender([&] {
        const std::vector<uint8_t> media = mediaPacket(9, kRate - VGMAC_WIRE_OVERHEAD);
        if (batched) {
            EXPECT_EQ(quil_vgmac_tx_batch_begin(), QUIL_OK);
        }
        while (!stop_sending.load()) {
            quil_desc* chain = vorna::testing::makeChain(media, false);
            uint32_t bytes = 0;
            (void)quil_vgmac_encrypt_and_send(chain, 0, &bytes);
            reported += bytes;
            (void)quil_desc_put(chain);
        }
        if (batched) {
            EXPECT_EQ(quil_vgmac_tx_batch_end(nullptr), QUIL_OK);
        }
    });
    for (uint32_t elapsed = 0; elapsed < kRunMs; elapsed += 5) {
        ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
        // Counted once the sender is parked: a sleep it counted but had not yet parked in would
        // already stand in the count, and the step would not wait for the sender to run.
        const uint32_t sleeps = vgmac_test_pacing_sleeps();
        quil_rtos_test_clock_advance(5);
        // The sender has left its sleep, sent what the buckets allowed and sleeps again.
        ASSERT_TRUE(
            vorna::testing::eventually([&] { return vgmac_test_pacing_sleeps() > sleeps; }));
    }
    // The sender may count its sleep before it parks in it: the last step waits for it to be
    // parked too, or the step could come first and the sleep would never end.
    stop_sending = true;
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    quil_rtos_test_clock_advance(5);
    sender.join();
    stop = true;
    counter.join();
    const double sent_rate = static_cast<double>(reported.load()) / kRunMs;
    EXPECT_NEAR(sent_rate, kRate, kRate * 0.05) << reported.load() << " bytes sent";
    const double rate = static_cast<double>(counted.load()) / kRunMs;
    EXPECT_NEAR(rate, kRate, kRate * 0.05) << counted.load() << " bytes in " << kRunMs << " ms";
}

INSTANTIATE_TEST_SUITE_P(OneByOneAndBatched, MediaTransportPacing, ::testing::Bool());

// A sender the pacing holds back sleeps without the transport's lock: the receive threads,
// which take it for every datagram, and every other call go on while it waits. Rates changed
// meanwhile hold from its next look on; rates of 0 end its wait.
TEST_F(MediaTransport, APacedSenderSleepsWithoutTheTransportsLock) {
    UdpPeer peer;
    connectTo(peer);
    configure(VGMAC_ALGORITHM_NONE, nullptr, nullptr, 0);
    const vorna::testing::ScopedTestClock clock;
    ASSERT_EQ(quil_vgmac_close(), QUIL_OK);
    ASSERT_EQ(quil_vgmac_open(), QUIL_OK);  // empty buckets: the first send waits after it
    ASSERT_EQ(quil_vgmac_set_tx_rate(100, 100), QUIL_OK);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        EXPECT_GT(send(mediaPacket(9, 900), false), 0u);
        sent = true;
    });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    std::future<int32_t> other = std::async(std::launch::async, [] {
        uint8_t mac[6] = {};
        return quil_gmac_get_mac_address(mac);
    });
    const bool answered = other.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "a call that takes the lock waited for the paced sender's sleep";
    if (answered) {
        // 5 ms at 100 bytes a millisecond are not enough for the datagram: it sleeps again.
        const uint32_t sleeps = vgmac_test_pacing_sleeps();
        quil_rtos_test_clock_advance(5);
        ASSERT_TRUE(
            vorna::testing::eventually([&] { return vgmac_test_pacing_sleeps() > sleeps; }));
        ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
        EXPECT_FALSE(sent.load());
        ASSERT_EQ(quil_vgmac_set_tx_rate(0, 0), QUIL_OK);
        quil_rtos_test_clock_advance(5);
        EXPECT_TRUE(vorna::testing::eventually([&] { return sent.load(); }))
            << "rates of 0 did not end the wait";
    }
    if (!sent.load()) quil_rtos_test_clock_advance(60000);  // lets a sender still waiting go
    sender.join();
    EXPECT_EQ(other.get(), QUIL_OK);
    EXPECT_FALSE(peer.receive().empty());
}

// ---- transmit batches ---------------------------------------------------------------------

std::vector<uint32_t> sequencesOf(UdpPeer& peer, size_t count) {
    std::vector<uint32_t> sequences;
    for (size_t i = 0; i < count; ++i) {
        const std::vector<uint8_t> d = peer.receive();
        if (d.size() < 8) break;
        sequences.push_back(be32(d, 4));
    }
    return sequences;
}

uint64_t transmittedBytes() {
    return vgmac_control_block().stats.tx_bytes.load();
}

// The real system call stops at a datagram it cannot send and reports the ones before it.
TEST_F(MediaTransport, SocketBatchSendStopsAtTheFailingDatagram) {
    UdpPeer peer;
    quil_socket socket = QUIL_INVALID_SOCKET;
    ASSERT_EQ(quil_sock_socket(QUIL_AF_INET, QUIL_SOCK_DGRAM, 0, &socket), 0);
    quil_sockaddr to{};
    ASSERT_EQ(quil_sock_inet_pton("127.0.0.1", &to), 0);
    to.data[0] = static_cast<uint8_t>(peer.port() >> 8);
    to.data[1] = static_cast<uint8_t>(peer.port());
    const std::vector<uint8_t> small(12, 1), middle(20, 2), huge(70000, 3), last(30, 4);
    const quil_sock_datagram datagrams[] = {
        {small.data(), 12}, {middle.data(), 20}, {huge.data(), 70000}, {last.data(), 30}};
    uint32_t sent = 99;
    EXPECT_EQ(quil_sock_sendmmsg(socket, datagrams, 4, 0, &sent, &to, QUIL_SOCKADDR_IN_LEN), 0);
    EXPECT_EQ(sent, 2u) << "a datagram too long for UDP ends the call";
    EXPECT_EQ(quil_sock_sendmmsg(socket, datagrams + 2, 2, 0, &sent, &to, QUIL_SOCKADDR_IN_LEN),
              QUIL_WSAEMSGSIZE);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(quil_sock_sendmmsg(socket, datagrams + 3, 1, 0, &sent, &to, QUIL_SOCKADDR_IN_LEN), 0);
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(peer.receive(), small);
    EXPECT_EQ(peer.receive(), middle);
    EXPECT_EQ(peer.receive(), last);
    EXPECT_EQ(quil_sock_sendmmsg(socket, datagrams, 0, 0, &sent, &to, QUIL_SOCKADDR_IN_LEN),
              QUIL_WSAEFAULT);
    EXPECT_EQ(quil_sock_sendmmsg(socket, datagrams, QUIL_SOCK_BATCH_MAX + 1, 0, &sent, &to,
                                 QUIL_SOCKADDR_IN_LEN),
              QUIL_WSAEFAULT);
    ASSERT_EQ(quil_sock_socket_close(socket), 0);
    EXPECT_EQ(quil_sock_sendmmsg(socket, datagrams, 1, 0, &sent, &to, QUIL_SOCKADDR_IN_LEN),
              QUIL_WSAENOTSOCK);
}

TEST_F(MediaTransport, BatchHoldsItsDatagramsUntilItEnds) {
    UdpPeer peer;
    connectTo(peer);
    vgmac_crypt_state tx = vorna::testing::fixedState(0x515, 0x77, 4);
    configure(VGMAC_ALGORITHM_AES_256_GCM, &tx, &tx, 0x515);
    const uint64_t before = transmittedBytes();
    ASSERT_EQ(quil_vgmac_tx_batch_begin(), QUIL_OK);
    EXPECT_EQ(send(mediaPacket(2, 12), true), 48u + VGMAC_WIRE_OVERHEAD);
    EXPECT_EQ(send(mediaPacket(2, 28), true), 64u + VGMAC_WIRE_OVERHEAD);
    EXPECT_EQ(send(mediaPacket(9, 12), false), 12u + VGMAC_WIRE_OVERHEAD);
    EXPECT_TRUE(peer.receive(0ms).empty()) << "queued, not sent";
    EXPECT_EQ(transmittedBytes(), before) << "counted when sent";
    uint32_t unsent = 99;
    EXPECT_EQ(quil_vgmac_tx_batch_end(&unsent), QUIL_OK);
    EXPECT_EQ(unsent, 0u);
    EXPECT_EQ(sequencesOf(peer, 2), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(peer.receive(), mediaPacket(9, 12));
    EXPECT_EQ(transmittedBytes() - before, 48u + 64 + 12 + 3 * VGMAC_WIRE_OVERHEAD);
    EXPECT_EQ(send(mediaPacket(2, 12), true), 48u + VGMAC_WIRE_OVERHEAD);
    EXPECT_EQ(sequencesOf(peer, 1), std::vector<uint32_t>{2}) << "after the batch: sent at once";
}

TEST_F(MediaTransport, FullBatchGoesOutBeforeItEnds) {
    UdpPeer peer;
    connectTo(peer);
    vgmac_crypt_state tx = vorna::testing::fixedState(0x516, 0x78, 5);
    configure(VGMAC_ALGORITHM_AES_256_GCM, &tx, &tx, 0x516);
    ASSERT_EQ(quil_vgmac_tx_batch_begin(), QUIL_OK);
    for (uint32_t i = 0; i <= VGMAC_TX_BATCH; ++i) (void)send(mediaPacket(2, 12), true);
    std::vector<uint32_t> expected(VGMAC_TX_BATCH);
    for (uint32_t i = 0; i < VGMAC_TX_BATCH; ++i) expected[i] = i;
    EXPECT_EQ(sequencesOf(peer, VGMAC_TX_BATCH), expected);
    EXPECT_TRUE(peer.receive(0ms).empty()) << "the one after the full batch waits";
    EXPECT_EQ(quil_vgmac_tx_batch_end(nullptr), QUIL_OK);
    EXPECT_EQ(sequencesOf(peer, 1), std::vector<uint32_t>{VGMAC_TX_BATCH});
}

// A batched send that refuses the datagrams at chosen positions of the stream, the way the
// system call does: the ones before go, the refused one is an error of the next call.
struct RefusingBatchSend {
    static std::vector<uint32_t>& refused() {
        static std::vector<uint32_t> positions;
        return positions;
    }
    static uint32_t& position() {
        static uint32_t next = 0;
        return next;
    }
    static uint32_t& calls() {
        static uint32_t count = 0;
        return count;
    }
    static uint32_t& callsInBatch() {  // calls made while the caller's batch was open
        static uint32_t count = 0;
        return count;
    }
    static bool isRefused(uint32_t at) {
        return std::find(refused().begin(), refused().end(), at) != refused().end();
    }
    static int32_t send(quil_socket socket, const quil_sock_datagram* datagrams, uint32_t count,
                        int32_t flags, uint32_t* sent, const quil_sockaddr* to, int32_t to_len) {
        ++calls();
        if (vgmac_control_block().tx_batch.open) ++callsInBatch();
        *sent = 0;
        if (isRefused(position())) {
            ++position();
            return QUIL_WSAENOBUFS;
        }
        uint32_t take = 0;
        while (take < count && !isRefused(position() + take)) ++take;
        const int32_t rc = quil_sock_sendmmsg(socket, datagrams, take, flags, sent, to, to_len);
        position() += *sent;
        return rc;
    }
    RefusingBatchSend(std::vector<uint32_t> positions) {
        refused() = std::move(positions);
        position() = 0;
        calls() = 0;
        callsInBatch() = 0;
        vgmac_test_set_batch_send(&send);
    }
    ~RefusingBatchSend() { vgmac_test_set_batch_send(nullptr); }
};

struct PartialBatchCase {
    std::vector<uint32_t> refused;  // positions among the five datagrams of the batch
    std::vector<uint32_t> arrived;  // sequence numbers the peer receives
};

TEST_F(MediaTransport, PartialBatchSendReportsTheDatagramsNotSent) {
    const PartialBatchCase cases[] = {
        {{}, {0, 1, 2, 3, 4}}, {{2}, {0, 1, 3, 4}},   {{0, 4}, {1, 2, 3}},
        {{1, 2, 3}, {0, 4}},   {{0, 1, 2, 3, 4}, {}},
    };
    UdpPeer peer;
    connectTo(peer);
    uint32_t next_sequence = 0;
    for (const PartialBatchCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.refused));
        vgmac_crypt_state tx = vorna::testing::fixedState(0x517, 0x79, 6);
        configure(VGMAC_ALGORITHM_AES_256_GCM, &tx, &tx, 0x517);
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VGMAC);
        RefusingBatchSend refusing(c.refused);
        const uint64_t before = transmittedBytes();
        ASSERT_EQ(quil_vgmac_tx_batch_begin(), QUIL_OK);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(send(mediaPacket(2, 12), true), 90u);
        uint32_t unsent = 99;
        EXPECT_EQ(quil_vgmac_tx_batch_end(&unsent), c.refused.empty() ? QUIL_OK : QUIL_ERR_FAILURE);
        EXPECT_EQ(unsent, c.refused.size());
        EXPECT_EQ(sequencesOf(peer, c.arrived.size()), c.arrived);
        EXPECT_TRUE(peer.receive(0ms).empty());
        EXPECT_EQ(transmittedBytes() - before, c.arrived.size() * 90u) << "only what went";
        log.close();
        EXPECT_EQ(log.texts("UDP datagram size to send is 48").size(), c.refused.size());
        next_sequence += 5;
    }
    EXPECT_EQ(next_sequence, 25u);
}

TEST_F(MediaTransport, FailedSendOutsideABatchFailsItsPacket) {
    UdpPeer peer;
    connectTo(peer);
    configure(VGMAC_ALGORITHM_NONE, nullptr, nullptr, 0);
    RefusingBatchSend refusing({1});
    EXPECT_EQ(send(mediaPacket(9, 12), false), 12u + VGMAC_WIRE_OVERHEAD);
    EXPECT_EQ(send(mediaPacket(9, 14), false, 0, QUIL_ERR_FAILURE), 0u);
    EXPECT_EQ(send(mediaPacket(9, 16), false), 16u + VGMAC_WIRE_OVERHEAD);
    EXPECT_EQ(peer.receive().size(), 12u);
    EXPECT_EQ(peer.receive().size(), 16u);
}

// Datagrams queued before a close go out before it; one the close's send refused is reported
// when the batch ends.
TEST_F(MediaTransport, SocketClosedWhileABatchIsPending) {
    UdpPeer peer;
    connectTo(peer);
    vgmac_crypt_state tx = vorna::testing::fixedState(0x518, 0x7A, 7);
    configure(VGMAC_ALGORITHM_AES_256_GCM, &tx, &tx, 0x518);
    RefusingBatchSend refusing({1});
    ASSERT_EQ(quil_vgmac_tx_batch_begin(), QUIL_OK);
    for (int i = 0; i < 3; ++i) (void)send(mediaPacket(2, 12), true);
    EXPECT_TRUE(peer.receive(0ms).empty());
    std::thread closer([] { EXPECT_EQ(quil_vgmac_close_vorna_sock(), QUIL_OK); });
    closer.join();
    EXPECT_EQ(sequencesOf(peer, 2), (std::vector<uint32_t>{0, 2})) << "sent before the close";
    EXPECT_EQ(send(mediaPacket(2, 12), true), 0u) << "no longer connected: nothing is sent";
    uint32_t unsent = 0;
    EXPECT_EQ(quil_vgmac_tx_batch_end(&unsent), QUIL_ERR_FAILURE);
    EXPECT_EQ(unsent, 1u);
    EXPECT_TRUE(peer.receive(0ms).empty());
    EXPECT_EQ(tx.sequence, 3u);
}

TEST_F(MediaTransport, OnlyOneThreadBatchesAtATime) {
    UdpPeer peer;
    connectTo(peer);
    configure(VGMAC_ALGORITHM_NONE, nullptr, nullptr, 0);
    ASSERT_EQ(quil_vgmac_tx_batch_begin(), QUIL_OK);
    EXPECT_EQ(quil_vgmac_tx_batch_begin(), QUIL_OK) << "the owner may begin again";
    (void)send(mediaPacket(9, 12), false);
    std::thread other([this] {
        EXPECT_EQ(quil_vgmac_tx_batch_begin(), QUIL_ERR_BUSY);
        EXPECT_EQ(quil_vgmac_tx_batch_end(nullptr), QUIL_ERR_BUSY) << "not this thread's batch";
        EXPECT_EQ(send(mediaPacket(9, 20), false), 20u + VGMAC_WIRE_OVERHEAD) << "sent at once";
    });
    other.join();
    EXPECT_EQ(peer.receive().size(), 12u) << "the owner's queued datagram went first";
    EXPECT_EQ(peer.receive().size(), 20u);
    EXPECT_EQ(quil_vgmac_tx_batch_end(nullptr), QUIL_OK);
}

// The packet layer's transmit pass sends its datagrams as one batch, all gone when it ends.
TEST_F(MediaTransport, PacketLayerPassSendsItsDatagramsTogether) {
    UdpPeer peer;
    connectTo(peer);
    configure(VGMAC_ALGORITHM_NONE, nullptr, nullptr, 0);
    RefusingBatchSend counting({});
    auto layer = std::make_unique<vorna_packet_layer>();
    ASSERT_EQ(vorna_packet_layer_create(layer.get()), QUIL_OK);
    vorna_media_capabilities caps{true, true, false, false, true, true, true, true, true, true};
    vorna_packet_layer_set_media_activation(layer.get(), &caps, true);
    constexpr uint8_t kUnreliableChannel = 9;
    const int32_t handle = vorna_packet_layer_chan_handle(layer.get(), kUnreliableChannel);
    for (uint8_t i = 0; i < 3; ++i) {
        quil_desc* d = nullptr;
        ASSERT_EQ(quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d), QUIL_OK);
        std::memset(d->buffer, 0x40 + i, 100);
        d->data_start = d->buffer;
        d->data_end = d->buffer + 100;
        d->flags |= QUIL_DESC_FLAG_LAST;
        ASSERT_EQ(vorna_packet_layer_send(layer.get(), handle, d->buffer, 0), QUIL_OK);
    }
    vorna_packet_layer_tx_step(layer.get(), 0);
    for (uint8_t i = 0; i < 3; ++i) {
        const std::vector<uint8_t> d = peer.receive();
        EXPECT_GE(std::count(d.begin(), d.end(), 0x40 + i), 100) << "payload " << int{i};
    }
    EXPECT_GE(RefusingBatchSend::callsInBatch(), 1u) << "the pass sent in a batch";
    EXPECT_LT(RefusingBatchSend::calls(), 3u) << "fewer system calls than datagrams";
    EXPECT_FALSE(vgmac_control_block().tx_batch.open) << "and closed it";
    EXPECT_EQ(vgmac_control_block().tx_batch.count, 0u);
    vorna_packet_layer_destroy(layer.get());
}

}  // namespace

// ---- states, channel counting, pacing switches ----------------------------------------------

namespace {

TEST_F(MediaTransport, OpenCloseAndTheEnablesCheckTheState) {
    EXPECT_EQ(quil_vgmac_open(), QUIL_ERR_NOT_INIT) << "already open";
    EXPECT_EQ(quil_vgmac_close(), QUIL_OK);
    EXPECT_EQ(quil_vgmac_close(), QUIL_ERR_NOT_INIT) << "already closed";
    EXPECT_EQ(quil_gmac_enable_rx(1), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_gmac_enable_tx(1), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_vgmac_open(), QUIL_OK);
    EXPECT_EQ(quil_gmac_enable_rx(1), QUIL_OK);
    EXPECT_EQ(quil_gmac_enable_tx(1), QUIL_OK);
}

// An enable on another thread after a close finds the transport closed, and reads the state
// under the module lock that the close wrote it under: the other thread waits for the close on a
// relaxed flag, which orders nothing, so ThreadSanitizer reports a read of the state outside the
// lock as a race.
TEST_F(MediaTransport, EnablesOnAnotherThreadSeeTheCloseUnderTheLock) {
    std::atomic<bool> closed{false};
    auto enables = std::async(std::launch::async, [&closed] {
        while (!closed.load(std::memory_order_relaxed)) std::this_thread::yield();
        return std::pair{quil_gmac_enable_tx(1), quil_gmac_enable_rx(1)};
    });
    ASSERT_EQ(quil_vgmac_close(), QUIL_OK);
    closed.store(true, std::memory_order_relaxed);
    EXPECT_EQ(enables.get(), (std::pair<int32_t, int32_t>{QUIL_ERR_NOT_INIT, QUIL_ERR_NOT_INIT}));
}

// Ids above 16 have no counter of their own: they count as channel 0, never past the table.
TEST_F(MediaTransport, ChannelIdsAboveSixteenCountAsChannelZero) {
    UdpPeer peer;
    connectTo(peer);
    vgmac_crypt_state tx = vorna::testing::fixedState(0x5150, 0x33, 4);
    configure(VGMAC_ALGORITHM_AES_256_GCM, &tx, &tx, 0x5150);
    for (uint8_t channel : {16, 17, 255}) {
        EXPECT_EQ(send(mediaPacket(channel, 12), true), 48u + VGMAC_WIRE_OVERHEAD);
    }
    const vgmac_cblk& cb = vgmac_control_block();
    EXPECT_EQ(cb.stats.tx_frames[16].load(), 1u);
    EXPECT_EQ(cb.stats.tx_frames[0].load(), 2u);
}

// A configuration starts the receive window afresh; a null record or an unknown algorithm is
// refused and leaves the window as it was.
TEST_F(MediaTransport, CryptConfigAnswersAndResetsTheReceiveWindow) {
    vgmac_cblk& cb = vgmac_control_block();
    cb.highest_rx_seq = 77;
    cb.negative_seq_reported = 1;
    EXPECT_EQ(quil_gmac_crypt_config(nullptr), QUIL_ERR_INVALID_ARG);
    vgmac_crypt_state state = vorna::testing::fixedState(0x5150, 0x33, 4);
    vgmac_crypt_config unknown{1, 2, &state, &state, htonl(0x5150)};
    EXPECT_EQ(quil_gmac_crypt_config(&unknown), QUIL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(cb.highest_rx_seq.load(), 77u) << "a refused configuration keeps the window";
    configure(VGMAC_ALGORITHM_AES_256_GCM, &state, &state, 0x5150);
    EXPECT_EQ(cb.highest_rx_seq.load(), 0u);
    EXPECT_EQ(cb.negative_seq_reported.load(), 0u);
}

// Pacing needs both rates: with either one 0 the sender is never held back.
TEST_F(MediaTransport, EitherRateZeroLeavesTheSenderUnpaced) {
    UdpPeer peer;
    connectTo(peer);
    configure(VGMAC_ALGORITHM_NONE, nullptr, nullptr, 0);
    const vorna::testing::ScopedTestClock clock;
    const uint32_t sleeps = vgmac_test_pacing_sleeps();
    for (const auto& [short_rate, long_rate] : {std::pair{1000u, 0u}, std::pair{0u, 1000u}}) {
        SCOPED_TRACE(short_rate);
        ASSERT_EQ(quil_vgmac_set_tx_rate(short_rate, long_rate), QUIL_OK);
        for (int i = 0; i < 3; ++i) EXPECT_GT(send(mediaPacket(9, 900), false), 0u);
    }
    EXPECT_EQ(vgmac_test_pacing_sleeps(), sleeps);
}

// A failed peer address closes the socket without sending the open batch: every datagram of
// it is reported unsent, not only the first.
TEST_F(MediaTransport, BatchLeftWithoutASocketReportsEveryDatagramUnsent) {
    UdpPeer peer;
    connectTo(peer);
    configure(VGMAC_ALGORITHM_NONE, nullptr, nullptr, 0);
    ASSERT_EQ(quil_vgmac_tx_batch_begin(), QUIL_OK);
    for (int i = 0; i < 3; ++i) (void)send(mediaPacket(9, 20), false);
    EXPECT_EQ(quil_vgmac_connect_vorna_sock(4000, QUIL_AF_INET, "300.1.1.1"), QUIL_ERR_FAILURE);
    uint32_t unsent = 0;
    EXPECT_EQ(quil_vgmac_tx_batch_end(&unsent), QUIL_ERR_FAILURE);
    EXPECT_EQ(unsent, 3u);
    EXPECT_TRUE(peer.receive(0ms).empty());
}

TEST_F(MediaTransport, StreamRateEstimate) {
    uint32_t rate = 0;
    EXPECT_EQ(quil_vgmac_get_tcp_rate_estimate(&rate), QUIL_ERR_NOT_INIT) << "datagram mode";
    ASSERT_EQ(quil_vgmac_close(), QUIL_OK);
    quil_gmac_exit();
    ASSERT_EQ(quil_gmac_init(nullptr, 0, VGMAC_PROTOCOL_TCP, &vorna::testing::Deliveries::callback),
              QUIL_OK);
    ASSERT_EQ(quil_vgmac_open(), QUIL_OK);
    EXPECT_EQ(quil_vgmac_get_tcp_rate_estimate(nullptr), QUIL_ERR_INVALID_ARG);
    struct Case {
        uint32_t average, highest, expected;
    };
    // The highest rate stands alone above 1374 with an average of at least 875; else the mean.
    for (const Case& c : {Case{875, 1375, 1375}, Case{874, 1375, 1124}, Case{875, 1374, 1124},
                          Case{2000, 3000, 3000}, Case{100, 300, 200}}) {
        SCOPED_TRACE(testing::Message() << c.average << "/" << c.highest);
        vgmac_control_block().stream_rate[1] = c.average;
        vgmac_control_block().stream_rate[2] = c.highest;
        ASSERT_EQ(quil_vgmac_get_tcp_rate_estimate(&rate), QUIL_OK);
        EXPECT_EQ(rate, c.expected);
    }
}

}  // namespace
