// The TLS layer against what real TLS hosts do in the middle of a connection: key updates,
// renegotiation, session tickets, records of every size, closes with and without
// close_notify and bytes that are no record. openssl s_server is the host; the test types
// the units and commands it sends.
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "core/transport/scnet.h"
#include "core/transport/scnet_testing.h"
#include "core/transport/signalling_test_support.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"
#include "testing/support/tls_peer.h"
#include "testing/support/tls_server_kinds.h"

namespace {

using namespace vorna::transport::testing;
using vorna::testing::OpenSslServer;

const std::string kClientPost = "POST /vorna-client HTTP/1.1\r\nContent-Length: 0\r\n\r\n";

struct HostEvents {
    const char* name;
    std::vector<std::string> server;    // s_server's arguments
    std::vector<std::string> typed;     // typed in turn once the connection is open
    std::vector<std::string> expected;  // the units that arrive
};

void PrintTo(const HostEvents& c, std::ostream* os) {
    *os << c.name;
}

const std::string kFirstUnit = apduFrame(12);
const std::string kSecondUnit = apduFrame(300);
const std::string kLargestUnit = apduFrame(4096);

std::vector<std::string> withKeyUpdates(const char* command, int times) {
    std::vector<std::string> typed = {kFirstUnit};
    std::vector<std::string> updates = vorna::testing::typedRepeatedly(command, times);
    typed.insert(typed.end(), updates.begin(), updates.end());
    typed.push_back(kSecondUnit);
    return typed;
}

const HostEvents kHostEvents[] = {
    {"a key update", {"-tls1_3"}, withKeyUpdates("k\n", 1), {kFirstUnit, kSecondUnit}},
    {"a key update asked of the client",
     {"-tls1_3"},
     withKeyUpdates("K\n", 1),
     {kFirstUnit, kSecondUnit}},
    {"forty key updates asked of the client",
     {"-tls1_3"},
     withKeyUpdates("K\n", 40),
     {kFirstUnit, kSecondUnit}},
    {"a key update asked of the client in the middle of a unit",
     {"-tls1_3"},
     {kSecondUnit.substr(0, 100), "K\n", kSecondUnit.substr(100)},
     {kSecondUnit}},
    {"renegotiation", {"-tls1_2"}, withKeyUpdates("r\n", 1), {kFirstUnit, kSecondUnit}},
    {"renegotiation asking for a client certificate",
     {"-tls1_2"},
     withKeyUpdates("R\n", 1),
     {kFirstUnit, kSecondUnit}},
    {"renegotiation in the middle of a unit",
     {"-tls1_2"},
     {kSecondUnit.substr(0, 100), "r\n", kSecondUnit.substr(100)},
     {kSecondUnit}},
    {"a certificate request after the handshake",
     {"-tls1_3"},
     withKeyUpdates("c\n", 1),
     {kFirstUnit, kSecondUnit}},
    {"no session tickets", {"-tls1_3", "-num_tickets", "0"}, {kFirstUnit}, {kFirstUnit}},
    {"eight session tickets", {"-tls1_3", "-num_tickets", "8"}, {kFirstUnit}, {kFirstUnit}},
    {"units across records of 16 KiB",
     {"-tls1_3"},
     {kLargestUnit + kLargestUnit + kLargestUnit + kLargestUnit + kFirstUnit},
     {kLargestUnit, kLargestUnit, kLargestUnit, kLargestUnit, kFirstUnit}},
};

class ScnetHostEvents : public Scnet, public ::testing::WithParamInterface<HostEvents> {
protected:
    // Sends the text unit of `text` on the connection.
    int32_t sendText(const std::string& text) {
        void* block = nullptr;
        if (quil_rtos_block_pool_get(pool_, &block, QUIL_NO_WAIT) != 0) return QUIL_ERR_FAILURE;
        auto* unit = static_cast<scnet_data_buf*>(block);
        std::memset(unit, 0, sizeof *unit);
        std::memcpy(scnet_unit_bytes(unit), text.c_str(), text.size() + 1);
        return scnet_send_pkt(handle_, unit);
    }
};

// Every unit arrives whole and in order, the connection stays up, and what the client sends
// afterwards still reaches the host.
TEST_P(ScnetHostEvents, LeaveTheStreamWhole) {
    const HostEvents& c = GetParam();
    if (auto why = vorna::testing::unmetByDefaults(c.server, vorna::testing::rsaKey())) {
        GTEST_SKIP() << *why;
    }
    OpenSslServer server = sServer(c.server, fx().otherHostCert, fx().otherHostKey);
    ASSERT_NE(server.port(), 0) << server.output();
    ASSERT_EQ(open(server.port(), Open{}), 0);
    ASSERT_TRUE(waitEvent(SCNET_EVENT_OPEN));
    for (const std::string& text : c.typed) ASSERT_TRUE(server.type(text));
    ASSERT_TRUE(waitEvent(SCNET_EVENT_RX_DATA, c.expected.size())) << server.output();
    EXPECT_EQ(units(), c.expected);
    ASSERT_EQ(sendText(kClientPost), 0);
    EXPECT_TRUE(server.waitForOutput(kClientPost)) << server.output();
    ASSERT_TRUE(server.type(kFirstUnit));
    ASSERT_TRUE(waitEvent(SCNET_EVENT_RX_DATA, c.expected.size() + 1)) << server.output();
    EXPECT_EQ(units().back(), kFirstUnit);
    EXPECT_EQ(eventCount(SCNET_EVENT_LOST), 0u);
}

INSTANTIATE_TEST_SUITE_P(Events, ScnetHostEvents, ::testing::ValuesIn(kHostEvents));

// A host sends its session tickets and its first unit right after the handshake, before the
// connection is handed to the select thread.
TEST_F(Scnet, TicketsWithTheFirstUnitLeaveItWhole) {
    size_t connections = 0;
    for (const char* tickets : {"0", "2", "8"}) {
        SCOPED_TRACE(tickets);
        ++connections;
        OpenSslServer server =
            sServer({"-tls1_3", "-num_tickets", tickets}, fx().otherHostCert, fx().otherHostKey);
        ASSERT_NE(server.port(), 0) << server.output();
        auto opened = std::async(std::launch::async, [&] { return open(server.port(), Open{}); });
        // Read by the server once the client has connected: written right after the handshake.
        const bool typed = server.type(kFirstUnit);
        ASSERT_EQ(opened.get(), 0);
        ASSERT_TRUE(typed);
        ASSERT_TRUE(waitEvent(SCNET_EVENT_RX_DATA, connections)) << server.output();
        EXPECT_EQ(units().size(), connections);
        EXPECT_EQ(units().back(), kFirstUnit);
        EXPECT_EQ(eventCount(SCNET_EVENT_LOST), 0u);
        ASSERT_EQ(scnet_reset(handle_, false), 0);
    }
}

// ---- hosts of every kind --------------------------------------------------------------

class ScnetHostKinds : public Scnet,
                       public ::testing::WithParamInterface<vorna::testing::TlsServerKind> {};

// The suites the layer offers are few: every kind of host that has one of them opens, and its
// units arrive.
TEST_P(ScnetHostKinds, OpenAndSendUnits) {
    if (auto why = vorna::testing::unmetByDefaults(GetParam())) GTEST_SKIP() << *why;
    vorna::testing::KindServer kind(GetParam());
    OpenSslServer& server = kind.server();
    ASSERT_NE(server.port(), 0) << server.output();
    ASSERT_EQ(open(server.port(), Open{}), 0) << server.output();
    ASSERT_TRUE(waitEvent(SCNET_EVENT_OPEN));
    ASSERT_TRUE(server.type(kFirstUnit));
    ASSERT_TRUE(waitEvent(SCNET_EVENT_RX_DATA)) << server.output();
    EXPECT_EQ(units(), std::vector<std::string>{kFirstUnit});
}

INSTANTIATE_TEST_SUITE_P(Kinds, ScnetHostKinds,
                         ::testing::ValuesIn(vorna::testing::tlsServerKinds()));

// The host's own certificate is judged whatever the length of the chain it comes with: the
// layer verifies to a depth of 1, and a longer chain must not keep the host's certificate
// from its check.
TEST_F(Scnet, AHostWithALongChainIsClassifiedByItsOwnCertificate) {
    for (const int intermediates : {1, 2, 5}) {
        SCOPED_TRACE(intermediates);
        vorna::testing::KindServer kind({"chain", {}, intermediates, {}});
        OpenSslServer& server = kind.server();
        ASSERT_NE(server.port(), 0) << server.output();
        Open o;
        o.hash = thumbprintHash(kind.leafFile(), kScnetSessionId);
        ASSERT_EQ(open(server.port(), o), 0) << server.output();
        EXPECT_EQ(classification(), SCNET_PEER_TRUSTED_HOST);
        ASSERT_EQ(scnet_reset(handle_, false), 0);
    }
}

// ---- the end of the stream ------------------------------------------------------------

struct HostEnd {
    const char* name;
    std::vector<std::string> server;
    std::vector<std::string> typed;
};

void PrintTo(const HostEnd& c, std::ostream* os) {
    *os << c.name;
}

class ScnetHostEnds : public Scnet, public ::testing::WithParamInterface<HostEnd> {};

// A host that goes in the middle of a unit, without close_notify, or that sends bytes that
// are no record: the connection is lost and the unit it began is never handed up.
TEST_P(ScnetHostEnds, LoseTheConnectionWithoutAPartUnit) {
    const HostEnd& c = GetParam();
    if (auto why = vorna::testing::unmetByDefaults(c.server, vorna::testing::rsaKey())) {
        GTEST_SKIP() << *why;
    }
    OpenSslServer server = sServer(c.server, fx().otherHostCert, fx().otherHostKey);
    ASSERT_NE(server.port(), 0) << server.output();
    ASSERT_EQ(open(server.port(), Open{}), 0);
    ASSERT_TRUE(waitEvent(SCNET_EVENT_OPEN));
    for (const std::string& text : c.typed) ASSERT_TRUE(server.type(text));
    ASSERT_TRUE(waitEvent(SCNET_EVENT_LOST)) << server.output();
    EXPECT_EQ(units(), std::vector<std::string>{kFirstUnit});
}

INSTANTIATE_TEST_SUITE_P(
    Events, ScnetHostEnds,
    ::testing::Values(HostEnd{"a close without close_notify in a unit, TLS 1.3",
                              {"-tls1_3"},
                              {kFirstUnit, kSecondUnit.substr(0, 100), "q\n"}},
                      HostEnd{"a close without close_notify in a unit, TLS 1.2",
                              {"-tls1_2"},
                              {kFirstUnit, kSecondUnit.substr(0, 100), "q\n"}},
                      HostEnd{"bytes that are no record", {"-tls1_3"}, {kFirstUnit, "P\n"}}));

// close_notify with the TCP connection left open, after a whole unit and in the middle of
// the next: the connection is lost at once, without waiting for the TCP close.
TEST_F(Scnet, CloseNotifyOnAnOpenTcpConnectionLosesIt) {
    vorna::testing::TlsPeer::Options options;
    options.identity =
        vorna::testing::TlsIdentity::fromFiles(fx().otherHostCert, fx().otherHostKey);
    vorna::testing::TlsPeer peer(options, [&](vorna::testing::TlsConnection& connection) {
        if (!connection.write(kFirstUnit) || !connection.write(kSecondUnit.substr(0, 100)) ||
            !connection.closeNotify()) {
            return;
        }
        while (connection.waitReadable()) {
            char ignored[512];
            if (connection.read(ignored, sizeof ignored) <= 0) break;
        }
        while (connection.waitReadable()) {
        }
    });
    ASSERT_EQ(open(peer.port(), Open{}), 0);
    ASSERT_TRUE(waitEvent(SCNET_EVENT_LOST));
    EXPECT_EQ(units(), std::vector<std::string>{kFirstUnit});
    scnet_reset(handle_, false);
    handle_ = nullptr;
    peer.stop();
}

// A TLS 1.3 host judges the client's certificate after the client's handshake is done: a host
// that wants one refuses the client without it by an alert once the connection is open. The
// connection is lost, and the log names the alert.
TEST_F(Scnet, AHostRefusingTheClientByAnAlertLosesTheConnectionWithTheAlertLogged) {
    OpenSslServer server =
        sServer({"-tls1_3", "-Verify", "1"}, fx().otherHostCert, fx().otherHostKey);
    ASSERT_NE(server.port(), 0) << server.output();
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_SCNET);
    ASSERT_EQ(open(server.port(), Open{}), 0);
    ASSERT_TRUE(waitEvent(SCNET_EVENT_LOST)) << server.output();
    EXPECT_TRUE(units().empty());
    EXPECT_FALSE(log.closeAndFind("alert certificate required").empty());
}

