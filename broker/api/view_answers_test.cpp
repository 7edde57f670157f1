#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "broker/api/view_broker_link_test_util.h"
#include "broker/runtime/host_identity.h"

namespace vorna::broker::client::view_test {
namespace {

using vorna::testing::view_error_document;
using Code = BrokerResult::eERROR_CODE;

constexpr const char* kWindowsPasswordConfiguration =
    "<configuration><result>ok</result><authentication><screen><name>windows-password</name>"
    "<params><param><name>domain</name><values><value>CORP</value><value>LAB</value></values>"
    "</param></params></screen></authentication></configuration>";

std::string desktop(const std::string& id, const std::string& name, const std::string& more = "") {
    return "<desktop><id>" + id + "</id><name>" + name + "</name>" + more + "</desktop>";
}

std::string desktops(const std::string& inner) {
    return view_document("<desktops><result>ok</result>" + inner + "</desktops>");
}

std::string desktop_connection(const std::string& inner) {
    return view_document("<desktop-connection><result>ok</result>" + inner +
                         "</desktop-connection>");
}

constexpr const char* kTarget =
    "<address>192.0.2.10</address><port>4172</port>"
    "<protocol-settings><token>tag-1</token></protocol-settings>";

// ---- over the test broker ------------------------------------------------------------------

class ViewExchanges : public ViewLinkOverBroker {};

TEST_F(ViewExchanges, TheHelloEndsWithTheFirstAuthenticationScreen) {
    broker.serve_view_api({{"set-locale", "<set-locale><result>ok</result></set-locale>"},
                           {"get-configuration", kWindowsPasswordConfiguration}});
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_FALSE(link.local_ip_address().empty());
    EXPECT_FALSE(link.local_host_name().empty());
    EXPECT_EQ(link.mac_address().size(), 17u);

    int calls = 0;
    BrokerResult result(BrokerResult::ERROR_CODE_WOULD_TRUNCATE);
    HelloResult hello;
    cAUTH_RESULT auth;
    link.send_hello({}, [&](BrokerResult r, HelloResult h, cAUTH_RESULT a) {
        ++calls;
        result = r;
        hello = h;
        auth = a;
    });
    link.run_until_done(true);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result, BrokerResult());
    EXPECT_EQ(hello.locale, "fr_FR");
    EXPECT_TRUE(hello.brokerToClientVariables.empty());
    EXPECT_EQ(auth.method, 1);
    EXPECT_EQ(auth.domains, (std::vector<std::string>{"CORP", "LAB"}));
    EXPECT_EQ(request_names(), (std::vector<std::string>{"set-locale", "get-configuration"}));
    EXPECT_EQ(broker.connections(), 1);  // the chain shares the connection
}

TEST_F(ViewExchanges, TheDesktopListOpensWithTheTunnelRequestAndComesBackSorted) {
    broker.serve_view_api(
        {{"get-tunnel-connection", "<tunnel-connection><result>ok</result></tunnel-connection>"},
         {"get-desktops", "<desktops><result>ok</result>" +
                              desktop("b", "Second", "<reset-allowed>true</reset-allowed>") +
                              desktop("a", "First", "<reset-allowed>True</reset-allowed>") +
                              desktop("c", "Old") + desktop("c", "Third") + "</desktops>"}});
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    std::optional<BrokerResult> result;
    cDESKTOP_LIST_RESULT list;
    link.send_get_desktop_list_request([&](BrokerResult r, cDESKTOP_LIST_RESULT l) {
        result = r;
        list = std::move(l);
    });
    link.run_until_done(true);
    EXPECT_EQ(result, BrokerResult());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "a");
    EXPECT_EQ(list[0].name, "First");
    EXPECT_FALSE(list[0].operationAllowed[DESKTOP_CMD_OS_RESTART]);  // "True" is not "true"
    EXPECT_EQ(list[1].id, "b");
    EXPECT_TRUE(list[1].operationAllowed[DESKTOP_CMD_OS_RESTART]);
    EXPECT_EQ(list[2].name, "Third");  // the later entry of the same id
    EXPECT_EQ(request_names(), (std::vector<std::string>{"get-tunnel-connection", "get-desktops"}));
    EXPECT_TRUE(log.contains("ViewBrokerLink::handle_get_desktop_list:id: b name: Second"));
}

