// Broker addresses held against a general URL reader: whatever parse_uri accepts must name the
// host and port that QUrl reads from the same address, or the client would connect to a
// machine other than the one the user or the setting names.
#include <gtest/gtest.h>

#include <string>

#include "broker/runtime/broker_address.h"
#include "testing/support/reference_url.h"

namespace vorna::broker {
namespace {

using vorna::testing::referenceAuthority;
using vorna::testing::sameHost;

struct ReferenceCase {
    std::string address;
    bool accepted;
    // The URL the reference reads; empty for the address itself, "https://" in front when it
    // has no scheme.
    std::string reference;
};

int portNumber(const std::string& text) {
    return text.empty() ? -1 : std::stoi(text);
}

TEST(ParseUriAgainstQUrl, AcceptedAddressesNameTheReferencesHostAndPort) {
    const ReferenceCase cases[] = {
        {"broker.example", true, ""},
        {"broker.example:8443", true, ""},
        {"https://broker.example:8443/path?q=1", true, ""},
        {"http://10.0.0.1:80", true, ""},
        {"HOST.Example:0443", true, ""},
        {"https://broker.example.", true, ""},
        {"broker.example:0", true, ""},
        {"broker.example:65535", true, ""},
        {"broker.example:65536", false, ""},
        // the resolver reads the short and hexadecimal IPv4 forms as the reference does
        {"https://0x7f.1:443", true, ""},
        {"127.1", true, ""},
        // the host ends where the authority ends
        {"https://broker.example#@evil.example", true, ""},
        {"https://broker.example?@evil.example", true, ""},
        {"https://broker.example/@evil.example", true, ""},
        // a port that is no number is dropped, as the address rules say; the reference
        // refuses the whole address, but reads the same host without it
        {"broker.example:abc", true, "https://broker.example"},
        // IPv6 literals, bracketed or bare, and the blanks the IPv6 form allows
        {"[::1]:4172", true, ""},
        {"https://[::ffff:10.0.0.1]:443/", true, ""},
        {"[fe80::1]", true, ""},
        {"fe80::1", true, "https://[fe80::1]"},
        {"::1:443", true, "https://[::1:443]"},
        {"  https://[::1]:4172  ", true, "https://[::1]:4172"},
        {"Https://[::1]:443", true, ""},
        // user information is no part of a broker address: read as the host (or the host and
        // port) it would connect elsewhere than the address names
        {"alice:1234@broker.example", false, ""},
        {"https://good.example:443@evil.example/", false, ""},
        {"https://user@broker.example", false, ""},
        {"https://broker.example%2f@evil.example", false, ""},
        {"user@[::1]:443", false, ""},
        {"https://evil.example\\@good.example", false, ""},
        // a second scheme where the host belongs: the reference reads host "https", which
        // no address the user gave names
        {"https://https://broker.example:443", false, ""},
        {"https://ftp://broker.example", false, ""},
        // an escape in a host name: the reference decodes it, the resolver would not
        {"https://broker%2eexample", false, ""},
        {"https://broker.example%00.evil.example", false, ""},
        {"https://broker.example%2F.evil.example", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        std::string hostname, port, protocol;
        const bool accepted = parse_uri(c.address, hostname, port, protocol);
        EXPECT_EQ(accepted, c.accepted);
        if (!accepted) continue;
        const std::string url = !c.reference.empty() ? c.reference
                                : c.address.find("://") == std::string::npos
                                    ? "https://" + c.address
                                    : c.address;
        const auto reference = referenceAuthority(url);
        if (!reference) {
            ADD_FAILURE() << "the reference reads no host from " << url;
            continue;
        }
        EXPECT_TRUE(sameHost(hostname, reference->host)) << hostname << " / " << reference->host;
        EXPECT_EQ(portNumber(port), reference->port);
    }
}

}  // namespace
}  // namespace vorna::broker
