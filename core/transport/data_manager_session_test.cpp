#include "core/transport/data_manager_api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime/mgmt_env.h"
#include "core/runtime/rtos_timer.h"
#include "core/transport/capabilities_hold_testing.h"
#include "core/transport/data_manager_process_testing.h"
#include "core/transport/media_transport_testing.h"
#include "core/transport/sock.h"
#include "testing/support/blocked_threads.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"

namespace {

using vorna::testing::CounterSession;
using vorna::testing::DataManagerProcess;
using vorna::testing::SessionLoss;
using vorna::testing::UdpPeer;

// Preparation fills the local offer with the bound port and the local key; the open sends
// the first INVITE, encrypted, to the peer's port 125 ms later.
TEST_F(DataManagerProcess, PreparedAndOpenedConnectionInvitesThePeerOverUdp) {
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    const std::vector<uint8_t> tag(32, 0x5A);
    ASSERT_EQ(quil_mgmt_vorna_data_prep_connection("127.0.0.1", 0, tag.data()), QUIL_OK);
    const quil_interop_ctxt& local = vsdp_.local;
    EXPECT_EQ(local.mtu, 1200u);
    EXPECT_NE(local.udp_port, 0);
    EXPECT_EQ(local.encap_udp, 1);
    EXPECT_EQ(local.encap_tcp, 0);
    EXPECT_EQ(local.aes256.enabled, 1);
    EXPECT_EQ(local.null_cipher, 0);
    EXPECT_EQ(std::memcmp(local.stag, tag.data(), 32), 0);
    EXPECT_EQ(local.priority, 4);
    // The answer: version 2, AES-256-GCM with the peer's own key, salt and SPI.
    UdpPeer peer;
    vsdp_.negotiated.data_2_supported = vsdp_.negotiated.data_2_enabled = 1;
    vsdp_.negotiated.aes256.enabled = 1;
    vsdp_.negotiated.priority_present = 1;
    vsdp_.negotiated.priority = 2;
    vsdp_.peer.aes256 = {1, {}, 0x11223344, 0x0ABCDEF0};
    vsdp_.peer.udp_port = peer.port();
    {
        vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
        std::lock_guard lock(layer->bw_mutex);
        layer->rx[8].packets_received = 5;  // of an earlier connection
        layer->tx[8].bytes_sent = 500;
        layer->peer_reported_lost = 7;
    }
    std::promise<void> gave_up;
    ASSERT_EQ(quil_mgmt_vorna_data_open(&onSession, &gave_up), QUIL_OK);
    vorna_data_totals totals{};
    ASSERT_EQ(quil_mgmt_vorna_data_get_totals(&totals), QUIL_OK);
    EXPECT_EQ(totals.packets_received, 0u) << "the counts start with the connection";
    EXPECT_EQ(totals.bytes_sent, 0u);
    EXPECT_EQ(totals.peer_reported_lost, 0u) << "the peer reports the losses of this connection";
    EXPECT_EQ(quil_mgmt_vorna_data_layer()->proto.session_priority, 2) << "the answer's";
    EXPECT_EQ(quil_mgmt_vorna_data_layer()->tx[4].concat_limit, 1100u);
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(2, 5000));
    quil_rtos_test_clock_advance(VORNA_CONN_INVITE_PERIOD_MS);
    ASSERT_TRUE(quil_rtos_timer_test_settle());
    const std::vector<uint8_t> invite = peer.receive();
    ASSERT_FALSE(invite.empty());
    const uint32_t spi = uint32_t{invite[0]} << 24 | uint32_t{invite[1]} << 16 |
                         uint32_t{invite[2]} << 8 | invite[3];
    EXPECT_EQ(spi, local.aes256.spi) << "sent under the local SPI";
}

// A host that answers with the unencrypted transport alone gets the INVITE in the clear: the
// datagram is the media packet itself, on the application channel, and the layer encrypts
// nothing.
TEST_F(DataManagerProcess, AnAnswerOfTheUnencryptedTransportInvitesInTheClear) {
    ASSERT_NO_FATAL_FAILURE(startPrepared());
    UdpPeer peer;
    vsdp_.negotiated.null_cipher = 1;
    vsdp_.peer.udp_port = peer.port();
    std::promise<void> gave_up;
    ASSERT_EQ(quil_mgmt_vorna_data_open(&onSession, &gave_up), QUIL_OK);
    EXPECT_EQ(quil_mgmt_vorna_data_layer()->proto.encrypt, 0);
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(2, 5000));
    quil_rtos_test_clock_advance(VORNA_CONN_INVITE_PERIOD_MS);
    ASSERT_TRUE(quil_rtos_timer_test_settle());
    const std::vector<uint8_t> invite = peer.receive();
    ASSERT_GE(invite.size(), 16u) << "a whole media header";
    EXPECT_EQ(invite[0], VORNA_DATA_APP_CHANNEL);
    const uint32_t word_a = uint32_t{invite[8]} << 24 | uint32_t{invite[9]} << 16 |
                            uint32_t{invite[10]} << 8 | invite[11];
    EXPECT_EQ(word_a, uint32_t{VORNA_APP_TYPE_INVITE});
}