// A cancel that comes while the second request of a two-request step is written (after the
// step looked for a cancel, before the transport has begun to send the request) reaches no
// request of the transport. The step must end cancelled all the same, at once: not when the
// broker answers the second request, nor when its deadline passes.
TEST_F(ViewExchanges, ACancelWhileTheSecondRequestOfAStepIsWrittenEndsTheStepCancelled) {
    const struct {
        const char* name;
        std::string firstAnswer;
        std::string secondAnswer;
        const char* writing;  // the line the client logs as it writes the second request
        std::function<void(const std::function<void(BrokerResult)>&)> step;
    } rows[] = {
        {"hello", "<set-locale><result>ok</result></set-locale>", kWindowsPasswordConfiguration,
         "ENTRY: ViewBrokerLink::get_authentication_configuration",
         [this](const std::function<void(BrokerResult)>& done) {
             link.send_hello({}, [done](BrokerResult r, HelloResult, cAUTH_RESULT) { done(r); });
         }},
        {"desktop list", "<tunnel-connection><result>ok</result></tunnel-connection>",
         "<desktops><result>ok</result>" + desktop("a", "A") + "</desktops>",
         "ENTRY: ViewBrokerLink::send_get_desktop_list_request_internal",
         [this](const std::function<void(BrokerResult)>& done) {
             link.send_get_desktop_list_request(
                 [done](BrokerResult r, cDESKTOP_LIST_RESULT) { done(r); });
         }},
    };
    broker.serve_view_api();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);  // a cancel lasts until then
        broker.push({200, view_document(row.firstAnswer)});
        vorna::testing::ScriptedAnswer held{200, view_document(row.secondAnswer)};
        held.held = true;  // the broker would answer the second request only when released
        broker.push(held);
        const std::string writing = row.writing;
        log.set_on_line([this, writing](const vorna::testing::LogLine& line) {
            if (line.text == writing) {
                link.cancel();
            }
        });
        int calls = 0;
        BrokerResult result(BrokerResult::ERROR_CODE_WOULD_TRUNCATE);
        row.step([&](BrokerResult r) {
            ++calls;
            result = std::move(r);
        });
        const auto started = std::chrono::steady_clock::now();
        link.run_until_done(true);
        // Far below the 30 s deadline of the request: the cancel, not the deadline, ended it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(result, BrokerResult(BrokerResult::ERROR_CODE_CANCELLED));
        log.set_on_line(nullptr);
        broker.release();
        link.disconnect_from_broker();
    }
}

TEST_F(ViewExchanges, ADesktopConnectionGivesTheTarget) {
    broker.serve_view_api(
        {{"get-desktop-connection",
          "<desktop-connection><result>ok</result><enable-usb>false</enable-usb>" +
              std::string(kTarget) + "</desktop-connection>"}});
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    std::optional<BrokerResult> result;
    cDESKTOP_CONNECTION_RESULT connection;
    link.send_connect_to_desktop(
        "desk-1", {},
        [&](BrokerResult r, cDESKTOP_CONNECTION_RESULT c) {
            result = r;
            connection = std::move(c);
        },
        20000);
    link.run_until_done(true);
    EXPECT_EQ(result, BrokerResult());
    EXPECT_EQ(connection.target.ipAddress, "192.0.2.10");
    EXPECT_EQ(connection.target.port, "4172");
    EXPECT_EQ(connection.target.connectTag, "tag-1");
    EXPECT_TRUE(connection.target.sni.empty());
    EXPECT_TRUE(connection.target.sessionId.empty());
    EXPECT_FALSE(connection.target.brokerSessionKey.has_value());
    EXPECT_FALSE(connection.usbEnabled);
    EXPECT_TRUE(
        log.contains("ViewBrokerLink::handle_connect_to_desktop: session tag is: <censored>"));
    EXPECT_TRUE(log.texts("tag-1").empty());  // the session tag is never logged
    const std::string body = broker.requests().at(0).body;
    EXPECT_NE(body.find("<info name=\"MAC_Address\">" + link.mac_address() + "</info>"),
              std::string::npos);
}

