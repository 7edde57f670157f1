// The test equipment of the signalling sub-clients' tests: the session context as the channel
// and the sub-clients see it, and a fixture that runs the real-time, socket, timer and TLS
// layers with the channel and both sub-clients against the loopback test host
// (testing/host/signal_host.py), a separate Python process with its own TLV codec, over real
// TLS. The socket layer's thread pauses between its polls on the runtime's clock, so the
// connection runs on the real clock; a test of a timer holds the clock once the client waits
// on it (holdTheClock) and moves it on from there.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "core/runtime/rtos_timer.h"
#include "core/transport/scdat.h"
#include "core/transport/session_key_crypto.h"
#include "core/transport/sig_clients.h"
#include "core/transport/sig_stanzas.h"
#include "core/transport/signalling_offer_testing.h"
#include "core/transport/sock.h"
#include "core/transport/tls_test_fixtures.h"
#include "core/transport/vtimer.h"
#include "testing/support/bytes.h"
#include "testing/support/child_process.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_folder.h"

namespace vorna::transport::sig_clients_testing {

using Bytes = std::vector<uint8_t>;
using vorna::testing::ChildProcess;
using vorna::testing::eventually;
using vorna::testing::fromHex;
namespace crypto = vorna::transport::crypto;

struct Report {
    uint32_t mask;
    uint32_t cause;
};

// The session context as the channel and the sub-clients see it.
struct Session {
    std::mutex mutex;
    quil_ssig_open_params open{};
    quil_ssig_client_params client{};
    quil_vsdp_session sdp{};
    bool allocated = false;
    bool v2 = false;
    uint32_t versionSpi = 99;
    int versionsAccepted = 0;
    uint8_t versionThroughIntermediaries = 9;
    std::vector<Report> reports;
    std::vector<int32_t> terminations;  // the TLS layer's reasons for ending an open
};
inline Session* g_session = nullptr;

inline int32_t allocate(void*) {
    std::lock_guard lock(g_session->mutex);
    if (g_session->allocated) return -510;
    g_session->allocated = true;
    return 0;
}
inline int32_t release(void*) {
    std::lock_guard lock(g_session->mutex);
    g_session->allocated = false;
    return 0;
}
inline void readOpen(void*, quil_ssig_open_params* out) {
    std::lock_guard lock(g_session->mutex);
    *out = g_session->open;
}
inline void storeAddresses(void*, const char*, const char*) {}
inline void clearRetryOffer(void*) {
    g_session->sdp.local.retry_timeout_present = 0;
}
inline int32_t setBrokeredTag(void*, const char* tag) {
    std::snprintf(g_session->sdp.ssig_tag, sizeof g_session->sdp.ssig_tag, "%s", tag);
    return 0;
}
inline void storePort(void*, uint16_t) {}
inline int32_t readMac(void*, uint8_t mac[6]) {
    std::memcpy(mac, "\x0a\x1b\x2c\x3d\x4e\xf5", 6);
    return 0;
}
inline const quil_ssig_session kChannelSession = {nullptr,        allocate,       release,
                                                  readOpen,       storeAddresses, clearRetryOffer,
                                                  setBrokeredTag, storePort,      readMac};

inline quil_vsdp_session* sdp(void*) {
    return &g_session->sdp;
}
inline void readParams(void*, quil_ssig_client_params* out) {
    std::lock_guard lock(g_session->mutex);
    *out = g_session->client;
}
inline void versionAccepted(void*, uint32_t spi, uint8_t mitm_present) {
    g_session->versionSpi = spi;
    g_session->versionThroughIntermediaries = mitm_present;
    ++g_session->versionsAccepted;
}
inline bool dataProtocolV2(void*) {
    return g_session->v2;
}
inline const quil_ssig_client_session kClientSession = {
    nullptr, sdp, readParams, readMac, versionAccepted, dataProtocolV2, nullptr};

// The channel the sub-clients were started on, for a look at its build buffer once the
// signalling thread is idle.
inline std::atomic<quil_ssig_chan*> g_chan{nullptr};
inline void connectClient(quil_ssig_chan* chan, uint32_t event) {
    g_chan = chan;
    mgmt_ssig_fsm_connect_client_create(chan, event);
}
inline void legacyClient(quil_ssig_chan* chan, uint32_t event) {
    g_chan = chan;
    mgmt_ssig_fsm_legacy_client_create(chan, event);
}

inline void onReport(void*, uint32_t mask, const uint32_t* cause) {
    std::lock_guard lock(g_session->mutex);
    g_session->reports.push_back({mask, cause != nullptr ? *cause : 0});
}

// An open whose connect or handshake fails is not reported to the channel, which learns of it
// only when its 60 s invite timer runs out; the session hears of it here, as the library's
// does.
inline int32_t onTerminate(void*, int32_t reason) {
    std::lock_guard lock(g_session->mutex);
    g_session->terminations.push_back(reason);
    return 0;
}

// The fields of a version-1 tag the session would decode.
struct TagFields {
    Bytes valueA, valueB, sessionId;
};
inline TagFields decodeTag(const std::string& tag) {
    return {crypto::base64Decode(tag.substr(4, 44)), crypto::base64Decode(tag.substr(48, 44)),
            crypto::base64Decode(tag.substr(92, 12))};
}

class SigClients : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vorna::transport::testing::TlsFixtures::get().ok);
        session_ = std::make_unique<Session>();
        g_session = session_.get();
        ASSERT_EQ(quil_rtos_init(), 0);
        ASSERT_EQ(quil_rtos_open(), 0);
        ASSERT_EQ(quil_sock_init(), 0);
        ASSERT_EQ(quil_vtimer_init(), 0);
        ASSERT_EQ(quil_xml_init(quil_xml_system_hooks()), 0);
        fillLocalContext();
        quil_ssig_clients_init(&kClientSession);
        const quil_ssig_config config{&kChannelSession, nullptr, connectClient, legacyClient};
        ASSERT_EQ(quil_mgmt_ssig_init(&config), 0);
        ASSERT_EQ(quil_mgmt_schan_register(onTerminate, nullptr), 0);
    }
    void TearDown() override {
        // The layers stop on the real clock: their waits for one another may have time-outs.
        if (quil_rtos_test_clock_installed()) quil_rtos_test_clock_reset();
        quil_mgmt_ssig_exit();
        scnet_register_terminate_cback(nullptr, nullptr);  // it outlives the TLS layer
        quil_ssig_clients_exit();
        quil_xml_exit();
        quil_vtimer_exit();
        quil_sock_exit();
        EXPECT_EQ(quil_rtos_exit(), 0);
        if (host_) host_->stop();
        if (HasFailure()) {
            for (const std::string& line : debugLog_->closeAndFind())
                std::printf("LOG %s\n", line.c_str());
            printHost();
        }
        g_session = nullptr;
        g_chan = nullptr;
    }

    void fillLocalContext() { vorna::testing::fillSignallingLocalContext(session_->sdp); }

    // Starts the host and fills the session from the tag it minted.
    void startHost(std::vector<std::string> options) {
        const char* root = std::getenv("VORNA_SOURCE_DIR");
        ASSERT_NE(root, nullptr) << "VORNA_SOURCE_DIR is not set";
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(root) + "/testing/host/signal_host.py",
                                         "--workdir", folder_.str()};
        argv.insert(argv.end(), options.begin(), options.end());
        host_.emplace(argv, ChildProcess::Options{{}, {}, folder_.file("host.err"), false, {}});
        const auto tag = host_->waitForLine("TAG ", std::chrono::seconds(30));
        const auto port = host_->waitForLine("PORT ", std::chrono::seconds(30));
        ASSERT_TRUE(tag && port) << "the test host did not start";
        tag_ = tag->substr(4);
        std::lock_guard lock(session_->mutex);
        quil_ssig_open_params& open = session_->open;
        std::strcpy(open.sni_host, "localhost");
        std::strcpy(open.target_host, "127.0.0.1");
        open.port = static_cast<uint16_t>(std::stoi(port->substr(5)));
        std::snprintf(open.session_tag, sizeof open.session_tag, "%s", tag_.c_str());
        const auto& fx = vorna::transport::testing::TlsFixtures::get();
        std::snprintf(open.legacy_cert_path, sizeof open.legacy_cert_path, "%s",
                      fx.ozvCertFile.c_str());
        std::snprintf(open.legacy_key_path, sizeof open.legacy_key_path, "%s",
                      fx.ozvKeyFile.c_str());
        const TagFields fields = decodeTag(tag_);
        ASSERT_GE(fields.valueA.size(), 32u);
        ASSERT_GE(fields.valueB.size(), 32u);
        ASSERT_GE(fields.sessionId.size(), 8u);
        std::memcpy(open.session_id, fields.sessionId.data(), 8);
        std::memcpy(open.thumbprint_hash, fields.valueB.data() + 16, 16);
        std::memcpy(open.thumbprint_hash + 16, fields.valueA.data() + 16, 16);
        quil_ssig_client_params& client = session_->client;
        std::memcpy(client.session_id, open.session_id, 8);
        std::memcpy(client.thumbprint_hash, open.thumbprint_hash, 32);
        std::strcpy(client.sni_host, open.sni_host);
        std::strcpy(client.target_host, open.target_host);
        std::strcpy(client.session_tag, open.session_tag);
        std::strcpy(client.client_session_id, tag_.substr(92).c_str());
        quil_vsdp_session& s = session_->sdp;
        std::strcpy(s.session_tag, open.session_tag);
        s.local.scramble_values_valid = s.local.scrambling_enabled = 1;  // a version-1 tag
        std::memcpy(s.local.offer_pad, fields.valueA.data(), 32);
        std::memcpy(s.local.answer_pad, fields.valueB.data(), 32);
    }

    // How far the host got, for a failed test: its output lines and its standard error.
    void printHost() {
        if (!host_) return;
        std::printf("HOST OUTPUT\n%s", host_->output().c_str());
        std::printf("HOST ERRORS\n%s",
                    vorna::transport::testing::readText(folder_.file("host.err").string()).c_str());
    }

    // The first report; none when the TLS layer ended the open first (the reason is the
    // failure's) or nothing came in time.
    std::optional<Report> waitReport() {
        std::optional<Report> out;
        std::vector<int32_t> terminations;
        eventually(
            [&] {
                std::lock_guard lock(session_->mutex);
                terminations = session_->terminations;
                if (!session_->reports.empty()) out = session_->reports.front();
                return out || !terminations.empty();
            },
            std::chrono::seconds(30));
        for (int32_t reason : terminations) {
            ADD_FAILURE() << "the TLS layer ended the open, reason " << reason;
        }
        return out;
    }

    std::vector<Report> reports() {
        std::lock_guard lock(session_->mutex);
        return session_->reports;
    }

    // Starts a trusted host, or a legacy one with the client certificate it asks for, with the
    // extra options, and opens the client against it.
    void openAgainstHost(bool legacy, bool dataProtocolTwo, const std::vector<std::string>& extra) {
        const auto& fx = vorna::transport::testing::TlsFixtures::get();
        std::vector<std::string> options = {"--mode", "trusted"};
        if (legacy) options = {"--mode", "legacy", "--cert", fx.clientCert, "--key", fx.clientKey};
        options.insert(options.end(), extra.begin(), extra.end());
        startHost(options);
        session_->v2 = dataProtocolTwo;
        ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    }

    // Opens against a legacy host with data protocol version 2 on both ends: the client says
    // BYE with cause 1030 and the session hears the acceptance, once.
    void expectAcceptedOnceAtOurByeWithDataProtocolTwo() {
        session_->v2 = true;
        ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
        EXPECT_TRUE(host_->waitForLine("APDU BYE 1030", std::chrono::seconds(30)));
        const auto report = waitReport();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN);
        EXPECT_EQ(reports().size(), 1u);
    }

    // Opens against a legacy host that says BYE with a cause: the session hears the open, then
    // the host's close with its cause.
    void expectOpenThenClosedByTheHostWith(uint32_t cause) {
        ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
        EXPECT_TRUE(host_->waitForLine("APDU BYE_OK", std::chrono::seconds(30)));
        ASSERT_TRUE(eventually([&] { return reports().size() == 2; }, std::chrono::seconds(30)));
        EXPECT_EQ(reports()[0].mask, QUIL_SSIG_REPORT_OPEN);
        EXPECT_EQ(reports()[1].mask, QUIL_SSIG_REPORT_CLOSED);
        EXPECT_EQ(reports()[1].cause, cause);
    }
    void expectOpenThenClosedByTheHostWith768() { expectOpenThenClosedByTheHostWith(768); }

    // Whether the channel's build buffer holds these bytes, once every event is handled.
    bool buildBufferHolds(const Bytes& secret) {
        if (!eventually([] { return quil_mgmt_ssig_test_idle(); }, std::chrono::seconds(30))) {
            ADD_FAILURE() << "the signalling thread did not settle";
            return false;
        }
        const quil_ssig_chan* chan = g_chan.load();
        if (chan == nullptr) {
            ADD_FAILURE() << "no sub-client was started";
            return false;
        }
        const auto* buffer = reinterpret_cast<const uint8_t*>(chan->build_buffer);
        return std::search(buffer, buffer + QUIL_SSIG_BUILD_BUFFER, secret.begin(), secret.end()) !=
               buffer + QUIL_SSIG_BUILD_BUFFER;
    }

    nlohmann::json offer() {
        const auto line = host_->waitForLine("OFFER ", std::chrono::seconds(30));
        if (!line) return {};
        return nlohmann::json::parse(line->substr(6));
    }

    // ---- the test clock, for the steps that wait for a timer ----

    // Moves every clock onto the test clock from the times they read now, so each timer keeps
    // the time it has left; from here on time passes only as the test moves it.
    static void holdTheClock() {
        quil_rtos_timespec wall{};
        quil_rtos_wall_clock(&wall);
        quil_rtos_test_clock_config config = quil_rtos_test_clock_defaults();
        config.tick_start_ms = quil_rtos_tick_count();
        config.wall_start_ms = wall.sec * 1000 + wall.nsec / 1000000;
        quil_rtos_test_clock_install(&config);
        ASSERT_TRUE(quil_rtos_timer_test_settle());
    }

    // The 100 ms ticks a timer has left; 0 when it does not run.
    static uint32_t ticksLeft(quil_vtimer timer) {
        uint8_t active = 0;
        uint32_t left = 0, period = 0;
        EXPECT_EQ(quil_vtimer_get_info(timer, &active, &left, &period), QUIL_OK);
        return active != 0 ? left : 0;
    }

    // Moves the test clock on by `count` ticks of the virtual timers, each served and what its
    // expiries queued handled by the signalling thread.
    static void tick(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t served = quil_vtimer_test_ticks_served();
            quil_rtos_test_clock_advance(QUIL_VTIMER_TICK_MS);
            ASSERT_TRUE(quil_rtos_timer_test_settle());
            ASSERT_TRUE(eventually([&] { return quil_vtimer_test_ticks_served() > served; }));
            ASSERT_TRUE(eventually([] { return quil_mgmt_ssig_test_idle(); }));
        }
    }

    // Ticks, at most `limit` of them, until the condition holds.
    template <typename Condition>
    static bool tickUntil(Condition done, uint32_t limit) {
        for (uint32_t i = 0; i < limit && !done(); ++i) {
            tick(1);
            if (::testing::Test::HasFatalFailure()) return false;
        }
        return done();
    }

    // Ticks through the `left` ticks a timer has: what it ends has not ended one tick before
    // its end and has by its end. A tick the clock raised just before it was held or nudged
    // may still be on its way to the virtual-timer thread as `left` is read: the end then
    // comes one tick early, inside that margin.
    template <typename Condition>
    static void tickToTheEnd(uint32_t left, Condition ended) {
        ASSERT_GE(left, 2u);
        ASSERT_NO_FATAL_FAILURE(tick(left - 2));
        ASSERT_FALSE(ended()) << "ended before its time";
        ASSERT_TRUE(tickUntil(ended, 2)) << "still running after its time";
    }

    // The socket layer's thread pauses between its polls on the runtime's clock, so on a still
    // test clock it reads nothing more: moves the clock on by that 5 ms pause at a time until
    // the condition holds.
    template <typename Condition>
    static bool nudgeUntil(Condition done) {
        for (int step = 0; step < 1000; ++step) {
            if (eventually(done, std::chrono::milliseconds(20))) return true;
            quil_rtos_test_clock_advance(5);
        }
        return false;
    }

    // An established legacy session, its keepalive waiting on the test clock: the 10 s from
    // the answer are running, less what the real clock took of them.
    void holdTheKeepalive(const quil_ssig_chan* chan) {
        ASSERT_NE(chan, nullptr);
        ASSERT_TRUE(
            eventually([] { return quil_mgmt_ssig_test_idle(); }, std::chrono::seconds(30)));
        ASSERT_NO_FATAL_FAILURE(holdTheClock());
        ASSERT_EQ(reports().size(), 1u);
        EXPECT_EQ(reports()[0].mask, QUIL_SSIG_REPORT_OPEN);
        keepaliveLeft_ = ticksLeft(chan->ping_pong_timer);
        ASSERT_LE(keepaliveLeft_, 100u);
        ASSERT_GT(keepaliveLeft_, 50u);
    }
    // Ticks through the keepalive's wait of `left` ticks to the PING, which restarts it with a
    // minute (and a quick PONG with 10 s again).
    static void tickToThePing(const quil_ssig_chan& chan, uint32_t left) {
        ASSERT_NO_FATAL_FAILURE(
            tickToTheEnd(left, [&] { return ticksLeft(chan.ping_pong_timer) > 2; }));
    }
    uint32_t keepaliveLeft_ = 0;

    // The second a legacy client gives the host to close after a BYE or BYE_OK it sent: the
    // BYE exchange ends within it.
    static void tickOutTheByeWait() {
        ASSERT_TRUE(
            tickUntil([] { return quil_mgmt_ssig_test_state() != QUIL_SSIG_STATE_CONNECTED; }, 10))
            << "the BYE exchange outlived its second";
    }

    // Whether the host has said this line so far (it stays for waitForLine).
    bool hostSaid(const std::string& line) {
        return host_->output().find(line) != std::string::npos;
    }

    std::unique_ptr<vorna::testing::EventLogCapture> debugLog_ =
        std::make_unique<vorna::testing::EventLogCapture>(
            vorna::testing::EventLogCapture::FilterMode{4});
    std::unique_ptr<Session> session_;
    vorna::testing::TempFolder folder_{"vorna-sig-clients"};
    std::optional<ChildProcess> host_;
    std::string tag_;
};

inline Bytes localKey(const quil_vsdp_session& s) {
    return Bytes(s.local.aes256.key, s.local.aes256.key + 32);
}

}  // namespace vorna::transport::sig_clients_testing
