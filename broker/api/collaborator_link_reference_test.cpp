// Collaboration links held against a general URL reader: the address part of a link, read as
// the broker address it is handed on as, must name the host and port QUrl reads from the link,
// or be refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "broker/api/vorna_broker.h"
#include "broker/runtime/broker_address.h"
#include "testing/support/reference_url.h"

namespace vorna::broker {
namespace {

using vorna::testing::referenceAuthority;
using vorna::testing::sameHost;

TEST(CollaboratorUriAgainstQUrl, TheAddressPartNamesTheLinksHost) {
    const struct {
        const char* link;
        bool connects;  // the address part parses as a broker address
    } cases[] = {
        {"vorna://broker.example/connect?data=D", true},
        {"vorna://Broker.Example:8443/connect?data=D", true},
        {"vorna://10.0.0.1:443/connect?data=x=y&z", true},
        {"vorna://[::1]:8443/connect?data=D", true},
        {"vorna://broker.example/path/connect?data=D", true},
        {"vorna://broker.example#@evil.example/connect?data=D", true},
        {"vorna://broker.example?@evil.example/connect?data=D", true},
        {"Join: vorna://broker.example:4172/connect?data=D", true},
        // user information or an escape before the host would connect elsewhere
        {"vorna://user@broker.example/connect?data=D", false},
        {"vorna://good.example:443@evil.example/connect?data=D", false},
        {"vorna://good.example%2f@evil.example/connect?data=D", false},
        {"vorna://broker%2eexample/connect?data=D", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        char address[128] = {};
        char data[128] = {};
        uint32_t addressLength = sizeof address;
        uint32_t dataLength = sizeof data;
        ASSERT_EQ(
            vorna_broker_parse_collaborator_uri(c.link, address, &addressLength, data, &dataLength),
            0);
        std::string host, port, protocol;
        const bool connects = parse_uri(address, host, port, protocol);
        EXPECT_EQ(connects, c.connects) << address;
        if (!connects) continue;
        const std::string link = c.link;
        const auto reference = referenceAuthority(link.substr(link.find("vorna://")));
        if (!reference) {
            ADD_FAILURE() << "the reference reads no host from the link";
            continue;
        }
        EXPECT_TRUE(sameHost(host, reference->host)) << host << " / " << reference->host;
        EXPECT_EQ(port.empty() ? -1 : std::stoi(port), reference->port);
    }
}

}  // namespace
}  // namespace vorna::broker