// ---- on the scripted transport -------------------------------------------------------------

class ViewAnswers : public ViewLinkOnScript {
protected:
    Outcome<HelloResult> hello(const std::vector<std::string>& bodies) {
        for (const std::string& body : bodies) {
            transport->answer(body);
        }
        Outcome<HelloResult> outcome;
        link.send_hello({}, [&outcome](BrokerResult r, HelloResult h, cAUTH_RESULT) {
            ++outcome.calls;
            outcome.result = std::move(r);
            outcome.payload = std::move(h);
        });
        link.run_until_done(true);
        return outcome;
    }

    Outcome<cDESKTOP_LIST_RESULT> desktop_list(const std::vector<std::string>& bodies) {
        for (const std::string& body : bodies) {
            transport->answer(body);
        }
        Outcome<cDESKTOP_LIST_RESULT> outcome;
        link.send_get_desktop_list_request([&outcome](BrokerResult r, cDESKTOP_LIST_RESULT l) {
            ++outcome.calls;
            outcome.result = std::move(r);
            outcome.payload = std::move(l);
        });
        link.run_until_done(true);
        return outcome;
    }

    Outcome<cDESKTOP_CONNECTION_RESULT> connect_to_desktop(const std::string& body) {
        transport->answer(body);
        Outcome<cDESKTOP_CONNECTION_RESULT> outcome;
        link.send_connect_to_desktop(
            "d", {},
            [&outcome](BrokerResult r, cDESKTOP_CONNECTION_RESULT c) {
                ++outcome.calls;
                outcome.result = std::move(r);
                outcome.payload = std::move(c);
            },
            30000);
        link.run_until_done(true);
        return outcome;
    }
};

TEST_F(ViewAnswers, HelloFailures) {
    connect();
    const std::string ok = view_document("<set-locale><result>ok</result></set-locale>");
    const struct {
        std::vector<std::string> bodies;
        BrokerResult result;
        const char* locale;
    } cases[] = {
        {{view_document("<set-locale><result>error</result></set-locale>")},
         BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, "Error-Code: Not Found. "),
         "en_US"},
        {{view_document("<set-locale><result>error</result><error-code>BROKER_DISABLED"
                        "</error-code><user-message>Off</user-message></set-locale>")},
         BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_BROKER_SYS_FAILED, "Off"),
         "en_US"},
        {{view_document("<set-locale><result>error</result><error-code>MISSING_CONTENT"
                        "</error-code></set-locale>")},
         BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST,
                      "Error-Code: MISSING_CONTENT. "),
         "en_US"},
        {{view_document("<set-locale/>")},
         BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE),
         "en_US"},
        {{view_error_document("NOT_AUTHENTICATED", "Who")},
         BrokerResult(BrokerResult::ERROR_CODE_NOT_AUTHENTICATED, "Who"),
         "de_DE"},
        // The configuration step's failure ends the hello, with the client's locale.
        {{ok, view_error_document("BROKER_DISABLED", "Off")},
         BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_BROKER_SYS_FAILED, "Off"),
         "de_DE"},
        {{ok, view_document(kWindowsPasswordConfiguration)}, BrokerResult(), "de_DE"},
    };
    for (const auto& c : cases) {
        const auto outcome = hello(c.bodies);
        EXPECT_EQ(outcome.calls, 1) << c.bodies[0];
        EXPECT_EQ(outcome.result, c.result) << c.bodies[0];
        EXPECT_EQ(outcome.payload.locale, c.locale) << c.bodies[0];
    }
    EXPECT_TRUE(log.contains("Hello response handler: Could not find result tag"));
    const auto entry = log.find("ENTRY: ViewBrokerLink::handle_send_hello");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->level, BROKER_LOG_PROMISCUOUS);
}

