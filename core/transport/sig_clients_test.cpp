// The two signalling sub-clients against the loopback test host (testing/host/signal_host.py),
// a separate Python process with its own TLV codec, over real TLS on the channel and the
// secure data connections. The socket layer polls on the runtime's clock, so these tests run
// on the real clock; no step here waits for a timer except the legacy keepalive.
#include "core/transport/sig_clients.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "core/runtime/rtos_timer.h"
#include "core/transport/scdat.h"
#include "core/transport/session_key_crypto.h"
#include "core/transport/sig_stanzas.h"
#include "core/transport/sock.h"
#include "core/transport/tls_test_fixtures.h"
#include "core/transport/vtimer.h"
#include "testing/support/bytes.h"
#include "testing/support/child_process.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_folder.h"

namespace {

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
    std::vector<Report> reports;
    std::vector<int32_t> terminations;  // the TLS layer's reasons for ending an open
};
Session* g_session = nullptr;

int32_t allocate(void*) {
    std::lock_guard lock(g_session->mutex);
    if (g_session->allocated) return -510;
    g_session->allocated = true;
    return 0;
}
int32_t release(void*) {
    std::lock_guard lock(g_session->mutex);
    g_session->allocated = false;
    return 0;
}
void readOpen(void*, quil_ssig_open_params* out) {
    std::lock_guard lock(g_session->mutex);
    *out = g_session->open;
}
void storeAddresses(void*, const char*, const char*) {}
void clearRetryOffer(void*) {
    g_session->sdp.local.retry_timeout_present = 0;
}
int32_t setBrokeredTag(void*, const char* tag) {
    std::snprintf(g_session->sdp.ssig_tag, sizeof g_session->sdp.ssig_tag, "%s", tag);
    return 0;
}
void storePort(void*, uint16_t) {}
int32_t readMac(void*, uint8_t mac[6]) {
    std::memcpy(mac, "\x0a\x1b\x2c\x3d\x4e\xf5", 6);
    return 0;
}
const quil_ssig_session kChannelSession = {nullptr,        allocate,       release,
                                           readOpen,       storeAddresses, clearRetryOffer,
                                           setBrokeredTag, storePort,      readMac};

quil_vsdp_session* sdp(void*) {
    return &g_session->sdp;
}
void readParams(void*, quil_ssig_client_params* out) {
    std::lock_guard lock(g_session->mutex);
    *out = g_session->client;
}
void versionAccepted(void*, uint32_t spi, uint8_t) {
    g_session->versionSpi = spi;
    ++g_session->versionsAccepted;
}
bool dataProtocolV2(void*) {
    return g_session->v2;
}
const quil_ssig_client_session kClientSession = {
    nullptr, sdp, readParams, readMac, versionAccepted, dataProtocolV2, nullptr};

// The channel the sub-clients were started on, for a look at its build buffer once the
// signalling thread is idle.
std::atomic<quil_ssig_chan*> g_chan{nullptr};
void connectClient(quil_ssig_chan* chan, uint32_t event) {
    g_chan = chan;
    mgmt_ssig_fsm_connect_client_create(chan, event);
}
void legacyClient(quil_ssig_chan* chan, uint32_t event) {
    g_chan = chan;
    mgmt_ssig_fsm_legacy_client_create(chan, event);
}

void onReport(void*, uint32_t mask, const uint32_t* cause) {
    std::lock_guard lock(g_session->mutex);
    g_session->reports.push_back({mask, cause != nullptr ? *cause : 0});
}

// An open whose connect or handshake fails is not reported to the channel, which learns of it
// only when its 60 s invite timer runs out; the session hears of it here, as the library's
// does.
int32_t onTerminate(void*, int32_t reason) {
    std::lock_guard lock(g_session->mutex);
    g_session->terminations.push_back(reason);
    return 0;
}

