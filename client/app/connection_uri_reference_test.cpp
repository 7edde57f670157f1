// Connection links held against a general URL reader: the host (and port) a link connects to
// must be the one QUrl reads from the same link, except where the link rules say otherwise.
#include <gtest/gtest.h>

#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <string>
#include <vector>

#include "client/app/connection_uri.h"
#include "testing/support/reference_url.h"

namespace vorna::cmdline {
namespace {

using vorna::testing::referenceAuthority;
using vorna::testing::sameHost;

// The value that follows `option` among the produced arguments; empty when there is none.
std::string valueOf(const std::vector<std::string>& arguments, const std::string& option) {
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == option) return arguments[i + 1];
    }
    return {};
}

struct DirectCase {
    std::string rest;  // the link after "quillmar-vorna://"
    bool error;
    const char* address;
    const char* port;
    // Whether the reference reads the same host and port from the link; where it does not,
    // the link rules name the reading.
    bool agrees;
};

TEST(LegacyUriAgainstQUrl, TheAddressIsTheHostTheLinkNames) {
    const DirectCase cases[] = {
        {"10.0.0.5:4172", false, "10.0.0.5", "4172", true},
        {"Host.Example:4172?desktop=D", false, "Host.Example", "4172", true},
        {"host.example/any/path?u=alice", false, "host.example", "", true},
        {"host.example?u=a@b", false, "host.example", "", true},
        {"host.example/p@evil.example", false, "host.example", "", true},
        // user information is dropped, up to the last "@" of the authority
        {"alice:S3cret@host.example:4172?desktop=D", false, "host.example", "4172", true},
        {"alice@host.example", false, "host.example", "", true},
        {"good.example%2f@host.example", false, "host.example", "", true},
        // the authority ends at a fragment: what follows "#" names no host
        {"good.example#@evil.example", false, "good.example", "", true},
        {"good.example:4172#@evil.example:1", false, "good.example", "4172", true},
        {"good.example#frag", false, "good.example", "", true},
        // the port is the text after the first ":", percent-decoded; the address is never
        // decoded; an IPv6 literal therefore gives no address and port that connect anywhere
        {"host.example:%34%31%37%32", false, "host.example", "4172", false},
        {"host%2eexample", false, "host%2eexample", "", false},
        {"[::1]:4172", false, "[", ":1]:4172", false},
        {":4172", true, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest);
        const LegacyUriResult result = parseLegacyUri(c.rest, "--address", "--port");
        EXPECT_EQ(result.error, c.error);
        if (result.error) continue;
        const std::string address = valueOf(result.arguments, "--address");
        const std::string port = valueOf(result.arguments, "--port");
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(port, c.port);
        if (!c.agrees) continue;
        const auto reference = referenceAuthority("quillmar-vorna://" + c.rest);
        if (!reference) {
            ADD_FAILURE() << "the reference reads no host from " << c.rest;
            continue;
        }
        EXPECT_TRUE(sameHost(address, reference->host)) << reference->host;
        EXPECT_EQ(port.empty() ? -1 : std::stoi(port), reference->port);
    }
}

// The broker of a connect link: the reference's host, bracketed when it is an IPv6 literal,
// with its port.
std::string referenceBroker(const std::string& uri) {
    const auto reference = referenceAuthority(uri);
    if (!reference) return "(none)";
    std::string broker = reference->host.find(':') != std::string::npos
                             ? "[" + reference->host + "]"
                             : reference->host;
    if (reference->port >= 0) broker += ":" + std::to_string(reference->port);
    return broker;
}

TEST(BrokerHostAgainstQUrl, TheBrokerIsTheAuthorityTheLinkNames) {
    for (const std::string uri : {
             "vorna://Broker1/connect?data=T",
             "vorna://user:pw@Broker1:8443/connect?data=T",
             "vorna://evil.example%2f@good.example/connect?data=T",
             "vorna://good.example#@evil.example/connect?data=T",
             "vorna://good.example?@evil.example/connect",
             "vorna://good.example/@evil.example/connect",
             "vorna://[::1]:8443/connect?data=T",
             "vorna://[fe80::1]/connect",
             "VORNA://BROKER.example:443/connect",
         }) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(brokerHostFromUri(uri), referenceBroker(uri));
    }
}

// The token of a connect link: the whole link is percent-decoded once before it is read as a
// URL, and the query value is decoded again, as the link rules say; links whose token carries
// no escape of an escape, nor an escaped "&", read as the reference reads them.
TEST(ConnectUriAgainstQUrl, TheTokenIsTheDataValueTheReferenceReads) {
    const struct {
        const char* uri;
        const char* data;
        bool agrees;
    } cases[] = {
        {"vorna://broker/connect?data=eyJhbGc.eyJzdWIi.c2ln", "eyJhbGc.eyJzdWIi.c2ln", true},
        {"vorna://broker/connect?data=T&x=1", "T", true},
        {"vorna://broker/connect/?x=1&data=T", "T", true},
        {"vorna://broker/connect?data=a%2Eb", "a.b", true},
        {"vorna://broker/connect?data=a%2Bb+c", "a+b+c", true},
        {"vorna://user:pw@broker:8443/connect?data=T#frag", "T", true},
        // decoded twice: the reference keeps "%26" and the item after an escaped "&"
        {"vorna://broker/connect?data=a%2526b", "a&b", false},
        {"vorna://broker/connect?data=a%26x=1", "a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        std::vector<std::string> produced, errors, warnings;
        const std::string data = parseConnectUri(c.uri, produced, errors, warnings);
        EXPECT_EQ(data, c.data);
        EXPECT_TRUE(errors.empty());
        const QUrl url(QString::fromUtf8(c.uri), QUrl::StrictMode);
        ASSERT_TRUE(url.isValid());
        const std::string reference =
            QUrlQuery(url).queryItemValue(QStringLiteral("data"), QUrl::FullyDecoded).toStdString();
        EXPECT_EQ(data == reference, c.agrees) << reference;
    }
}

}  // namespace
}  // namespace vorna::cmdline