TEST_F(ViewAnswers, DesktopListFailures) {
    connect();
    const std::string tunnelOk =
        view_document("<tunnel-connection><result>ok</result></tunnel-connection>");
    const Code kMangled = BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE;
    const struct {
        std::vector<std::string> bodies;
        BrokerResult result;
    } cases[] = {
        {{view_document("<tunnel-connection/>")}, BrokerResult(kMangled)},
        {{view_document("<tunnel-connection><result>error</result></tunnel-connection>")},
         BrokerResult(kMangled)},
        {{view_document("<tunnel-connection><result>error</result><error-code>NOT_AUTHENTICATED"
                        "</error-code><user-message>Log on</user-message></tunnel-connection>")},
         BrokerResult(BrokerResult::ERROR_CODE_NOT_AUTHENTICATED, "Log on")},
        // Other words give the error text, not the user message.
        {{view_document("<tunnel-connection><result>error</result><error-code>DESKTOPS_ERROR"
                        "</error-code><user-message>Later</user-message></tunnel-connection>")},
         BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, "Error-Code: DESKTOPS_ERROR. ")},
        {{tunnelOk, view_document("<desktops><result>error</result><error-code>DESKTOPS_ERROR"
                                  "</error-code></desktops>")},
         BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_BROKER_SYS_FAILED,
                      "Unable to retrieve available desktops.")},
        {{tunnelOk, view_document("<desktops><result>error</result><error-code>NOT_AUTHENTICATED"
                                  "</error-code><user-message>Who</user-message></desktops>")},
         BrokerResult(BrokerResult::ERROR_CODE_NOT_AUTHENTICATED, "Who")},
        {{tunnelOk, view_document("<desktops><result>error</result><error-code>X</error-code>"
                                  "</desktops>")},
         BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_GENERIC,
                      "Unable to retrieve available desktops.")},
        {{tunnelOk, desktops(desktop("a", "A") + "<desktop><name>n</name><id>b</id></desktop>")},
         BrokerResult(kMangled)},
        {{tunnelOk, desktops("<desktop><name>n</name></desktop>")}, BrokerResult(kMangled)},
        {{tunnelOk, view_document("<desktops/>")}, BrokerResult(kMangled)},
        {{tunnelOk, desktops("")}, BrokerResult()},
        // Only "error" fails the tunnel answer: any other outcome goes on to the list.
        {{view_document("<tunnel-connection><result>done</result></tunnel-connection>"),
          desktops("")},
         BrokerResult()},
    };
    for (const auto& c : cases) {
        const auto outcome = desktop_list(c.bodies);
        EXPECT_EQ(outcome.calls, 1) << c.bodies.back();
        EXPECT_EQ(outcome.result, c.result) << c.bodies.back();
        EXPECT_TRUE(outcome.payload.empty()) << c.bodies.back();
    }
    EXPECT_TRUE(log.contains("Desktop list handler: Could not find name tag"));
    EXPECT_TRUE(log.contains("Desktop list handler: Could not find id tag"));
}

// A reset-allowed is read only after the desktop's name: one before it does not allow a reset.
TEST_F(ViewAnswers, AResetIsAllowedOnlyByAFlagAfterTheName) {
    connect();
    const std::string tunnelOk =
        view_document("<tunnel-connection><result>ok</result></tunnel-connection>");
    const auto listed = desktop_list(
        {tunnelOk,
         desktops("<desktop><id>a</id><reset-allowed>true</reset-allowed><name>A</name></desktop>" +
                  desktop("b", "B", "<reset-allowed>true</reset-allowed>"))});
    EXPECT_EQ(listed.result, BrokerResult());
    ASSERT_EQ(listed.payload.size(), 2u);
    EXPECT_FALSE(listed.payload[0].operationAllowed[DESKTOP_CMD_OS_RESTART]);
    EXPECT_TRUE(listed.payload[1].operationAllowed[DESKTOP_CMD_OS_RESTART]);
}

