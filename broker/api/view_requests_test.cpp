#include "broker/api/view_requests.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "broker/api/view_broker_link_test_util.h"
#include "broker/protocol/response_document.h"
#include "testing/support/child_process.h"
#include "testing/support/freed_blocks_watch.h"

namespace vorna::broker::view {
namespace {

// The lines joined, each ended by CR LF.
std::string lines(const std::vector<std::string>& all) {
    std::string text;
    for (const std::string& line : all) {
        text += line + "\r\n";
    }
    return text;
}

std::string text(const SecureString& s) {
    return s.toString();
}

std::vector<std::string> param(const std::string& name, const std::string& value) {
    return {"<param>",   "<name>" + name + "</name>",
            "<values>",  "<value>" + value + "</value>",
            "</values>", "</param>"};
}

// A do-submit-authentication document of the common form.
std::string screen(const std::string& version, const std::string& name,
                   const std::vector<std::vector<std::string>>& params) {
    std::vector<std::string> all = {
        "<?xml version=\"1.0\"?>",    "<broker version=\"" + version + "\">",
        "<do-submit-authentication>", "<screen>",
        "<name>" + name + "</name>",  "<params>"};
    for (const auto& p : params) {
        all.insert(all.end(), p.begin(), p.end());
    }
    all.insert(all.end(), {"</params>", "</screen>", "</do-submit-authentication>", "</broker>"});
    return lines(all);
}

TEST(ViewRequests, EveryDocumentIsByteExact) {
    EnvironmentInformation environment{"192.0.2.7", "00:11:22:33:44:55", "desk-7", "",
                                       "BwAAAA==",  "Vorna Client",      "UTC"};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {text(set_locale_request("en_US")),
         lines({"<?xml version=\"1.0\"?>", "<broker version=\"4.0\">", "<set-locale>",
                "<locale>en_US</locale>", "</set-locale>", "</broker>"})},
        {text(get_configuration_request(false)),
         lines({"<?xml version=\"1.0\"?>", "<broker version=\"4.0\">", "<get-configuration>",
                "    <supported-features>", "        <feature>nameResolution</feature>",
                "    </supported-features>", "</get-configuration>", "</broker>"})},
        {text(get_configuration_request(true)),
         lines({"<?xml version=\"1.0\"?>", "<broker version=\"4.0\">", "<get-configuration>",
                "    <supported-features>", "        <feature>nameResolution</feature>",
                "        <feature>ipv6</feature>", "    </supported-features>",
                "</get-configuration>", "</broker>"})},
        {text(windows_password_request("jo", "CORP", "pw")),
         screen("4.5", "windows-password",
                {param("username", "jo"), param("domain", "CORP"), param("password", "pw")})},
        {text(securid_passcode_request("jo", "123456")),
         screen("4.5", "securid-passcode", {param("username", "jo"), param("passcode", "123456")})},
        {text(securid_nexttokencode_request("654321")),
         screen("4.0", "securid-nexttokencode", {param("tokencode", "654321")})},
        {text(securid_pinchange_request("1111", "2222")),
         screen("1.0", "securid-pinchange",
                {{"<param>", "<name>pin1</name>", "<values><value>1111</value>", "</values>",
                  "</param>"},
                 param("pin2", "2222")})},
        {text(securid_wait_request()),
         lines({"<?xml version=\"1.0\"?>", "<broker version=\"4.0\">", "<do-submit-authentication>",
                "<screen>", "<name>securid-wait</name>",
                "<!-- empty params avoid a NullPointerException - API 2.0 and earlier -->",
                "<params></params>", "</screen>", "</do-submit-authentication>", "</broker>"})},
        {text(disclaimer_request(true)), screen("4.0", "disclaimer", {param("accept", "true")})},
        {text(disclaimer_request(false)), screen("4.0", "disclaimer", {param("accept", "false")})},
        {text(windows_password_expired_request("old", "new1", "new2")),
         screen("4.0", "windows-password-expired",
                {param("oldPassword", "old"), param("newPassword1", "new1"),
                 param("newPassword2", "new2")})},
        {text(cert_auth_request("1234", "Reader 0", std::nullopt)),
         screen("4.5", "cert-auth",
                {param("accept", "true"), param("smartCardPIN", "1234"),
                 param("smartCardReader", "Reader 0")})},
        {text(cert_auth_request("1234", "Reader 0", std::string_view("jo"))),
         screen("4.5", "cert-auth",
                {param("accept", "true"), param("smartCardPIN", "1234"),
                 param("smartCardReader", "Reader 0"), param("usernameHint", "jo")})},
        {text(get_tunnel_connection_request()),
         lines({"<?xml version=\"1.0\"?>", "<broker version=\"4.0\">", "<get-tunnel-connection>",
                "<bypass-tunnel>true</bypass-tunnel>", "</get-tunnel-connection>", "</broker>"})},
        {text(get_desktops_request()),
         lines({"<?xml version=\"1.0\"?>", "<broker version=\"4.0\">", "<get-desktops>",
                "<supported-protocols>", "<protocol>", "<name>VORNA</name>", "</protocol>",
                "</supported-protocols>", "</get-desktops>", "</broker>"})},
        {text(get_desktop_connection_request("desk-1", environment)),
         lines({"<?xml version=\"1.0\"?>", "<broker version=\"4.0\">", "<get-desktop-connection>",
                "<desktop-id>desk-1</desktop-id>", "<protocol><name>VORNA</name></protocol>",
                "<environment-information>", "<info name=\"IP_Address\">192.0.2.7</info>",
                "<info name=\"MAC_Address\">00:11:22:33:44:55</info>",
                "<info name=\"Machine_Name\">desk-7</info>",
                "<info name=\"LoggedOn_Username\"></info>",
                "<info name=\"Client_ID\">BwAAAA==</info>",
                "<info name=\"Type\">Vorna Client</info>",
                "<info name=\"Windows_Timezone\">UTC</info>", "</environment-information>",
                "</get-desktop-connection>", "</broker>"})},
        {text(reset_desktop_request("desk-1")),
         lines({"<?xml version=\"1.0\"?>", "<broker version=\"4.0\">", "<reset-desktop>",
                "<desktop-id>desk-1</desktop-id>", "</reset-desktop>", "</broker>"})},
        {text(do_logout_request()), lines({"<?xml version=\"1.0\"?>", "<broker version=\"4.0\">",
                                           "<do-logout/>", "</broker>"})},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
        EXPECT_TRUE(BrokerResponseDocument::parse(cases[i].first).has_value()) << "case " << i;
    }
}

// Values with markup characters stay values: every request value is escaped, the PIN, reader,
// hint, desktop id and environment items included, and every document stays well-formed.
TEST(ViewRequests, EveryValueIsEscaped) {
    const std::string raw = "a&b<c>\"d'e";
    const std::string escaped = "a&amp;b&lt;c&gt;&quot;d&apos;e";
    EnvironmentInformation environment{raw, raw, raw, raw, raw, raw, raw};
    const std::vector<std::pair<std::string, size_t>> cases = {
        {text(set_locale_request(raw)), 1},
        {text(windows_password_request(raw, raw, raw)), 3},
        {text(securid_passcode_request(raw, raw)), 2},
        {text(securid_nexttokencode_request(raw)), 1},
        {text(securid_pinchange_request(raw, raw)), 2},
        {text(windows_password_expired_request(raw, raw, raw)), 3},
        {text(cert_auth_request(raw, raw, std::string_view(raw))), 3},
        {text(get_desktop_connection_request(raw, environment)), 8},
        {text(reset_desktop_request(raw)), 1},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string& document = cases[i].first;
        size_t found = 0;
        for (size_t at = document.find(escaped); at != std::string::npos;
             at = document.find(escaped, at + 1)) {
            ++found;
        }
        EXPECT_EQ(found, cases[i].second) << "case " << i << ": " << document;
        EXPECT_EQ(document.find(raw), std::string::npos) << "case " << i;
        EXPECT_TRUE(BrokerResponseDocument::parse(document).has_value()) << "case " << i;
    }
}

// Building a request leaves no freed copy of a secret behind: only the document holds it,
// and the document wipes itself.
TEST(ViewRequests, BuildingARequestFreesNoCopyOfASecret) {
    // Long enough to be kept outside the string objects.
    const std::string secret = "S3cretValue0123456789abcdefXYZ";
    const std::vector<std::pair<const char*, SecureString (*)(std::string_view)>> cases = {
        {"windows-password",
         [](std::string_view s) { return windows_password_request("u", "d", s); }},
        {"securid-passcode", [](std::string_view s) { return securid_passcode_request("u", s); }},
        {"securid-nexttokencode",
         [](std::string_view s) { return securid_nexttokencode_request(s); }},
        {"securid-pinchange pin",
         [](std::string_view s) { return securid_pinchange_request(s, "2"); }},
        {"securid-pinchange again",
         [](std::string_view s) { return securid_pinchange_request("1", s); }},
        {"windows-password-expired old",
         [](std::string_view s) { return windows_password_expired_request(s, "n", "n"); }},
        {"windows-password-expired new",
         [](std::string_view s) { return windows_password_expired_request("o", s, s); }},
        {"cert-auth", [](std::string_view s) { return cert_auth_request(s, "r", std::nullopt); }},
    };
    for (const auto& [name, build] : cases) {
        vorna::testing::FreedSecretWatch watch(secret);
        const SecureString request = build(secret);
        EXPECT_EQ(watch.stop(), 0) << name;
        EXPECT_NE(text(request).find(secret), std::string::npos) << name;
    }
}

TEST(ViewClientId, OfTheZeroMacAddress) {
    const std::array<std::uint8_t, 16> expected = {0x5d, 0x75, 0x25, 0x90, 0xd9, 0x27, 0x55, 0xf7,
                                                   0xb1, 0x46, 0x2b, 0xb5, 0xbc, 0x3f, 0x4f, 0x81};
    EXPECT_EQ(mac_address_uuid("00:00:00:00:00:00"), expected);
    EXPECT_EQ(client_id("00:00:00:00:00:00"), "BwAAAF11JZDZJ1X3sUYrtbw/T4E=");
}

TEST(ViewClientId, AgreesWithPythonsUuid5) {
    const std::vector<std::string> macs = {"00:00:00:00:00:00", "0a:1b:2c:3d:4e:5f",
                                           "FF:FF:FF:FF:FF:FF", ""};
    std::string script =
        "import base64, sys, uuid\n"
        "for mac in sys.argv[1:]:\n"
        "    u = uuid.uuid5(uuid.NAMESPACE_DNS, mac)\n"
        "    print(str(u) + ' ' + base64.b64encode(b'\\x07\\x00\\x00\\x00' + u.bytes).decode())\n";
    std::string command = "python3 -c \"" + script + "\"";
    for (const std::string& mac : macs) {
        command += " '" + mac + "'";
    }
    const vorna::testing::CommandResult result = vorna::testing::runCommand(command);
    ASSERT_EQ(result.status, 0);
    const std::vector<std::string> answers = result.lines();
    ASSERT_EQ(answers.size(), macs.size());
    for (size_t i = 0; i < macs.size(); ++i) {
        const std::array<std::uint8_t, 16> uuid = mac_address_uuid(macs[i]);
        char uuidText[37];
        std::snprintf(uuidText, sizeof uuidText,
                      "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                      uuid[0], uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7],
                      uuid[8], uuid[9], uuid[10], uuid[11], uuid[12], uuid[13], uuid[14], uuid[15]);
        EXPECT_EQ(std::string(uuidText) + " " + client_id(macs[i]), answers[i]) << macs[i];
        EXPECT_EQ(client_id(macs[i]).size(), 28u);
    }
    EXPECT_EQ(answers[0], "5d752590-d927-55f7-b146-2bb5bc3f4f81 BwAAAF11JZDZJ1X3sUYrtbw/T4E=");
}

}  // namespace
}  // namespace vorna::broker::view

