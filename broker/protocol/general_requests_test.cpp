#include "broker/protocol/general_requests.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "broker/protocol/request_test_util.h"
#include "testing/support/broker_log_capture.h"
#include "testing/support/freed_blocks_watch.h"

namespace vorna::broker {
namespace {

using test::document;
using test::str;

HelloClientInfo sampleInfo() {
    return {
        "Vorna Client",      "1.0.0", "Linux", "en_US", "desk-01", "00:11:22:33:44:55", "10.0.0.5",
        "broker.example.com"};
}

class GeneralRequests : public ::testing::TestWithParam<Version> {};

TEST_P(GeneralRequests, HelloWithoutCapabilityFlagsOrVariables) {
    VornaBrokerHelloRequest hello(GetParam(), sampleInfo(), {}, false, false);
    const std::string text = str(hello.buildXmlMessage());
    EXPECT_EQ(text, document(GetParam(), {
                                             "<hello>",
                                             "<client-info>",
                                             "<product-name>Vorna Client</product-name>",
                                             "<product-version>1.0.0</product-version>",
                                             "<platform>Linux</platform>",
                                             "<locale>en_US</locale>",
                                             "<hostname>desk-01</hostname>",
                                             "<serial-number>00:11:22:33:44:55</serial-number>",
                                             "<device-name>desk-01</device-name>",
                                             "<vorna-unique-id>00:11:22:33:44:55</vorna-unique-id>",
                                             "</client-info>",
                                             "<caps>",
                                             "<cap>CAP_DISCLAIMER_AUTHENTICATION</cap>",
                                             "<cap>CAP_NO_AUTHENTICATION</cap>",
                                             "<cap>CAP_DIALOG_AUTHENTICATION</cap>",
                                             "<cap>CAP_ALTERNATE_PROVISIONING</cap>",
                                             "<cap>CAP_GATEWAY_PROVISIONING</cap>",
                                             "</caps>",
                                             "<server-address>",
                                             "<ip-address>10.0.0.5</ip-address>",
                                             "<hostname>broker.example.com</hostname>",
                                             "</server-address>",
                                             "</hello>",
                                         }));
    EXPECT_TRUE(test::xmllintAccepts(text));
}

TEST_P(GeneralRequests, HelloWithBothFlagsAndOneVariableAndEmptyHostName) {
    HelloClientInfo info = sampleInfo();
    info.hostName.clear();
    VornaBrokerHelloRequest hello(GetParam(), info, {{0, {"region", "eu & <west>"}}}, true, true);
    const std::string text = str(hello.buildXmlMessage());
    EXPECT_EQ(text, document(GetParam(), {
                                             "<hello>",
                                             "<client-info>",
                                             "<product-name>Vorna Client</product-name>",
                                             "<product-version>1.0.0</product-version>",
                                             "<platform>Linux</platform>",
                                             "<locale>en_US</locale>",
                                             "<hostname></hostname>",
                                             "<serial-number>00:11:22:33:44:55</serial-number>",
                                             "<device-name></device-name>",
                                             "<vorna-unique-id>00:11:22:33:44:55</vorna-unique-id>",
                                             "</client-info>",
                                             "<caps>",
                                             "<cap>CAP_OAUTH_PKCE_AUTHENTICATION</cap>",
                                             "<cap>CAP_SMART_CARD</cap>",
                                             "<cap>CAP_DISCLAIMER_AUTHENTICATION</cap>",
                                             "<cap>CAP_NO_AUTHENTICATION</cap>",
                                             "<cap>CAP_DIALOG_AUTHENTICATION</cap>",
                                             "<cap>CAP_ALTERNATE_PROVISIONING</cap>",
                                             "<cap>CAP_GATEWAY_PROVISIONING</cap>",
                                             "</caps>",
                                             "<server-address>",
                                             "<ip-address>10.0.0.5</ip-address>",
                                             "<hostname>broker.example.com</hostname>",
                                             "</server-address>",
                                             "<client-to-broker-variables>",
                                             "<variable>",
                                             "<name>region</name>",
                                             "<value>eu &amp; &lt;west&gt;</value>",
                                             "</variable>",
                                             "</client-to-broker-variables>",
                                             "</hello>",
                                         }));
    EXPECT_TRUE(test::xmllintAccepts(text));
}

TEST_P(GeneralRequests, ResourceListForms) {
    const std::string fixed =
        str(VornaBrokerResourceListRequest(GetParam(), false, {"X"}).buildXmlMessage());
    EXPECT_EQ(fixed,
              document(GetParam(), {"<get-resource-list>", "<protocols>",
                                    "<protocol>VORNA</protocol>", "</protocols>",
                                    "<resource-types>", "<resource-type>DESKTOP</resource-type>",
                                    "</resource-types>", "</get-resource-list>"}));
    const std::string listed = str(
        VornaBrokerResourceListRequest(GetParam(), true, {"VORNA", "WEBRTC"}).buildXmlMessage());
    EXPECT_EQ(listed, document(GetParam(),
                               {"<get-resource-list>", "<protocols>", "<protocol>VORNA</protocol>",
                                "<protocol>WEBRTC</protocol>", "</protocols>", "<resource-types>",
                                "<resource-type>DESKTOP</resource-type>", "</resource-types>",
                                "</get-resource-list>"}));
    const std::string empty =
        str(VornaBrokerResourceListRequest(GetParam(), true, {}).buildXmlMessage());
    EXPECT_EQ(empty,
              document(GetParam(), {"<get-resource-list>", "<protocols>", "</protocols>",
                                    "<resource-types>", "<resource-type>DESKTOP</resource-type>",
                                    "</resource-types>", "</get-resource-list>"}));
    for (const auto& t : {fixed, listed, empty}) EXPECT_TRUE(test::xmllintAccepts(t));
}

TEST_P(GeneralRequests, AllocateDesktopForm) {
    VornaBrokerAllocateResourceRequest request(
        GetParam(), "desk&1", {"VORNA", "W. Europe Standard Time", "10.0.0.9", "aa:bb:cc:dd:ee:ff"},
        {{0, {"k1", "v1"}}, {1, {"k2", "\"v2\""}}});
    const std::string text = str(request.buildXmlMessage());
    EXPECT_EQ(text, document(GetParam(),
                             {
                                 "<allocate-resource>",
                                 "<resource-id>desk&amp;1</resource-id>",
                                 "<protocol>VORNA</protocol>",
                                 "<client-info>",
                                 "<time-zone-windows>W. Europe Standard Time</time-zone-windows>",
                                 "<ip-address>10.0.0.9</ip-address>",
                                 "<mac-address>aa:bb:cc:dd:ee:ff</mac-address>",
                                 "<client-to-agent-variables>",
                                 "<variable>",
                                 "<name>k1</name>",
                                 "<value>v1</value>",
                                 "</variable>",
                                 "<variable>",
                                 "<name>k2</name>",
                                 "<value>&quot;v2&quot;</value>",
                                 "</variable>",
                                 "</client-to-agent-variables>",
                                 "</client-info>",
                                 "</allocate-resource>",
                             }));
    EXPECT_TRUE(test::xmllintAccepts(text));
}

TEST_P(GeneralRequests, AllocateWithoutResourceIdOrTimeZone) {
    VornaBrokerAllocateResourceRequest request(GetParam(), "", {"VORNA", "", "10.0.0.9", "aa:bb"},
                                               {});
    const std::string text = str(request.buildXmlMessage());
    EXPECT_EQ(text, document(GetParam(), {"<allocate-resource>", "<protocol>VORNA</protocol>",
                                          "<client-info>", "<ip-address>10.0.0.9</ip-address>",
                                          "<mac-address>aa:bb</mac-address>", "</client-info>",
                                          "</allocate-resource>"}));
    EXPECT_TRUE(test::xmllintAccepts(text));
}

TEST_P(GeneralRequests, AllocateChallengeFormCarriesTheAnswer) {
    VornaBrokerAllocateResourceRequest apdu(
        GetParam(), {"VORNA", "UTC", "10.0.0.9", "aa:bb"},
        std::make_unique<SmartCardAPDUAuthenticationSessionResponse>("7", "6A82"));
    const std::string text = str(apdu.buildXmlMessage());
    EXPECT_EQ(text,
              document(GetParam(),
                       {"<allocate-resource>", "<protocol>VORNA</protocol>", "<client-info>",
                        "<time-zone-windows>UTC</time-zone-windows>",
                        "<ip-address>10.0.0.9</ip-address>", "<mac-address>aa:bb</mac-address>",
                        "</client-info>", "<authenticate-session-resp method=\"smart-card\">",
                        "<apdu-id>7</apdu-id>", "<apdu-resp>6A82</apdu-resp>",
                        "</authenticate-session-resp>", "</allocate-resource>"}));
    EXPECT_TRUE(test::xmllintAccepts(text));

    VornaBrokerAllocateResourceRequest nonce(
        GetParam(), {"VORNA", "", "10.0.0.9", "aa:bb"},
        std::make_unique<SmartCardNonceAuthenticationSessionResponse>("c2lnbmVk"));
    EXPECT_EQ(str(nonce.buildXmlMessage()),
              document(GetParam(),
                       {"<allocate-resource>", "<protocol>VORNA</protocol>", "<client-info>",
                        "<ip-address>10.0.0.9</ip-address>", "<mac-address>aa:bb</mac-address>",
                        "</client-info>", "<authenticate-session-resp method=\"smart-card\">",
                        "<signed-nonce>c2lnbmVk</signed-nonce>", "</authenticate-session-resp>",
                        "</allocate-resource>"}));

    VornaBrokerAllocateResourceRequest password(
        GetParam(), {"VORNA", "", "10.0.0.9", "aa:bb"},
        std::make_unique<PasswordAuthenticationSessionResponseV21>("bob", "p<w>&'\"", "CORP"));
    const std::string pw = str(password.buildXmlMessage());
    EXPECT_EQ(
        pw, document(
                GetParam(),
                {"<allocate-resource>", "<protocol>VORNA</protocol>", "<client-info>",
                 "<ip-address>10.0.0.9</ip-address>", "<mac-address>aa:bb</mac-address>",
                 "</client-info>", "<authenticate-session-resp method=\"password\">",
                 "<username>bob</username>", "<password>p&lt;w&gt;&amp;&apos;&quot;</password>",
                 "<domain>CORP</domain>", "</authenticate-session-resp>", "</allocate-resource>"}));
    EXPECT_TRUE(test::xmllintAccepts(pw));
}

TEST_P(GeneralRequests, PerformOperationCodes) {
    const char* names[] = {"CMD_OS_RESTART", "CMD_PWR_DOWN", "CMD_PWR_UP", "CMD_PWR_SLEEP",
                           "CMD_PWR_RESUME"};
    for (int code = 0; code < 5; ++code) {
        const std::string text =
            str(VornaBrokerPerformOperationRequest(GetParam(), "d1", code).buildXmlMessage());
        EXPECT_EQ(text,
                  document(GetParam(), {"<perform-operation>", "<resource-id>d1</resource-id>",
                                        std::string("<operation>") + names[code] + "</operation>",
                                        "</perform-operation>"}));
        EXPECT_TRUE(test::xmllintAccepts(text));
    }
}

TEST_P(GeneralRequests, Bye) {
    const std::string text = str(VornaBrokerByeRequest(GetParam()).buildXmlMessage());
    EXPECT_EQ(text, document(GetParam(), {"<bye/>"}));
    EXPECT_TRUE(test::xmllintAccepts(text));
}

INSTANTIATE_TEST_SUITE_P(BothVersions, GeneralRequests, ::testing::Values(kVersion21, kVersion22),
                         [](const auto& info) { return info.param == kVersion21 ? "v21" : "v22"; });

// The envelope carries the major and minor numbers only; the patch number is never written.
TEST(GeneralRequestsEnvelope, WholeDocumentBytes) {
    const struct {
        Version version;
        const char* text;
    } cases[] = {
        {{2, 1, 0},
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<vorna-client version=\"2.1\">\r\n"
         "<bye/>\r\n</vorna-client>\r\n"},
        {{2, 2, 3},
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<vorna-client version=\"2.2\">\r\n"
         "<bye/>\r\n</vorna-client>\r\n"},
        {{10, 0, 7},
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<vorna-client version=\"10.0\">\r\n"
         "<bye/>\r\n</vorna-client>\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(str(VornaBrokerByeRequest(c.version).buildXmlMessage()), c.text);
    }
}

TEST(GeneralRequestsDeath, UnknownOperationCodeAsserts) {
    for (const int code : {5, -1}) {
        EXPECT_DEATH(
            {
                vorna::testing::BrokerLogCapture log;
                log.set_on_line([](const vorna::testing::LogLine& line) {
                    std::fprintf(stderr, "%s\n", line.text.c_str());
                });
                (void)VornaBrokerPerformOperationRequest(kVersion21, "d1", code).buildXmlMessage();
            },
            "Assert in function VornaBrokerPerformOperationRequest::buildXmlMessageBody at line")
            << code;
    }
}

TEST(SessionProvisionRequest, AlwaysVersion21) {
    VornaBrokerSessionProvisionRequestV21 request({"JS1", "ticket<1>", "zoda-9", "UTC", "de_DE"});
    const std::string text = str(request.buildXmlMessage());
    EXPECT_EQ(text,
              document(kVersion21,
                       {"<session-provision>", "<jsessionid>JS1</jsessionid>",
                        "<gateway-ticket>ticket&lt;1&gt;</gateway-ticket>", "<request-context>",
                        "<zoda-request-id>zoda-9</zoda-request-id>", "</request-context>",
                        "<client-info>", "<time-zone-windows>UTC</time-zone-windows>",
                        "<locale>de_DE</locale>", "</client-info>", "</session-provision>"}));
    EXPECT_EQ(request.version(), kVersion21);
    EXPECT_TRUE(test::xmllintAccepts(text));
}

TEST(SessionProvisionRequest, TheCookieAndTheTicketAreWipedWhenTheRequestGoes) {
    // Long enough to be kept outside the string objects.
    const std::string cookie = "0F3C9A7E5B1D2468ACE13579BDF02468";
    const std::string ticket = "TICKET-5E2B7D9A1C3F4E6A8B0D2F4A6C8E";
    for (const std::string& secret : {cookie, ticket}) {
        auto request = std::make_unique<VornaBrokerSessionProvisionRequestV21>(
            SessionProvisionInfo{cookie, ticket, "zoda-9", "UTC", "de_DE"});
        ASSERT_NE(str(request->buildXmlMessage()).find(secret), std::string::npos);
        vorna::testing::FreedSecretWatch watch(secret);
        request.reset();
        EXPECT_EQ(watch.stop(), 0) << secret;
    }
}

}  // namespace
}  // namespace vorna::broker