TEST_F(ViewAnswers, AFailedListKeepsItsReadEntriesUntilTheNextListEmptiesThem) {
    connect();
    const std::string tunnelOk =
        view_document("<tunnel-connection><result>ok</result></tunnel-connection>");
    desktop_list({tunnelOk, desktops(desktop("a", "A") + "<desktop><id>b</id></desktop>")});
    EXPECT_EQ(link.desktops().size(), 1u);
    transport->answer(view_error_document("NOT_AUTHENTICATED", "x"));
    link.send_get_desktop_list_request([](BrokerResult, cDESKTOP_LIST_RESULT) {});
    EXPECT_TRUE(link.desktops().empty());
    link.run_until_done(true);
}

// A cancel that comes while the first answer of a two-request step is read reaches no request
// of the transport (the first is over, the second not begun): the step ends there, cancelled,
// without sending its second request. The next connection starts without it.
TEST_F(ViewAnswers, ACancelBetweenTheRequestsOfOneStepEndsTheStep) {
    connect();
    const std::string localeOk = view_document("<set-locale><result>ok</result></set-locale>");
    const std::string tunnelOk =
        view_document("<tunnel-connection><result>ok</result></tunnel-connection>");
    transport->onAnswer = [this] { link.cancel(); };

    const auto greeted = hello({localeOk, view_document(kWindowsPasswordConfiguration)});
    EXPECT_EQ(greeted.calls, 1);
    EXPECT_EQ(greeted.result, BrokerResult(BrokerResult::ERROR_CODE_CANCELLED));
    EXPECT_EQ(greeted.payload.locale, "de_DE");
    ASSERT_EQ(transport->posts.size(), 1u);  // set-locale only
    transport->answers.clear();

    const auto listed = desktop_list({tunnelOk, desktops(desktop("a", "A"))});
    EXPECT_EQ(listed.calls, 1);
    EXPECT_EQ(listed.result, BrokerResult(BrokerResult::ERROR_CODE_CANCELLED));
    EXPECT_TRUE(listed.payload.empty());
    EXPECT_EQ(transport->posts.size(), 2u);  // and get-tunnel-connection
    transport->answers.clear();

    transport->onAnswer = nullptr;
    connect();
    const auto relisted = desktop_list({tunnelOk, desktops(desktop("a", "A"))});
    EXPECT_EQ(relisted.result, BrokerResult());
    EXPECT_EQ(relisted.payload.size(), 1u);
}

