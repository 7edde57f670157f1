#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/api/view_broker_link_test_util.h"

namespace vorna::broker::client::view_test {
namespace {

using vorna::testing::view_error_document;

std::string config_answer(const std::string& inner) {
    return view_document("<configuration><result>ok</result>" + inner + "</configuration>");
}

std::string config_error(const std::string& code, const std::string& userMessage,
                         const std::string& more = "") {
    return view_document("<configuration><result>error</result><error-code>" + code +
                         "</error-code><user-message>" + userMessage + "</user-message>" + more +
                         "</configuration>");
}

std::string submitted(const std::string& result, const std::string& inner = "") {
    return view_document("<submit-authentication><result>" + result + "</result>" + inner +
                         "</submit-authentication>");
}

using Code = BrokerResult::eERROR_CODE;

struct Expected {
    Code code;
    std::int32_t method;
    std::string message = "";
};

class ViewScreens : public ViewLinkOnScript {
protected:
    void expect(const Outcome<cAUTH_RESULT>& outcome, const Expected& expected,
                const std::string& body) {
        EXPECT_EQ(outcome.calls, 1) << body;
        EXPECT_EQ(outcome.result, BrokerResult(expected.code, expected.message)) << body;
        EXPECT_EQ(outcome.payload.method, expected.method) << body;
    }

