// The operations after hello, through the loopback test broker: authentication, the desktop
// list, desktop operations and log-out.
#include <gtest/gtest.h>

#include <string>

#include "broker/protocol/response_test_util.h"
#include "broker/protocol/vorna_broker_link_test_util.h"

namespace vorna::broker::client {
namespace {

// What one callback received, and how often it was called.
template <typename Result>
struct Outcome {
    int calls = 0;
    BrokerResult result{BrokerResult::ERROR_CODE_WOULD_TRUNCATE};
    Result value{};

    std::function<void(BrokerResult, Result)> callback() {
        return [this](BrokerResult r, Result v) {
            ++calls;
            result = std::move(r);
            value = std::move(v);
        };
    }
};

std::string fixture(const std::string& name, const char* version = "2.1") {
    return broker::testing::fixture_text(name, Version::parse(version).value());
}

std::string authenticate_answer(const std::string& method, const std::string& resultId,
                                const std::string& resultStr = "text") {
    return vorna_client_document("2.1", "<authenticate-resp method=\"" + method +
                                            "\"><result><result-id>" + resultId +
                                            "</result-id><result-str>" + resultStr +
                                            "</result-str></result></authenticate-resp>");
}

class VornaBrokerOperationsTest : public VornaBrokerLinkTest {
protected:
    // Connected, with 2.1 negotiated.
    void negotiate(const std::string& caps = "<cap>CAP_EXTENDED_PROTOCOLS</cap>") {
        broker.push({200, hello_answer("2.1", "en_US", caps)});
        ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
        ASSERT_EQ(hello().result.code, BrokerResult::ERROR_CODE_NONE);
    }
};

// ---- authentication ---------------------------------------------------------------------

TEST_F(VornaBrokerOperationsTest, PasswordAnswerBecomesTheLastAuthenticationOutcome) {
    negotiate();
    broker.push({200, fixture("authenticate_ok.xml")});
    Outcome<cAUTH_RESULT> outcome;
    link.send_password_authentication("alice", "s3cret<", "CORP", outcome.callback());
    link.run_until_done(true);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(outcome.value.method, 0);
    const std::string body = last_body();
    EXPECT_NE(body.find("<authenticate method=\"password\">"), std::string::npos) << body;
    EXPECT_NE(body.find("<username>alice</username>"), std::string::npos);
    EXPECT_NE(body.find("s3cret&lt;"), std::string::npos);
    EXPECT_NE(body.find("<vorna-client version=\"2.1\">"), std::string::npos);

    Outcome<cAUTH_RESULT> stored;
    link.get_authentication_configuration(stored.callback());
    EXPECT_EQ(stored.calls, 1);
    EXPECT_EQ(stored.result, outcome.result);
    EXPECT_EQ(stored.value.method, 0);
}

TEST_F(VornaBrokerOperationsTest, AuthenticationAnswersByResultId) {
    negotiate();
    const struct {
        const char* method;
        const char* resultId;
        BrokerResult::eERROR_CODE code;
        int nextMethod;
    } cases[] = {
        {"password", "AUTH_FAILED_EXPIRED_PASSWORD", BrokerResult::ERROR_CODE_NONE, 2},
        {"password", "AUTH_FAILED_ACCESS_DENIED",
         BrokerResult::ERROR_CODE_AUTH_FAILED_ACCESS_DENIED, -1},
        {"password", "AUTH_FAILED_UNKNOWN_USERNAME_OR_PASSWORD",
         BrokerResult::ERROR_CODE_AUTH_UNKNOWN_USERNAME_PASSWORD, -1},
        {"password", "AUTH_DONE_PREVIOUSLY", BrokerResult::ERROR_CODE_NONE, 0},
        {"password", "AUTH_SOMETHING_NEW", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, -1},
    };
    for (const auto& c : cases) {
        broker.push({200, authenticate_answer(c.method, c.resultId)});
        Outcome<cAUTH_RESULT> outcome;
        link.send_password_authentication("u", "p", "d", outcome.callback());
        link.run_until_done(true);
        EXPECT_EQ(outcome.calls, 1) << c.resultId;
        EXPECT_EQ(outcome.result.code, c.code) << c.resultId;
        EXPECT_EQ(outcome.value.method, c.nextMethod) << c.resultId;
    }
}

TEST_F(VornaBrokerOperationsTest, AnAnswerForAnotherMethodIsLoggedAndAt21StillRead) {
    negotiate();
    broker.push({200, authenticate_answer("token", "AUTH_SUCCESSFUL_AND_COMPLETE")});
    Outcome<cAUTH_RESULT> outcome;
    link.send_oauth_authentication("id-token", outcome.callback());
    link.run_until_done(true);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_NE(last_body().find("<auth-token>id-token</auth-token>"), std::string::npos)
        << last_body();
    EXPECT_TRUE(log.contains(
        "Received authenticate response with unexpected method attribute value: token. "
        "Expected: oidc-id"));
}

TEST_F(VornaBrokerOperationsTest, DisclaimerAcceptedForAnyNonZeroAnswer) {
    negotiate();
    for (const bool accepted : {true, false}) {
        broker.push(
            {200, authenticate_answer("disclaimer", accepted ? "AUTH_SUCCESSFUL_AND_COMPLETE"
                                                             : "AUTH_FAILED_DISCLAIMER_REJECTED")});
        Outcome<cAUTH_RESULT> outcome;
        link.send_accept_disclaimer(accepted, outcome.callback());
        link.run_until_done(true);
        EXPECT_NE(last_body().find(accepted ? "DISCLAIMER_ACCEPTED" : "DISCLAIMER_REJECTED"),
                  std::string::npos);
        EXPECT_EQ(outcome.result.code, accepted
                                           ? BrokerResult::ERROR_CODE_NONE
                                           : BrokerResult::ERROR_CODE_AUTH_DISCLAIMER_REJECTED);
    }
}

TEST_F(VornaBrokerOperationsTest, NewPasswordAnswerGivesTheNextStep) {
    negotiate();
    broker.push({200, fixture("update_password_ok.xml")});
    Outcome<cAUTH_RESULT> outcome;
    link.send_new_password("CORP", "alice", "old", "new", "new", outcome.callback());
    link.run_until_done(true);
    EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(outcome.value.method, 8);
    EXPECT_EQ(outcome.value.disclaimerText, "Terms");
    EXPECT_NE(last_body().find("<update-password>"), std::string::npos) << last_body();
}

TEST_F(VornaBrokerOperationsTest, DialogFieldsAreSentWithTheButton) {
    negotiate();
    broker.push({200, authenticate_answer("dialog", "AUTH_FAILED_INVALID_FIELD_BUTTON_ID")});
    cAUTH_DIALOG_FIELD field;
    field.id = "otp";
    field.value = "123456";
    field.loggable = false;
    Outcome<cAUTH_RESULT> outcome;
    link.send_dialog_authentication("ok", {field}, outcome.callback());
    link.run_until_done(true);
    EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_AUTH_DIALOG_INVALID_FIELD_BUTTON_ID);
    const std::string body = last_body();
    EXPECT_NE(body.find("<button-id>ok</button-id>"), std::string::npos) << body;
    EXPECT_NE(body.find("123456"), std::string::npos);
    EXPECT_NE(body.find("<text do-not-log=\"true\">123456</text>"), std::string::npos) << body;
}

TEST_F(VornaBrokerOperationsTest, Version22CredentialsNeedTheBrokerCertificate) {
    // A 2.2 hello whose certificate does not parse: 2.2 is negotiated, but nothing can be sealed.
    support_all_versions();
    broker.push({200, hello_answer("2.2")});
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    ASSERT_EQ(hello().result.code, BrokerResult::ERROR_CODE_NONE);
    ASSERT_FALSE(link.has_broker_certificate());
    const size_t sent = broker.requests().size();

    Outcome<cAUTH_RESULT> password;
    link.send_password_authentication("u", "p", "d", password.callback());
    EXPECT_EQ(password.calls, 1);  // before any loop run
    EXPECT_EQ(password.result.code, BrokerResult::ERROR_CODE_INVALID_STATE);
    EXPECT_TRUE(log.contains("Broker certificate has not been received (password auth)"));
    Outcome<cAUTH_RESULT> change;
    link.send_new_password("d", "u", "o", "n", "n", change.callback());
    EXPECT_EQ(change.result.code, BrokerResult::ERROR_CODE_INVALID_STATE);
    link.run_until_done(true);
    EXPECT_EQ(broker.requests().size(), sent);

    // OpenID Connect needs no certificate: it goes out in its 2.2 form. At 2.2 an answer for
    // another method does not read; the stored outcome stays.
    broker.push(
        {200, vorna_client_document("2.2",
                                    "<authenticate-resp method=\"token\"><result><result-id>"
                                    "AUTH_SUCCESSFUL_AND_COMPLETE</result-id></result>"
                                    "</authenticate-resp>")});
    Outcome<cAUTH_RESULT> mismatch;
    link.send_oauth_authentication("id-token", mismatch.callback());
    link.run_until_done(true);
    EXPECT_EQ(mismatch.result.code, BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE);
    EXPECT_EQ(mismatch.value.method, -1);
    Outcome<cAUTH_RESULT> stored;
    link.get_authentication_configuration(stored.callback());
    EXPECT_EQ(stored.value.method, 1);

    broker.push(
        {200, vorna_client_document("2.2",
                                    "<authenticate-resp method=\"oidc-id\"><result><result-id>"
                                    "AUTH_SUCCESSFUL_AND_COMPLETE</result-id></result>"
                                    "</authenticate-resp>")});
    Outcome<cAUTH_RESULT> oauth;
    link.send_oauth_authentication("id-token", oauth.callback());
    link.run_until_done(true);
    EXPECT_EQ(oauth.result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_NE(last_body().find("<oidc-id-token>id-token</oidc-id-token>"), std::string::npos)
        << last_body();
}

// A request the transport fails reports the failure once, and an authentication that failed
// so leaves the stored outcome as it was.
TEST_F(VornaBrokerOperationsTest, EveryCredentialRequestReportsAFailedExchangeOnce) {
    negotiate();
    using Send = std::function<void(VornaBrokerLink&, AuthCallback)>;
    const struct {
        const char* name;
        Send send;
    } cases[] = {
        {"password",
         [](VornaBrokerLink& l, AuthCallback c) {
             l.send_password_authentication("alice", "pw", "CORP", std::move(c));
         }},
        {"new password",
         [](VornaBrokerLink& l, AuthCallback c) {
             l.send_new_password("CORP", "alice", "old", "new", "new", std::move(c));
         }},
        {"disclaimer",
         [](VornaBrokerLink& l, AuthCallback c) { l.send_accept_disclaimer(true, std::move(c)); }},
        {"dialog", [](VornaBrokerLink& l,
                      AuthCallback c) { l.send_dialog_authentication("ok", {}, std::move(c)); }},
        {"oauth", [](VornaBrokerLink& l,
                     AuthCallback c) { l.send_oauth_authentication("id-token", std::move(c)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome<cAUTH_RESULT> before;
        link.get_authentication_configuration(before.callback());
        broker.push({500, ""});
        Outcome<cAUTH_RESULT> outcome;
        c.send(link, outcome.callback());
        link.run_until_done(true);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_HTTP_NOT_OK);
        EXPECT_EQ(outcome.value.method, -1);
        Outcome<cAUTH_RESULT> after;
        link.get_authentication_configuration(after.callback());
        EXPECT_EQ(after.result, before.result);
        EXPECT_EQ(after.value.method, before.value.method);
    }
}

TEST_F(VornaBrokerOperationsTest, SecurIdIsNotImplementedAndAnswersOnlyInTheLoop) {
    Outcome<cAUTH_RESULT> outcome;
    link.send_securid_authentication("u", "123", outcome.callback());
    link.send_securid_token_code("456", outcome.callback());
    link.send_securid_pinchange("1", "1", outcome.callback());
    link.send_securid_wait(outcome.callback());
    EXPECT_EQ(outcome.calls, 0);
    link.run_until_done(true);
    EXPECT_EQ(outcome.calls, 4);
    EXPECT_EQ(outcome.result, BrokerResult(BrokerResult::ERROR_CODE_NOT_IMPLEMENTED));
    EXPECT_EQ(outcome.value.method, -1);
}

TEST_F(VornaBrokerOperationsTest, SmartCardChecksComeBeforeAnySend) {
    Outcome<cAUTH_RESULT> outcome;
    EXPECT_EQ(link.send_smart_card_authentication("reader", 0, "1234", 1, "", outcome.callback(),
                                                  nullptr, 2),
              BrokerResult::ERROR_CODE_INVALID_PARAMS);
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_FALSE(link.has_smart_card_authenticator());
}

// ---- desktops ---------------------------------------------------------------------------

TEST_F(VornaBrokerOperationsTest, DesktopListFillsTheMapAndDecidesTheProtocol) {
    negotiate();
    link.enable_protocol("RDP");
    broker.push({200, fixture("resource_list_ok.xml")});
    Outcome<cDESKTOP_LIST_RESULT> outcome;
    link.send_get_desktop_list_request(outcome.callback());
    link.run_until_done(true);
    ASSERT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_NONE);
    ASSERT_EQ(outcome.value.size(), 2u);
    EXPECT_EQ(outcome.value[0].id, "d1");
    EXPECT_EQ(outcome.value[0].brokerProtocolVersion, "2.1");
    EXPECT_EQ(link.desktops().size(), 2u);
    const std::string body = last_body();
    EXPECT_NE(body.find("<protocol>RDP</protocol>"), std::string::npos) << body;
    EXPECT_NE(body.find("<resource-type>DESKTOP</resource-type>"), std::string::npos);

    EXPECT_EQ(link.select_desktop_protocol("d1"), "VORNA");  // the enabled list's order decides
    EXPECT_EQ(link.select_desktop_protocol("unknown"), "VORNA");
}

// Each list replaces the map of the last one, a failed list leaving it empty; of two entries
// with one id the later one is kept.
TEST_F(VornaBrokerOperationsTest, ANewDesktopListReplacesTheMapAndALaterEntryOfAnIdWins) {
    negotiate();
    link.enable_protocol("RDP");
    const auto resource = [](const char* id, const char* protocol) {
        return std::string("<resource><resource-name>n</resource-name><resource-id>") + id +
               "</resource-id><resource-type>WIN</resource-type><resource-state>ON"
               "</resource-state><protocols><protocol>" +
               protocol + "</protocol></protocols></resource>";
    };
    const auto list = [](const std::string& inner) {
        return vorna_client_document(
            "2.1",
            "<get-resource-list-resp><result><result-id>LIST_SUCCESSFUL</result-id>"
            "<result-str>ok</result-str></result>" +
                inner + "</get-resource-list-resp>");
    };
    broker.push(
        {200, list(resource("d1", "RDP") + resource("d1", "VORNA") + resource("d2", "RDP"))});
    Outcome<cDESKTOP_LIST_RESULT> first;
    link.send_get_desktop_list_request(first.callback());
    link.run_until_done(true);
    ASSERT_EQ(first.result.code, BrokerResult::ERROR_CODE_NONE);
    ASSERT_EQ(first.value.size(), 3u);  // both entries of d1 reach the caller, in answer order
    EXPECT_EQ(first.value[0].protocols, std::vector<std::string>{"RDP"});
    EXPECT_EQ(first.value[1].protocols, std::vector<std::string>{"VORNA"});
    EXPECT_EQ(link.desktops().size(), 2u);
    EXPECT_EQ(link.select_desktop_protocol("d1"), "VORNA");
    EXPECT_EQ(link.select_desktop_protocol("d2"), "RDP");

    // The enabled list's order (VORNA, RDP) decides, not the order the desktop offers them in.
    broker.push({200, list(resource("d3", "RDP") +
                           "<resource><resource-name>n</resource-name><resource-id>d4"
                           "</resource-id><resource-type>WIN</resource-type><resource-state>ON"
                           "</resource-state><protocols><protocol>RDP</protocol><protocol>VORNA"
                           "</protocol></protocols></resource>")});
    Outcome<cDESKTOP_LIST_RESULT> second;
    link.send_get_desktop_list_request(second.callback());
    link.run_until_done(true);
    ASSERT_EQ(second.result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(link.desktops().size(), 2u);
    EXPECT_EQ(link.select_desktop_protocol("d2"), "VORNA");
    EXPECT_EQ(link.select_desktop_protocol("d4"), "VORNA");
    broker.push({200, vorna_client_document("2.1",
                                            "<allocate-resource-resp><result><result-id>"
                                            "ODD</result-id></result></allocate-resource-resp>")});
    Outcome<cDESKTOP_CONNECTION_RESULT> allocated;
    link.send_connect_to_desktop("d3", {}, allocated.callback(), 40000);
    link.run_until_done(true);
    EXPECT_NE(last_body().find("<protocol>RDP</protocol>"), std::string::npos) << last_body();

    broker.push({200, vorna_client_document("2.1",
                                            "<get-resource-list-resp><result><result-id>"
                                            "LIST_FAILED_NO_ENTITLEMENT</result-id><result-str>none"
                                            "</result-str></result></get-resource-list-resp>")});
    Outcome<cDESKTOP_LIST_RESULT> failed;
    link.send_get_desktop_list_request(failed.callback());
    link.run_until_done(true);
    EXPECT_EQ(failed.result.code, BrokerResult::ERROR_CODE_VM_LIST_NO_ENTITLEMENT);
    EXPECT_TRUE(link.desktops().empty());
}

TEST_F(VornaBrokerOperationsTest, WithoutExtendedProtocolsTheListAsksForVornaOnly) {
    negotiate("");
    link.enable_protocol("RDP");
    broker.push(
        {200, vorna_client_document("2.1",
                                    "<get-resource-list-resp><result><result-id>LIST_SUCCESSFUL"
                                    "</result-id></result></get-resource-list-resp>")});
    Outcome<cDESKTOP_LIST_RESULT> outcome;
    link.send_get_desktop_list_request(outcome.callback());
    link.run_until_done(true);
    EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_TRUE(outcome.value.empty());
    EXPECT_TRUE(log.contains("Desktop list handler: No resources found"));
    EXPECT_EQ(last_body().find("RDP"), std::string::npos) << last_body();
    EXPECT_NE(last_body().find("<protocol>VORNA</protocol>"), std::string::npos);
}

TEST_F(VornaBrokerOperationsTest, DesktopListFailures) {
    negotiate();
    const struct {
        const char* resultId;
        const char* resultStr;
        BrokerResult::eERROR_CODE code;
        const char* message;
        const char* logged;
    } cases[] = {
        {"LIST_FAILED_NO_ENTITLEMENT", "<result-str>none</result-str>",
         BrokerResult::ERROR_CODE_VM_LIST_NO_ENTITLEMENT, "none", nullptr},
        {"LIST_FAILED_NO_ENTITLEMENT", "", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, "",
         "Failed to process <result> element in response: missing result-str"},
        {"LIST_FAILED_NO_USER", "<result-str>who</result-str>",
         BrokerResult::ERROR_CODE_INVALID_STATE, "who", nullptr},
        {"LIST_FAILED_NO_USER", "", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, "",
         "Failed to process <result> element in response: missing result-str"},
        {"LIST_WHATEVER", "<result-str>?</result-str>", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC,
         "?", "Desktop list handler: Broker's result id cannot be recognized by the client"},
        {"list_failed_no_user", "<result-str>who</result-str>",
         BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, "who",
         "Desktop list handler: Broker's result id cannot be recognized by the client"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resultId);
        log.clear();
        broker.push({200, vorna_client_document(
                              "2.1", std::string("<get-resource-list-resp><result><result-id>") +
                                         c.resultId + "</result-id>" + c.resultStr +
                                         "</result></get-resource-list-resp>")});
        Outcome<cDESKTOP_LIST_RESULT> outcome;
        link.send_get_desktop_list_request(outcome.callback());
        link.run_until_done(true);
        EXPECT_EQ(outcome.result.code, c.code) << c.resultId;
        EXPECT_EQ(outcome.result.message, c.message);
        EXPECT_TRUE(outcome.value.empty());
        EXPECT_TRUE(link.desktops().empty());
        if (c.logged != nullptr) {
            EXPECT_EQ(log.texts(c.logged).size(), 1u) << log.allText();
        }
    }
}

TEST_F(VornaBrokerOperationsTest, DesktopOperationsByResultId) {
    negotiate();
    const struct {
        const char* result;
        BrokerResult::eERROR_CODE code;
        const char* message;
    } cases[] = {
        {"<result-id>OP_SUCCESSFUL</result-id><result-str>done</result-str>",
         BrokerResult::ERROR_CODE_NONE, ""},
        {"<result-id>OP_FAILED_INVALID_PARAMETER</result-id><result-str>bad</result-str>",
         BrokerResult::ERROR_CODE_INVALID_PARAMS, "bad"},
        {"<result-id>OP_FAILED_OPERATION_NOT_SUPPORTED</result-id><result-str>cannot</result-str>",
         BrokerResult::ERROR_CODE_OPERATION_NOT_SUPPORTED, "cannot"},
        {"<result-id>OP_FAILED_TO_EXECUTE</result-id><result-str>no</result-str>",
         BrokerResult::ERROR_CODE_OPERATION_FAILED_TO_EXECUTE, "no"},
        {"<result-id>OP_FAILED_TO_EXECUTE</result-id>",
         BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, ""},
        {"<result-id>OP_FAILED_NO_USER</result-id><result-str>no</result-str>",
         BrokerResult::ERROR_CODE_INVALID_STATE, "no"},
        {"<result-id>OP_ODD</result-id><result-str>no</result-str>",
         BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, ""},
        {"<result-id>op_successful</result-id><result-str>no</result-str>",
         BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        log.clear();
        broker.push({200, vorna_client_document(
                              "2.1", std::string("<perform-operation-resp><result>") + c.result +
                                         "</result></perform-operation-resp>")});
        Outcome<eVORNA_BROKER_DESKTOP_CMD> outcome;
        link.send_perform_desktop_operation("d1", DESKTOP_CMD_PWR_SLEEP, outcome.callback());
        link.run_until_done(true);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.result.code, c.code) << c.result;
        EXPECT_EQ(outcome.result.message, c.message);
        EXPECT_EQ(outcome.value, DESKTOP_CMD_PWR_SLEEP);
        EXPECT_EQ(log.texts("Desktop operation handler: Broker's result id cannot be recognized "
                            "by the client")
                      .size(),
                  c.code == BrokerResult::ERROR_CODE_PROTOCOL_GENERIC ? 1u : 0u)
            << log.allText();
    }
    EXPECT_NE(last_body().find("<operation>CMD_PWR_SLEEP</operation>"), std::string::npos)
        << last_body();

    // A code without an operation word is refused before anything is written.
    const size_t sent = broker.requests().size();
    Outcome<eVORNA_BROKER_DESKTOP_CMD> refused;
    link.send_perform_desktop_operation("d1", static_cast<eVORNA_BROKER_DESKTOP_CMD>(9),
                                        refused.callback());
    link.run_until_done(true);
    EXPECT_EQ(refused.result.code, BrokerResult::ERROR_CODE_INVALID_PARAMS);
    EXPECT_EQ(broker.requests().size(), sent);
}

// An operation the broker answers with its error, or with an answer of another request, ends
// once with that outcome and still names the operation.
TEST_F(VornaBrokerOperationsTest, ADesktopOperationAnsweredOtherwiseEndsOnceWithTheOperation) {
    negotiate();
    const struct {
        const char* name;
        std::string answer;
        BrokerResult::eERROR_CODE code;
        const char* logged;
    } cases[] = {
        {"error answer",
         error_answer("2.1",
                      "<result><result-id>ERR_INVALID_SESSION</result-id>"
                      "<result-str>session gone</result-str></result>"),
         BrokerResult::ERROR_CODE_PROTOCOL_INVALID_SESSION, nullptr},
        {"answer of another request",
         vorna_client_document(
             "2.1",
             "<update-password-resp><result><result-id>PASSWORD_CHANGED</result-id>"
             "<result-str>x</result-str></result></update-password-resp>"),
         BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE,
         "Failed to cast response to perform operation response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        broker.push({200, c.answer});
        Outcome<eVORNA_BROKER_DESKTOP_CMD> outcome;
        link.send_perform_desktop_operation("d1", DESKTOP_CMD_PWR_UP, outcome.callback());
        link.run_until_done(true);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.result.code, c.code);
        EXPECT_EQ(outcome.value, DESKTOP_CMD_PWR_UP);
        if (c.logged != nullptr) {
            EXPECT_EQ(log.texts(c.logged).size(), 1u) << log.allText();
        }
    }
}

// Every operation code is sent as its word, the first and the last included; a code on
// either side of them is refused before anything is written.
TEST_F(VornaBrokerOperationsTest, EveryOperationCodeIsSentAndTheCodesAroundThemAreRefused) {
    negotiate();
    const std::pair<eVORNA_BROKER_DESKTOP_CMD, const char*> sent[] = {
        {DESKTOP_CMD_OS_RESTART, "CMD_OS_RESTART"}, {DESKTOP_CMD_PWR_DOWN, "CMD_PWR_DOWN"},
        {DESKTOP_CMD_PWR_UP, "CMD_PWR_UP"},         {DESKTOP_CMD_PWR_SLEEP, "CMD_PWR_SLEEP"},
        {DESKTOP_CMD_PWR_RESUME, "CMD_PWR_RESUME"},
    };
    for (const auto& [operation, word] : sent) {
        SCOPED_TRACE(word);
        broker.push({200, vorna_client_document("2.1",
                                                "<perform-operation-resp><result><result-id>"
                                                "OP_SUCCESSFUL</result-id></result>"
                                                "</perform-operation-resp>")});
        Outcome<eVORNA_BROKER_DESKTOP_CMD> outcome;
        link.send_perform_desktop_operation("d1", operation, outcome.callback());
        link.run_until_done(true);
        EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_NONE);
        EXPECT_NE(last_body().find(std::string("<operation>") + word + "</operation>"),
                  std::string::npos)
            << last_body();
    }
    const size_t requests = broker.requests().size();
    for (const int code : {static_cast<int>(DESKTOP_CMD_OS_RESTART) - 1,
                           static_cast<int>(DESKTOP_CMD_PWR_RESUME) + 1}) {
        SCOPED_TRACE(code);
        Outcome<eVORNA_BROKER_DESKTOP_CMD> refused;
        link.send_perform_desktop_operation("d1", static_cast<eVORNA_BROKER_DESKTOP_CMD>(code),
                                            refused.callback());
        link.run_until_done(true);
        EXPECT_EQ(refused.calls, 1);
        EXPECT_EQ(refused.result.code, BrokerResult::ERROR_CODE_INVALID_PARAMS);
    }
    EXPECT_EQ(broker.requests().size(), requests);
}

// A readable answer of another request is no answer to this one: the operation ends once as a
// mangled response with its empty result, the handler says which answer it wanted, and the
// stored authentication outcome stays as hello left it.
TEST_F(VornaBrokerOperationsTest, AnAnswerOfAnotherRequestEndsTheOperationMangled) {
    negotiate();
    const std::string listAnswer = vorna_client_document(
        "2.1",
        "<get-resource-list-resp><result><result-id>LIST_SUCCESSFUL</result-id></result>"
        "<resources><resource><resource-name>Desk</resource-name><resource-id>d1</resource-id>"
        "<resource-type>DESKTOP</resource-type><resource-state>UP</resource-state><protocols>"
        "<protocol>VORNA</protocol></protocols></resource>"
        "</resources></get-resource-list-resp>");
    const std::string operationAnswer = vorna_client_document(
        "2.1",
        "<perform-operation-resp><result><result-id>OP_SUCCESSFUL</result-id></result>"
        "</perform-operation-resp>");
    struct Ended {
        int calls = 0;
        BrokerResult result{BrokerResult::ERROR_CODE_WOULD_TRUNCATE};
        bool emptyResult = false;
    };
    const struct {
        const char* name;
        std::string answer;
        std::function<void(Ended&)> start;
        const char* logged;
    } cases[] = {
        {"new password answered by a desktop list", listAnswer,
         [this](Ended& ended) {
             link.send_new_password("d", "u", "old", "new", "new",
                                    [&ended](BrokerResult r, cAUTH_RESULT auth) {
                                        ++ended.calls;
                                        ended.result = std::move(r);
                                        ended.emptyResult = auth.method == -1;
                                    });
         },
         "Failed to cast response to update password response"},
        {"desktop list answered by a desktop operation", operationAnswer,
         [this](Ended& ended) {
             link.send_get_desktop_list_request(
                 [&ended](BrokerResult r, cDESKTOP_LIST_RESULT list) {
                     ++ended.calls;
                     ended.result = std::move(r);
                     ended.emptyResult = list.empty();
                 });
         },
         "Failed to cast response to get resource list response"},
        {"allocation answered by a desktop list", listAnswer,
         [this](Ended& ended) {
             link.send_connect_to_desktop(
                 "d1", {},
                 [&ended](BrokerResult r, cDESKTOP_CONNECTION_RESULT connection) {
                     ++ended.calls;
                     ended.result = std::move(r);
                     ended.emptyResult =
                         !connection.targetReady && connection.target.ipAddress.empty();
                 },
                 40000);
         },
         "Allocate resource response: Failed to cast response to allocate resource response"},
    };
    Outcome<cAUTH_RESULT> before;
    link.get_authentication_configuration(before.callback());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        broker.push({200, c.answer});
        Ended ended;
        c.start(ended);
        link.run_until_done(true);
        EXPECT_EQ(ended.calls, 1);
        EXPECT_EQ(ended.result.code, BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE);
        EXPECT_TRUE(ended.emptyResult);
        EXPECT_EQ(log.texts(c.logged).size(), 1u) << log.allText();
        Outcome<cAUTH_RESULT> stored;
        link.get_authentication_configuration(stored.callback());
        EXPECT_EQ(stored.result.code, before.result.code);
        EXPECT_EQ(stored.value.method, before.value.method);
    }
    EXPECT_TRUE(link.desktops().empty());
}

TEST_F(VornaBrokerOperationsTest, LogOutReportsItsOutcome) {
    negotiate();
    const struct {
        const char* name;
        ScriptedAnswer answer;
        BrokerResult::eERROR_CODE code;
    } cases[] = {
        {"goodbye",
         {200, vorna_client_document("2.1", "<bye-resp/>")},
         BrokerResult::ERROR_CODE_NONE},
        {"any other document",
         {200, vorna_client_document("2.1", "<whatever/>")},
         BrokerResult::ERROR_CODE_NONE},
        {"error answer",
         {200, error_answer("2.1",
                            "<result><result-id>ERR_INVALID_SESSION</result-id>"
                            "<result-str>gone</result-str></result>")},
         BrokerResult::ERROR_CODE_PROTOCOL_INVALID_SESSION},
        {"error answer without words",
         {200, error_answer("2.1", "<result><result-id>ERR_INVALID_SESSION</result-id></result>")},
         BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE},
        {"HTTP failure", {500, ""}, BrokerResult::ERROR_CODE_HTTP_NOT_OK},
        {"not XML", {200, "bye"}, BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE},
    };
    for (const auto& c : cases) {
        broker.push(c.answer);
        int calls = 0;
        BrokerResult seen(BrokerResult::ERROR_CODE_WOULD_TRUNCATE);
        link.send_do_logout([&](BrokerResult r) {
            ++calls;
            seen = std::move(r);
        });
        link.run_until_done(true);
        EXPECT_EQ(calls, 1) << c.name;
        EXPECT_EQ(seen.code, c.code) << c.name;
        EXPECT_NE(last_body().find("<bye/>"), std::string::npos);
    }
}

}  // namespace
}  // namespace vorna::broker::client