TEST_F(ViewAnswers, DesktopConnectionOutcomes) {
    connect();
    const Code kMangled = BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE;
    const struct {
        std::string body;
        BrokerResult result;
        bool usb;
    } cases[] = {
        {desktop_connection(kTarget), BrokerResult(), true},
        {desktop_connection("<enable-usb>true</enable-usb>" + std::string(kTarget)), BrokerResult(),
         true},
        {desktop_connection("<enable-usb>yes</enable-usb>" + std::string(kTarget)), BrokerResult(),
         false},
        {desktop_connection("<port>1</port><address>a</address><protocol-settings><token>t"
                            "</token></protocol-settings>"),
         BrokerResult(kMangled), true},
        {desktop_connection("<address>a</address><port>1</port><protocol-settings/>"),
         BrokerResult(kMangled), true},
        {desktop_connection("<address>a</address><port>1</port>"), BrokerResult(kMangled), true},
        // protocol-settings is looked for after the port only.
        {desktop_connection("<protocol-settings><token>t</token></protocol-settings>"
                            "<address>a</address><port>1</port>"),
         BrokerResult(kMangled), true},
        {view_document("<desktop-connection><result>error</result><error-code>"
                       "DESKTOP_LAUNCH_ERROR</error-code></desktop-connection>"),
         BrokerResult(BrokerResult::ERROR_CODE_CONNECT_DESKTOP_LAUNCH_FAILED,
                      "Unable to connect to desktop."),
         true},
        {view_document("<desktop-connection><result>error</result><error-code>"
                       "DESKTOP_MAINTENANCE_ERROR</error-code></desktop-connection>"),
         BrokerResult(BrokerResult::ERROR_CODE_CONNECT_DESKTOP_LAUNCH_FAILED,
                      "Unable to connect to desktop."),
         true},
        {view_document("<desktop-connection><result>error</result><error-code>NOT_ENTITLED"
                       "</error-code><user-message>No</user-message></desktop-connection>"),
         BrokerResult(BrokerResult::ERROR_CODE_CONNECT_DESKTOP_NO_USER, "No"), true},
        {view_document("<desktop-connection><result>error</result><error-code>NOT_AUTHENTICATED"
                       "</error-code><user-message>Log on</user-message></desktop-connection>"),
         BrokerResult(BrokerResult::ERROR_CODE_NOT_AUTHENTICATED, "Log on"), true},
        {view_document("<desktop-connection><result>error</result><error-code>ODD_ERROR"
                       "</error-code></desktop-connection>"),
         BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, "Unable to connect to desktop."),
         true},
        {desktop_connection("<port>1</port><protocol-settings><token>t</token>"
                            "</protocol-settings>"),
         BrokerResult(kMangled), true},
        {view_document("<desktop-connection><result>error</result></desktop-connection>"),
         BrokerResult(kMangled), true},
        {view_error_document("DESKTOP_MAINTENANCE_ERROR", "Maintenance"),
         BrokerResult(BrokerResult::ERROR_CODE_CONNECT_DESKTOP_LAUNCH_FAILED, "Maintenance"), true},
        // "Already authenticated" brings no target: a failure, not a success without one.
        {view_error_document("ALREADY_AUTHENTICATED", "Logged on"),
         BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, "Logged on"), true},
    };
    for (const auto& c : cases) {
        log.clear();
        const auto outcome = connect_to_desktop(c.body);
        EXPECT_EQ(outcome.calls, 1) << c.body;
        EXPECT_EQ(outcome.result, c.result) << c.body;
        EXPECT_EQ(outcome.payload.usbEnabled, c.usb) << c.body;
        EXPECT_EQ(outcome.payload.target.ipAddress.empty(), c.result.code != 0) << c.body;
    }
}

TEST_F(ViewAnswers, DesktopConnectionTextsWrittenAsCdata) {
    connect();
    const auto outcome = connect_to_desktop(desktop_connection(
        "<address><![CDATA[192.0.2.10]]></address><port>41<!-- c -->72</port>"
        "<protocol-settings><token><![CDATA[tag&1]]></token></protocol-settings>"));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.result, BrokerResult());
    EXPECT_EQ(outcome.payload.target.ipAddress, "192.0.2.10");
    EXPECT_EQ(outcome.payload.target.port, "4172");
    EXPECT_EQ(outcome.payload.target.connectTag, "tag&1");

    const auto refused = connect_to_desktop(
        view_document("<desktop-connection><result><![CDATA[error]]></result><error-code>"
                      "NOT_ENTITLED</error-code><user-message><![CDATA[No <entry>]]></user-message>"
                      "</desktop-connection>"));
    EXPECT_EQ(refused.result,
              BrokerResult(BrokerResult::ERROR_CODE_CONNECT_DESKTOP_NO_USER, "No <entry>"));
}

