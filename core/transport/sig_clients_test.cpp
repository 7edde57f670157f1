// The two signalling sub-clients against the loopback test host (testing/host/signal_host.py),
// a separate Python process with its own TLV codec, over real TLS on the channel and the
// secure data connections (sig_clients_testing.h). These run on the real clock; the steps that
// end by a timer are tested on the test clock in sig_clients_timeout_test.cpp.
#include "core/transport/sig_clients.h"

#include "core/transport/sig_clients_testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "core/runtime/mgmt_env.h"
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

using namespace vorna::transport::sig_clients_testing;

// What the test host's answer gives the session, whatever else it carries: its media port,
// key and SPI, and the media and codecs it takes up.
void expectTheHostsAnswer(const quil_vsdp_session& s) {
    EXPECT_EQ(s.peer.udp_port, 50002);
    EXPECT_EQ(Bytes(s.peer.aes256.key, s.peer.aes256.key + 32), Bytes(32, 0xA5));
    EXPECT_EQ(s.peer.aes256.spi, 0x4000u);
    EXPECT_EQ(s.negotiated.aes256.enabled, 1);
    EXPECT_EQ(s.negotiated.media[QUIL_VSDP_MEDIA_KMP].enable, 1);
    EXPECT_EQ(std::string(s.negotiated.codecs[1].name, 4), "kic2");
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
    EXPECT_EQ(session_->versionThroughIntermediaries, 0) << "a VERSION naming no intermediary";
    EXPECT_TRUE(host_->waitForLine("APDU ACK", std::chrono::seconds(5)));
    EXPECT_TRUE(host_->waitForLine("APDU BYE 1030", std::chrono::seconds(5)));

    const quil_vsdp_session& s = session_->sdp;
    expectTheHostsAnswer(s);
    EXPECT_EQ(s.negotiated.link_rate, 90000u);
    EXPECT_EQ(s.negotiated.preference_count, 2u);
    EXPECT_EQ(s.negotiated.preferences[0].encapsulation, 0u);
    EXPECT_EQ(s.negotiated.preferences[1].encryption, 2u);
    // The BYE that ends the negotiation tells the user its cause (as its number: this session
    // table gives no cause texts).
    EXPECT_EQ(debugLog_->closeAndFind("Session closure reason cause (1030)").size(), 1u);
}