// The settings choose where the media socket binds: with the operating system's choice the
// base is 0 and the socket gets its port at the first send (the offer names none yet); over
// TCP a base equal to the signalling TCP port moves up by one, and the offer names the port.
TEST_F(DataManagerProcess, TheSettingsChooseTheMediaSocketsPort) {
    struct Case {
        uint8_t use_os_port;
        uint8_t over_tcp;
        uint32_t tcp_port;   // the signalling port; the media base is 50002
        std::string told;    // the line that tells of the choice
        std::string chosen;  // how the selection line begins
        uint32_t base;       // the bound port is at or above it; 0: the offer names no port
    };
    const Case cases[] = {
        {1, 0, 4172,
         "Client is configured to let the Operating System choose the UDP port, setting udp "
         "port base to 0",
         "UDP port selected is base=0, range=4096, set=", 0},
        {0, 1, 50002, "scnet tcp port is same as vorna tcp port. Offsetting vorna tcp port",
         "TCP port selected is base=50003, range=4096, set=", 50003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.told);
        ASSERT_EQ(quil_mgmt_env_set_uint8_by_name("vorna.client_use_os_udpport", 1, c.use_os_port),
                  0);
        ASSERT_EQ(quil_mgmt_env_set_uint8_by_name("vorna.enable_vorna_over_tcp", 1, c.over_tcp), 0);
        ASSERT_EQ(quil_mgmt_env_set_uint32_by_name("vorna.tcp_port", 1, c.tcp_port), 0);
        ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
        const std::vector<uint8_t> tag(32, 0x5A);
        ASSERT_EQ(quil_mgmt_vorna_data_prep_connection("127.0.0.1", 0, tag.data()), QUIL_OK);
        log.close();
        const uint16_t bound = vsdp_.local.udp_port;
        if (c.base == 0) {
            EXPECT_EQ(bound, 0);
        } else {
            EXPECT_GE(bound, c.base);
        }
        EXPECT_EQ(vsdp_.local.encap_tcp, c.over_tcp);
        const auto told = log.find(c.told);
        ASSERT_TRUE(told.has_value()) << log.allText();
        EXPECT_EQ(told->level, QUIL_EVENT_LEVEL_INFO);
        EXPECT_EQ(log.count(c.chosen + std::to_string(bound)), 1u) << log.allText();
        quil_mgmt_vorna_data_exit();
    }
}

// With the compiled settings the offer carries every transport and encryption field, each
// marked present: both data encodings, UDP alone, the link rate, the transport header with its
// priority, selective acknowledgement, the retry time-out in seconds, and AES-256-GCM alone
// with the local key.
TEST_F(DataManagerProcess, PreparationOffersEveryTransportAndEncryptionField) {
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    const std::vector<uint8_t> tag(32, 0x5A);
    ASSERT_EQ(quil_mgmt_vorna_data_prep_connection("127.0.0.1", 0, tag.data()), QUIL_OK);
    uint32_t retry_minutes = 0;
    ASSERT_EQ(quil_mgmt_env_get_uint_by_name("vorna.session_retry_timeout", &retry_minutes),
              QUIL_OK);
    const quil_interop_ctxt& local = vsdp_.local;
    const struct {
        const char* field;
        uint64_t value, expected;
    } fields[] = {
        {"encodings present", local.encodings_present, 1},
        {"data encoding 1", local.data_1, 1},
        {"data encoding 2 supported", local.data_2_supported, 1},
        {"data encoding 2 enabled", local.data_2_enabled, 1},
        {"MTU present", local.mtu_present, 1},
        {"MTU", local.mtu, 1200},
        {"encapsulations present", local.encapsulations_present, 1},
        {"IP", local.encap_ip, 0},
        {"UDP", local.encap_udp, 1},
        {"TCP", local.encap_tcp, 0},
        {"link rate present", local.link_rate_present, 1},
        {"link rate", local.link_rate, 1000000},
        {"transport header present", local.transport_header_present, 1},
        {"transport header", local.transport_header, 1},
        {"priority present", local.priority_present, 1},
        {"priority", local.priority, 4},
        {"selective ack present", local.selective_ack_present, 1},
        {"selective ack", local.selective_ack, 1},
        {"retry time-out present", local.retry_timeout_present, 1},
        {"retry time-out", local.retry_timeout, uint64_t{retry_minutes} * 60},
        {"session tag present", local.stag_present, 1},
        {"UDP port present", local.udp_port_present, 1},
        {"encryption present", local.encryption_present, 1},
        {"NULL cipher", local.null_cipher, 0},
        {"AES-128-GCM", local.aes128.enabled, 0},
        {"Salsa20", local.salsa20.enabled, 0},
        {"AES-256-GCM", local.aes256.enabled, 1},
    };
    for (const auto& f : fields) EXPECT_EQ(f.value, f.expected) << f.field;
    EXPECT_NE(std::vector<uint8_t>(local.aes256.key, local.aes256.key + QUIL_VSDP_KEY_SIZE),
              std::vector<uint8_t>(QUIL_VSDP_KEY_SIZE, 0))
        << "the local key";
}