// The fields of a version-1 tag the session would decode.
struct TagFields {
    Bytes valueA, valueB, sessionId;
};
TagFields decodeTag(const std::string& tag) {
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

    void fillLocalContext() {
        quil_vsdp_session& s = session_->sdp;
        s.local_ea_length = 4;
        std::memcpy(s.local_ea, "\x08\x01\x10\x02", 4);
        quil_interop_ctxt& l = s.local;
        l.udp_port_present = 1;
        l.udp_port = 50010;
        l.encodings_present = l.data_1 = l.data_2_supported = l.data_2_enabled = 1;
        l.encapsulations_present = l.encap_udp = 1;
        l.transport_header_present = l.transport_header = 1;  // extended offers only
        l.retry_timeout_present = 1;                          // cleared for a legacy host
        l.retry_timeout = 1200;
        l.encryption_present = l.aes256.enabled = 1;
        for (int i = 0; i < 32; ++i) l.aes256.key[i] = static_cast<uint8_t>(0x30 + i);
        l.aes256.salt = 0x0BADCAFE;
        l.aes256.spi = 0x500;
    }

    // Starts the host and fills the session from the tag it minted.
    void startHost(std::vector<std::string> options) {
        const char* root = std::getenv("VORNA_SOURCE_DIR");
        ASSERT_NE(root, nullptr) << "VORNA_SOURCE_DIR is not set";
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(root) + "/testing/host/signal_host.py",
                                         "--workdir", folder_.str()};
        argv.insert(argv.end(), options.begin(), options.end());
        host_.emplace(argv, ChildProcess::Options{{}, {}, folder_.file("host.err"), false});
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

    // Opens against a legacy host that says BYE with cause 768: the session hears the open,
    // then the host's close with its cause.
    void expectOpenThenClosedByTheHostWith768() {
        ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
        EXPECT_TRUE(host_->waitForLine("APDU BYE_OK", std::chrono::seconds(30)));
        ASSERT_TRUE(eventually([&] { return reports().size() == 2; }, std::chrono::seconds(30)));
        EXPECT_EQ(reports()[0].mask, QUIL_SSIG_REPORT_OPEN);
        EXPECT_EQ(reports()[1].mask, QUIL_SSIG_REPORT_CLOSED);
        EXPECT_EQ(reports()[1].cause, 768u);
    }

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

    std::unique_ptr<vorna::testing::EventLogCapture> debugLog_ =
        std::make_unique<vorna::testing::EventLogCapture>(
            vorna::testing::EventLogCapture::FilterMode{4});
    std::unique_ptr<Session> session_;
    vorna::testing::TempFolder folder_{"vorna-sig-clients"};
    std::optional<ChildProcess> host_;
    std::string tag_;
};

Bytes localKey(const quil_vsdp_session& s) {
    return Bytes(s.local.aes256.key, s.local.aes256.key + 32);
}

