// Every authentication method's request and every result id of its answer, end to end through
// the loopback test broker, in the 2.1 form and in the 2.2 form (credentials sealed for the
// broker's session certificate, which the test broker opens with its key).
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <functional>
#include <memory>
#include <string>

#include "broker/protocol/request_test_util.h"
#include "broker/protocol/response_test_util.h"
#include "broker/protocol/vorna_broker_link_test_util.h"
#include "testing/broker/session_certificate.h"
#include "testing/support/freed_blocks_watch.h"

namespace vorna::broker::client {
namespace {

using vorna::testing::SessionCertificate;

struct AuthOutcome {
    int calls = 0;
    BrokerResult result{BrokerResult::ERROR_CODE_WOULD_TRUNCATE};
    cAUTH_RESULT auth;

    AuthCallback callback() {
        return [this](BrokerResult r, cAUTH_RESULT a) {
            ++calls;
            result = std::move(r);
            auth = std::move(a);
        };
    }
};

std::string hello_with_certificate(const std::string& version, const SessionCertificate& cert) {
    return vorna_client_document(
        version,
        "<hello-resp><brokers-info><broker-info><product-name>Vorna Broker</product-name>"
        "<product-version>5.1</product-version><platform>linux</platform><locale>en_US</locale>"
        "<ip-address>10.0.0.1</ip-address><hostname>b</hostname></broker-info></"
        "brokers-info><caps><cap>CAP_EXTENDED_PROTOCOLS</cap></caps>"
        "<next-authentication><authentication-methods><method>AUTHENTICATE_VIA_PASSWORD"
        "</method></authentication-methods><domains><domain>CORP</domain></domains>"
        "</next-authentication>" +
            cert.element() + "</hello-resp>");
}

std::string authenticate_answer(const std::string& version, const std::string& method,
                                const std::string& result, const std::string& extra = "") {
    return vorna_client_document(version, "<authenticate-resp method=\"" + method + "\"><result>" +
                                              result + "</result>" + extra +
                                              "</authenticate-resp>");
}

std::string result_of(const std::string& id, bool withText = true) {
    return "<result-id>" + id + "</result-id>" + (withText ? "<result-str>why</result-str>" : "");
}

class AuthenticationForms : public VornaBrokerLinkTest,
                            public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        support_all_versions();
        broker.push(
            {200, v22() ? hello_with_certificate("2.2", certificate) : hello_answer(version())});
        ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
        ASSERT_EQ(hello().result.code, BrokerResult::ERROR_CODE_NONE);
        ASSERT_EQ(link.has_broker_certificate(), v22());
    }

    std::string version() const { return GetParam(); }
    bool v22() const { return version() == "2.2"; }

    // The inner text of a 2.2 blob element of the last request, opened with the broker's key.
    std::string opened(const std::string& blobElement) {
        const std::string body = last_body();
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(certificate.privateKeyPem.data(),
                            static_cast<int>(certificate.privateKeyPem.size())),
            &BIO_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
        return test::openWithTools(key.get(), test::elementText(body, blobElement),
                                   test::elementText(body, "session-encryption-key"));
    }

    static inline const SessionCertificate certificate = SessionCertificate::generate();
};

// One authentication request of each method, as the broker session sends it.
struct Method {
    const char* attribute;  // the method attribute the answer carries
    std::function<void(VornaBrokerLink&, AuthCallback)> send;
};

const Method kPassword{"password", [](VornaBrokerLink& link, AuthCallback callback) {
                           link.send_password_authentication("alice", "pa<ss", "CORP",
                                                             std::move(callback));
                       }};
const Method kDialog{"dialog", [](VornaBrokerLink& link, AuthCallback callback) {
                         cAUTH_DIALOG_FIELD field;
                         field.id = "otp";
                         field.value = "908172";
                         link.send_dialog_authentication("ok", {field}, std::move(callback));
                     }};
const Method kOAuth{"oidc-id", [](VornaBrokerLink& link, AuthCallback callback) {
                        link.send_oauth_authentication("id-token", std::move(callback));
                    }};
const Method kDisclaimer{"disclaimer", [](VornaBrokerLink& link, AuthCallback callback) {
                             link.send_accept_disclaimer(false, std::move(callback));
                         }};

