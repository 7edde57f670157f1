// The broker URL a session builds from the address and port it was given, held against a
// general URL reader: read back as the transport reads it, it must name the host QUrl reads
// from the address as given, and the port the address writes (else the given one), or be
// refused; never another machine.
#include <gtest/gtest.h>

#include <string>

#include "broker/api/broker_session_test_util.h"
#include "broker/runtime/broker_address.h"
#include "testing/support/reference_url.h"

namespace vorna::broker::session_test {
namespace {

using vorna::testing::referenceAuthority;
using vorna::testing::sameHost;

TEST(SessionUrlAgainstQUrl, TheTransportReadsTheHostOfTheAddressGiven) {
    const struct {
        const char* address;
        const char* reference;  // the address as a URL reader sees it
        bool connects;
    } cases[] = {
        {"broker.example", "https://broker.example", true},
        {"Broker.Example:8443", "https://Broker.Example:8443", true},
        {"10.0.0.1", "https://10.0.0.1", true},
        {"2001:db8::7", "https://[2001:db8::7]", true},
        {"[2001:db8::7]:8443", "https://[2001:db8::7]:8443", true},
        {"broker.example/path", "https://broker.example/path", true},
        // a scheme of its own would leave a second scheme where the host belongs
        {"https://broker.example", "https://broker.example", false},
        {"http://broker.example:8443", "http://broker.example:8443", false},
        // user information before the host
        {"user@broker.example", "https://user@broker.example", false},
        {"good.example:443@evil.example", "https://good.example:443@evil.example", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        FakeSession fake;
        fake.session->setAddress(c.address, "4172");
        ASSERT_EQ(fake.session->connect({}), BrokerResult::ERROR_CODE_NONE);
        ASSERT_EQ(fake.link->connections.size(), 1u);
        const std::string url = fake.link->connections[0].address;
        std::string host, port, protocol;
        const bool connects = parse_uri(url, host, port, protocol);
        EXPECT_EQ(connects, c.connects) << url << " gives " << host;
        if (!connects) continue;
        const auto reference = referenceAuthority(c.reference);
        if (!reference) {
            ADD_FAILURE() << "the reference reads no host from " << c.reference;
            continue;
        }
        EXPECT_TRUE(sameHost(host, reference->host)) << host << " / " << reference->host;
        // A URL without a port of its own is connected on the port the session was given.
        EXPECT_EQ(port.empty() ? "4172" : port,
                  std::to_string(reference->port >= 0 ? reference->port : 4172));
    }
}

}  // namespace
}  // namespace vorna::broker::session_test