TEST_F(ViewAnswers, AResetTheBrokerRefusedIsAFailure) {
    connect();
    const struct {
        std::string body;
        BrokerResult result;
    } cases[] = {
        {view_document("<reset-desktop><result>ok</result></reset-desktop>"), BrokerResult()},
        {view_document("<reset-desktop/>"), BrokerResult()},
        {view_document("<reset-desktop><result>error</result><error-code>RESET_DESKTOP_ERROR"
                       "</error-code><user-message>Busy</user-message></reset-desktop>"),
         BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, "Busy")},
        {view_document("<reset-desktop><result>error</result><error-code>NOT_AUTHENTICATED"
                       "</error-code></reset-desktop>"),
         BrokerResult(BrokerResult::ERROR_CODE_NOT_AUTHENTICATED,
                      "Error-Code: NOT_AUTHENTICATED. ")},
        {view_error_document("RESET_DESKTOP_ERROR", "Busy"),
         BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, "Busy")},
    };
    for (const auto& c : cases) {
        transport->answer(c.body);
        int calls = 0;
        std::optional<BrokerResult> seen;
        eVORNA_BROKER_DESKTOP_CMD operation = DESKTOP_CMD_PWR_UP;
        link.send_perform_desktop_operation("d&1", DESKTOP_CMD_OS_RESTART,
                                            [&](BrokerResult r, eVORNA_BROKER_DESKTOP_CMD o) {
                                                ++calls;
                                                seen = r;
                                                operation = o;
                                            });
        EXPECT_NE(last_body().find("<desktop-id>d&amp;1</desktop-id>"), std::string::npos);
        link.run_until_done(true);
        EXPECT_EQ(calls, 1) << c.body;
        EXPECT_EQ(seen, c.result) << c.body;
        EXPECT_EQ(operation, DESKTOP_CMD_OS_RESTART);
    }
}

TEST_F(ViewAnswers, ConnectionOutcomes) {
    using namespace broker_link::cert_validation;
    for (const auto& c : vorna::testing::connectOutcomeCodes()) {
        transport->connectResult =
            ConnectResult(c.connect, "broker.example", Security::cX509_CERT_CHAIN(), {9, 0}, true);
        std::optional<BrokerResult> seen;
        CertResult certificates;
        EXPECT_TRUE(link.connect_to_broker(
            "https://broker.example", "P", "1", "linux", "en_US", "", false, false, {},
            [&](BrokerResult r, CertResult cr) {
                seen = r;
                certificates = std::move(cr);
            },
            false));
        link.run_until_done(true);
        EXPECT_EQ(seen, BrokerResult(c.code));
        const bool certificateFailure =
            c.code == BrokerResult::ERROR_CODE_CERTIFICATE_FAILED ||
            c.code == BrokerResult::ERROR_CODE_CERTIFICATE_FAILED_BUT_WARNABLE;
        EXPECT_EQ(certificates.host, certificateFailure ? "broker.example" : "") << c.connect;
        EXPECT_EQ(certificates.certificateErrors.size(), certificateFailure ? 2u : 0u);
        EXPECT_TRUE(certificates.connectSecurely);
    }
    EXPECT_EQ(transport->connectedHost, "https://broker.example");
    EXPECT_EQ(link.mac_address(), "00:00:00:00:00:00");  // 127.0.0.1 has no adapter
    EXPECT_EQ(link.local_host_name(), "client-host");
    const auto entry = log.find("ENTRY: ViewBrokerLink::handle_connect_to_broker");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->level, BROKER_LOG_PROMISCUOUS);
}

TEST_F(ViewAnswers, ARegistrationCodeIsRefusedWithoutCallingBack) {
    int calls = 0;
    EXPECT_FALSE(link.connect_to_broker(
        "ABCDEF", "P", "1", "linux", "en_US", "UTC", true, false, {},
        [&](BrokerResult, CertResult) { ++calls; }, true));
    link.run_until_done(true);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(transport->connectedHost.empty());
    EXPECT_TRUE(link.locale().empty());
}

TEST_F(ViewAnswers, AnEmptyTimeZoneTakesTheSystemsZone) {
    link.connect_to_broker(
        "https://b", "P", "1", "linux", "en_US", "", true, false, {},
        [](BrokerResult, CertResult) {}, false);
    link.run_until_done(true);
    EXPECT_EQ(link.time_zone(), get_timezone_windows());
}

}  // namespace
}  // namespace vorna::broker::client::view_test