// The open lets go of the data manager while the MTU-change callbacks run, and another thread
// may exit it meanwhile: the open then says the data manager is gone instead of going on with
// the layer and the connection the exit freed.
TEST_F(DataManagerProcess, AnExitWhileTheOpenAppliesTheMtuEndsTheOpen) {
    ASSERT_NO_FATAL_FAILURE(startPrepared());
    UdpPeer peer;
    answerWithAes(peer);
    struct Exit {
        std::thread thread;
        bool begun = false;
        static void onMtu(void* self, const uint32_t*) {
            auto* exit = static_cast<Exit*>(self);
            exit->thread = std::thread([] { quil_mgmt_vorna_data_exit(); });
            // Under way once the layer is unpublished; it then waits for this call to end.
            exit->begun =
                vorna::testing::eventually([] { return quil_mgmt_vorna_data_layer() == nullptr; });
        }
    } exit;
    ASSERT_EQ(quil_mgmt_vorna_data_register_event_mtu_cback(&Exit::onMtu, &exit), QUIL_OK);
    std::promise<void> gave_up;
    const int32_t opened = quil_mgmt_vorna_data_open(&onSession, &gave_up);
    if (exit.thread.joinable()) exit.thread.join();
    ASSERT_TRUE(exit.begun);
    EXPECT_EQ(opened, QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_mgmt_vorna_data_conn(), nullptr);
}

// A reset the session asked for as the last connection was lost is handled in INIT, and the
// session may prepare the next connection while that pass still resets the channel. The
// preparation waits for the pass: the old connection's reset does not close the socket just
// bound for the next one, and the next open invites the peer over it.
TEST_F(DataManagerProcess, APreparationDuringTheResetPassOfTheLastConnectionKeepsItsSocket) {
    vorna::testing::CapabilitiesHold hold;
    quil_mgmt_vorna_data_session session{};
    session.context = &vsdp_;
    session.vsdp = [](void* vsdp) { return static_cast<quil_vsdp_session*>(vsdp); };
    session.read_capabilities = &vorna::testing::CapabilitiesHold::reach;
    quil_mgmt_vorna_data_set_session(&session);
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    struct Reset {
        std::promise<void> promise;
        std::atomic<bool> told{false};
        static void onSession(void* self, uint32_t event, const void*) {
            auto* reset = static_cast<Reset*>(self);
            if (event == VORNA_SESSION_RESET && !reset->told.exchange(true)) {
                reset->promise.set_value();
            }
        }
    } reset;
    ASSERT_EQ(quil_mgmt_vorna_data_register_session_cback(&Reset::onSession, &reset), QUIL_OK);
    ASSERT_EQ(quil_mgmt_vorna_data_reset(0), QUIL_OK);  // crossed the loss
    ASSERT_TRUE(hold.waitReached()) << "the pass took the reset";
    std::atomic<pid_t> preparer{0};
    auto prepared = std::async(std::launch::async, [&preparer] {
        preparer = static_cast<pid_t>(syscall(SYS_gettid));
        const std::vector<uint8_t> tag(32, 0x5A);
        return quil_mgmt_vorna_data_prep_connection("127.0.0.1", 0, tag.data());
    });
    ASSERT_TRUE(vorna::testing::eventually([&] {
        return prepared.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
               (preparer.load() != 0 && vorna::testing::threadWaitsIn(preparer, SYS_futex));
    })) << "the preparation either came through or waits";
    hold.release();
    ASSERT_EQ(prepared.get(), QUIL_OK);
    std::future<void> reported = reset.promise.get_future();
    ASSERT_EQ(reported.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the pass ended";
    EXPECT_NE(vsdp_.local.udp_port, 0);
    EXPECT_EQ(quil_mgmt_vorna_data_activate(), QUIL_ERR_NOT_INIT)
        << "prepared, not open: the port is still bound";
    UdpPeer peer;
    EXPECT_TRUE(openAndInvite(peer)) << "the first INVITE went out over the prepared socket";
}

// A session that ends before its media starts (a refused tag, a failed hello) leaves the media
// socket bound for the next one. The next session's host may be of the other address family:
// its media goes over a socket of its own family, and a host of the same family keeps the one
// already bound.
struct FamilyCase {
    const char* name;
    int first;   // the family of the session that ended before its media
    int second;  // the family of the next session's host
};

class DataManagerFamilies : public DataManagerProcess,
                            public ::testing::WithParamInterface<FamilyCase> {
protected:
    // Prepares a connection to the loopback host of `family`. The local address is the one the
    // interface selection stores for a host of that family; this machine's name may resolve to
    // IPv4 addresses only, and the selection then leaves the stored address as it is.
    static int32_t prepare(int family, const std::vector<uint8_t>& tag) {
        const char* loopback = family == AF_INET6 ? "::1" : "127.0.0.1";
        EXPECT_EQ(quil_mgmt_env_set_string_by_name("vorna.ip_address", 1, loopback), QUIL_OK);
        return quil_mgmt_vorna_data_prep_connection(loopback, 0, tag.data());
    }
};

TEST_P(DataManagerFamilies, TheNextSessionsMediaGoesOverASocketOfItsHostsFamily) {
    const FamilyCase& c = GetParam();
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    const std::vector<uint8_t> tag(32, 0x5A);
    ASSERT_EQ(prepare(c.first, tag), QUIL_OK);
    const quil_socket ended = vgmac_control_block().media_socket.load();
    ASSERT_NE(ended, QUIL_INVALID_SOCKET);
    UdpPeer peer(c.second);
    ASSERT_EQ(prepare(c.second, tag), QUIL_OK);
    if (c.first == c.second) {
        EXPECT_EQ(vgmac_control_block().media_socket.load(), ended) << "the bound socket is kept";
    }
    EXPECT_NE(vsdp_.local.udp_port, 0);
    EXPECT_TRUE(openAndInvite(peer)) << "the first INVITE reached the host";
}

INSTANTIATE_TEST_SUITE_P(Sessions, DataManagerFamilies,
                         ::testing::Values(FamilyCase{"Ipv4ThenIpv6", AF_INET, AF_INET6},
                                           FamilyCase{"Ipv6ThenIpv4", AF_INET6, AF_INET},
                                           FamilyCase{"Ipv4ThenIpv4", AF_INET, AF_INET},
                                           FamilyCase{"Ipv6ThenIpv6", AF_INET6, AF_INET6}),
                         [](const ::testing::TestParamInfo<FamilyCase>& info) {
                             return info.param.name;
                         });

// Runs `work` on a thread whose stack is `stack`, and waits for it to end.
template <typename Work>
void runOnStack(std::vector<uint8_t>& stack, Work work) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstack(&attr, stack.data(), stack.size()), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* argument) -> void* {
                      (*static_cast<Work*>(argument))();
                      return nullptr;
                  },
                  &work),
              0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
}