TEST_F(SigClients, TrustedHostAcceptsAndTheContextsAreFilled) {
    startHost({"--mode", "trusted", "--version-spi", "4096", "--answer-pprf", "020102010000"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN);
    EXPECT_TRUE(host_->waitForLine("HELLO ok", std::chrono::seconds(5)));

    const nlohmann::json decoded = offer();
    ASSERT_TRUE(decoded.contains("tlvs")) << decoded.dump();
    std::vector<std::string> types;
    for (const auto& record : decoded["tlvs"]) types.push_back(record[0]);
    const std::vector<std::string> expected = {"eadv", "cipa", "cmac", "cpri", "ctag",
                                               "cprt", "penc", "pcap", "pclr", "psrp",
                                               "psec", "2key", "2slt", "2spi"};
    EXPECT_EQ(types, expected) << "an extended offer: the tag is version 1";
    EXPECT_EQ(decoded["tlvs"][6][2], "0001");
    // The host's VERSION turned scrambling off: the key travels as it is.
    EXPECT_EQ(fromHex(decoded["keys"]["2key"].get<std::string>()), localKey(session_->sdp));
    EXPECT_EQ(decoded["tlvs"][13][2], "00001000") << "the SPI preference of the VERSION";
    EXPECT_EQ(fromHex(decoded["tlvs"][4][2].get<std::string>()),
              Bytes(session_->sdp.ssig_tag, session_->sdp.ssig_tag + 22))
        << "ctag carries the channel's tag, " << session_->sdp.ssig_tag;
    EXPECT_EQ(session_->versionSpi, 4096u);
    EXPECT_TRUE(host_->waitForLine("APDU ACK", std::chrono::seconds(5)));
    EXPECT_TRUE(host_->waitForLine("APDU BYE 1030", std::chrono::seconds(5)));

    const quil_vsdp_session& s = session_->sdp;
    EXPECT_EQ(s.peer.udp_port, 50002);
    EXPECT_EQ(Bytes(s.peer.aes256.key, s.peer.aes256.key + 32), Bytes(32, 0xA5));
    EXPECT_EQ(s.peer.aes256.spi, 0x4000u);
    EXPECT_EQ(s.negotiated.aes256.enabled, 1);
    EXPECT_EQ(s.negotiated.link_rate, 90000u);
    EXPECT_EQ(s.negotiated.preference_count, 2u);
    EXPECT_EQ(s.negotiated.preferences[0].encapsulation, 0u);
    EXPECT_EQ(s.negotiated.preferences[1].encryption, 2u);
    EXPECT_EQ(s.negotiated.media[QUIL_VSDP_MEDIA_KMP].enable, 1);
    EXPECT_EQ(std::string(s.negotiated.codecs[1].name, 4), "kic2");
}

TEST_F(SigClients, OfferKeyLeavesNoCopyInTheBuildBuffer) {
    // The host keeps quiet after the INVITE, so nothing else is written over it.
    startHost({"--mode", "trusted", "--invite-reply", "none"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    ASSERT_FALSE(offer().empty());
    EXPECT_FALSE(buildBufferHolds(localKey(session_->sdp))) << "the INVITE's key";
}

TEST_F(SigClients, AnswerKeyLeavesNoCopyInTheBuildBuffer) {
    startHost({"--mode", "trusted"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN);
    EXPECT_EQ(Bytes(session_->sdp.peer.aes256.key, session_->sdp.peer.aes256.key + 32),
              Bytes(32, 0xA5));
    EXPECT_FALSE(buildBufferHolds(Bytes(32, 0xA5))) << "the INVITE_OK's key";
}

TEST_F(SigClients, OversizedAnswerLeavesNoCopyInTheBuildBuffer) {
    // A record of 3580 bytes ahead of the key makes the INVITE_OK 4060 bytes: it fits a frame
    // but not the 4024-byte buffer, and its key lies in the part read first.
    startHost({"--mode", "trusted", "--answer-extra", "7870616400000dfc" + std::string(7160, '0')});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN_INVALID);
    EXPECT_EQ(report->cause, QUIL_SSIG_CAUSE_FAILURE);
    EXPECT_FALSE(buildBufferHolds(Bytes(32, 0xA5))) << "the dropped INVITE_OK's key";
}

TEST_F(SigClients, AnswerInPlaceOfTheVersionLeavesNoKeyInTheBuildBuffer) {
    startHost({"--mode", "trusted", "--hello-reply", "answer"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN_INVALID);
    EXPECT_EQ(report->cause, QUIL_SSIG_CAUSE_INVALID_XML);
    EXPECT_FALSE(buildBufferHolds(Bytes(32, 0xA5))) << "the INVITE_OK's key";
}

TEST_F(SigClients, OversizedAnswerInPlaceOfTheVersionLeavesNoKeyInTheBuildBuffer) {
    // 4060 bytes, as above: more than the version stage reads, and its key in the part it does.
    startHost({"--mode", "trusted", "--hello-reply", "answer", "--answer-extra",
               "7870616400000dfc" + std::string(7160, '0')});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN_INVALID);
    EXPECT_EQ(report->cause, QUIL_SSIG_CAUSE_INVALID_XML);
    EXPECT_FALSE(buildBufferHolds(Bytes(32, 0xA5))) << "the dropped INVITE_OK's key";
}

TEST_F(SigClients, SpiPreferenceOfTheFirstIntermediaryThatNamesOne) {
    startHost({"--mode", "trusted", "--version-spi", "500", "--mitm", "gw-a,2.0,0", "--mitm",
               "gw-b,2.0,300", "--mitm", "gw-c,1.1,400"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN);
    EXPECT_EQ(session_->versionSpi, 300u);
    EXPECT_EQ(session_->sdp.spi_preference, 300u);
    const nlohmann::json decoded = offer();
    EXPECT_EQ(decoded["tlvs"][13][0], "2spi");
    EXPECT_EQ(decoded["tlvs"][13][2], "0000012c");
}

TEST_F(SigClients, HostFailGivesItsCause) {
    startHost({"--mode", "trusted", "--hello-reply", "fail"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN_INVALID);
    EXPECT_EQ(report->cause, QUIL_SSIG_CAUSE_XML_RECEIVE);
}

TEST_F(SigClients, VersionSignedWithAnotherTagGives1035WithoutTheOffer) {
    // A host that cannot sign with the session's tag did not get it from the broker.
    startHost({"--mode", "trusted", "--version-tag", "SCS1" + std::string(100, 'B')});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN_INVALID);
    EXPECT_EQ(report->cause, QUIL_SSIG_CAUSE_XML_VERSION);
    EXPECT_TRUE(host_->waitForLine("CLOSED", std::chrono::seconds(5)));
    EXPECT_EQ(host_->output().find("APDU INVITE"), std::string::npos) << "the offer carries a key";
    EXPECT_EQ(session_->versionsAccepted, 0);
}

TEST_F(SigClients, VersionWhoseRootCarriesAnAttributeIsRead) {
    // The classifier finds such a root as it finds a bare one; the reader must too.
    startHost({"--mode", "trusted", "--version-spi", "4096", "--root", "<VORNA build=\"7\">"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN) << "cause " << report->cause;
    EXPECT_EQ(session_->versionSpi, 4096u);
}

TEST_F(SigClients, FailWhoseRootCarriesAnAttributeGivesItsCode) {
    startHost({"--mode", "trusted", "--hello-reply", "fail", "--fail-code", "9", "--root",
               "<VORNA build=\"7\">"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN_INVALID);
    EXPECT_EQ(report->cause, QUIL_SSIG_CAUSE_XML_RECEIVE);
    EXPECT_FALSE(debugLog_->closeAndFind("Received FAIL code = 9: host refuses").empty());
}

TEST_F(SigClients, SixRejectedGiveUp) {
    startHost({"--mode", "untrusted"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN_INVALID);
    EXPECT_EQ(report->cause, QUIL_SSIG_CAUSE_TOO_MANY_REJECTS);
    int rejects = 0;
    while (host_->waitForLine("REJECT", std::chrono::milliseconds(200))) ++rejects;
    EXPECT_EQ(rejects, 6);
}

// An untrusted host may only answer the REJECT with REJECTED or FAIL: anything else ends the
// attempt as XML that was not expected, at once and without a retry.
TEST_F(SigClients, VersionInPlaceOfRejectedGivesInvalidXml) {
    startHost({"--mode", "untrusted", "--reject-reply", "version"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN_INVALID);
    EXPECT_EQ(report->cause, QUIL_SSIG_CAUSE_INVALID_XML);
    EXPECT_TRUE(host_->waitForLine("REJECT", std::chrono::seconds(5)));
    EXPECT_FALSE(host_->waitForLine("REJECT", std::chrono::milliseconds(200)));
}

TEST_F(SigClients, NotAcceptableEndsTheAttemptAtOnce) {
    // The host never answers the BYE, and the clock does not move: neither BYE_OK nor a
    // time-out can end the attempt, only the refusal itself.
    startHost({"--mode", "trusted", "--invite-reply", "not-acceptable", "--bye-reply", "none"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN_INVALID);
    EXPECT_EQ(report->cause, QUIL_SSIG_CAUSE_NOT_ACCEPTABLE);
    EXPECT_TRUE(host_->waitForLine("APDU BYE 1045", std::chrono::seconds(5)));
}

TEST_F(SigClients, UnusableAnswerGives1044WithoutAckOrBye) {
    startHost({"--mode", "trusted", "--answer-extra",
               "636d616300000008"
               "0102030405060708"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN_INVALID);
    EXPECT_EQ(report->cause, QUIL_SSIG_CAUSE_INVALID_INVITE_OK);
    EXPECT_TRUE(host_->waitForLine("CLOSED", std::chrono::seconds(5)));
    EXPECT_EQ(host_->output().find("APDU ACK"), std::string::npos);
}

TEST_F(SigClients, WrappedKeysBothWays) {
    const std::string broker(64, 'c');
    startHost({"--mode", "trusted", "--broker-key", broker, "--answer-wrap", "--answer-key",
               std::string(64, '7')});
    session_->sdp.broker_key_present = 1;
    std::memset(session_->sdp.broker_key, 0xCC, 32);
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN);
    const nlohmann::json decoded = offer();
    EXPECT_EQ(decoded["tlvs"][11][0], "2key");
    EXPECT_EQ(decoded["tlvs"][11][1], 64);
    EXPECT_EQ(fromHex(decoded["keys"]["2key"].get<std::string>()), localKey(session_->sdp));
    EXPECT_EQ(Bytes(session_->sdp.peer.aes256.key, session_->sdp.peer.aes256.key + 32),
              Bytes(32, 0x77));
}

TEST_F(SigClients, LegacyHostKeepsTheSessionWithPingUntilItsBye) {
    const auto& fx = vorna::transport::testing::TlsFixtures::get();
    startHost(
        {"--mode", "legacy", "--cert", fx.clientCert, "--key", fx.clientKey, "--host-bye", "768"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto opened = waitReport();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->mask, QUIL_SSIG_REPORT_OPEN);
    // No VERSION on a legacy host: the keys travel scrambled, the offer's with value A.
    const nlohmann::json decoded = offer();
    for (const auto& record : decoded["tlvs"]) EXPECT_NE(record[0], "psrp") << "no retry offer";
    EXPECT_EQ(fromHex(decoded["keys"]["2key"].get<std::string>()), localKey(session_->sdp));
    for (const auto& record : decoded["tlvs"]) {
        if (record[0] == "2key") {
            EXPECT_NE(record[2], decoded["keys"]["2key"]);
        }
    }
    // The answer's key came scrambled with value B; as it travelled it is gone from the
    // build buffer once the answer is read.
    EXPECT_EQ(Bytes(session_->sdp.peer.aes256.key, session_->sdp.peer.aes256.key + 32),
              Bytes(32, 0xA5));
    Bytes travelled(32, 0xA5);
    for (size_t i = 0; i < travelled.size(); ++i) travelled[i] ^= session_->sdp.local.answer_pad[i];
    EXPECT_FALSE(buildBufferHolds(travelled));
    EXPECT_TRUE(host_->waitForLine("APDU ACK", std::chrono::seconds(5)));

    // The sockets run on the real clock, and so do the timers: the PING comes 10 s later.
    EXPECT_TRUE(host_->waitForLine("APDU PING", std::chrono::seconds(30)));
    EXPECT_TRUE(host_->waitForLine("APDU BYE_OK", std::chrono::seconds(5)));
    ASSERT_TRUE(eventually([&] { return reports().size() == 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(reports()[1].mask, QUIL_SSIG_REPORT_CLOSED);
    EXPECT_EQ(reports()[1].cause, 768u);
}

TEST_F(SigClients, LegacyHostThatClosesRightAfterByeOkLeavesItsCause) {
    const auto& fx = vorna::transport::testing::TlsFixtures::get();
    // The connection goes well inside the second the client waits after its BYE_OK.
    startHost({"--mode", "legacy", "--cert", fx.clientCert, "--key", fx.clientKey, "--after-ack",
               "bye:768", "--after-bye-ok", "close"});
    expectOpenThenClosedByTheHostWith768();
}

TEST_F(SigClients, LegacyHostByeKeepsItsCauseThroughAnUnexpectedApdu) {
    const auto& fx = vorna::transport::testing::TlsFixtures::get();
    // The host closes with its cause, then sends an APDU that has no place in the BYE exchange.
    startHost({"--mode", "legacy", "--cert", fx.clientCert, "--key", fx.clientKey, "--after-ack",
               "bye:768", "--after-ack", "apdu:ACK"});
    expectOpenThenClosedByTheHostWith768();
}

TEST_F(SigClients, LegacyResetWhileTheInviteIsOutstandingIsReportedOnce) {
    const auto& fx = vorna::transport::testing::TlsFixtures::get();
    startHost(
        {"--mode", "legacy", "--cert", fx.clientCert, "--key", fx.clientKey, "--hold-invite-ok"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    ASSERT_FALSE(offer().empty()) << "the host has the INVITE";
    ASSERT_EQ(quil_mgmt_ssig_reset(0x300), 0);
    // Once the reset is handled the client still waits for the answer, which comes now.
    ASSERT_TRUE(eventually([] { return quil_mgmt_ssig_test_idle(); }, std::chrono::seconds(30)));
    host_->closeInput();
    EXPECT_TRUE(host_->waitForLine("APDU ACK", std::chrono::seconds(30)));
    ASSERT_TRUE(eventually(
        [&] {
            return !reports().empty() && quil_mgmt_ssig_test_idle() &&
                   quil_mgmt_ssig_test_state() == QUIL_SSIG_STATE_INIT;
        },
        std::chrono::seconds(30)));
    ASSERT_EQ(reports().size(), 1u) << "the channel is free once, and says so once";
    EXPECT_EQ(reports()[0].mask, QUIL_SSIG_REPORT_RESET);
}

TEST_F(SigClients, LegacyUnitLargerThanTheReadBufferIsDroppedWhole) {
    const auto& fx = vorna::transport::testing::TlsFixtures::get();
    // A PING that fits a frame but not the 4024-byte buffer, then a PING and a BYE that do.
    startHost({"--mode", "legacy", "--cert", fx.clientCert, "--key", fx.clientKey, "--after-ack",
               "ping:4030", "--after-ack", "ping", "--after-ack", "bye:768"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    EXPECT_TRUE(host_->waitForLine("APDU PONG", std::chrono::seconds(30)));
    EXPECT_TRUE(host_->waitForLine("APDU BYE_OK", std::chrono::seconds(5)));
    ASSERT_TRUE(eventually([&] { return reports().size() == 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(reports()[1].mask, QUIL_SSIG_REPORT_CLOSED);
    EXPECT_EQ(reports()[1].cause, 768u);
    const std::string output = host_->output();
    EXPECT_EQ(output.find("APDU PONG"), output.rfind("APDU PONG")) << "one PONG, to the PING";
}

TEST_F(SigClients, LegacyHostWithDataProtocolTwoClosesWithBye) {
    const auto& fx = vorna::transport::testing::TlsFixtures::get();
    startHost({"--mode", "legacy", "--cert", fx.clientCert, "--key", fx.clientKey});
    expectAcceptedOnceAtOurByeWithDataProtocolTwo();
}

TEST_F(SigClients, LegacyHostWithDataProtocolTwoThatClosesAtOurByeLeavesTheSessionAccepted) {
    const auto& fx = vorna::transport::testing::TlsFixtures::get();
    // The host takes the BYE that says the negotiation is complete as its cue to close.
    startHost({"--mode", "legacy", "--cert", fx.clientCert, "--key", fx.clientKey, "--bye-reply",
               "close"});
    expectAcceptedOnceAtOurByeWithDataProtocolTwo();
}

TEST_F(SigClients, LegacyNotAcceptableEndsAtOnce) {
    const auto& fx = vorna::transport::testing::TlsFixtures::get();
    startHost({"--mode", "legacy", "--cert", fx.clientCert, "--key", fx.clientKey, "--invite-reply",
               "not-acceptable"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN_INVALID);
    EXPECT_EQ(report->cause, QUIL_SSIG_CAUSE_NOT_ACCEPTABLE);
    EXPECT_TRUE(host_->waitForLine("APDU ACK", std::chrono::seconds(5)));
}

// An APDU that has no place in the wait for the answer ends the attempt at once.
TEST_F(SigClients, LegacyApduWithNoPlaceInTheWaitForTheAnswerEndsTheAttempt) {
    const auto& fx = vorna::transport::testing::TlsFixtures::get();
    startHost({"--mode", "legacy", "--cert", fx.clientCert, "--key", fx.clientKey, "--invite-reply",
               "pong"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN_INVALID);
    EXPECT_EQ(report->cause, QUIL_SSIG_CAUSE_FAILURE);
}

// The keepalive of an established legacy session, on the real clock: 10 s after the open the
// client sends PING and waits up to 60 s for the PONG; the PONG, and only the PONG, clears the
// outstanding PING and waits 10 s again.
struct Keepalive {
    const char* name;
    const char* pingReply;  // what the host answers the client's PING with
    const char* settled;    // the host's line once the client has had the answer, if any
    uint8_t outstanding;
    uint32_t moreThanTicks, atMostTicks;  // what is left of the ping-pong timer, 100 ms ticks
};
void PrintTo(const Keepalive& c, std::ostream* out) {
    *out << c.name;
}

class SigClientsKeepalive : public SigClients, public ::testing::WithParamInterface<Keepalive> {};

TEST_P(SigClientsKeepalive, TimesTheWaitForThePong) {
    const Keepalive& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(openAgainstHost(true, false, {"--ping-reply", c.pingReply}));
    ASSERT_TRUE(host_->waitForLine("APDU PING", std::chrono::seconds(30)));
    if (c.settled != nullptr) {
        ASSERT_TRUE(host_->waitForLine(c.settled, std::chrono::seconds(30)));
    }
    const quil_ssig_chan* chan = g_chan.load();
    ASSERT_NE(chan, nullptr);
    // Without a line to wait for, the state the answer leads to is waited for; with one, the
    // state once the answer is handled is the one to look at (a later PING of the client
    // would mark one outstanding again).
    ASSERT_TRUE(eventually(
        [&] {
            return quil_mgmt_ssig_test_idle() &&
                   (c.settled != nullptr || chan->ping_outstanding == c.outstanding);
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(chan->ping_outstanding, c.outstanding);
    uint8_t active = 0;
    uint32_t remaining = 0, period = 0;
    ASSERT_EQ(quil_vtimer_get_info(chan->ping_pong_timer, &active, &remaining, &period), 0);
    EXPECT_EQ(active, 1);
    EXPECT_GT(remaining, c.moreThanTicks);
    EXPECT_LE(remaining, c.atMostTicks);
    ASSERT_EQ(quil_mgmt_ssig_reset(0x300), 0);
    ASSERT_TRUE(eventually([] { return quil_mgmt_ssig_test_state() == QUIL_SSIG_STATE_INIT; },
                           std::chrono::seconds(30)));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SigClientsKeepalive,
    ::testing::Values(Keepalive{"Pong", "pong", nullptr, 0, 0, 100},
                      Keepalive{"Nothing", "none", nullptr, 1, 300, 600},
                      Keepalive{"PingOfItsOwn", "ping", "APDU PONG", 1, 300, 600}),
    [](const ::testing::TestParamInfo<Keepalive>& info) { return info.param.name; });

// A host that sends its INVITE_OK again once the client has acknowledged the first: the state
// the client is in then has no use for it, and ends the attempt or the session; its key must
// not stay in the build buffer, as the first answer's does not.
struct RepeatedAnswer {
    const char* name;
    bool legacy;
    bool dataProtocolTwo;
    std::vector<uint32_t> masks;  // what the session hears, in order; the last with cause 1088
};
void PrintTo(const RepeatedAnswer& c, std::ostream* out) {
    *out << c.name;
}

class SigClientsRepeatedAnswer : public SigClients,
                                 public ::testing::WithParamInterface<RepeatedAnswer> {};

TEST_P(SigClientsRepeatedAnswer, LeavesNoKeyInTheBuildBuffer) {
    const RepeatedAnswer& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(
        openAgainstHost(c.legacy, c.dataProtocolTwo, {"--after-ack", "answer"}));
    ASSERT_TRUE(
        eventually([&] { return reports().size() == c.masks.size(); }, std::chrono::seconds(30)));
    std::vector<uint32_t> masks;
    for (const Report& report : reports()) masks.push_back(report.mask);
    EXPECT_EQ(masks, c.masks);
    EXPECT_EQ(reports().back().cause, QUIL_SSIG_CAUSE_FAILURE);
    // The key as it travels: a legacy host's is scrambled with the answer pad.
    Bytes key(32, 0xA5);
    EXPECT_EQ(Bytes(session_->sdp.peer.aes256.key, session_->sdp.peer.aes256.key + 32), key);
    if (c.legacy) {
        for (size_t i = 0; i < key.size(); ++i) key[i] ^= session_->sdp.local.answer_pad[i];
    }
    EXPECT_FALSE(buildBufferHolds(key)) << "the repeated INVITE_OK's key";
}

INSTANTIATE_TEST_SUITE_P(
    States, SigClientsRepeatedAnswer,
    ::testing::Values(
        RepeatedAnswer{"AwaitingByeOk", false, false, {QUIL_SSIG_REPORT_OPEN_INVALID}},
        RepeatedAnswer{"LegacyOpen", true, false, {QUIL_SSIG_REPORT_OPEN, QUIL_SSIG_REPORT_CLOSED}},
        RepeatedAnswer{"LegacyBye", true, true, {QUIL_SSIG_REPORT_OPEN_INVALID}}),
    [](const ::testing::TestParamInfo<RepeatedAnswer>& info) { return info.param.name; });

// A reset asked for while a sub-client waits for the host at one of its steps: the attempt or
// session ends there, the channel goes back to idle and the session hears that it is free,
// once. An acceptance already made is still told first; an established legacy session tells
// the host the reset's cause by BYE.
struct HeldStep {
    const char* name;
    bool legacy;
    bool dataProtocolTwo;
    std::vector<std::string> options;  // what makes the host keep quiet at that step
    const char* reached;               // the host's line once the client is waiting there
    std::vector<uint32_t> masks;       // what the session hears, in order
    const char* told;                  // the host's line after the reset, if any
};
void PrintTo(const HeldStep& c, std::ostream* out) {
    *out << c.name;
}

class SigClientsResetWhileWaiting : public SigClients,
                                    public ::testing::WithParamInterface<HeldStep> {};

TEST_P(SigClientsResetWhileWaiting, EndsTheAttemptAndFreesTheChannelOnce) {
    const HeldStep& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(openAgainstHost(c.legacy, c.dataProtocolTwo, c.options));
    ASSERT_TRUE(host_->waitForLine(c.reached, std::chrono::seconds(30)));
    ASSERT_EQ(quil_mgmt_ssig_reset(0x300), 0);
    ASSERT_TRUE(eventually(
        [&] {
            return reports().size() >= c.masks.size() && quil_mgmt_ssig_test_idle() &&
                   quil_mgmt_ssig_test_state() == QUIL_SSIG_STATE_INIT;
        },
        std::chrono::seconds(30)));
    std::vector<uint32_t> masks;
    for (const Report& report : reports()) masks.push_back(report.mask);
    EXPECT_EQ(masks, c.masks);
    if (c.told != nullptr) {
        EXPECT_TRUE(host_->waitForLine(c.told, std::chrono::seconds(5)));
    }
    EXPECT_TRUE(host_->waitForLine("CLOSED", std::chrono::seconds(30)));
}

// Each step the client waits at is timed: a host that keeps quiet there is given up on when
// its timer runs out. An established legacy session is timed by its keepalive.
TEST_P(SigClientsResetWhileWaiting, WaitsWithTheStepTimerRunning) {
    const HeldStep& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(openAgainstHost(c.legacy, c.dataProtocolTwo, c.options));
    ASSERT_TRUE(host_->waitForLine(c.reached, std::chrono::seconds(30)));
    ASSERT_TRUE(eventually([] { return quil_mgmt_ssig_test_idle(); }, std::chrono::seconds(30)));
    const quil_ssig_chan* chan = g_chan.load();
    ASSERT_NE(chan, nullptr);
    const bool keepalive = c.legacy && !c.dataProtocolTwo;
    EXPECT_TRUE(quil_vtimer_is_active(keepalive ? chan->ping_pong_timer : chan->msg_timer));
    ASSERT_EQ(quil_mgmt_ssig_reset(0x300), 0);
    ASSERT_TRUE(eventually([] { return quil_mgmt_ssig_test_state() == QUIL_SSIG_STATE_INIT; },
                           std::chrono::seconds(30)));
}

INSTANTIATE_TEST_SUITE_P(Steps, SigClientsResetWhileWaiting,
                         ::testing::Values(HeldStep{"Version",
                                                    false,
                                                    false,
                                                    {"--hello-reply", "none"},
                                                    "HELLO ok",
                                                    {QUIL_SSIG_REPORT_RESET},
                                                    nullptr},
                                           HeldStep{"Answer",
                                                    false,
                                                    false,
                                                    {"--invite-reply", "none"},
                                                    "OFFER ",
                                                    {QUIL_SSIG_REPORT_RESET},
                                                    nullptr},
                                           HeldStep{"ByeOk",
                                                    false,
                                                    false,
                                                    {"--bye-reply", "none"},
                                                    "APDU BYE 1030",
                                                    {QUIL_SSIG_REPORT_OPEN, QUIL_SSIG_REPORT_RESET},
                                                    nullptr},
                                           HeldStep{"LegacyOpen",
                                                    true,
                                                    false,
                                                    {},
                                                    "APDU ACK",
                                                    {QUIL_SSIG_REPORT_OPEN, QUIL_SSIG_REPORT_RESET},
                                                    "APDU BYE 768"},
                                           HeldStep{"LegacyByeOk",
                                                    true,
                                                    true,
                                                    {"--bye-reply", "none"},
                                                    "APDU BYE 1030",
                                                    {QUIL_SSIG_REPORT_OPEN, QUIL_SSIG_REPORT_RESET},
                                                    nullptr}),
                         [](const ::testing::TestParamInfo<HeldStep>& info) {
                             return info.param.name;
                         });

}  // namespace
