// The TLS layer's server name: an empty one sends no extension, and one with no IDNA form is
// asked for as it was given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/transport/scnet.h"
#include "core/transport/scnet_testing.h"
#include "core/transport/tls_test_server.h"
#include "testing/support/event_log_capture.h"

namespace {

using namespace vorna::transport::testing;
using vorna::testing::OpenSslServer;

// Opens asking a server that answers any name for the server name `sni`.
class ScnetServerName : public Scnet {
protected:
    // The server's output once the handshake is done, the TLS layer's log lines about SNI,
    // and the reasons reported while the server was still there.
    struct Opened {
        std::string serverOutput;
        std::vector<std::string> sniLines;
        std::vector<int32_t> reasons;
    };

    Opened openAskingFor(const char* sni) {
        OpenSslServer server = sServer(
            {"-servername", "any", "-cert2", fx().otherHostCert, "-key2", fx().otherHostKey},
            fx().otherHostCert, fx().otherHostKey);
        const uint16_t port = server.port();
        EXPECT_NE(port, 0) << server.output();
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_SCHAN);
        Open o;
        o.sni = sni;
        EXPECT_EQ(open(port, o), 0);
        EXPECT_TRUE(waitEvent(SCNET_EVENT_OPEN));
        EXPECT_TRUE(server.waitForOutput("CIPHER is ")) << server.output();
        return {server.output(), log.closeAndFind("SNI"), reasons()};
    }
};

// An empty server name is never sent as an empty extension, which a host would refuse: the
// handshake goes without one and the connection opens.
TEST_F(ScnetServerName, AnEmptyOneOpensWithoutTheExtension) {
    const Opened opened = openAskingFor("");
    EXPECT_EQ(opened.serverOutput.find("Hostname in TLS extension"), std::string::npos)
        << opened.serverOutput;
    EXPECT_EQ(opened.sniLines,
              std::vector<std::string>{"(scnet_client_open_ssl): SNI value is empty"});
    EXPECT_TRUE(opened.reasons.empty());
}

// A server name that has no IDNA form (here not UTF-8) is asked for as it was given.
TEST_F(ScnetServerName, OneWithoutAnIdnaFormIsAskedForAsGiven) {
    const Opened opened = openAskingFor("b\xff.example");
    EXPECT_NE(opened.serverOutput.find("Hostname in TLS extension: \"b\\xff.example\""),
              std::string::npos)
        << opened.serverOutput;
    EXPECT_EQ(opened.sniLines,
              std::vector<std::string>{"(scnet_client_open_ssl): setting the host name to ask "
                                       "for in SNI to b\xff.example"});
    EXPECT_TRUE(opened.reasons.empty());
}

}  // namespace