// Whether `needle` occurs in `haystack`; read byte by byte, past the sanitizer, since dead
// frames of a stack may be marked.
__attribute__((no_sanitize("address"))) bool holds(const std::vector<uint8_t>& haystack,
                                                   const uint8_t (&needle)[32]) {
    const volatile uint8_t* bytes = haystack.data();
    for (size_t at = 0; at + sizeof needle <= haystack.size(); ++at) {
        size_t same = 0;
        while (same < sizeof needle && bytes[at + same] == needle[same]) ++same;
        if (same == sizeof needle) return true;
    }
    return false;
}

// The host's key reaches the transport's receive state, and the open leaves no other copy of
// it behind on the stack of the thread that ran it.
TEST_F(DataManagerProcess, OpeningLeavesNoCopyOfTheHostsKeyOnItsStack) {
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    const std::vector<uint8_t> tag(32, 0x5A);
    UdpPeer peer;
    answerWithAes(peer);
    // A connection opened and reset before: the first calls through the program's linkage
    // table are bound then, and binding one saves the vector registers, which may hold the
    // key, on the caller's stack.
    ASSERT_EQ(quil_mgmt_vorna_data_prep_connection("127.0.0.1", 0, tag.data()), QUIL_OK);
    std::promise<void> gave_up;
    ASSERT_EQ(quil_mgmt_vorna_data_open(&onSession, &gave_up), QUIL_OK);
    ASSERT_EQ(quil_mgmt_vorna_data_reset(0), QUIL_OK);
    ASSERT_TRUE(vorna::testing::eventually([] {
        return quil_mgmt_vorna_data_activate() == QUIL_ERR_ABORT;
    })) << "the reset forgot the peer and the port";
    ASSERT_EQ(quil_mgmt_vorna_data_prep_connection("127.0.0.1", 0, tag.data()), QUIL_OK);
    uint8_t key[32];
    for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(0xC3 ^ (i * 29));
    std::memcpy(vsdp_.peer.aes256.key, key, sizeof key);
    std::vector<uint8_t> stack(1 << 20, 0);
    int32_t opened = QUIL_ERR_FAILURE;
    bool left_behind = true;
    runOnStack(stack, [&] {
        opened = quil_mgmt_vorna_data_open(&onSession, &gave_up);
        // Looked for at once: the thread's exit would run over the open's frames.
        left_behind = holds(stack, key);
    });
    ASSERT_EQ(opened, QUIL_OK);
    EXPECT_FALSE(left_behind);
    const vgmac_crypt_state* rx = vgmac_control_block().crypt.rx_state;
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(std::memcmp(rx->b.key, key, sizeof key), 0);
}

