#include "client/app/platform_capabilities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/app/app_log_testing.h"
#include "core/runtime/build_info.h"
#include "testing/support/child_process.h"
#include "testing/support/inheritable_while_read.h"
#include "testing/support/temp_folder.h"

namespace vorna::app {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct UriCase {
    const char* input;
    bool ok;
    const char* hostname;
    const char* port;  // the port output starts as "keep"
    const char* protocol;
};

TEST(ParseUri, SplitsIpv6Ipv4AndHostNames) {
    const UriCase cases[] = {
        {"broker.example.com", true, "broker.example.com", "", ""},
        {"https://broker.example.com:8443/path/x", true, "broker.example.com", "8443", "https"},
        {"http://10.0.0.5", true, "10.0.0.5", "", "http"},
        {"10.0.0.5:4172", true, "10.0.0.5", "4172", ""},
        {"10.0.0.5:0", true, "10.0.0.5", "0", ""},
        {"HTTPS://broker.example.com", false, "", "", ""},
        {"broker.example.com:abc", false, "", "", ""},
        {"broker.example.com:", false, "", "", ""},
        {"broker.example.com:65536", false, "", "", ""},
        {"broker.example.com:443?x", false, "", "", ""},
        {"", false, "", "", ""},
        {"[fe80::1%eth0]:443", true, "fe80::1%eth0", "443", ""},
        {"https://[2001:db8::7]:8443/", true, "2001:db8::7", "8443", "https"},
        {"[::1]", true, "::1", "keep", ""},
        {"::1", true, "::1", "keep", ""},
        {"  ::1  ", true, "::1", "keep", ""},
        {"[::1]:", false, "", "", ""},
        {"[::1]:70000", false, "", "", ""},
        {"[fe80::1%]", false, "", "", ""},
        {"[fe80::1%a%b]", false, "", "", ""},
        {"[::1", false, "", "", ""},
    };
    for (const UriCase& c : cases) {
        SCOPED_TRACE(c.input);
        logging::NOPLogger logger;
        std::string hostname, port = "keep", protocol;
        ASSERT_EQ(parseUri(c.input, hostname, port, protocol, logger), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(hostname, c.hostname);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(protocol, c.protocol);
    }
}

TEST(ParseUri, OverlongAddressesAreRefusedWithoutDeepRecursion) {
    logging::NOPLogger logger;
    std::string hostname = "h", port = "p", protocol = "s";
    const std::string many(100 * 1024, 'a');
    EXPECT_FALSE(parseUri("https://" + many + ":443", hostname, port, protocol, logger));
    EXPECT_FALSE(parseUri(many + "/", hostname, port, protocol, logger));
    EXPECT_FALSE(
        parseUri("[" + std::string(100 * 1024, ':') + "]:1", hostname, port, protocol, logger));
    EXPECT_EQ(hostname, "h");
    EXPECT_TRUE(parseUri(std::string(2000, 'a') + ":443", hostname, port, protocol, logger));
}

// Each line at its level: the input at info, a success at debug; a port past 65535 is refused
// without a line of its own.
TEST(ParseUri, LogsItsInputAndWhatItFoundAtTheirLevels) {
    testing::AppLogCapture capture;
    Logger logger;
    std::string hostname, port, protocol;
    EXPECT_FALSE(parseUri("host:99999", hostname, port, protocol, logger));
    EXPECT_TRUE(parseUri("host:443", hostname, port, protocol, logger));
    EXPECT_TRUE(parseUri("https://[fe80::1%eth0]:8443/", hostname, port, protocol, logger));
    std::vector<std::pair<int32_t, std::string>> lines;
    for (const testing::AppLogLine& line : capture.all()) lines.emplace_back(line.level, line.text);
    EXPECT_THAT(
        lines,
        ElementsAre(
            std::pair(2, "parse_uri (host:99999). Input: hostname (), port (), protocol ()"),
            std::pair(2, "parse_uri (host:443). Input: hostname (host), port (99999), protocol ()"),
            std::pair(3,
                      "IPv4/FQDN parsed successfully. Output: hostname (host), port (443), "
                      "protocol ()"),
            std::pair(2,
                      "parse_uri (https://[fe80::1%eth0]:8443/). Input: hostname (host), port "
                      "(443), protocol ()"),
            std::pair(3,
                      "IPv6 address parsed successfully. Output: hostname (fe80::1%eth0), port "
                      "(8443), protocol (https)")));
}

TEST(IsValidPort, AcceptsZeroTo65535) {
    testing::AppLogCapture capture;
    Logger logger;
    EXPECT_TRUE(isValidPort("0", logger));
    EXPECT_TRUE(isValidPort("65535", logger));
    EXPECT_FALSE(isValidPort("65536", logger));
    EXPECT_FALSE(isValidPort("", logger));
    EXPECT_FALSE(isValidPort("99999999999999999999999", logger));
    EXPECT_FALSE(isValidPort("4294967296", logger));
    // No digits, then a number beyond what any unsigned long holds, then one beyond 32 bits.
    EXPECT_THAT(capture.texts(),
                ElementsAre("Invalid port. Exception invalid stoul argument",
                            "Invalid port. Exception stoul argument out of range",
                            "Invalid port. Exception stoul argument out of range"));
}

// Python's ipaddress module decides the same addresses, zone ids included.
TEST(IsIpv6Address, AgreesWithPythonsIpaddress) {
    const std::vector<std::string> inputs{"::1",
                                          "fe80::1%eth0",
                                          "fe80::1%25eth0",
                                          "fe80::1%",
                                          "fe80::1%a%b",
                                          "1::2::3",
                                          "::ffff:1.2.3.4",
                                          "12345::",
                                          "::01.2.3.4",
                                          "1.2.3.4",
                                          "[::1]",
                                          "2001:db8::1",
                                          "2001:db8:0:0:0:0:0:1:2",
                                          ":::",
                                          "",
                                          "2001:DB8::A",
                                          "::",
                                          "fe80::1%%",
                                          "g::1",
                                          "1:2:3:4:5:6:7::"};
    std::string script = "import ipaddress\nfor s in [";
    for (const std::string& input : inputs) script += "'" + input + "',";
    script +=
        "]:\n  try:\n    ipaddress.IPv6Address(s); print('1')\n  except Exception:\n    "
        "print('0')\n";
    vorna::testing::TempFolder folder;
    const auto file = folder.write("oracle.py", script);
    const auto result = vorna::testing::runCommand("/usr/bin/python3 " + file.string());
    ASSERT_EQ(result.status, 0);
    const auto lines = result.lines();
    ASSERT_EQ(lines.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(isIpv6Address(inputs[i]), lines[i] == "1") << inputs[i];
    }
}

TEST(Capabilities, OneProcessWideObjectKeepsTheAwarenessItWasGiven) {
    Capabilities& capabilities = Capabilities::instance();
    EXPECT_EQ(&capabilities, &Capabilities::instance());
    const int32_t before = capabilities.getDpiAwareness();
    EXPECT_EQ(capabilities.setDpiAwareness(kDpiUnaware), kDpiUnaware);
    EXPECT_EQ(capabilities.getDpiAwareness(), kDpiUnaware);
    EXPECT_EQ(capabilities.setDpiAwareness(7), kDpiPerMonitorAware);
    EXPECT_EQ(capabilities.getDpiAwareness(), kDpiUnaware);
    EXPECT_EQ(capabilities.setDpiAwareness(kDpiUnaware - 1), kDpiPerMonitorAware);
    EXPECT_EQ(capabilities.getDpiAwareness(), kDpiUnaware);
    capabilities.setDpiAwareness(before);
    Capabilities base;
    EXPECT_EQ(base.getDpiAwareness(), kDpiUnknown);
    EXPECT_EQ(base.setDpiAwareness(1), kDpiUnknown);
}

TEST(ProductVersion, ReadsTheDeviceImageVersionOnlyOnItsPlatform) {
    vorna::testing::TempFolder folder;
    const auto release = folder.write(
        "os-release", std::string("NAME=x\nIMAGE_VERSION=\"\"\n  IMAGE_VERSION=\"4.2.1\"\n"));
    EXPECT_EQ(productVersion("wrlinux-graphics", release), "4.2.1");
    EXPECT_EQ(productVersion("debian", release), kVornaProductVersion);
    EXPECT_EQ(productVersion("wrlinux-graphics", folder.file("missing")), kVornaProductVersion);
    EXPECT_FALSE(productType().empty());
}

// The release file is read as text: a line ends at a line feed, with or without a carriage
// return before it; what else a line holds after the closing quote makes it no match.
TEST(ProductVersion, ReadsTheReleaseFileAsText) {
    struct Case {
        const char* content;
        std::string version;
    };
    const Case cases[] = {
        {"NAME=x\r\nIMAGE_VERSION=\"4.2.1\"\r\n", "4.2.1"},
        {"IMAGE_VERSION=\"4.2.1\"\r\nIMAGE_VERSION=\"5\"\n", "4.2.1"},
        {"IMAGE_VERSION=\"4.2.1\"", "4.2.1"},
        {"\n\r\n\nIMAGE_VERSION=\"4.2.1\"\n", "4.2.1"},  // blank lines before it
        {"IMAGE_VERSION=\"4.2.1\" \n", kVornaProductVersion},
        {"IMAGE_VERSION=\"4.2.1\"x\r\n", kVornaProductVersion},
        {"IMAGE_VERSION=\"\"\r\n", kVornaProductVersion},
    };
    vorna::testing::TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const auto release = folder.write("os-release", std::string(c.content));
        EXPECT_EQ(productVersion("wrlinux-graphics", release), c.version);
    }
}

// Reading a long line takes no stack in proportion to its length.
TEST(ProductVersion, ReadsALongLineWithinTheStack) {
    vorna::testing::TempFolder folder;
    const std::string version(1000000, '7');
    const auto release = folder.write("os-release", "NAME=" + std::string(1000000, 'n') +
                                                        "\nIMAGE_VERSION=\"" + version + "\"\n");
    EXPECT_EQ(productVersion("wrlinux-graphics", release), version);
}

// The release file is read close-on-exec: a program started meanwhile does not get it.
TEST(ProductVersion, AProgramStartedWhileTheReleaseFileIsReadDoesNotInheritIt) {
    vorna::testing::TempFolder folder;
    const std::filesystem::path release = std::filesystem::canonical(folder.path()) / "os-release";
    vorna::testing::InheritableWhileRead probe(release, "NAME=x\n");  // the reader looks on
    (void)productVersion("wrlinux-graphics", release);
    EXPECT_EQ(probe.inheritableOnceRead(), 0);
}

}  // namespace
}  // namespace vorna::app