TEST_P(AuthenticationForms, EachMethodsRequestTakesTheFormOfTheVersion) {
    const struct {
        const Method& method;
        const char* v21Part;  // in the 2.1 request
        const char* v22Part;  // in the 2.2 request, outside any blob
        const char* blob;     // the 2.2 blob element, empty when there is none
        const char* sealed;   // what the blob holds
    } cases[] = {
        {kPassword, "<password>pa&lt;ss</password>", "<username>alice</username>",
         "authentication-blob", "<password>pa&lt;ss</password>"},
        {kDialog, "<text>908172</text>", "<authenticate method=\"dialog\">", "authentication-blob",
         "<text>908172</text>"},
        {kOAuth, "<auth-token>id-token</auth-token>", "<oidc-id-token>id-token</oidc-id-token>", "",
         ""},
        {kDisclaimer, "<accept>DISCLAIMER_REJECTED</accept>",
         "<accept>DISCLAIMER_REJECTED</accept>", "", ""},
    };
    for (const auto& c : cases) {
        broker.push({200, authenticate_answer(version(), c.method.attribute,
                                              result_of("AUTH_SUCCESSFUL_AND_COMPLETE"))});
        AuthOutcome outcome;
        c.method.send(link, outcome.callback());
        link.run_until_done(true);
        EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_NONE) << c.method.attribute;
        const std::string body = last_body();
        EXPECT_NE(body.find("<vorna-client version=\"" + version() + "\">"), std::string::npos);
        if (!v22()) {
            EXPECT_NE(body.find(c.v21Part), std::string::npos) << body;
            continue;
        }
        EXPECT_NE(body.find(c.v22Part), std::string::npos) << body;
        if (*c.blob != '\0') {
            EXPECT_EQ(body.find(c.sealed), std::string::npos) << body;
            EXPECT_NE(opened(c.blob).find(c.sealed), std::string::npos) << c.method.attribute;
        }
    }

    broker.push({200, vorna_client_document(version(),
                                            "<update-password-resp><result>" +
                                                result_of("PSWD_UPDATE_SUCCESSFUL_AUTH_COMPLETE") +
                                                "</result></update-password-resp>")});
    AuthOutcome change;
    link.send_new_password("CORP", "alice", "old&", "new", "new", change.callback());
    link.run_until_done(true);
    EXPECT_EQ(change.result.code, BrokerResult::ERROR_CODE_NONE);
    if (v22()) {
        EXPECT_EQ(last_body().find("old&amp;"), std::string::npos) << last_body();
        EXPECT_NE(opened("update-password-blob").find("<old-password>old&amp;</old-password>"),
                  std::string::npos);
    } else {
        EXPECT_NE(last_body().find("<old-password>old&amp;</old-password>"), std::string::npos);
    }
}