namespace vorna::broker::client::view_test {
namespace {

class ViewSending : public ViewLinkOnScript {};

TEST_F(ViewSending, AuthenticationRequestsRememberTheirScreenAndUseTheirApiVersion) {
    connect();
    struct Case {
        std::function<void(AuthCallback)> send;
        const char* screen;
        const char* version;
    };
    const SecureString secret("s");
    const std::vector<Case> cases = {
        {[&](AuthCallback c) { link.send_password_authentication("jo", secret, "CORP", c); },
         "windows-password", "4.5"},
        {[&](AuthCallback c) { link.send_securid_authentication("jo", secret, c); },
         "securid-passcode", "4.5"},
        {[&](AuthCallback c) { link.send_securid_token_code(secret, c); }, "securid-nexttokencode",
         "4.0"},
        {[&](AuthCallback c) { link.send_securid_pinchange(secret, secret, c); },
         "securid-pinchange", "1.0"},
        {[&](AuthCallback c) { link.send_securid_wait(c); }, "securid-wait", "4.0"},
        {[&](AuthCallback c) { link.send_accept_disclaimer(false, c); }, "disclaimer", "4.0"},
        {[&](AuthCallback c) { link.send_new_password("D", "U", secret, secret, secret, c); },
         "windows-password-expired", "4.0"},
        {[&](AuthCallback c) {
             EXPECT_EQ(link.send_smart_card_authentication("Reader", 3, secret, 0, "nonce", c,
                                                           nullptr, 2),
                       BrokerResult::ERROR_CODE_NONE);
         },
         "cert-auth", "4.5"},
    };
    for (const Case& c : cases) {
        transport->posts.clear();
        int calls = 0;
        c.send([&calls](BrokerResult, cAUTH_RESULT) { ++calls; });
        EXPECT_EQ(link.last_submitted_screen(), c.screen);
        ASSERT_EQ(transport->posts.size(), 1u) << c.screen;
        const auto& post = transport->posts[0];
        EXPECT_EQ(post.path, "/broker/xml");
        EXPECT_EQ(post.contentType, "text/xml");
        EXPECT_EQ(post.timeoutMs, 30000);
        EXPECT_NE(post.body.find("<broker version=\"" + std::string(c.version) + "\">"),
                  std::string::npos)
            << c.screen;
        EXPECT_NE(post.body.find("<name>" + std::string(c.screen) + "</name>"), std::string::npos);
        link.run_until_done(true);
        EXPECT_EQ(calls, 1) << c.screen;
    }
    EXPECT_TRUE(log.contains("ENTRY: ViewBrokerLink::send_securid_pinchange"));
}

// From the caller's secret to the request on the wire, through the logged copy of the
// document and the answer, no block the link frees holds the secret.
TEST_F(ViewSending, SendingACredentialFreesNoCopyOfIt) {
    connect();
    const SecureString secret("S3cretValue0123456789abcdefXYZ");
    const std::vector<std::pair<const char*, std::function<void(AuthCallback)>>> cases = {
        {"windows-password",
         [&](AuthCallback c) { link.send_password_authentication("jo", secret, "CORP", c); }},
        {"securid-passcode",
         [&](AuthCallback c) { link.send_securid_authentication("jo", secret, c); }},
        {"securid-nexttokencode", [&](AuthCallback c) { link.send_securid_token_code(secret, c); }},
        {"securid-pinchange",
         [&](AuthCallback c) { link.send_securid_pinchange(secret, secret, c); }},
        {"windows-password-expired",
         [&](AuthCallback c) { link.send_new_password("D", "U", secret, secret, secret, c); }},
        {"cert-auth",
         [&](AuthCallback c) {
             link.send_smart_card_authentication("Reader", 3, secret, 0, "nonce", c, nullptr, 2);
         }},
    };
    for (const auto& [screen, send] : cases) {
        for (const bool answered : {true, false}) {
            transport->posts.clear();
            if (answered) {
                transport->answer(
                    "<?xml version=\"1.0\"?><broker version=\"4.0\"><submit-authentication>"
                    "<result>error</result><error-code>AUTHENTICATION_FAILED</error-code>"
                    "<error-message>no</error-message></submit-authentication></broker>");
            }
            int calls = 0;
            int freed = 0;
            {
                vorna::testing::FreedSecretWatch watch(secret);
                send([&calls](BrokerResult, cAUTH_RESULT) { ++calls; });
                link.run_until_done(true);
                freed = watch.stop();
            }
            EXPECT_EQ(calls, 1) << screen;
            EXPECT_EQ(freed, 0) << screen << (answered ? " answered" : " unanswered");
            EXPECT_NE(last_body().find(secret.toString()), std::string::npos) << screen;
        }
    }
}

TEST_F(ViewSending, ACertAuthHintIsSentOnlyWhenGiven) {
    connect();
    link.send_cert_authentication("R", SecureString("1"), SecureString("jo&co"),
                                  [](BrokerResult, cAUTH_RESULT) {});
    EXPECT_NE(last_body().find("<name>usernameHint</name>"), std::string::npos);
    EXPECT_NE(last_body().find("<value>jo&amp;co</value>"), std::string::npos);
    link.send_cert_authentication("R", SecureString("1"), std::nullopt,
                                  [](BrokerResult, cAUTH_RESULT) {});
    EXPECT_EQ(last_body().find("usernameHint"), std::string::npos);
    link.run_until_done(true);
}

TEST_F(ViewSending, TheDesktopConnectionRequestDescribesThisClient) {
    connect();
    // Before any password log-on the logged-on user is empty.
    link.send_connect_to_desktop(
        "d<1>", {}, [](BrokerResult, cDESKTOP_CONNECTION_RESULT) {}, 12345);
    ASSERT_EQ(transport->posts.size(), 1u);
    EXPECT_EQ(transport->posts[0].timeoutMs, 12345);
    const std::string first = last_body();
    EXPECT_NE(first.find("<desktop-id>d&lt;1&gt;</desktop-id>\r\n"), std::string::npos);
    EXPECT_NE(first.find("<info name=\"LoggedOn_Username\"></info>\r\n"), std::string::npos);
    EXPECT_NE(first.find("<info name=\"IP_Address\">127.0.0.1</info>\r\n"), std::string::npos);
    EXPECT_NE(first.find("<info name=\"MAC_Address\">00:00:00:00:00:00</info>\r\n"),
              std::string::npos);
    EXPECT_NE(first.find("<info name=\"Machine_Name\">client-host</info>\r\n"), std::string::npos);
    EXPECT_NE(first.find("<info name=\"Client_ID\">BwAAAF11JZDZJ1X3sUYrtbw/T4E=</info>\r\n"),
              std::string::npos);
    EXPECT_NE(first.find("<info name=\"Type\">Vorna Client</info>\r\n"), std::string::npos);
    EXPECT_NE(first.find("<info name=\"Windows_Timezone\">W. Europe Standard Time</info>\r\n"),
              std::string::npos);

    // After one, the user name goes out escaped in both requests.
    link.send_password_authentication("a&b", SecureString("pw"), "CORP",
                                      [](BrokerResult, cAUTH_RESULT) {});
    EXPECT_NE(last_body().find("<value>a&amp;b</value>"), std::string::npos);
    link.send_connect_to_desktop(
        "d1", {}, [](BrokerResult, cDESKTOP_CONNECTION_RESULT) {}, 30000);
    EXPECT_NE(last_body().find("<info name=\"LoggedOn_Username\">a&amp;b</info>"),
              std::string::npos);
    EXPECT_EQ(link.logged_on_domain(), "CORP");
    link.run_until_done(true);
}

TEST_F(ViewSending, Ipv6IsOfferedOnlyOverIpv6AndWhenEnabled) {
    connect();
    const struct {
        bool remoteIpv6;
        bool enabled;
        bool offered;
    } cases[] = {
        {false, true, false}, {false, false, false}, {true, true, true}, {true, false, false}};
    for (const auto& c : cases) {
        transport->remoteIpv6 = c.remoteIpv6;
        link.enable_ipv6(c.enabled);
        link.get_authentication_configuration([](BrokerResult, cAUTH_RESULT) {});
        EXPECT_EQ(last_body().find("<feature>ipv6</feature>") != std::string::npos, c.offered)
            << c.remoteIpv6 << c.enabled;
        link.run_until_done(true);
    }
}

TEST_F(ViewSending, TheHelloSendsTheLocaleGivenWhenConnecting) {
    connect("pt_BR");
    link.send_hello({{0, {"ignored", "x"}}}, [](BrokerResult, HelloResult, cAUTH_RESULT) {});
    EXPECT_NE(last_body().find("<locale>pt_BR</locale>"), std::string::npos);
    EXPECT_EQ(last_body().find("ignored"), std::string::npos);
    link.run_until_done(true);
}

}  // namespace
}  // namespace vorna::broker::client::view_test