// The SPIs of the cipher state the open set up for one direction: its key set's and the one
// its packets' headers carry; {0, 0} when there is none.
enum class Direction { Receive, Send };
using SpiPair = std::pair<uint32_t, uint32_t>;
SpiPair openedCipherSpis(Direction direction) {
    vgmac_cblk& cb = vgmac_control_block();
    vgmac_lock(cb, "test");
    const vgmac_crypt_state* state =
        direction == Direction::Receive ? cb.crypt.rx_state : cb.crypt.tx_state;
    const SpiPair spis = state != nullptr ? SpiPair(state->b.spi, state->header_spi) : SpiPair();
    vgmac_unlock(cb, "test");
    return spis;
}

// The peer cipher takes the low 31 bits of the host's SPI: an answer whose SPI has its top bit
// set opens with that bit cleared in the peer cipher and in the SPI every received packet
// must carry, the rest of the value kept.
TEST_F(DataManagerProcess, APeerSpiWithItsTopBitSetIsTakenAsItsLow31Bits) {
    ASSERT_NO_FATAL_FAILURE(startPrepared());
    UdpPeer peer;
    answerWithAes(peer);
    vsdp_.peer.aes256.spi = 0x8ABCDEF0u;
    std::promise<void> gave_up;
    ASSERT_EQ(quil_mgmt_vorna_data_open(&onSession, &gave_up), QUIL_OK);
    EXPECT_EQ(openedCipherSpis(Direction::Receive), SpiPair(0x0ABCDEF0u, 0x0ABCDEF0u));
    EXPECT_EQ(ntohl(vgmac_control_block().expected_spi.load()), 0x0ABCDEF0u);
}

// The host's SPI preference, once the connection is prepared, is the SPI the offer names for
// either cipher and the one the media are sent under, in its low 31 bits. Before the data
// manager starts it goes nowhere.
TEST_F(DataManagerProcess, AnSpiPreferenceReachesTheOfferAndTheSendingCipher) {
    vsdp_.local.aes256.spi = vsdp_.local.aes128.spi = 7;
    quil_mgmt_vorna_data_set_external_aes_spi(0x300);
    EXPECT_EQ(vsdp_.local.aes256.spi, 7u);
    ASSERT_NO_FATAL_FAILURE(startPrepared());
    quil_mgmt_vorna_data_set_external_aes_spi(0x80000123u);
    EXPECT_EQ(vsdp_.local.aes256.spi, 0x80000123u);
    EXPECT_EQ(vsdp_.local.aes128.spi, 0x80000123u);
    UdpPeer peer;
    answerWithAes(peer);
    std::promise<void> gave_up;
    ASSERT_EQ(quil_mgmt_vorna_data_open(&onSession, &gave_up), QUIL_OK);
    EXPECT_EQ(openedCipherSpis(Direction::Send), SpiPair(0x123u, 0x123u));
}

// Once the transmit keys have sent their last sequence number nothing more can be sent under
// them: the data manager ends the session at once (the next one brings new keys) instead of
// leaving it to fail every send.
TEST_F(DataManagerProcess, UsedUpTransmitKeysEndTheSession) {
    ASSERT_NO_FATAL_FAILURE(startPrepared());
    UdpPeer peer;
    answerWithAes(peer);
    SessionLoss lost;
    ASSERT_EQ(quil_mgmt_vorna_data_open(&SessionLoss::onSession, &lost), QUIL_OK);
    vgmac_cblk& cb = vgmac_control_block();
    vgmac_lock(cb, "test");
    ASSERT_NE(cb.crypt.tx_state, nullptr);
    cb.crypt.tx_state->sequence = UINT32_MAX;  // the INVITE goes out under the last one
    vgmac_unlock(cb, "test");
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(2, 5000));
    quil_rtos_test_clock_advance(VORNA_CONN_INVITE_PERIOD_MS);
    ASSERT_TRUE(quil_rtos_timer_test_settle());
    const std::vector<uint8_t> invite = peer.receive();
    ASSERT_EQ(invite.size() > 8 ? uint32_t{invite[4]} << 24 | uint32_t{invite[5]} << 16 |
                                      uint32_t{invite[6]} << 8 | invite[7]
                                : 0u,
              UINT32_MAX);
    std::future<const void*> ended = lost.promise.get_future();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "no time passes: the session ends on the report itself";
    EXPECT_EQ(ended.get(), nullptr);
    EXPECT_EQ(quil_mgmt_vorna_data_conn()->state.load(), VORNA_CONN_INIT);
}