TEST_P(AuthenticationForms, EveryResultIdOfAnAuthenticateAnswer) {
    const struct {
        const Method& method;
        std::string result;
        BrokerResult::eERROR_CODE code;
        int nextMethod;
        bool only21 = false;  // a later version does not know the id: a generic failure there
    } cases[] = {
        {kPassword, result_of("AUTH_SUCCESSFUL_AND_COMPLETE", false), BrokerResult::ERROR_CODE_NONE,
         0},
        {kPassword, result_of("AUTH_DONE_PREVIOUSLY", false), BrokerResult::ERROR_CODE_NONE, 0},
        {kPassword, result_of("AUTH_SUCCESSFUL_AND_INCOMPLETE", false),
         BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, -1},
        {kPassword, result_of("AUTH_FAILED_USER_HAS_NO_RESOURCE"),
         BrokerResult::ERROR_CODE_AUTH_USER_HAS_NO_RESOURCE, -1},
        {kPassword, result_of("AUTH_FAILED_UNEXPECTED_METHOD"),
         BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_REQUEST, -1},
        {kPassword, result_of("AUTH_FAILED_UNKNOWN_USERNAME_OR_PASSWORD"),
         BrokerResult::ERROR_CODE_AUTH_UNKNOWN_USERNAME_PASSWORD, -1},
        {kPassword, result_of("AUTH_FAILED_EXPIRED_PASSWORD"), BrokerResult::ERROR_CODE_NONE, 2},
        {kPassword, result_of("AUTH_FAILED_ACCESS_DENIED"),
         BrokerResult::ERROR_CODE_AUTH_FAILED_ACCESS_DENIED, -1},
        {kPassword, result_of("AUTH_FAILED_ACCESS_DENIED", false),
         BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, -1},
        {kPassword, result_of("AUTH_FAILED_SOMETHING_NEW"),
         BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, -1},
        {kDialog, result_of("AUTH_FAILED_DIALOG_INVALID_USER_ENTRY"),
         BrokerResult::ERROR_CODE_AUTH_DIALOG_INVALID_USER_ENTRY, -1},
        {kDialog, result_of("AUTH_FAILED_INVALID_FIELD_BUTTON_ID"),
         BrokerResult::ERROR_CODE_AUTH_DIALOG_INVALID_FIELD_BUTTON_ID, -1},
        {kDialog, result_of("AUTH_FAILED_UNKNOWN_USERNAME_OR_PASSWORD"),
         BrokerResult::ERROR_CODE_AUTH_UNKNOWN_USERNAME_PASSWORD, -1},
        {kDialog, result_of("AUTH_FAILED_EXPIRED_PASSWORD"),
         BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, -1},
        {kOAuth, result_of("AUTH_FAILED_TOKEN_EXPIRED"),
         BrokerResult::ERROR_CODE_AUTH_OAUTH_TOKEN_INVALID, -1},
        {kOAuth, result_of("AUTH_FAILED_TOKEN_INVALID"),
         BrokerResult::ERROR_CODE_AUTH_OAUTH_CODE_INVALID, -1},
        {kOAuth, result_of("AUTH_FAILED_OAUTH_CODE_INVALID"),
         BrokerResult::ERROR_CODE_AUTH_OAUTH_CODE_INVALID, -1, true},
        {kOAuth, result_of("AUTH_FAILED_OAUTH_TOKEN_INVALID"),
         BrokerResult::ERROR_CODE_AUTH_OAUTH_TOKEN_INVALID, -1, true},
        {kOAuth, result_of("AUTH_FAILED_OAUTH_TOKEN_SCOPE"),
         BrokerResult::ERROR_CODE_AUTH_FAILED_OAUTH_TOKEN_SCOPE, -1, true},
        {kDisclaimer, result_of("AUTH_FAILED_DISCLAIMER_REJECTED"),
         BrokerResult::ERROR_CODE_AUTH_DISCLAIMER_REJECTED, -1},
        {kDisclaimer, result_of("AUTH_FAILED_ACCESS_DENIED"),
         BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, -1},
    };
    for (const auto& c : cases) {
        broker.push({200, authenticate_answer(version(), c.method.attribute, c.result)});
        AuthOutcome outcome;
        c.method.send(link, outcome.callback());
        link.run_until_done(true);
        EXPECT_EQ(outcome.calls, 1) << c.result;
        const BrokerResult::eERROR_CODE code =
            c.only21 && v22() ? BrokerResult::ERROR_CODE_PROTOCOL_GENERIC : c.code;
        EXPECT_EQ(outcome.result.code, code) << c.method.attribute << " " << c.result;
        EXPECT_EQ(outcome.auth.method, c.nextMethod) << c.method.attribute << " " << c.result;
        // The pair became the last authentication outcome.
        AuthOutcome stored;
        link.get_authentication_configuration(stored.callback());
        EXPECT_EQ(stored.result, outcome.result);
        EXPECT_EQ(stored.auth.method, outcome.auth.method);
    }

    broker.push({200, broker::testing::fixture_text("authenticate_incomplete.xml",
                                                    Version::parse(version()).value())});
    AuthOutcome incomplete;
    kPassword.send(link, incomplete.callback());
    link.run_until_done(true);
    EXPECT_EQ(incomplete.result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(incomplete.auth.method, 8);
    EXPECT_EQ(incomplete.auth.disclaimerText, "Terms");
}

// An OpenID Connect log-on is answered with the method "oidc-id" in both forms; a 2.2 answer
// naming the 2.1 method "token" is unreadable and goes to the error handler, leaving the last
// outcome as it was.
TEST_P(AuthenticationForms, AnOpenIdAnswerNamingTheTokenMethod) {
    AuthOutcome before;
    link.get_authentication_configuration(before.callback());
    broker.push(
        {200, authenticate_answer(version(), "token", result_of("AUTH_SUCCESSFUL_AND_COMPLETE"))});
    AuthOutcome outcome;
    kOAuth.send(link, outcome.callback());
    link.run_until_done(true);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(
        log.contains("Received authenticate response with unexpected method attribute "
                     "value: token. Expected: oidc-id"));
    AuthOutcome after;
    link.get_authentication_configuration(after.callback());
    if (!v22()) {
        EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_NONE);
        EXPECT_EQ(outcome.auth.method, 0);
        EXPECT_EQ(after.result, outcome.result);
        return;
    }
    EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE);
    EXPECT_EQ(outcome.auth.method, -1);
    EXPECT_EQ(after.result, before.result);
    EXPECT_EQ(after.auth.method, before.auth.method);
}

