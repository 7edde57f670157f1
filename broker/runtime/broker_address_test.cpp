#include "broker/runtime/broker_address.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "testing/support/broker_log_capture.h"
#include "testing/support/stack_budget.h"

namespace vorna::broker {
namespace {

using vorna::testing::BrokerLogCapture;

struct UriCase {
    std::string address;
    bool accepted;
    const char* hostname;
    const char* port;
    const char* protocol;
};

// The outputs start as "old-host", "old-port", "old-scheme". A refused address leaves the host
// name, but the IPv6 step has written the scheme (and a valid bracketed port) before it refused.
TEST(ParseUri, SplitsTheAddressForms) {
    const UriCase cases[] = {
        // the IPv6 form
        {"https://[fe80::1]:443/", true, "fe80::1", "443", "https"},
        {"fe80::1", true, "fe80::1", "old-port", ""},
        {"[fe80::1]", true, "fe80::1", "old-port", ""},
        {"[fe80::1]:0443", true, "fe80::1", "0443", ""},
        {"[::1]:65535", true, "::1", "65535", ""},
        {"  https://[::1]:4172  ", true, "::1", "4172", "https"},
        // a zone suffix names no host a certificate can be checked for
        {"https://[fe80::1%12]:443", false, "old-host", "443", "https"},
        // bracketed hosts that are not acceptable are refused, never read as host "[fe80"
        {"[fe80::1]:70000", false, "old-host", "old-port", ""},
        {"[fe80::1]:", false, "old-host", "old-port", ""},
        {"[not-v6]:443", false, "old-host", "443", ""},
        {"[fe80::1", false, "old-host", "old-port", ""},
        // the IPv4 / host-name form
        {"https://host:8443", true, "host", "8443", "https"},
        {"http://10.0.0.1:80", true, "10.0.0.1", "80", "http"},
        {"10.0.0.1:4172", true, "10.0.0.1", "4172", ""},
        {"broker.example", true, "broker.example", "", ""},
        {"host:", true, "host", "", ""},
        {"host:abc", true, "host", "", ""},
        {"https://host/path", true, "host", "", "https"},
        {"https://host:8443/path?query", true, "host", "8443", "https"},
        {"host?query", true, "host", "", ""},
        {"host:99999", false, "old-host", "old-port", ""},
        {"ftp://host", false, "old-host", "old-port", "ftp"},
        // a host name holding a line end, another control byte or a blank names no host, and
        // must never reach a request's Host field
        {"https://broker.example\r\nX-Injected: 1", false, "old-host", "old-port", "old-scheme"},
        {"broker.example\r\n", false, "old-host", "old-port", ""},
        {"broker.example\n:443", false, "old-host", "old-port", "old-scheme"},
        {std::string("broker\0.example", 15), false, "old-host", "old-port", ""},
        {"broker\t.example", false, "old-host", "old-port", "old-scheme"},
        {"broker\x7f.example", false, "old-host", "old-port", ""},
        {"broker example", false, "old-host", "old-port", "old-scheme"},
        {" broker.example", false, "old-host", "old-port", ""},
        {"broker.example:443 ", true, "broker.example", "443", ""},
        {"broker.ex\xc3\xa4mple", true, "broker.ex\xc3\xa4mple", "", ""},
        // a NUL ends the text the address conversion sees, never the host name given back
        {std::string("[::1\0x]:443", 11), false, "old-host", "443", ""},
        {std::string("::6\0", 4), false, "old-host", "old-port", ""},
        {std::string("https://10.0.0.1\0", 17), false, "old-host", "old-port", "https"},
        {"https://[not-v6]:8443", false, "old-host", "8443", "https"},
        {"https://" + std::string(2049, 'a'), false, "old-host", "old-port", "old-scheme"},
        {"https://", false, "old-host", "old-port", "https"},
        {"", false, "old-host", "old-port", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        std::string hostname = "old-host", port = "old-port", protocol = "old-scheme";
        EXPECT_EQ(parse_uri(c.address, hostname, port, protocol), c.accepted);
        EXPECT_EQ(hostname, c.hostname);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(protocol, c.protocol);
    }
}

TEST(ParseUri, LogsItsInputAndWhichFormMatched) {
    BrokerLogCapture log;
    std::string hostname = "h", port = "443", protocol;
    ASSERT_TRUE(parse_uri("https://[::1]:8443", hostname, port, protocol));
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].text,
              "parse_uri (https://[::1]:8443). Input: hostname (h), port (443), protocol ()");
    EXPECT_EQ(log.lines()[0].level, 2);
    EXPECT_EQ(
        log.lines()[1].text,
        "IPv6 address parsed successfully. Output: hostname (::1), port (8443), protocol (https)");
    EXPECT_EQ(log.lines()[1].level, 3);