// An open is taken in INIT, also while the invitations of an earlier open of the same prepared
// connection are under way, and sends under the keys those went out under. The nonce counter
// carries on under them: started again at its seed, the next INVITE would be encrypted under
// a key and nonce an earlier packet used.
TEST_F(DataManagerProcess, AnOpenUnderKeysUsedBeforeRepeatsNoNonce) {
    ASSERT_NO_FATAL_FAILURE(startPrepared());
    UdpPeer peer;
    answerWithAes(peer);
    // The nonce counter (bytes 8 to 15) of the INVITE an open sends first.
    const auto inviteNonce = [&peer] {
        EXPECT_EQ(quil_mgmt_vorna_data_open(nullptr, nullptr), QUIL_OK);
        EXPECT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(2, 5000));
        quil_rtos_test_clock_advance(VORNA_CONN_INVITE_PERIOD_MS);
        EXPECT_TRUE(quil_rtos_timer_test_settle());
        const std::vector<uint8_t> invite = peer.receive();
        return invite.size() >= 16 ? std::vector<uint8_t>(invite.begin() + 8, invite.begin() + 16)
                                   : std::vector<uint8_t>{};
    };
    const std::vector<uint8_t> before = inviteNonce();
    ASSERT_FALSE(before.empty());
    const std::vector<uint8_t> after = inviteNonce();
    ASSERT_FALSE(after.empty());
    EXPECT_NE(after, before) << "the same key and nonce protected two different packets";
}

// The media transport gave up on the socket it receives from: the open connection is lost at
// once (with no time of a last ping), instead of waiting for the ping time-out.
TEST_F(DataManagerProcess, ASocketTheTransportGaveUpOnLosesTheOpenConnection) {
    ASSERT_NO_FATAL_FAILURE(startPrepared());
    UdpPeer peer;
    ASSERT_TRUE(openAndInvite(peer));
    SessionLoss lost;
    ASSERT_EQ(quil_mgmt_vorna_data_register_session_cback(&SessionLoss::onSession, &lost), QUIL_OK);
    vorna_data_conn* conn = quil_mgmt_vorna_data_conn();
    ASSERT_EQ(vorna_app_handler(conn, VORNA_APP_TYPE_INVITE_OK, 0), QUIL_OK);  // the host answers
    ASSERT_TRUE(vorna::testing::eventually([conn] { return conn->state.load() == VORNA_CONN_OPEN; },
                                           std::chrono::seconds(10)));
    vgmac_report(vgmac_control_block(), VGMAC_CAUSE_SOCKET);
    std::future<const void*> ended = lost.promise.get_future();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "no time passes: the connection ends on the report itself";
    EXPECT_EQ(ended.get(), nullptr);
    EXPECT_EQ(conn->state.load(), VORNA_CONN_INIT);
}

// Opening reads the settings that tune the bandwidth control, lets a smaller limit of the
// peer's replace the configured one, and starts the session's send count afresh.
TEST_F(DataManagerProcess, OpenTunesTheBandwidthControlFromTheSettingsAndThePeer) {
    ASSERT_NO_FATAL_FAILURE(startPrepared());
    const struct {
        const char* name;
        uint32_t value;
    } settings[] = {{"vorna.device_bandwidth_limit", 80000},
                    {"vorna.device_bandwidth_target", 8000},
                    {"vorna.device_bandwidth_increase_threshold", 50},
                    {"vorna.bw_recovery", 500},
                    {"vorna.latency_sensitivity_threshold_ms", 100},
                    {"vorna.latency_overrun_threshold_ms", 200},
                    {"vorna.loss_sensitivity_ppm", 5000},
                    {"vorna.min_rtt_aging_slew_rate", 20},
                    {"vorna.bw_rtt_compensation", 0}};
    for (const auto& setting : settings) {
        ASSERT_EQ(quil_mgmt_env_set_uint32_by_name(setting.name, 1, setting.value), 0)
            << setting.name;
    }
    // The store tells the data manager of a new limit on its own thread: let that land before
    // the open, or it would replace the peer's smaller limit afterwards.
    vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
    ASSERT_TRUE(vorna::testing::eventually([layer] {
        std::lock_guard lock(layer->bw_mutex);
        return layer->bw.ceiling == 80000 / 8;
    }));
    UdpPeer peer;
    vsdp_.negotiated.aes256.enabled = 1;
    vsdp_.negotiated.link_rate_present = 1;
    vsdp_.negotiated.link_rate = 40000;  // kbit/s, below the configured limit
    vsdp_.peer.udp_port = peer.port();
    layer->session_bytes_sent = 123456;  // of an earlier connection
    std::promise<void> gave_up;
    ASSERT_EQ(quil_mgmt_vorna_data_open(&onSession, &gave_up), QUIL_OK);
    std::lock_guard lock(layer->bw_mutex);
    const vorna_bandwidth& bw = layer->bw;
    EXPECT_DOUBLE_EQ(bw.ceiling, 5000);
    EXPECT_DOUBLE_EQ(bw.target, 1000);
    EXPECT_DOUBLE_EQ(bw.increase_threshold, 0.5);
    EXPECT_DOUBLE_EQ(bw.recovery, 0.5);
    EXPECT_DOUBLE_EQ(bw.latency_sensitivity_ms, 100);
    EXPECT_DOUBLE_EQ(bw.latency_overrun_ms, 200);
    EXPECT_DOUBLE_EQ(bw.loss_sensitivity, 0.005);
    EXPECT_DOUBLE_EQ(bw.min_rtt_aging_slew_rate, 20);
    EXPECT_EQ(bw.rate_notifications_off, 1);
    EXPECT_EQ(layer->session_bytes_sent, 0u);
}