// Units in records of one byte each.
TEST_F(Scnet, UnitsInOneByteRecordsArriveWhole) {
    vorna::testing::TlsPeer::Options options;
    options.identity =
        vorna::testing::TlsIdentity::fromFiles(fx().otherHostCert, fx().otherHostKey);
    // Each record costs the select thread a pass of its own: a few units keep the test short.
    const std::string last = apduFrame(30);
    const std::string bytes = kFirstUnit + httpMessage(60) + last;
    vorna::testing::TlsPeer peer(options, [&](vorna::testing::TlsConnection& connection) {
        for (const char byte : bytes) {
            if (!connection.write(std::string_view(&byte, 1))) return;
        }
        while (connection.waitReadable()) {
            char ignored[512];
            if (connection.read(ignored, sizeof ignored) <= 0) break;
        }
    });
    ASSERT_EQ(open(peer.port(), Open{}), 0);
    ASSERT_TRUE(waitEvent(SCNET_EVENT_RX_DATA, 3));
    EXPECT_EQ(units(), (std::vector<std::string>{kFirstUnit, httpMessage(60), last}));
    EXPECT_EQ(eventCount(SCNET_EVENT_LOST), 0u);
    scnet_reset(handle_, false);
    handle_ = nullptr;
    peer.stop();
}

}  // namespace