    Outcome<cAUTH_RESULT> submit_password(const std::string& body) {
        return authenticate(body, [this](AuthCallback c) {
            link.send_password_authentication("jo", SecureString("pw"), "CORP", std::move(c));
        });
    }
    Outcome<cAUTH_RESULT> submit_new_password(const std::string& body) {
        return authenticate(body, [this](AuthCallback c) {
            link.send_new_password("D", "U", SecureString("o"), SecureString("n"),
                                   SecureString("n"), std::move(c));
        });
    }
};

TEST_F(ViewScreens, ConfigurationAnswers) {
    connect();
    const Code kNone = BrokerResult::ERROR_CODE_NONE;
    const Code kMangled = BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE;
    const std::vector<std::pair<std::string, Expected>> cases = {
        {config_answer(screen("windows-password", param("domain", {"CORP", "LAB"}))), {kNone, 1}},
        {config_answer(screen("windows-password-expired")), {kNone, 2}},
        {config_answer(screen("securid-passcode")), {kNone, 3}},
        {config_answer(screen("securid-nexttokencode")), {kNone, 4}},
        {config_answer(screen("securid-pinchange")), {kNone, 5}},
        {config_answer(screen("securid-wait")), {kNone, 6}},
        {config_answer(screen("disclaimer")), {kNone, 8}},
        {config_answer(screen("cert-auth", param("user", {"jo"}))), {kNone, 10}},
        {config_answer(screen("cert-auth")), {kMangled, -1}},
        {config_answer(screen("windows-password",
                              param("error", {"Bad password"}) + param("domain", {"CORP"}))),
         {BrokerResult::ERROR_CODE_AUTH_UNKNOWN_USERNAME_PASSWORD, -1, "Bad password"}},
        {config_answer(screen("securid-passcode", param("error", {"Wrong code"}))),
         {BrokerResult::ERROR_CODE_AUTH_FAILED_ACCESS_DENIED, -1, "Wrong code"}},
        {config_error("ALREADY_AUTHENTICATED", "x"), {kNone, 0}},
        {config_error("BROKER_DISABLED", "Off"),
         {BrokerResult::ERROR_CODE_PROTOCOL_BROKER_SYS_FAILED, -1, "Off"}},
        {config_error("UNSUPPORTED_VERSION", "Old"),
         {BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION, -1, "Old"}},
        {config_error("AUTHENTICATION_FAILED", "Smart Card removed"), {kNone, 7}},
        // "Smart Card" only later in the text: the screen reader runs, and finds no screen.
        {config_error("AUTHENTICATION_FAILED", "Your Smart Card"), {kMangled, -1}},
        {config_error("SOMETHING_ELSE", "x", screen("securid-wait")), {kNone, 6}},
        // Only a refused authentication means the card: another word goes to the screen.
        {config_error("SOMETHING_ELSE", "Smart Card removed", screen("securid-wait")), {kNone, 6}},
        {view_document("<configuration><result>error</result></configuration>"), {kMangled, -1}},
        {view_document("<configuration>" + screen("securid-wait") + "</configuration>"),
         {kMangled, -1}},
        {config_answer("<authentication><screen><params/></screen></authentication>"),
         {kMangled, -1}},
        {config_answer("<authentication><name>windows-password</name></authentication>"),
         {kMangled, -1}},
        {config_answer(screen("securid-wait", "<param><values><value>v</value></values></param>")),
         {kMangled, -1}},
        {config_answer(screen("securid-wait", "<param><name>n</name></param>")), {kMangled, -1}},
        {config_answer(screen("securid-wait", "<param><name>n</name><values/></param>")),
         {kMangled, -1}},
        // A screen this client cannot show.
        {config_answer(screen("rsa-push")), {BrokerResult::ERROR_CODE_AUTH_NOT_SUPPORTED, -1}},
        // A top-level error answer goes to the error handler.
        {view_error_document("BROKER_DISABLED", "Off"),
         {BrokerResult::ERROR_CODE_PROTOCOL_BROKER_SYS_FAILED, -1, "Off"}},
    };
    for (const auto& [body, expected] : cases) {
        expect(configuration(body), expected, body);
    }
}

TEST_F(ViewScreens, ScreenDetails) {
    connect();
    auto domains = configuration(config_answer(
        screen("windows-password", param("domain", {"CORP", "LAB"}) + param("username", {"jo"}))));
    EXPECT_EQ(domains.payload.domains, (std::vector<std::string>{"CORP", "LAB"}));
    EXPECT_EQ(domains.payload.requiredUserName, "jo");
    EXPECT_TRUE(log.contains("handle_authenticate: screen: windows-password username must be: jo"));

    // A later param of the same name replaces the earlier one.
    auto replaced = configuration(config_answer(
        screen("windows-password", param("domain", {"OLD"}) + param("domain", {"NEW"}))));
    EXPECT_EQ(replaced.payload.domains, (std::vector<std::string>{"NEW"}));

    // A parameter of several values gives its first where one value is wanted.
    auto firsts =
        configuration(config_answer(screen("windows-password", param("username", {"jo", "ann"}))));
    EXPECT_EQ(firsts.payload.requiredUserName, "jo");
    expect(configuration(config_answer(
               screen("windows-password", param("error", {"Bad password", "Locked"})))),
           {BrokerResult::ERROR_CODE_AUTH_UNKNOWN_USERNAME_PASSWORD, -1, "Bad password"},
           "two errors");

    // params before the screen's name are not seen.
    auto early = configuration(
        config_answer("<authentication><screen><params>" + param("domain", {"CORP"}) +
                      "</params><name>windows-password</name></screen></authentication>"));
    EXPECT_EQ(early.payload.method, 1);
    EXPECT_TRUE(early.payload.domains.empty());

    const std::pair<std::string, std::string> disclaimers[] = {
        {param("text", {"one\rtwo"}), "one\r\ntwo"},
        {param("text", {"one&#13;&#10;two"}), "one\r\n\ntwo"},
        {"", "No disclaimer text available."},
    };
    for (const auto& [params, text] : disclaimers) {
        auto disclaimer = configuration(config_answer(screen("disclaimer", params)));
        EXPECT_EQ(disclaimer.payload.method, 8);
        EXPECT_EQ(disclaimer.payload.disclaimerText, text) << params;
    }
    EXPECT_TRUE(log.contains("DEBUG: screen_name is: disclaimer"));
}

TEST_F(ViewScreens, SubmitAnswers) {
    connect();
    const Code kNone = BrokerResult::ERROR_CODE_NONE;
    const Code kMangled = BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE;
    const std::vector<std::pair<std::string, Expected>> cases = {
        {submitted("ok"), {kNone, 0}},
        {submitted("partial", screen("securid-nexttokencode")), {kNone, 4}},
        {submitted("error", "<error-code>ALREADY_AUTHENTICATED</error-code>"), {kNone, 0}},
        {submitted("error",
                   "<error-code>AUTHENTICATION_FAILED</error-code>"
                   "<user-message>Wrong</user-message>"),
         {BrokerResult::ERROR_CODE_AUTH_FAILED_ACCESS_DENIED, -1, "Wrong"}},
        {submitted("error", "<error-code>OTHER</error-code>"),
         {BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, -1,
          "An error occurred while authenticating."}},
        {submitted("error"), {kMangled, -1}},
        {view_document("<configuration><result>ok</result></configuration>"), {kMangled, -1}},
        {view_document("<submit-authentication/>"), {kMangled, -1}},
        {submitted("done"), {kMangled, -1}},
    };
    for (const auto& [body, expected] : cases) {
        expect(submit_password(body), expected, body);
    }
    EXPECT_TRUE(log.contains("Authentication handler: Could not find submit-authentication tag"));
    EXPECT_TRUE(log.contains("Authentication handler: Could not find error-code tag"));
    EXPECT_TRUE(
        log.contains("ViewBrokerLink::handle_submit_authentication: This is a ERROR response..."));
}

// An answer to a submitted screen that fails in its frame (an error result in place of the
// message, or no message at all) ends the submission with that outcome and no method.
TEST_F(ViewScreens, ASubmitAnswerFailingInItsFrameEndsWithoutAMethod) {
    connect();
    const std::vector<std::pair<std::string, Expected>> cases = {
        {"<broker><result>error</result><error-code>NOT_AUTHENTICATED</error-code>"
         "<error-message>Log on first</error-message></broker>",
         {BrokerResult::ERROR_CODE_NOT_AUTHENTICATED, -1,
          "Error-Code: NOT_AUTHENTICATED. Message: Log on first. "}},
        {"<broker version=\"4.0\"></broker>",
         {BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, -1}},
    };
    for (const auto& [body, expected] : cases) {
        expect(submit_password(body), expected, body);
    }
}

TEST_F(ViewScreens, AnExpiredPasswordScreenAfterANewPasswordMeansItWasRefused) {
    connect();
    const std::string expiredAgain =
        submitted("partial", screen("windows-password-expired", param("error", {"Too weak"})));
    // First thing after connecting, and after another screen: a new password is asked for.
    expect(configuration(config_answer(screen("windows-password-expired"))),
           {BrokerResult::ERROR_CODE_NONE, 2}, "first");
    expect(submit_password(expiredAgain), {BrokerResult::ERROR_CODE_NONE, 2}, "after password");
    // Right after submitting a new password: the broker refused it. The screen is judged
    // before the partial answer forgets the submitted screen.
    expect(submit_new_password(expiredAgain),
           {BrokerResult::ERROR_CODE_AUTH_WEAK_PASSWORD, -1, "Too weak"}, "after new password");
    EXPECT_EQ(link.last_submitted_screen(), "");
    // Connecting again forgets the submitted screen too.
    link.send_new_password("D", "U", SecureString("o"), SecureString("n"), SecureString("n"),
                           [](BrokerResult, cAUTH_RESULT) {});
    EXPECT_EQ(link.last_submitted_screen(), "windows-password-expired");
    link.run_until_done(true);
    connect();
    EXPECT_EQ(link.last_submitted_screen(), "");
}

TEST_F(ViewScreens, TheCertificateRemovalFlagIsOnlyLogged) {
    connect();
    const std::pair<const char*, const char*> cases[] = {
        {"FALSE", "Disabling smartcard monitoring!"},
        {"false", "Disabling smartcard monitoring!"},
        {"true", "Retaining smartcard monitoring!"},
        {"no", "Retaining smartcard monitoring!"},
        // As long as "false", and another word.
        {"falsy", "Retaining smartcard monitoring!"},
    };
    for (const auto& [value, line] : cases) {
        log.clear();
        auto outcome =
            submit_password(submitted("ok", std::string("<logout-on-cert-removal-enabled>") +
                                                value + "</logout-on-cert-removal-enabled>"));
        expect(outcome, {BrokerResult::ERROR_CODE_NONE, 0}, value);
        EXPECT_TRUE(
            log.contains(std::string("ViewBrokerLink::handle_submit_authentication: ") + line))
            << value;
    }
}

}  // namespace
}  // namespace vorna::broker::client::view_test