TEST_P(AuthenticationForms, EveryResultIdOfAnUpdatePasswordAnswer) {
    const struct {
        std::string result;
        BrokerResult::eERROR_CODE code;
        int nextMethod;
    } cases[] = {
        {result_of("PSWD_UPDATE_SUCCESSFUL_AUTH_COMPLETE", false), BrokerResult::ERROR_CODE_NONE,
         0},
        {result_of("PSWD_UPDATE_SUCCESSFUL_AUTH_INCOMPLETE", false),
         BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, -1},
        {result_of("PSWD_UPDATE_FAILED_UNKNOWN_USERNAME_OR_PASSWORD"),
         BrokerResult::ERROR_CODE_AUTH_UNKNOWN_USERNAME_PASSWORD, -1},
        {result_of("PSWD_UPDATE_FAILED_WEAK_PASSWORD"), BrokerResult::ERROR_CODE_AUTH_WEAK_PASSWORD,
         -1},
        {result_of("PSWD_UPDATE_FAILED_MAX_RETRIES_EXCEEDED"),
         BrokerResult::ERROR_CODE_AUTH_MAX_RETRIES_EXCEEDED, -1},
        {result_of("PSWD_UPDATE_FAILED_ALREADY_AUTHENTICATED"), BrokerResult::ERROR_CODE_NONE, 0},
        {result_of("PSWD_UPDATE_FAILED_NOT_SUPPORTED"), BrokerResult::ERROR_CODE_AUTH_NOT_SUPPORTED,
         -1},
        {result_of("PSWD_UPDATE_FAILED_DC_ERROR"),
         BrokerResult::ERROR_CODE_AUTH_DOMAIN_CONTROLLER_ERROR, -1},
        {result_of("PSWD_UPDATE_SOMETHING_NEW"), BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, -1},
    };
    for (const auto& c : cases) {
        broker.push(
            {200, vorna_client_document(version(), "<update-password-resp><result>" + c.result +
                                                       "</result></update-password-resp>")});
        AuthOutcome outcome;
        link.send_new_password("CORP", "alice", "old", "new", "new", outcome.callback());
        link.run_until_done(true);
        EXPECT_EQ(outcome.calls, 1) << c.result;
        EXPECT_EQ(outcome.result.code, c.code) << c.result;
        EXPECT_EQ(outcome.auth.method, c.nextMethod) << c.result;
    }
}

TEST_P(AuthenticationForms, SecurIdIsAnsweredNotImplementedInTheLoopWithoutARequest) {
    const size_t sent = broker.requests().size();
    AuthOutcome outcome;
    link.send_securid_authentication("alice", "123456", outcome.callback());
    link.send_securid_token_code("654321", outcome.callback());
    link.send_securid_pinchange("1111", "1111", outcome.callback());
    link.send_securid_wait(outcome.callback());
    EXPECT_EQ(outcome.calls, 0);
    link.run_until_done(true);
    EXPECT_EQ(outcome.calls, 4);
    EXPECT_EQ(outcome.result, BrokerResult(BrokerResult::ERROR_CODE_NOT_IMPLEMENTED));
    EXPECT_EQ(broker.requests().size(), sent);
}