// The administrator's ForceTunnel sends media over TCP whatever the settings say: the offer
// names TCP and no UDP.
TEST_F(DataManagerProcess, ForceTunnelOffersMediaOverTcp) {
    settings_->registry().setValue("SOFTWARE\\Quillmar\\Client\\Vorna",
                                   vorna::platform::RegistryValue::dword("ForceTunnel", 1));
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    const std::vector<uint8_t> tag(32, 0x5A);
    ASSERT_EQ(quil_mgmt_vorna_data_prep_connection("192.0.2.10", 0, tag.data()), QUIL_OK);
    EXPECT_EQ(vsdp_.local.encap_tcp, 1);
    EXPECT_EQ(vsdp_.local.encap_udp, 0);
    EXPECT_EQ(quil_mgmt_vorna_data_layer()->over_tcp.load(), 1) << "no reorder lists over TCP";
}

// The session prepares connections while the transmit thread services every channel, woken
// by application packets queued from another thread: the preparation's reset and transport
// switch wait for the pass under way instead of changing what it reads.
TEST_F(DataManagerProcess, PreparationWhileTheTransmitThreadServicesTheChannels) {
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    std::atomic<bool> queuing{true};
    std::thread traffic([&queuing] {
        for (uint32_t i = 0; queuing.load(); ++i) {
            (void)quil_mgmt_vorna_data_send_app_packet(9, VORNA_APP_TYPE_PING, i);  // full: next
        }
    });
    const std::vector<uint8_t> tag(32, 0x33);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(quil_mgmt_vorna_data_prep_connection("127.0.0.1", 1, tag.data()), QUIL_OK);
    }
    queuing = false;
    traffic.join();
    EXPECT_NE(vsdp_.local.udp_port, 0);
}

// A resume prepares the connection again while the statistics timer's thread publishes the
// counters: the session time it reads is the start the last preparation set, whole.
TEST_F(DataManagerProcess, StatisticsUpdateWhileTheConnectionIsPreparedAgain) {
    CounterSession recorded;
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    const std::vector<uint8_t> tag(32, 0x33);
    ASSERT_EQ(quil_mgmt_vorna_data_prep_connection("127.0.0.1", 0, tag.data()), QUIL_OK);
    std::atomic<bool> updating{true};
    std::thread statistics([&updating] {
        do {
            vorna_data_stats_update();
        } while (updating.load());
    });
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(quil_mgmt_vorna_data_prep_connection("127.0.0.1", 1, tag.data()), QUIL_OK);
    }
    updating = false;
    statistics.join();
    size_t sessionTimes = 0;
    for (const auto& [category, counter, value] : recorded.counters) {
        if (category != 0 || counter != 0) continue;
        ++sessionTimes;
        EXPECT_LT(value, 3600u) << "seconds since the connection was prepared";
    }
    EXPECT_GT(sessionTimes, 0u);
}

// Packets of the last connection may still arrive once the next one is prepared, and each
// arrival may take an API statistics sample: the sampling then notes the last connection's
// counts. The open starts the counts again from zero, and the sampling with them: the next
// sample is of this connection alone, even once its counts have passed the old ones.
TEST_F(DataManagerProcess, TheFirstSampleAfterTheOpenIsOfTheNewConnectionAlone) {
    ASSERT_NO_FATAL_FAILURE(startPrepared());
    sampleApiStats(0, 0);      // starts the sampling
    sampleApiStats(10000, 0);  // the last connection's counts
    UdpPeer peer;
    answerWithAes(peer);
    ASSERT_EQ(quil_mgmt_vorna_data_open(&onSession, &gaveUp_), QUIL_OK);
    sampleApiStats(11400, 600);  // this connection's: 600 of 12000 lost
    vorna_data_api_stats stats{};
    ASSERT_EQ(quil_mgmt_vorna_data_get_api_stats(&stats), QUIL_OK);
    EXPECT_NEAR(stats.current_loss_ratio, 0.05, 1e-9);
}