    log.clear();
    ASSERT_TRUE(parse_uri("broker:4172", hostname, port, protocol));
    EXPECT_EQ(log.lines().back().text,
              "IPv4/FQDN parsed successfully. Output: hostname (broker), port (4172), protocol ()");
}

TEST(SplitBracketedHostPort, NeedsBracketsColonAndDigits) {
    std::string host = "x", port = "y";
    EXPECT_TRUE(split_bracketed_host_port("[a:b]:12", host, port));
    EXPECT_EQ(host, "a:b");
    EXPECT_EQ(port, "12");
    EXPECT_TRUE(split_bracketed_host_port("[a]:", host, port));
    EXPECT_EQ(port, "");
    host = "x";
    EXPECT_FALSE(split_bracketed_host_port("[a]", host, port));
    EXPECT_FALSE(split_bracketed_host_port("[a]:1x", host, port));
    EXPECT_EQ(host, "x");
}

TEST(IsValidPort, DecimalZeroTo65535) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"0", true},      {"443", true}, {"65535", true},       {"00080", true}, {"65536", false},
        {"70000", false}, {"", false},   {"4294967296", false}, {"-1", false},   {" 80", false},
        {"8o", false},    {"9", true},   {"59999", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_port(c.text), c.valid) << c.text;
    }
}

TEST(IsIpv6Address, AcceptsOneZoneSuffix) {
    const struct {
        std::string text;
        bool ipv6;
    } cases[] = {
        {"fe80::1", true},
        {"fe80::1%12", true},
        {"fe80::1%eth0", true},
        {"::1", true},
        {"::ffff:10.0.0.1", true},
        {"fe80::1%", false},
        {"fe80::1%1%2", false},
        {"10.0.0.1", false},
        {"[::1]", false},
        {"", false},
        {"%12", false},
        {"fe80:::1", false},
        {"host.example", false},
        {std::string("fe80::1\0x", 9), false},
        {std::string("::1\0", 4), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_ipv6_address(c.text), c.ipv6) << c.text;
    }
}

}  // namespace
}  // namespace vorna::broker

namespace vorna::broker {
namespace {

// The bound is 2048 bytes of text whichever form the address takes, and for a bracketed host
// and port taken apart on their own.
TEST(ParseUri, AddressesUpTo2048BytesAreTakenInEitherForm) {
    const struct {
        std::string address;
        bool accepted;
        std::string hostname;
    } cases[] = {
        {std::string(2041, ' ') + "[::1]:1", true, "::1"},  // blanks before the IPv6 form
        {std::string(2042, ' ') + "[::1]:1", false, "h"},
        {std::string(2044, 'a') + ":443", true, std::string(2044, 'a')},  // the host-name form
        {std::string(2045, 'a') + ":443", false, "h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.size());
        std::string hostname = "h", port = "p", protocol = "s";
        EXPECT_EQ(parse_uri(c.address, hostname, port, protocol), c.accepted);
        EXPECT_EQ(hostname, c.hostname);
    }
    std::string host = "x", port = "y";
    EXPECT_TRUE(split_bracketed_host_port("[" + std::string(2044, 'a') + "]:1", host, port));
    EXPECT_EQ(host.size(), 2044u);
    host = "x";
    EXPECT_FALSE(split_bracketed_host_port("[" + std::string(2045, 'a') + "]:1", host, port));
    EXPECT_EQ(host, "x");
}

TEST(ParseUri, OverlongAddressesAreRefusedWithoutDeepRecursion) {
    std::string hostname = "h", port = "p", protocol = "s";
    EXPECT_FALSE(
        parse_uri("https://" + std::string(200000, 'a') + ":443", hostname, port, protocol));
    EXPECT_FALSE(parse_uri("[" + std::string(200000, ':') + "]:1", hostname, port, protocol));
    EXPECT_EQ(hostname, "h");
    EXPECT_TRUE(parse_uri(std::string(2000, 'a') + ":443", hostname, port, protocol));
}

// The expressions recurse once per character: an address at the bound needs some 650 KB of
// stack (2.8 MB under the address checker), which the default thread stack its callers run
// on holds. A longer bound, or a caller on a smaller stack, must come with a scan by hand.
TEST(ParseUri, AddressesAtTheBoundFitTheDefaultThreadStack) {
    if (!vorna::testing::kStackFramesAsShipped) {
        GTEST_SKIP() << "the address checker's frames outgrow a 2 MiB default stack here";
    }
    pthread_attr_t defaults;
    size_t stack = 0;
    ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
    pthread_attr_getstacksize(&defaults, &stack);
    pthread_attr_destroy(&defaults);
    const std::string longest[] = {
        "https://" + std::string(2031, 'a') + ":443/path",
        std::string(2041, ' ') + "[::1]:1",
        "[" + std::string(2040, 'a') + "]:44300",
    };
    for (const auto& address : longest) {
        ASSERT_EQ(address.size(), 2048u);
        const auto run = vorna::testing::runStackBudget(stack, [&] {
            std::string hostname, port, protocol;
            (void)parse_uri(address, hostname, port, protocol);
        });
        EXPECT_TRUE(run.completed) << "signal " << run.signal;
        EXPECT_LT(run.peakBytes, stack);
    }
}

}  // namespace
}  // namespace vorna::broker