// Whatever the broker answers, no block the client frees on the way from the caller's
// credential to the request on the wire and back holds the credential.
TEST_P(AuthenticationForms, NoFreedBlockHoldsACredentialOfARequest) {
    static constexpr const char* kSecret = "Marker-Credential-4b1f9e27c0d3";
    cAUTH_DIALOG_FIELD field;
    field.id = "otp";
    field.value = kSecret;
    field.loggable = false;
    const struct {
        const char* name;
        const char* answer;
        std::function<void(AuthCallback)> send;
    } cases[] = {
        {"password", "authenticate-resp method=\"password\"",
         [&](AuthCallback c) { link.send_password_authentication("alice", kSecret, "CORP", c); }},
        {"dialog", "authenticate-resp method=\"dialog\"",
         [&](AuthCallback c) { link.send_dialog_authentication("ok", {field}, c); }},
        {"OAuth", "authenticate-resp method=\"oidc-id\"",
         [&](AuthCallback c) { link.send_oauth_authentication(kSecret, c); }},
        {"old password", "update-password-resp",
         [&](AuthCallback c) { link.send_new_password("CORP", "alice", kSecret, "n", "n", c); }},
        {"new password", "update-password-resp",
         [&](AuthCallback c) {
             link.send_new_password("CORP", "alice", "o", kSecret, kSecret, c);
         }},
    };
    for (const auto& c : cases) {
        for (const char* result : {"AUTH_SUCCESSFUL_AND_COMPLETE", "AUTH_FAILED_ACCESS_DENIED"}) {
            const std::string element = c.answer;
            const std::string name = element.substr(0, element.find(' '));
            broker.push({200, vorna_client_document(version(), "<" + element + "><result>" +
                                                                   result_of(result) +
                                                                   "</result></" + name + ">")});
            AuthOutcome outcome;
            int freed = 0;
            {
                vorna::testing::FreedSecretWatch watch(kSecret);
                c.send(outcome.callback());
                link.run_until_done(true);
                freed = watch.stop();
            }
            EXPECT_EQ(outcome.calls, 1) << c.name << " " << result;
            EXPECT_EQ(freed, 0) << c.name << " " << result;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, AuthenticationForms, ::testing::Values("2.1", "2.2"),
                         [](const auto& info) {
                             return std::string(info.param) == "2.1" ? "V21" : "V22";
                         });

// Before a hello has negotiated a version, a request takes the form of the highest version
// the client supports: 2.1 by default, 2.2 once the library's user adds it.
TEST_F(VornaBrokerLinkTest, BeforeAHelloRequestsTakeTheHighestSupportedForm) {
    const struct {
        bool with22;
        const char* version;
        const char* token;
    } cases[] = {
        {false, "2.1", "<auth-token>id-token</auth-token>"},
        {true, "2.2", "<oidc-id-token>id-token</oidc-id-token>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        if (c.with22) {
            support_all_versions();
        }
        ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
        broker.push({200, authenticate_answer(c.version, "oidc-id",
                                              result_of("AUTH_SUCCESSFUL_AND_COMPLETE"))});
        AuthOutcome outcome;
        link.send_oauth_authentication("id-token", outcome.callback());
        link.run_until_done(true);
        EXPECT_EQ(outcome.calls, 1);  // the answer itself is refused: nothing is negotiated
        const std::string body = last_body();
        EXPECT_NE(body.find(std::string("<vorna-client version=\"") + c.version + "\">"),
                  std::string::npos)
            << body;
        EXPECT_NE(body.find(c.token), std::string::npos) << body;
    }
}

// With 2.2 negotiated but no usable broker certificate, every 2.2 credential request is
// refused before anything is sent; the requests without credentials still go out.
TEST_F(VornaBrokerLinkTest, Version22CredentialRequestsNeedTheBrokerCertificate) {
    support_all_versions();
    broker.push({200, hello_answer("2.2")});  // its certificate does not parse
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    ASSERT_EQ(hello().result.code, BrokerResult::ERROR_CODE_NONE);
    ASSERT_FALSE(link.has_broker_certificate());
    const size_t sent = broker.requests().size();
    const struct {
        std::function<void(AuthCallback)> send;
        const char* line;
    } cases[] = {
        {[&](AuthCallback c) { link.send_password_authentication("u", "p", "d", std::move(c)); },
         "Broker certificate has not been received (password auth)"},
        {[&](AuthCallback c) { link.send_dialog_authentication("ok", {}, std::move(c)); },
         "Broker certificate has not been received (dialog auth)"},
        {[&](AuthCallback c) { link.send_new_password("d", "u", "o", "n", "n", std::move(c)); },
         "Broker certificate has not been received (new password)"},
    };
    for (const auto& c : cases) {
        AuthOutcome outcome;
        c.send(outcome.callback());
        EXPECT_EQ(outcome.calls, 1) << c.line;  // before the loop runs
        EXPECT_EQ(outcome.result, BrokerResult(BrokerResult::ERROR_CODE_INVALID_STATE));
        EXPECT_EQ(outcome.auth.method, -1);
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
    link.run_until_done(true);
    EXPECT_EQ(broker.requests().size(), sent);
}

// Each 2.2 hello brings the broker certificate of its session: one without a usable
// certificate leaves none, not the last session's, to seal credentials for.
TEST_F(VornaBrokerLinkTest, A22HelloWithoutACertificateDropsTheLastOne) {
    support_all_versions();
    broker.push({200, hello_with_certificate("2.2", SessionCertificate::generate())});
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    ASSERT_EQ(hello().result.code, BrokerResult::ERROR_CODE_NONE);
    ASSERT_TRUE(link.has_broker_certificate());

    broker.push({200, hello_answer("2.2")});  // its certificate does not parse
    ASSERT_EQ(hello().result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_FALSE(link.has_broker_certificate());
    const size_t sent = broker.requests().size();
    AuthOutcome outcome;
    link.send_password_authentication("u", "p", "d", outcome.callback());
    link.run_until_done(true);
    EXPECT_EQ(outcome.result, BrokerResult(BrokerResult::ERROR_CODE_INVALID_STATE));
    EXPECT_EQ(broker.requests().size(), sent);
}

}  // namespace
}  // namespace vorna::broker::client
