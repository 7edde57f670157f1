// The conversion tables: authentication options, authenticate and update-password answers.
#include <functional>

#include <gtest/gtest.h>

#include "broker/protocol/authenticate_response.h"
#include "broker/protocol/authentication_options.h"
#include "broker/protocol/response_parser.h"
#include "broker/protocol/response_test_util.h"
#include "testing/support/broker_log_capture.h"

namespace vorna::broker {
namespace {

using client::BrokerResult;
using Code = BrokerResult::eERROR_CODE;
using testing::parse_text;
using vorna::testing::BrokerLogCapture;

const VariableMap kVariables{{0, {"k", "v"}}};

bool isSampleVariables(const VariableMap& variables) {
    return variables.size() == 1 && variables.at(0).name == "k" && variables.at(0).value == "v";
}

OAuthParameters pkce(std::string url = "https://idp", std::string clientId = "cid") {
    return {std::move(url), std::move(clientId), "OAUTH_FLOW_CODE_WITH_PKCE"};
}

struct OptionsCase {
    const char* name;
    AuthenticationOptions options;
    bool oauthEnabled;
    Code code;
    int method;
    const char* log;  // the error line, or "" for none
    bool variablesKept;
};

AuthenticationOptions with(Version version, std::vector<std::string> methods) {
    AuthenticationOptions options;
    options.version = version;
    options.methods = std::move(methods);
    return options;
}

AuthenticationOptions withDomains(std::optional<std::vector<std::string>> domains) {
    auto options = with(kVersion21, {"AUTHENTICATE_VIA_PASSWORD"});
    options.domains = std::move(domains);
    return options;
}

AuthenticationOptions withOAuth(Version version, const char* method,
                                std::optional<OAuthParameters> oauth) {
    auto options = with(version, {method});
    options.oauth = std::move(oauth);
    return options;
}

AuthenticationOptions withDisclaimer(std::vector<std::string> methods) {
    auto options = with(kVersion22, std::move(methods));
    options.disclaimer = "Terms";
    return options;
}

std::vector<OptionsCase> optionsTable() {
    const char* kNoLog = "";
    auto flow = pkce();
    flow.flow = "OAUTH_FLOW_IMPLICIT";
    return {
        {"smart card", with(kVersion21, {"AUTHENTICATE_VIA_SMART_CARD"}), false,
         BrokerResult::ERROR_CODE_NONE, 7, kNoLog, true},
        {"password", withDomains(std::vector<std::string>{"A", "B"}), false,
         BrokerResult::ERROR_CODE_NONE, 1, kNoLog, true},
        {"password without domains", withDomains(std::nullopt), false,
         BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, -1,
         "Failed to convert AuthenticationOptions to auth result: No domains provided for password "
         "authentication",
         false},
        {"password with empty domains", withDomains(std::vector<std::string>{}), false,
         BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, -1,
         "Failed to convert AuthenticationOptions to auth result: No domains provided for password "
         "authentication",
         false},
        {"token 2.1", withOAuth(kVersion21, "AUTHENTICATE_VIA_TOKEN", pkce()), true,
         BrokerResult::ERROR_CODE_NONE, 11, kNoLog, true},
        {"oidc 2.2", withOAuth(kVersion22, "AUTHENTICATE_VIA_OIDC_ID", pkce()), true,
         BrokerResult::ERROR_CODE_NONE, 11, kNoLog, true},
        {"token 2.2 is skipped", withOAuth(kVersion22, "AUTHENTICATE_VIA_TOKEN", pkce()), true,
         BrokerResult::ERROR_CODE_AUTH_NOT_SUPPORTED, -1, kNoLog, true},
        {"oidc 2.1 is skipped", withOAuth(kVersion21, "AUTHENTICATE_VIA_OIDC_ID", pkce()), true,
         BrokerResult::ERROR_CODE_AUTH_NOT_SUPPORTED, -1, kNoLog, true},
        {"oauth disabled is skipped", withOAuth(kVersion21, "AUTHENTICATE_VIA_TOKEN", pkce()),
         false, BrokerResult::ERROR_CODE_AUTH_NOT_SUPPORTED, -1, kNoLog, true},
        {"oauth without parameters", withOAuth(kVersion21, "AUTHENTICATE_VIA_TOKEN", std::nullopt),
         true, BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, -1,
         "Failed to convert AuthenticationOptions to auth result: No oAuth parameters provided for "
         "oAuth "
         "authentication",
         false},
        {"oauth other flow", withOAuth(kVersion21, "AUTHENTICATE_VIA_TOKEN", flow), true,
         BrokerResult::ERROR_CODE_NOT_IMPLEMENTED, -1,
         "Failed to convert AuthenticationOptions to auth result: The requested OAuth flow from "
         "the broker is not "
         "supported",
         true},
        {"oauth empty url", withOAuth(kVersion21, "AUTHENTICATE_VIA_TOKEN", pkce("")), true,
         BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, -1,
         "Failed to convert AuthenticationOptions to auth result: Missing oAuth parameters for "
         "oAuth authentication",
         true},
        {"oauth empty client id",
         withOAuth(kVersion21, "AUTHENTICATE_VIA_TOKEN", pkce("https://idp", "")), true,
         BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, -1,
         "Failed to convert AuthenticationOptions to auth result: Missing oAuth parameters for "
         "oAuth authentication",
         true},
        {"unknown then disclaimer",
         withDisclaimer({"AUTHENTICATE_VIA_FUTURE", "AUTHENTICATE_VIA_DISCLAIMER"}), false,
         BrokerResult::ERROR_CODE_NONE, 8, kNoLog, true},
        {"disclaimer missing", with(kVersion21, {"AUTHENTICATE_VIA_DISCLAIMER"}), false,
         BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, -1,
         "Failed to convert AuthenticationOptions to auth result: Missing disclaimer for "
         "disclaimer authentication",
         false},
        {"dialog missing", with(kVersion21, {"AUTHENTICATE_VIA_DIALOG"}), false,
         BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, -1,
         "Failed to convert AuthenticationOptions to auth result: Missing dialog parameters for "
         "dialog authentication",
         false},
        {"not required", with(kVersion21, {"AUTHENTICATION_NOT_REQUIRED"}), false,
         BrokerResult::ERROR_CODE_NONE, 0, kNoLog, true},
        {"already done", with(kVersion22, {"AUTHENTICATION_ALREADY_DONE"}), false,
         BrokerResult::ERROR_CODE_NONE, 0, kNoLog, true},
        {"blocked", with(kVersion21, {"AUTHENTICATION_BLOCKED"}), false,
         BrokerResult::ERROR_CODE_AUTH_BLOCKED, -1, kNoLog, true},
        {"expired", with(kVersion21, {"AUTHENTICATION_PASSWORD_EXPIRED"}), false,
         BrokerResult::ERROR_CODE_NONE, 2, kNoLog, true},
        {"none known", with(kVersion21, {"X", "Y"}), false,
         BrokerResult::ERROR_CODE_AUTH_NOT_SUPPORTED, -1, kNoLog, true},
        {"token skipped then password",
         [] {
             auto options = withDomains(std::vector<std::string>{"D"});
             options.methods.insert(options.methods.begin(), "AUTHENTICATE_VIA_TOKEN");
             return options;
         }(),
         false, BrokerResult::ERROR_CODE_NONE, 1, kNoLog, true},
    };
}

TEST(AuthenticationOptionsConversion, Table) {
    for (const OptionsCase& c : optionsTable()) {
        BrokerLogCapture capture;
        const auto [result, auth] = c.options.to_auth_result(c.oauthEnabled, kVariables);
        EXPECT_EQ(result.code, c.code) << c.name;
        EXPECT_EQ(result.message, "") << c.name;
        EXPECT_EQ(auth.method, c.method) << c.name;
        EXPECT_EQ(auth.toClientVariables.size(), c.variablesKept ? 1u : 0u) << c.name;
        if (*c.log != '\0') {
            const auto line = capture.find(c.log);
            ASSERT_TRUE(line) << c.name;
            EXPECT_EQ(line->module, BROKER_LOG_MODULE_GENERAL) << c.name;
            EXPECT_EQ(line->level, BROKER_LOG_ERROR) << c.name;
            EXPECT_EQ(line->code, -500) << c.name;
        } else {
            for (const auto& line : capture.lines())
                EXPECT_NE(line.level, BROKER_LOG_ERROR) << c.name << line.text;
        }
    }
}

TEST(AuthenticationOptionsConversion, CopiesWhatTheChosenMethodNeeds) {
    BrokerLogCapture capture;
    auto card = with(kVersion21, {"AUTHENTICATE_VIA_SMART_CARD"});
    EXPECT_EQ(card.to_auth_result(false, {}).second.smartCardNonce, "");
    const auto missingNonce = capture.find(
        "Convert AuthenticationOptions to auth result: Missing nonce for smart "
        "card authentication");
    ASSERT_TRUE(missingNonce);
    EXPECT_EQ(missingNonce->module, BROKER_LOG_MODULE_GENERAL);
    EXPECT_EQ(missingNonce->level, BROKER_LOG_INFO);
    EXPECT_EQ(missingNonce->code, 0);
    card.nonce = "N";
    EXPECT_EQ(card.to_auth_result(false, {}).second.smartCardNonce, "N");

    auto oauth = withOAuth(kVersion22, "AUTHENTICATE_VIA_OIDC_ID", pkce("https://x", "c"));
    const auto auth = oauth.to_auth_result(true, {}).second;
    EXPECT_EQ(auth.oauthUrl, "https://x");
    EXPECT_EQ(auth.oauthClientId, "c");
    oauth.oauth->flow = "OTHER";
    EXPECT_EQ(oauth.to_auth_result(true, {}).second.oauthUrl,
              "https://x");  // kept with the failure

    EXPECT_EQ(
        withDomains(std::vector<std::string>{"A", "B"}).to_auth_result(false, {}).second.domains,
        (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(withDisclaimer({"AUTHENTICATE_VIA_DISCLAIMER"})
                  .to_auth_result(false, {})
                  .second.disclaimerText,
              "Terms");
}

AuthenticationOptions readOptions(const char* fixture, const Version& version) {
    auto document = testing::load_fixture(fixture, version);
    const XmlNode& hello = *document->root().first_node("vorna-client")->first_node();
    auto options = parse_next_authentication(hello, version);
    EXPECT_TRUE(options) << fixture;
    return options ? std::move(*options) : AuthenticationOptions{};
}

TEST(AuthenticationOptionsConversion, DialogTextsWrittenAsCdata) {
    auto document = parse_text(
        "<hello-resp><next-authentication><authentication-methods><method><![CDATA["
        "AUTHENTICATE_VIA_DIALOG]]></method></authentication-methods><dialog-parameters>"
        "<prompt>Second <!-- c -->factor</prompt><fields><field type=\"text\"><id>user</id>"
        "<label><![CDATA[User & name]]></label><text "
        "text-type=\"email\"><![CDATA[bob@example.com]]>"
        "</text></field></fields><buttons><button><label>OK</label><id>ok</id></button></buttons>"
        "</dialog-parameters></next-authentication></hello-resp>");
    auto options = parse_next_authentication(*document->root().first_node(), kVersion22);
    ASSERT_TRUE(options);
    const auto [result, auth] = options->to_auth_result(false, kVariables);
    EXPECT_EQ(result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(auth.method, 12);
    EXPECT_EQ(auth.dialogPrompt, "Second factor");
    ASSERT_EQ(auth.dialogFields.size(), 1u);
    EXPECT_EQ(auth.dialogFields[0].label, "User & name");
    EXPECT_EQ(auth.dialogFields[0].value, "bob@example.com");
}

TEST(AuthenticationOptionsConversion, DialogFromTheFixture) {
    auto options = readOptions("hello_dialog.xml", kVersion22);
    ASSERT_TRUE(options.dialog);
    const auto [result, auth] = options.to_auth_result(false, kVariables);
    EXPECT_EQ(result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(auth.method, 12);
    EXPECT_EQ(auth.dialogPrompt, "Second factor");
    EXPECT_EQ(auth.dialogErrorText, "Try again");
    ASSERT_EQ(auth.dialogFields.size(), 3u);
    EXPECT_EQ(auth.dialogFields[0].value, "bob@example.com");
    EXPECT_EQ(auth.dialogFields[0].textType, 2);
    EXPECT_TRUE(auth.dialogFields[0].loggable);
    EXPECT_EQ(auth.dialogFields[1].readOnly, 1);
    EXPECT_EQ(auth.dialogFields[1].value, "");  // no text element: fixed defaults
    EXPECT_FALSE(auth.dialogFields[1].hidden);
    EXPECT_TRUE(auth.dialogFields[1].loggable);
    EXPECT_EQ(auth.dialogFields[1].textType, 0);
    EXPECT_TRUE(auth.dialogFields[2].hidden);
    EXPECT_FALSE(auth.dialogFields[2].loggable);
    EXPECT_EQ(auth.dialogFields[2].textType, 1);
    ASSERT_EQ(auth.dialogButtons.size(), 2u);
    EXPECT_EQ(auth.dialogButtons[0].id, "ok");
    EXPECT_TRUE(auth.dialogButtons[0].isDefault);
    EXPECT_FALSE(auth.dialogButtons[1].isDefault);

    BrokerLogCapture capture;
    options.dialog->fields[0].text->textType = "date";
    const auto [bad, badAuth] = options.to_auth_result(false, kVariables);
    EXPECT_EQ(bad.code, BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE);
    EXPECT_EQ(badAuth.method, -1);
    EXPECT_TRUE(badAuth.dialogFields.empty());
    const auto unknownType =
        capture.find("Authentication handler: Unknown field text type for dialog authentication");
    ASSERT_TRUE(unknownType);
    EXPECT_EQ(unknownType->level, BROKER_LOG_ERROR);
    EXPECT_EQ(unknownType->code, -500);
}

TEST(AuthenticationOptionsConversion, EachTextTypeWordGivesItsNumber) {
    const struct {
        const char* word;
        int number;  // -1: not a text type of a field
    } cases[] = {{"text", 0}, {"number", 1}, {"email", 2}, {"url", 3},
                 {"tel", 4},  {"Tel", -1},   {"", -1}};
    auto options = readOptions("hello_dialog.xml", kVersion22);
    ASSERT_TRUE(options.dialog);
    for (const auto& c : cases) {
        options.dialog->fields[0].text->textType = c.word;
        const auto [result, auth] = options.to_auth_result(false, kVariables);
        if (c.number < 0) {
            EXPECT_EQ(result.code, BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE) << c.word;
            continue;
        }
        EXPECT_EQ(result.code, BrokerResult::ERROR_CODE_NONE) << c.word;
        ASSERT_FALSE(auth.dialogFields.empty()) << c.word;
        EXPECT_EQ(auth.dialogFields[0].textType, c.number) << c.word;
    }
}

TEST(AuthenticationOptionsConversion, OAuthParametersFollowTheVersion) {
    const auto v21 = readOptions("hello_oauth.xml", kVersion21);
    ASSERT_TRUE(v21.oauth);
    EXPECT_EQ(v21.oauth->clientId, "c21");
    EXPECT_EQ(v21.nonce, "N0NCE");
    EXPECT_EQ(v21.disclaimer, "Be nice");
    const auto v22 = readOptions("hello_oauth.xml", kVersion22);
    ASSERT_TRUE(v22.oauth);
    EXPECT_EQ(v22.oauth->clientId, "c22");

    // The first known name decides: the token name at 2.1, the OIDC name at 2.2, smart card without
    // OAuth.
    EXPECT_EQ(v21.to_auth_result(true, {}).second.oauthClientId, "c21");
    EXPECT_EQ(v22.to_auth_result(true, {}).second.oauthClientId, "c22");
    EXPECT_EQ(v22.to_auth_result(false, {}).second.method, 7);

    // Above 2.1 the parameters of the token name are not read.
    auto document = parse_text(
        "<hello-resp><next-authentication><authentication-methods><method>"
        "AUTHENTICATE_VIA_OIDC_ID</method></authentication-methods><oauth-parameters><oauth-url>"
        "https://idp</oauth-url><oauth-client-id>c</oauth-client-id><oauth-flow>"
        "OAUTH_FLOW_CODE_WITH_PKCE</oauth-flow></oauth-parameters></next-authentication>"
        "</hello-resp>");
    const XmlNode& tokenOnly = *document->root().first_node();
    const auto v22TokenOnly = parse_next_authentication(tokenOnly, kVersion22);
    ASSERT_TRUE(v22TokenOnly);
    EXPECT_FALSE(v22TokenOnly->oauth);
    const auto v21TokenOnly = parse_next_authentication(tokenOnly, kVersion21);
    ASSERT_TRUE(v21TokenOnly);
    ASSERT_TRUE(v21TokenOnly->oauth);
    EXPECT_EQ(v21TokenOnly->oauth->url, "https://idp");

    // A faulty parameter element is dropped, not reported.
    const auto incomplete = readOptions("hello_oauth_incomplete.xml", kVersion22);
    EXPECT_FALSE(incomplete.oauth);
    EXPECT_EQ(incomplete.to_auth_result(true, {}).first.code,
              BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE);
}

struct AuthenticateCase {
    const char* method;
    const char* resultId;
    Version version;
    Code code;
    int authMethod;
};

TEST(AuthenticateResponseConversion, Table) {
    const AuthenticateCase table[] = {
        {"password", "AUTH_SUCCESSFUL_AND_COMPLETE", kVersion21, BrokerResult::ERROR_CODE_NONE, 0},
        {"dialog", "AUTH_DONE_PREVIOUSLY", kVersion22, BrokerResult::ERROR_CODE_NONE, 0},
        {"smart-card", "AUTH_FAILED_USER_HAS_NO_RESOURCE", kVersion22,
         BrokerResult::ERROR_CODE_AUTH_USER_HAS_NO_RESOURCE, -1},
        {"oidc-id", "AUTH_FAILED_UNEXPECTED_METHOD", kVersion22,
         BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_REQUEST, -1},
        {"password", "AUTH_FAILED_UNKNOWN_USERNAME_OR_PASSWORD", kVersion21,
         BrokerResult::ERROR_CODE_AUTH_UNKNOWN_USERNAME_PASSWORD, -1},
        {"password", "AUTH_FAILED_EXPIRED_PASSWORD", kVersion22, BrokerResult::ERROR_CODE_NONE, 2},
        {"password", "AUTH_FAILED_ACCESS_DENIED", kVersion21,
         BrokerResult::ERROR_CODE_AUTH_FAILED_ACCESS_DENIED, -1},
        {"dialog", "AUTH_FAILED_ACCESS_DENIED", kVersion21,
         BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, -1},
        {"dialog", "AUTH_FAILED_DIALOG_INVALID_USER_ENTRY", kVersion22,
         BrokerResult::ERROR_CODE_AUTH_DIALOG_INVALID_USER_ENTRY, -1},
        {"dialog", "AUTH_FAILED_INVALID_FIELD_BUTTON_ID", kVersion22,
         BrokerResult::ERROR_CODE_AUTH_DIALOG_INVALID_FIELD_BUTTON_ID, -1},
        {"dialog", "AUTH_FAILED_UNKNOWN_USERNAME_OR_PASSWORD", kVersion21,
         BrokerResult::ERROR_CODE_AUTH_UNKNOWN_USERNAME_PASSWORD, -1},
        {"smart-card", "AUTH_FAILED_SMART_CARD_NOT_ACCEPTED", kVersion22,
         BrokerResult::ERROR_CODE_AUTH_SMART_CARD_NOT_ACCEPTED, -1},
        {"oidc-id", "AUTH_FAILED_TOKEN_EXPIRED", kVersion22,
         BrokerResult::ERROR_CODE_AUTH_OAUTH_TOKEN_INVALID, -1},
        {"oidc-id", "AUTH_FAILED_TOKEN_INVALID", kVersion22,
         BrokerResult::ERROR_CODE_AUTH_OAUTH_CODE_INVALID, -1},
        {"oidc-id", "AUTH_FAILED_OAUTH_CODE_INVALID", kVersion21,
         BrokerResult::ERROR_CODE_AUTH_OAUTH_CODE_INVALID, -1},
        {"oidc-id", "AUTH_FAILED_OAUTH_TOKEN_INVALID", kVersion21,
         BrokerResult::ERROR_CODE_AUTH_OAUTH_TOKEN_INVALID, -1},
        {"oidc-id", "AUTH_FAILED_OAUTH_TOKEN_SCOPE", kVersion21,
         BrokerResult::ERROR_CODE_AUTH_FAILED_OAUTH_TOKEN_SCOPE, -1},
        {"oidc-id", "AUTH_FAILED_OAUTH_TOKEN_SCOPE", kVersion22,
         BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, -1},
        {"disclaimer", "AUTH_FAILED_DISCLAIMER_REJECTED", kVersion21,
         BrokerResult::ERROR_CODE_AUTH_DISCLAIMER_REJECTED, -1},
        {"password", "AUTH_SOMETHING_NEW", kVersion21, BrokerResult::ERROR_CODE_PROTOCOL_GENERIC,
         -1},
        {"kerberos", "AUTH_FAILED_ACCESS_DENIED", kVersion21,
         BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, -1},
    };
    for (const AuthenticateCase& c : table) {
        BrokerLogCapture capture;
        VornaBrokerAuthenticateResponse response(c.version, c.method, {"Broker words", c.resultId},
                                                 std::nullopt, kVariables);
        const auto [result, auth] = response.to_auth_result(false);
        const std::string label = std::string(c.method) + " " + c.resultId;
        EXPECT_EQ(result.code, c.code) << label;
        EXPECT_EQ(auth.method, c.authMethod) << label;
        EXPECT_TRUE(isSampleVariables(auth.toClientVariables)) << label;
        const bool failure = c.code != BrokerResult::ERROR_CODE_NONE;
        EXPECT_EQ(result.message, failure ? "Broker words" : "") << label;
        EXPECT_EQ(result.detectedBy, "") << label;
    }
}

TEST(AuthenticateResponseConversion, MissingResultStrAndNextAuthentication) {
    BrokerLogCapture capture;
    VornaBrokerAuthenticateResponse noWords(kVersion21, "password",
                                            {std::nullopt, "AUTH_FAILED_ACCESS_DENIED"},
                                            std::nullopt, std::nullopt);
    EXPECT_EQ(noWords.to_auth_result(false).first,
              BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE));
    EXPECT_TRUE(
        capture.contains("Failed to process <result> element in response: missing result-str"));

    VornaBrokerAuthenticateResponse unknown(kVersion21, "kerberos", {std::nullopt, "X"},
                                            std::nullopt, std::nullopt);
    EXPECT_EQ(unknown.to_auth_result(false).first,
              BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE));
    EXPECT_TRUE(
        capture.contains("Failed to process authentication response: unrecognized authentication "
                         "method attribute: kerberos."));

    auto document = testing::load_fixture("authenticate_incomplete_bad_next.xml", kVersion22);
    auto read = parse_authenticate_response(document->root(), "password");
    ASSERT_TRUE(read);
    const auto& incomplete = dynamic_cast<const VornaBrokerAuthenticateResponse&>(**read);
    EXPECT_FALSE(incomplete.nextAuthentication());
    const auto [result, auth] = incomplete.to_auth_result(false);
    EXPECT_EQ(result.code, BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE);
    EXPECT_EQ(auth.method, -1);
    EXPECT_TRUE(capture.contains(
        "Failed to process authentication response: missing next authentication method"));
}

TEST(AuthenticateResponseConversion, IncompleteHandsOnTheNextStepWithTheVariables) {
    auto document = testing::load_fixture("authenticate_incomplete.xml", kVersion21);
    auto read = parse_authenticate_response(document->root(), "password");
    ASSERT_TRUE(read);
    const auto [result, auth] =
        dynamic_cast<const VornaBrokerAuthenticateResponse&>(**read).to_auth_result(false);
    EXPECT_EQ(result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(auth.method, 8);
    EXPECT_EQ(auth.disclaimerText, "Terms");
    EXPECT_TRUE(isSampleVariables(auth.toClientVariables));
}

TEST(AuthenticateResponseConversion, MethodMismatchIsLoggedAndJudgedAsExpected) {
    BrokerLogCapture capture;
    auto document = testing::load_fixture("authenticate_method_mismatch.xml", kVersion21);
    auto read = parse_authenticate_response(document->root(), "password");
    ASSERT_TRUE(read);
    EXPECT_TRUE(
        capture.contains("Received authenticate response with unexpected method attribute value: "
                         "dialog. Expected: password"));
    const auto& response = dynamic_cast<const VornaBrokerAuthenticateResponse&>(**read);
    EXPECT_EQ(response.method(), "password");
    EXPECT_EQ(response.to_auth_result(false).first.code,
              BrokerResult::ERROR_CODE_AUTH_FAILED_ACCESS_DENIED);

    // A newer broker is held to the method: the mismatch is logged and the read fails.
    capture.clear();
    auto newer = testing::load_fixture("authenticate_method_mismatch.xml", kVersion22);
    auto refused = parse_authenticate_response(newer->root(), "password");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              ParsingError::invalidAttributeValue("authenticate-resp", "method", "dialog"));
    EXPECT_TRUE(
        capture.contains("Received authenticate response with unexpected method attribute value: "
                         "dialog. Expected: password"));
}

// Every complaint of the two conversions and the reader is an error line of the general module
// with the failure code.
TEST(AuthenticateResponseConversion, ComplaintsAreErrorLines) {
    const VornaBrokerAuthenticateResponse unknownId(
        kVersion21, "password", {"Words", "AUTH_SOMETHING_NEW"}, std::nullopt, std::nullopt);
    const VornaBrokerAuthenticateResponse unknownMethod(
        kVersion21, "kerberos", {"Words", "AUTH_FAILED_ACCESS_DENIED"}, std::nullopt, std::nullopt);
    const VornaBrokerAuthenticateResponse incomplete(kVersion21, "password",
                                                     {"Words", "AUTH_SUCCESSFUL_AND_INCOMPLETE"},
                                                     std::nullopt, std::nullopt);
    const VornaBrokerUpdatePasswordResponse unknownUpdate(kVersion21, {"Words", "PSWD_NEW"},
                                                          std::nullopt);
    const VornaBrokerUpdatePasswordResponse incompleteUpdate(
        kVersion21, {"Words", "PSWD_UPDATE_SUCCESSFUL_AUTH_INCOMPLETE"}, std::nullopt);
    const struct {
        std::function<void()> run;
        const char* line;
    } table[] = {
        {[&] { (void)unknownId.to_auth_result(false); },
         "Failed to process authentication response: result id unrecognized by the client"},
        {[&] { (void)unknownMethod.to_auth_result(false); },
         "Failed to process authentication response: unrecognized authentication method "
         "attribute: kerberos."},
        {[&] { (void)incomplete.to_auth_result(false); },
         "Failed to process authentication response: missing next authentication method"},
        {[&] { (void)unknownUpdate.to_auth_result(false); },
         "Failed to process update password response: result id unrecognized by the client"},
        {[&] { (void)incompleteUpdate.to_auth_result(false); },
         "Failed to process update password response: missing next authentication method"},
        {[] {
             auto document = testing::load_fixture("authenticate_method_mismatch.xml", kVersion21);
             (void)parse_authenticate_response(document->root(), "password");
         },
         "Received authenticate response with unexpected method attribute value: dialog. "
         "Expected: password"},
    };
    for (const auto& row : table) {
        BrokerLogCapture capture;
        row.run();
        const auto line = capture.find(row.line);
        ASSERT_TRUE(line) << row.line << "\n" << capture.allText();
        EXPECT_EQ(line->module, 0u) << row.line;
        EXPECT_EQ(line->level, 1) << row.line;
        EXPECT_EQ(line->code, -500) << row.line;
    }
}

TEST(UpdatePasswordResponseConversion, Table) {
    const struct {
        const char* resultId;
        Code code;
        int method;
    } table[] = {
        {"PSWD_UPDATE_SUCCESSFUL_AUTH_COMPLETE", BrokerResult::ERROR_CODE_NONE, 0},
        {"PSWD_UPDATE_FAILED_UNKNOWN_USERNAME_OR_PASSWORD",
         BrokerResult::ERROR_CODE_AUTH_UNKNOWN_USERNAME_PASSWORD, -1},
        {"PSWD_UPDATE_FAILED_WEAK_PASSWORD", BrokerResult::ERROR_CODE_AUTH_WEAK_PASSWORD, -1},
        {"PSWD_UPDATE_FAILED_MAX_RETRIES_EXCEEDED",
         BrokerResult::ERROR_CODE_AUTH_MAX_RETRIES_EXCEEDED, -1},
        {"PSWD_UPDATE_FAILED_ALREADY_AUTHENTICATED", BrokerResult::ERROR_CODE_NONE, 0},
        {"PSWD_UPDATE_FAILED_NOT_SUPPORTED", BrokerResult::ERROR_CODE_AUTH_NOT_SUPPORTED, -1},
        {"PSWD_UPDATE_FAILED_DC_ERROR", BrokerResult::ERROR_CODE_AUTH_DOMAIN_CONTROLLER_ERROR, -1},
        {"PSWD_UPDATE_SUCCESSFUL_AUTH_INCOMPLETE",
         BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, -1},
        {"PSWD_SOMETHING_NEW", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, -1},
    };
    for (const auto& row : table) {
        BrokerLogCapture capture;
        VornaBrokerUpdatePasswordResponse response(kVersion22, {"Words", row.resultId},
                                                   std::nullopt);
        const auto [result, auth] = response.to_auth_result(false);
        EXPECT_EQ(result.code, row.code) << row.resultId;
        EXPECT_EQ(auth.method, row.method) << row.resultId;
        // A failure the client knows, or an id it does not, shows the broker's words.
        const bool brokerWords = row.code != BrokerResult::ERROR_CODE_NONE &&
                                 row.code != BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE;
        EXPECT_EQ(result, BrokerResult(row.code, brokerWords ? "Words" : "")) << row.resultId;
        EXPECT_TRUE(auth.toClientVariables.empty()) << row.resultId;
    }
    {
        BrokerLogCapture noWords;
        VornaBrokerUpdatePasswordResponse weak(
            kVersion21, {std::nullopt, "PSWD_UPDATE_FAILED_WEAK_PASSWORD"}, std::nullopt);
        EXPECT_EQ(weak.to_auth_result(false).first,
                  BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE));
        EXPECT_TRUE(
            noWords.contains("Failed to process <result> element in response: missing result-str"));
    }
    BrokerLogCapture capture;
    VornaBrokerUpdatePasswordResponse unknown(kVersion22, {std::nullopt, "PSWD_SOMETHING_NEW"},
                                              std::nullopt);
    EXPECT_EQ(unknown.to_auth_result(false).first,
              BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_GENERIC));
    EXPECT_TRUE(capture.contains(
        "Failed to process update password response: result id unrecognized by the client"));

    // The next step of an incomplete answer is judged with the OAuth switch given.
    VornaBrokerUpdatePasswordResponse toToken(
        kVersion21, {"Words", "PSWD_UPDATE_SUCCESSFUL_AUTH_INCOMPLETE"},
        withOAuth(kVersion21, "AUTHENTICATE_VIA_TOKEN", pkce()));
    EXPECT_EQ(toToken.to_auth_result(true).second.method, 11);
    EXPECT_EQ(toToken.to_auth_result(false).first.code,
              BrokerResult::ERROR_CODE_AUTH_NOT_SUPPORTED);

    auto document = testing::load_fixture("update_password_ok.xml", kVersion21);
    auto read = parse_broker_response(document->root());
    ASSERT_TRUE(read);
    const auto [result, auth] =
        dynamic_cast<const VornaBrokerUpdatePasswordResponse&>(**read).to_auth_result(false);
    EXPECT_EQ(result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(auth.method, 8);
}

}  // namespace
}  // namespace vorna::broker