// A session that reads no MAC address of its own (the library's) offers the one of the
// vorna.mac_addr setting.
TEST_F(SigClients, OfferCarriesTheMacOfTheSettingWhenTheSessionReadsNone) {
    ASSERT_EQ(quil_mgmt_env_init(0), 0);
    struct EnvExit {
        ~EnvExit() { quil_mgmt_env_exit(); }
    } envExit;
    const uint8_t configured[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(quil_mgmt_env_set_enet_addr_by_name("vorna.mac_addr", 1, configured), 0);
    quil_ssig_clients_exit();
    quil_ssig_client_session table = kClientSession;
    table.read_mac_address = nullptr;
    quil_ssig_clients_init(&table);
    startHost({"--mode", "trusted"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN);
    const nlohmann::json decoded = offer();
    ASSERT_TRUE(decoded.contains("tlvs")) << decoded.dump();
    std::string mac;
    for (const auto& record : decoded["tlvs"])
        if (record[0] == "cmac") mac = record[2].get<std::string>();
    EXPECT_EQ(mac.substr(0, 12), "021122334455") << decoded.dump();
}

// A newer host's answer carries records this client does not know, of lengths that need
// padding and of none: each is stepped over by its length and padding, and the sections
// behind them are read as they would be without them.
TEST_F(SigClients, RecordsOfANewerHostAreSkippedAndWhatFollowsIsRead) {
    startHost({"--mode", "trusted", "--answer-extra",
               "786e6577000000050102030405000000"  // "xnew", 5 bytes and 3 of padding
               "787a657200000000"                  // "xzer", no value
               "786f6e6500000001ff000000"});       // "xone", 1 byte and 3 of padding
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN);
    EXPECT_TRUE(host_->waitForLine("APDU BYE 1030", std::chrono::seconds(5)));
    expectTheHostsAnswer(session_->sdp);
}

// A newer host writes header fields, attributes, elements, records, codes and a media type
// this client does not know beside the known ones, in its VERSION, its answer and its BYE_OK:
// the session opens with what the known parts say, as it would without the others.
TEST_F(SigClients, ANewerHostIsUnderstoodByWhatItSaysThatThisClientKnows) {
    startHost({"--mode", "trusted", "--newer", "--version-spi", "4096"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN) << "cause " << report->cause;
    EXPECT_EQ(session_->versionSpi, 4096u);
    EXPECT_TRUE(host_->waitForLine("APDU ACK", std::chrono::seconds(5)));
    EXPECT_TRUE(host_->waitForLine("APDU BYE 1030", std::chrono::seconds(5)));
    const quil_vsdp_session& s = session_->sdp;
    expectTheHostsAnswer(s);
    EXPECT_EQ(s.negotiated.link_rate, 90000u);
    EXPECT_EQ(std::string(s.negotiated.codecs[0].name, 4), "h264");
    // The BYE_OK with a record behind the header ends the exchange like a bare one.
    EXPECT_TRUE(host_->waitForLine("CLOSED", std::chrono::seconds(30)));
    EXPECT_TRUE(eventually([] { return quil_mgmt_ssig_test_idle(); }, std::chrono::seconds(30)));
    EXPECT_EQ(reports().size(), 1u);
    const std::vector<std::string> log = debugLog_->closeAndFind();
    const auto logged = [&log](const std::string& text) {
        return std::any_of(log.begin(), log.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    };
    // The unknown parts arrived and were passed over.
    EXPECT_TRUE(logged("Parsing for VORNA_VERSION, received unexpected VORNA-level tag"));
    EXPECT_TRUE(logged("[2]Unknown media type: 0x63"));
    EXPECT_TRUE(logged("Parsing BYE_OK header (and other unknown fields)"));
}

// The same host's PING and BYE carry a record behind the ones they have: the client answers
// the PING and takes the BYE's cause.
TEST_F(SigClients, LegacyNewerHostsPingAndByeAreAnswered) {
    const auto& fx = vorna::transport::testing::TlsFixtures::get();
    startHost({"--mode", "legacy", "--cert", fx.clientCert, "--key", fx.clientKey, "--newer",
               "--after-ack", "ping", "--after-ack", "bye:768"});
    expectOpenThenClosedByTheHostWith768();
    EXPECT_TRUE(hostSaid("APDU PONG"));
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

// An INVITE_OK whose header does not read (its type record claims 3 bytes) is dropped unread by
// either sub-client, and with it the key it carries: as the key travelled (scrambled with value
// B to a legacy host, plain after a VERSION) it is gone from the build buffer.
class SigClientsDamagedAnswer : public SigClients {
protected:
    void expectDroppedWithItsKey(bool legacy) {
        ASSERT_NO_FATAL_FAILURE(openAgainstHost(legacy, false, {"--invite-reply", "damaged"}));
        const auto report = waitReport();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN_INVALID);
        EXPECT_EQ(report->cause, QUIL_SSIG_CAUSE_FAILURE);
        Bytes travelled(32, 0xA5);
        if (legacy) {
            for (size_t i = 0; i < travelled.size(); ++i)
                travelled[i] ^= session_->sdp.local.answer_pad[i];
        }
        EXPECT_FALSE(buildBufferHolds(travelled)) << "the damaged INVITE_OK's key";
    }
};

TEST_F(SigClientsDamagedAnswer, TrustedHost) {
    expectDroppedWithItsKey(false);
}

TEST_F(SigClientsDamagedAnswer, LegacyHost) {
    expectDroppedWithItsKey(true);
}

TEST_F(SigClients, SpiPreferenceOfTheFirstIntermediaryThatNamesOne) {
    startHost({"--mode", "trusted", "--version-spi", "500", "--mitm", "gw-a,2.0,0", "--mitm",
               "gw-b,2.0,300", "--mitm", "gw-c,1.1,400"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN);
    EXPECT_EQ(session_->versionSpi, 300u);
    EXPECT_EQ(session_->versionThroughIntermediaries, 1);
    EXPECT_EQ(session_->sdp.spi_preference, 300u);
    const nlohmann::json decoded = offer();
    EXPECT_EQ(decoded["tlvs"][13][0], "2spi");
    EXPECT_EQ(decoded["tlvs"][13][2], "0000012c");
}

// Intermediaries that name no SPI preference leave the VERSION's own (one that names one wins,
// above), and any intermediary at all counts as present.
struct VersionSpi {
    const char* name;
    std::vector<std::string> options;
    uint32_t preference;
    uint8_t intermediaries;
};
void PrintTo(const VersionSpi& c, std::ostream* out) {
    *out << c.name;
}

class SigClientsVersionSpi : public SigClients, public ::testing::WithParamInterface<VersionSpi> {};

TEST_P(SigClientsVersionSpi, IsStoredWithTheIntermediariesFlag) {
    const VersionSpi& c = GetParam();
    std::vector<std::string> options{"--mode", "trusted"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    startHost(options);
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN) << "cause " << report->cause;
    EXPECT_EQ(session_->versionSpi, c.preference);
    EXPECT_EQ(session_->versionThroughIntermediaries, c.intermediaries);
    EXPECT_EQ(session_->sdp.spi_preference, c.preference);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, SigClientsVersionSpi,
    ::testing::Values(VersionSpi{"IntermediariesNamingNone",
                                 {"--version-spi", "500", "--mitm", "gw-a,2.0,0", "--mitm",
                                  "gw-b,2.0,0"},
                                 500,
                                 1},
                      VersionSpi{"NoIntermediariesAndNone", {"--version-spi", "0"}, 0, 0}),
    [](const ::testing::TestParamInfo<VersionSpi>& info) { return std::string(info.param.name); });

// The HELLO names the server by the first 79 bytes of the session's host name. A name that is
// longer (one whose IDNA form did not fit is kept as given) is cut before a character the
// cut would split: the host then reads well-formed UTF-8 and checks the signature over it.
TEST_F(SigClients, HelloCutsALongServerNameBeforeACharacter) {
    startHost({"--mode", "trusted"});
    {
        std::lock_guard lock(session_->mutex);
        const std::string name = std::string(78, 'h') + "\xC3\xA9.example";  // bytes 78, 79
        std::snprintf(session_->client.sni_host, sizeof session_->client.sni_host, "%s",
                      name.c_str());
    }
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN);
    EXPECT_TRUE(host_->waitForLine("HELLO ok", std::chrono::seconds(5))) << host_->output();
}

TEST_F(SigClients, HostFailGivesItsCause) {
    startHost({"--mode", "trusted", "--hello-reply", "fail"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN_INVALID);
    EXPECT_EQ(report->cause, QUIL_SSIG_CAUSE_XML_RECEIVE);
    const auto logged = debugLog_->closeAndFind(
        "(fsm_connect_client_version_neg_trusted): Received FAIL code = 7: host refuses");
    EXPECT_EQ(logged.size(), 1u);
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
    const auto logged = debugLog_->closeAndFind("received REJECTED more than 6 times. Giving up.");
    EXPECT_EQ(logged.size(), 1u);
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

// A stanza of the host's in answer to the HELLO or the REJECT ends the attempt with the cause
// and the line its kind gives: a FAIL is the host's refusal even when its details do not read.
struct StanzaReply {
    const char* name;
    const char* mode;
    const char* reply;  // the option the stanza answers by
    const char* text;
    uint32_t cause;
    std::vector<std::string> lines;
};
void PrintTo(const StanzaReply& c, std::ostream* out) {
    *out << c.name;
}

class SigClientsStanzaReply : public SigClients,
                              public ::testing::WithParamInterface<StanzaReply> {};

TEST_P(SigClientsStanzaReply, EndsTheAttemptWithItsCause) {
    const StanzaReply& c = GetParam();
    startHost({"--mode", c.mode, c.reply, "text", "--reply-text", c.text});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN_INVALID);
    EXPECT_EQ(report->cause, c.cause);
    EXPECT_EQ(reports().size(), 1u);
    const std::vector<std::string> logged = debugLog_->closeAndFind();
    for (const std::string& line : c.lines) {
        EXPECT_EQ(
            std::count_if(logged.begin(), logged.end(),
                          [&](const std::string& l) { return l.find(line) != std::string::npos; }),
            1)
            << line;
    }
    EXPECT_EQ(host_->output().find("APDU INVITE"), std::string::npos) << "the offer carries a key";
}

INSTANTIATE_TEST_SUITE_P(
    Clients, SigClientsStanzaReply,
    ::testing::Values(
        StanzaReply{"RejectedAnsweringTheHello",
                    "trusted",
                    "--hello-reply",
                    "<VORNA><REJECTED /></VORNA>",
                    QUIL_SSIG_CAUSE_FAILURE,
                    {"(fsm_connect_client_version_neg_trusted): Invalid Message or XML = 4"}},
        StanzaReply{
            "FailAnsweringTheReject",
            "untrusted",
            "--reject-reply",
            "<VORNA><FAIL code=\"5\" reason=\"no room\"/></VORNA>",
            QUIL_SSIG_CAUSE_XML_RECEIVE,
            {"(fsm_connect_client_version_neg_untrusted): Received FAIL code = 5: no room"}},
        StanzaReply{"FailThatDoesNotRead",
                    "trusted",
                    "--hello-reply",
                    "<VORNA><FAIL code=\"5\" reason=\"no room\"></VORNA>",
                    QUIL_SSIG_CAUSE_XML_RECEIVE,
                    {"quil_xml_parse_fail() failed",
                     "(fsm_connect_client_version_neg_trusted): Received FAIL code = 0: "}}),
    [](const ::testing::TestParamInfo<StanzaReply>& info) { return std::string(info.param.name); });

// The HELLO is signed over the server name: without one no HELLO is written, and the attempt
// ends at once rather than waiting for an answer to nothing.
TEST_F(SigClients, WithoutAServerNameNoHelloIsSentAndTheAttemptEnds) {
    startHost({"--mode", "trusted"});
    session_->open.sni_host[0] = '\0';
    session_->client.sni_host[0] = '\0';
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN_INVALID);
    EXPECT_EQ(report->cause, QUIL_SSIG_CAUSE_FAILURE);
    EXPECT_TRUE(host_->waitForLine("CLOSED", std::chrono::seconds(5))) << host_->output();
    EXPECT_FALSE(hostSaid("\nHELLO ")) << host_->output();
    EXPECT_EQ(debugLog_->closeAndFind("did not have valid server_name (length = 0)").size(), 1u);
}

// Settings that leave the offer without a transport make no INVITE: the attempt ends as
// failed after the VERSION, and the host is offered nothing.
TEST_F(SigClients, AnOfferTheSettingsLeaveEmptyEndsTheAttemptWithoutAnInvite) {
    startHost({"--mode", "trusted"});
    session_->sdp.local.encap_udp = 0;
    session_->sdp.local.encap_tcp = 0;
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN_INVALID);
    EXPECT_EQ(report->cause, QUIL_SSIG_CAUSE_FAILURE);
    EXPECT_TRUE(host_->waitForLine("CLOSED", std::chrono::seconds(5))) << host_->output();
    EXPECT_FALSE(hostSaid("APDU INVITE")) << host_->output();
    EXPECT_EQ(debugLog_
                  ->closeAndFind("(fsm_connect_client_version_neg_trusted): INVITE APDU could not "
                                 "be written")
                  .size(),
              1u);
    EXPECT_FALSE(buildBufferHolds(localKey(session_->sdp))) << "the offer's key is wiped";
}

TEST_F(SigClients, HostNegotiatingTheFirstVersionIsAccepted) {
    startHost({"--mode", "trusted", "--negotiated", "1.0"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN) << "cause " << report->cause;
    EXPECT_EQ(session_->versionsAccepted, 1);
    EXPECT_EQ(debugLog_->closeAndFind("parsed version to tag value 1000").size(), 1u);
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

// The refusal's user message names the client's session ID: the session-ID text of a
// version-1 tag, the whole session tag for one of the older formats. The log shows only a
// stand-in for it.
class SigClientsRefusal : public SigClients {
protected:
    void expectRefusalNamesOnlyAStandIn(const std::string& sessionId) {
        startHost({"--mode", "trusted", "--invite-reply", "not-acceptable", "--bye-reply", "none"});
        std::string id = sessionId;
        {
            std::lock_guard lock(session_->mutex);
            if (id.empty()) id = session_->client.client_session_id;
            std::snprintf(session_->client.client_session_id,
                          sizeof session_->client.client_session_id, "%s", id.c_str());
        }
        ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
        const auto report = waitReport();
        ASSERT_TRUE(report);
        ASSERT_EQ(report->cause, QUIL_SSIG_CAUSE_NOT_ACCEPTABLE);
        const auto lines = debugLog_->closeAndFind("Peer failed to allocate PRI, tag: ");
        ASSERT_EQ(lines.size(), 1u) << id;
        EXPECT_EQ(lines[0].find(id.substr(4)), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("...#"), std::string::npos) << lines[0];
    }
};

TEST_F(SigClientsRefusal, OfAVersion1TagTheSessionIdTextIsNotLogged) {
    expectRefusalNamesOnlyAStandIn("");  // the host's tag
}

TEST_F(SigClientsRefusal, OfAnOlderFormatTagTheTagIsNotLogged) {
    expectRefusalNamesOnlyAStandIn("pri0-7f3e9c2a41d04b8e9a6f0c3d5e7b1a2f");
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

// A BYE of the header alone names no cause: the session hears the host's close with cause 0.
TEST_F(SigClients, LegacyHostByeWithoutACauseClosesWithCauseZero) {
    const auto& fx = vorna::transport::testing::TlsFixtures::get();
    startHost({"--mode", "legacy", "--cert", fx.clientCert, "--key", fx.clientKey, "--after-ack",
               "apdu:BYE"});
    expectOpenThenClosedByTheHostWith(0);
}

// A BYE too short for its cause record is not the host's close: it is dropped, and the host's
// next BYE, which reads, closes the session with its cause.
TEST_F(SigClients, LegacyHostByeThatDoesNotReadIsDroppedAndTheNextOneCloses) {
    const auto& fx = vorna::transport::testing::TlsFixtures::get();
    startHost({"--mode", "legacy", "--cert", fx.clientCert, "--key", fx.clientKey, "--after-ack",
               "apdu:BYE:16", "--after-ack", "bye:768"});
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
    ASSERT_TRUE(host_->waitForLine("APDU BYE_OK", std::chrono::seconds(5)));
    // The host waits for the client to close: the client's second after its BYE_OK.
    ASSERT_TRUE(eventually([] { return quil_mgmt_ssig_test_idle(); }, std::chrono::seconds(30)));
    ASSERT_NO_FATAL_FAILURE(holdTheClock());
    ASSERT_NO_FATAL_FAILURE(tickOutTheByeWait());
    ASSERT_TRUE(nudgeUntil([&] { return reports().size() == 2; }));
    EXPECT_EQ(reports()[1].mask, QUIL_SSIG_REPORT_CLOSED);
    EXPECT_EQ(reports()[1].cause, 768u);
    const std::string output = host_->output();
    EXPECT_EQ(output.find("APDU PONG"), output.rfind("APDU PONG")) << "one PONG, to the PING";
}

TEST_F(SigClients, LegacyHostWithDataProtocolTwoClosesWithBye) {
    const auto& fx = vorna::transport::testing::TlsFixtures::get();
    startHost({"--mode", "legacy", "--cert", fx.clientCert, "--key", fx.clientKey});
    expectAcceptedOnceAtOurByeWithDataProtocolTwo();
    // As every BYE the client sends, this one tells the user its cause.
    EXPECT_EQ(debugLog_->closeAndFind("Session closure reason cause (1030)").size(), 1u);
}

TEST_F(SigClients, LegacyHostWithDataProtocolTwoThatClosesAtOurByeLeavesTheSessionAccepted) {
    const auto& fx = vorna::transport::testing::TlsFixtures::get();
    // The host takes the BYE that says the negotiation is complete as its cue to close.
    startHost({"--mode", "legacy", "--cert", fx.clientCert, "--key", fx.clientKey, "--bye-reply",
               "close"});
    expectAcceptedOnceAtOurByeWithDataProtocolTwo();
}

// The host's BYE crosses the client's: the client answers it with BYE_OK and goes on waiting
// for its own answer; a crossing BYE it cannot read ends the wait at once, unanswered. Either
// way the session keeps the acceptance it was told of.
struct CrossedBye {
    const char* name;
    const char* hostBye;  // what the host sends right after the client's BYE; a BYE of 16
                          // bytes holds no whole cause record
    bool answered;
};
void PrintTo(const CrossedBye& c, std::ostream* out) {
    *out << c.name;
}

class SigClientsCrossedBye : public SigClients, public ::testing::WithParamInterface<CrossedBye> {};

TEST_P(SigClientsCrossedBye, LeavesTheSessionAccepted) {
    const auto& fx = vorna::transport::testing::TlsFixtures::get();
    startHost({"--mode", "legacy", "--cert", fx.clientCert, "--key", fx.clientKey, "--after-bye",
               GetParam().hostBye});
    ASSERT_NO_FATAL_FAILURE(expectAcceptedOnceAtOurByeWithDataProtocolTwo());
    ASSERT_TRUE(host_->waitForLine("CLOSED", std::chrono::seconds(30)));
    EXPECT_EQ(hostSaid("APDU BYE_OK"), GetParam().answered);
}

INSTANTIATE_TEST_SUITE_P(Legacy, SigClientsCrossedBye,
                         ::testing::Values(CrossedBye{"Readable", "bye:768", true},
                                           CrossedBye{"Unreadable", "apdu:BYE:16", false}),
                         [](const ::testing::TestParamInfo<CrossedBye>& info) {
                             return std::string(info.param.name);
                         });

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

// The negotiation client ends at an APDU that has no place in its wait, for the answer or for
// the BYE_OK after its BYE, with cause 1088; the legacy client passes over a PING or a PONG in
// the BYE exchange and keeps the acceptance.
struct OutOfPlace {
    const char* name;
    bool legacy;
    std::vector<std::string> options;
    Report outcome;
};
void PrintTo(const OutOfPlace& c, std::ostream* out) {
    *out << c.name;
}

class SigClientsOutOfPlace : public SigClients, public ::testing::WithParamInterface<OutOfPlace> {};

TEST_P(SigClientsOutOfPlace, EndsAsTheWaitSays) {
    const OutOfPlace& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(openAgainstHost(c.legacy, true, c.options));
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, c.outcome.mask);
    EXPECT_EQ(report->cause, c.outcome.cause);
    EXPECT_EQ(reports().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, SigClientsOutOfPlace,
    ::testing::Values(
        OutOfPlace{"NegotiationAnswer",
                   false,
                   {"--invite-reply", "pong"},
                   {QUIL_SSIG_REPORT_OPEN_INVALID, QUIL_SSIG_CAUSE_FAILURE}},
        OutOfPlace{"NegotiationByeOk",
                   false,
                   {"--after-bye", "apdu:PONG"},
                   {QUIL_SSIG_REPORT_OPEN_INVALID, QUIL_SSIG_CAUSE_FAILURE}},
        OutOfPlace{"LegacyByeOk", true, {"--after-bye", "apdu:PONG"}, {QUIL_SSIG_REPORT_OPEN, 0}},
        OutOfPlace{"LegacyByeOkAfterAPing",
                   true,
                   {"--after-bye", "apdu:PING"},
                   {QUIL_SSIG_REPORT_OPEN, 0}}),
    [](const ::testing::TestParamInfo<OutOfPlace>& info) { return std::string(info.param.name); });

// A host's refusal is often its last word: it closes at once, shuts only its writing side, or
// closes with input unread, which makes a TCP reset. The refusal arrives before the close and
// gives the attempt its cause. (Whether the BYE still reaches a host that only shut its writing
// side depends on which the client takes in first, the refusal or the close.)
struct LastWord {
    const char* name;
    std::vector<std::string> options;  // the refusal
    uint32_t cause;
};
void PrintTo(const LastWord& c, std::ostream* out) {
    *out << c.name;
}

class SigClientsRefusalThenClose
    : public SigClients,
      public ::testing::WithParamInterface<std::tuple<LastWord, const char*>> {};

TEST_P(SigClientsRefusalThenClose, GivesTheRefusalsCause) {
    const auto& [c, close] = GetParam();
    std::vector<std::string> options = {"--mode", "trusted", "--after-refusal", close};
    options.insert(options.end(), c.options.begin(), c.options.end());
    startHost(options);
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN_INVALID);
    EXPECT_EQ(report->cause, c.cause);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, SigClientsRefusalThenClose,
    ::testing::Combine(
        ::testing::Values(
            LastWord{"Fail", {"--hello-reply", "fail"}, QUIL_SSIG_CAUSE_XML_RECEIVE},
            LastWord{"Rejected", {"--mode", "untrusted"}, QUIL_SSIG_CAUSE_TOO_MANY_REJECTS},
            LastWord{"NotAcceptable",
                     {"--invite-reply", "not-acceptable"},
                     QUIL_SSIG_CAUSE_NOT_ACCEPTABLE}),
        ::testing::Values("close", "half", "reset")),
    [](const ::testing::TestParamInfo<std::tuple<LastWord, const char*>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
    });

// The host's close may be taken in before the client has answered the refusal that came
// ahead of it (BYE from the client negotiation, ACK from the legacy client): the answer then
// has no connection left to go out on, and the refusal still gives the attempt its cause.
class SigClientsRefusalClosedFirst : public SigClients,
                                     public ::testing::WithParamInterface<bool> {};

TEST_P(SigClientsRefusalClosedFirst, GivesTheRefusalsCause) {
    const auto& fx = vorna::transport::testing::TlsFixtures::get();
    std::vector<std::string> options = {"--invite-reply", "not-acceptable", "--hold-invite-ok",
                                        "--after-refusal", "close"};
    const std::vector<std::string> mode =
        GetParam() ? std::vector<std::string>{"--mode",      "legacy", "--cert",
                                              fx.clientCert, "--key",  fx.clientKey}
                   : std::vector<std::string>{"--mode", "trusted"};
    options.insert(options.begin(), mode.begin(), mode.end());
    startHost(options);
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    ASSERT_FALSE(offer().empty()) << "the host has the INVITE";
    {
        // The signalling thread reads the session's values before it answers the refusal:
        // held there, it lets the secure data layer take the close in first.
        std::lock_guard hold(session_->mutex);
        host_->closeInput();
        ASSERT_TRUE(eventually([&] { return !debugLog_->texts(" on LOST").empty(); },
                               std::chrono::seconds(30)));
    }
    const auto report = waitReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mask, QUIL_SSIG_REPORT_OPEN_INVALID);
    EXPECT_EQ(report->cause, QUIL_SSIG_CAUSE_NOT_ACCEPTABLE);
}

INSTANTIATE_TEST_SUITE_P(Clients, SigClientsRefusalClosedFirst, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Legacy" : "Negotiation";
                         });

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