// The setting that asks for it has each statistics sample logged with what it changed and
// whether the application is told; without it the samples go unlogged.
TEST_F(DataManagerProcess, TheLogUpdatesSettingLogsEachStatisticsSample) {
    for (const uint32_t log_updates : {1u, 0u}) {
        SCOPED_TRACE(log_updates);
        ASSERT_EQ(quil_mgmt_env_set_uint32_by_name("vorna.api_stats_log_updates", 1, log_updates),
                  0);
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
        ASSERT_NO_FATAL_FAILURE(startPrepared());
        sampleApiStats(0, 0);        // starts the sampling
        sampleApiStats(9000, 1000);  // a tenth lost: past the threshold
        log.close();
        EXPECT_EQ(log.count(std::string("quil_mgmt_vorna_data_prep_connection: We ") +
                            (log_updates != 0 ? "DO" : "DON'T") + " log stats updates."),
                  1u)
            << log.allText();
        const std::vector<std::string> updates = log.texts("API stats update:");
        if (log_updates != 0) {
            EXPECT_EQ(updates, std::vector<std::string>{
                                   "API stats update: rtt: 0ms->20ms, loss: 0.000000->0.100000, "
                                   "signal_to_api: 1"});
        } else {
            EXPECT_TRUE(updates.empty());
        }
        quil_mgmt_vorna_data_exit();
    }
}

// The next preparation goes on sampling from the last connection's counts: a packet of it that
// arrives then takes a sample of what came since, not of that connection's whole life, and the
// application hears of no loss crossing its threshold, neither then nor at the first sample of
// the next connection.
TEST_F(DataManagerProcess, AReconnectSignalsNoCrossingOfTheLastConnectionsLosses) {
    ASSERT_NO_FATAL_FAILURE(startPrepared());
    vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
    vorna_data_stats_stop(layer);  // the test runs the statistics thread's passes
    ASSERT_EQ(quil_rtos_event_create(&layer->api.event, "reconnect_test_stats"), QUIL_OK);
    sampleApiStats(0, 0);      // starts the sampling
    sampleApiStats(9950, 50);  // the last connection: 0.005 lost, at the threshold
    ASSERT_EQ(vorna_data_stats_poll(layer, 0), QUIL_OK) << "its crossing, told";
    sampleApiStats(19950, 50);  // then none lost: back below
    ASSERT_EQ(vorna_data_stats_poll(layer, 0), QUIL_OK);
    sampleApiStats(29850, 150);  // 0.01 lost again
    ASSERT_EQ(vorna_data_stats_poll(layer, 0), QUIL_OK);
    const std::vector<uint8_t> tag(32, 0x5A);
    ASSERT_EQ(quil_mgmt_vorna_data_prep_connection("127.0.0.1", 0, tag.data()), QUIL_OK);
    sampleApiStats(29850, 150);  // the sampling starts again
    sampleApiStats(29850, 150);  // a late packet of the last connection: nothing new since
    EXPECT_EQ(vorna_data_stats_poll(layer, 0), QUIL_ERR_TIMEOUT) << "between preparation and open";
    UdpPeer peer;
    answerWithAes(peer);
    ASSERT_EQ(quil_mgmt_vorna_data_open(&onSession, &gaveUp_), QUIL_OK);
    sampleApiStats(1000, 0);  // the new connection loses nothing
    EXPECT_EQ(vorna_data_stats_poll(layer, 0), QUIL_ERR_TIMEOUT) << "at its first sample";
    vorna_data_api_stats stats{};
    ASSERT_EQ(quil_mgmt_vorna_data_get_api_stats(&stats), QUIL_OK);
    EXPECT_EQ(stats.previous_loss_ratio, 0.0);
    EXPECT_EQ(stats.current_loss_ratio, 0.0);
    (void)quil_rtos_event_delete(layer->api.event);
    layer->api.event = nullptr;
}

// When the session starts tearing down, the API statistics callback hears no more signals;
// the statistics thread's passes run here, on the test's own statistics event.
TEST_F(DataManagerProcess, SessionTeardownSilencesTheApiStatisticsCallback) {
    quil_mgmt_vorna_data_set_session_teardown();  // before init: logged only
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
    vorna_data_stats_stop(layer);
    ASSERT_EQ(quil_rtos_event_create(&layer->api.event, "teardown_test_stats"), QUIL_OK);
    uint32_t calls = 0;
    ASSERT_EQ(
        quil_mgmt_vorna_data_register_api_statistics_cback(
            [](const vorna_data_api_stats*, void* count) { ++*static_cast<uint32_t*>(count); },
            &calls),
        QUIL_OK);
    const auto signalAndPass = [layer] {
        ASSERT_EQ(quil_rtos_event_set(layer->api.event, 0x2, QUIL_RTOS_EVENT_OR), QUIL_OK);
        ASSERT_EQ(vorna_data_stats_poll(layer, 0), QUIL_OK);
    };
    signalAndPass();
    EXPECT_EQ(calls, 1u);
    quil_mgmt_vorna_data_set_session_teardown();
    signalAndPass();
    EXPECT_EQ(calls, 1u) << "signalled, not called";
    quil_mgmt_vorna_data_exit();
    ASSERT_EQ(quil_mgmt_vorna_data_init(), QUIL_OK);
    EXPECT_EQ(quil_mgmt_vorna_data_layer()->api.suppressed.load(), 0) << "until the next start";
}

}  // namespace
