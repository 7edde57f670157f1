#include "broker/protocol/auth_requests.h"

#include <gtest/gtest.h>

#include "broker/protocol/auth_session_responses.h"
#include "broker/protocol/request_test_util.h"
#include "broker/protocol/sensitive_xml.h"

namespace vorna::broker {
namespace {

using test::document;
using test::elementText;
using test::str;

const std::string kHardPassword = "p<w>&'\"x";
const std::string kHardPasswordEscaped = "p&lt;w&gt;&amp;&apos;&quot;x";

TEST(AuthRequestsV21, Password) {
    VornaBrokerPasswordAuthenticationRequestV21 request(kVersion21, "bob&co", kHardPassword,
                                                        "CORP");
    const std::string text = str(request.buildXmlMessage());
    EXPECT_EQ(text, document(kVersion21, {"<authenticate method=\"password\">",
                                          "<username>bob&amp;co</username>",
                                          "<password>" + kHardPasswordEscaped + "</password>",
                                          "<domain>CORP</domain>", "</authenticate>"}));
    EXPECT_TRUE(test::xmllintAccepts(text));
}

TEST(AuthRequestsV21, NewPassword) {
    VornaBrokerNewPasswordRequestV21 request(kVersion21, {"bob", "old<", "new>", "CORP"});
    const std::string text = str(request.buildXmlMessage());
    EXPECT_EQ(text, document(kVersion21, {"<update-password>", "<username>bob</username>",
                                          "<old-password>old&lt;</old-password>",
                                          "<new-password>new&gt;</new-password>",
                                          "<domain>CORP</domain>", "</update-password>"}));
    EXPECT_TRUE(test::xmllintAccepts(text));
}

TEST(AuthRequests, OAuthBothForms) {
    const std::string v21 =
        str(VornaBrokerOAuthAuthenticationRequestV21(kVersion21, "tok&en").buildXmlMessage());
    EXPECT_EQ(v21,
              document(kVersion21, {"<authenticate method=\"token\">",
                                    "<auth-token>tok&amp;en</auth-token>", "</authenticate>"}));
    const std::string v22 =
        str(VornaBrokerOAuthAuthenticationRequestV22(kVersion22, "eyJ.a.b").buildXmlMessage());
    EXPECT_EQ(v22,
              document(kVersion22, {"<authenticate method=\"oidc-id\">",
                                    "<oidc-id-token>eyJ.a.b</oidc-id-token>", "</authenticate>"}));
    EXPECT_TRUE(test::xmllintAccepts(v21));
    EXPECT_TRUE(test::xmllintAccepts(v22));
}

TEST(AuthRequests, DisclaimerBothAnswers) {
    for (const Version& v : {kVersion21, kVersion22}) {
        const std::string yes =
            str(VornaBrokerDisclaimerAuthenticationRequest(v, true).buildXmlMessage());
        const std::string no =
            str(VornaBrokerDisclaimerAuthenticationRequest(v, false).buildXmlMessage());
        EXPECT_EQ(yes, document(v, {"<authenticate method=\"disclaimer\">",
                                    "<accept>DISCLAIMER_ACCEPTED</accept>", "</authenticate>"}));
        EXPECT_EQ(no, document(v, {"<authenticate method=\"disclaimer\">",
                                   "<accept>DISCLAIMER_REJECTED</accept>", "</authenticate>"}));
        EXPECT_TRUE(test::xmllintAccepts(yes));
    }
}

std::vector<DialogFieldEntry> sampleFields() {
    return {{"user", SecureString("alice"), true}, {"otp", SecureString("12<34"), false}};
}

TEST(AuthRequestsV21, DialogWithAndWithoutFields) {
    const std::string with =
        str(VornaBrokerDialogAuthenticationRequestV21(kVersion21, "ok", sampleFields())
                .buildXmlMessage());
    EXPECT_EQ(with,
              document(kVersion21,
                       {"<authenticate method=\"dialog\">", "<fields>", "<field>", "<id>user</id>",
                        "<text>alice</text>", "</field>", "<field>", "<id>otp</id>",
                        "<text do-not-log=\"true\">12&lt;34</text>", "</field>", "</fields>",
                        "<button-id>ok</button-id>", "</authenticate>"}));
    const std::string without =
        str(VornaBrokerDialogAuthenticationRequestV21(kVersion21, "cancel", {}).buildXmlMessage());
    EXPECT_EQ(without, document(kVersion21, {"<authenticate method=\"dialog\">",
                                             "<button-id>cancel</button-id>", "</authenticate>"}));
    EXPECT_TRUE(test::xmllintAccepts(with));
    EXPECT_TRUE(test::xmllintAccepts(without));
}

TEST(AuthRequestsV21, SmartCardWithAndWithoutNonce) {
    SmartCardLogon logon{"-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n",
                         "Virtual PCD 00 00", "3B8F8001", "12&4", std::nullopt};
    const std::string without =
        str(VornaBrokerSmartCardAuthenticationRequestV21(kVersion21, logon).buildXmlMessage());
    EXPECT_EQ(without, document(kVersion21,
                                {"<authenticate method=\"smart-card\">",
                                 "<certificate>-----BEGIN CERTIFICATE-----\nMII\n-----END "
                                 "CERTIFICATE-----\n</certificate>",
                                 "<card-reader>Virtual PCD 00 00</card-reader>",
                                 "<atr>3B8F8001</atr>", "<pin>12&amp;4</pin>", "</authenticate>"}));
    logon.signedNonce = "c2ln";
    const std::string with =
        str(VornaBrokerSmartCardAuthenticationRequestV21(kVersion21, logon).buildXmlMessage());
    EXPECT_NE(
        with.find("<pin>12&amp;4</pin>\r\n<signed-nonce>c2ln</signed-nonce>\r\n</authenticate>"),
        std::string::npos);
    EXPECT_TRUE(test::xmllintAccepts(without));
    EXPECT_TRUE(test::xmllintAccepts(with));
}

// ---- 2.2: the encrypted forms, opened with openssl pkeyutl and Python's AESGCM ----

class AuthRequestsV22 : public ::testing::Test {
protected:
    static void SetUpTestSuite() { rsa_ = crypto::test::makeRsaKey(2048).release(); }
    static void TearDownTestSuite() { EVP_PKEY_free(rsa_); }

    SealingKeys keys() const { return {aesKey_, rsa_}; }

    // Checks the blob pair of `text` and returns the decrypted inner text.
    std::string openBlob(const std::string& text, const std::string& blobElement) {
        std::size_t wrappedSize = 0;
        const std::string blob = elementText(text, blobElement);
        const std::string inner = test::openWithTools(
            rsa_, blob, elementText(text, "session-encryption-key"), &wrappedSize);
        EXPECT_EQ(wrappedSize, 256u);
        EXPECT_EQ(test::base64Decode(blob).size(), inner.size() + 32);
        return inner;
    }

    static EVP_PKEY* rsa_;
    std::vector<std::uint8_t> aesKey_ = [] {
        auto k = crypto::key_bytes(crypto::generate_aes_key());
        return std::vector<std::uint8_t>(k.begin(), k.end());
    }();
};
EVP_PKEY* AuthRequestsV22::rsa_ = nullptr;

// Replaces the text of the two blob elements with B and K so the rest compares byte-exact.
std::string maskBlobs(std::string text, const std::string& blobElement) {
    for (const std::string& name : {blobElement, std::string("session-encryption-key")}) {
        const std::string value = elementText(text, name);
        text.replace(text.find(value, text.find("<" + name + ">")), value.size(),
                     name == blobElement ? "B" : "K");
    }
    return text;
}

TEST_F(AuthRequestsV22, Password) {
    VornaBrokerPasswordAuthenticationRequestV22 request(kVersion22, "bob", kHardPassword, "CORP",
                                                        keys());
    const std::string text = str(request.buildXmlMessage());
    EXPECT_EQ(maskBlobs(text, "authentication-blob"),
              document(kVersion22,
                       {"<authenticate method=\"password\">", "<username>bob</username>",
                        "<domain>CORP</domain>", "<authentication-blob>B</authentication-blob>",
                        "<session-encryption-key>K</session-encryption-key>", "</authenticate>"}));
    EXPECT_EQ(openBlob(text, "authentication-blob"),
              "<password>" + kHardPasswordEscaped + "</password>");
    EXPECT_EQ(text.find("p<w>"), std::string::npos);
    EXPECT_TRUE(test::xmllintAccepts(text));

    const std::string again = str(request.buildXmlMessage());
    EXPECT_NE(elementText(again, "authentication-blob"), elementText(text, "authentication-blob"));
}

TEST_F(AuthRequestsV22, NewPasswordSendsNoUserNameOutsideTheBlob) {
    VornaBrokerNewPasswordRequestV22 request(kVersion22, {"bob", "old&", "new\"", "CORP"}, keys());
    const std::string text = str(request.buildXmlMessage());
    EXPECT_EQ(
        maskBlobs(text, "update-password-blob"),
        document(kVersion22,
                 {"<update-password>", "<update-password-blob>B</update-password-blob>",
                  "<session-encryption-key>K</session-encryption-key>", "</update-password>"}));
    EXPECT_EQ(openBlob(text, "update-password-blob"),
              "<username>bob</username>\r\n<old-password>old&amp;</old-password>\r\n"
              "<new-password>new&quot;</new-password>\r\n<domain>CORP</domain>\r\n");
    EXPECT_TRUE(test::xmllintAccepts(text));
}

TEST_F(AuthRequestsV22, Dialog) {
    VornaBrokerDialogAuthenticationRequestV22 request(kVersion22, "ok", sampleFields(), keys());
    const std::string text = str(request.buildXmlMessage());
    EXPECT_EQ(maskBlobs(text, "authentication-blob"),
              document(kVersion22,
                       {"<authenticate method=\"dialog\">",
                        "<authentication-blob>B</authentication-blob>",
                        "<session-encryption-key>K</session-encryption-key>", "</authenticate>"}));
    EXPECT_EQ(openBlob(text, "authentication-blob"),
              "<fields>\r\n<field>\r\n<id>user</id>\r\n<text>alice</text>\r\n</"
              "field>\r\n<field>\r\n<id>otp</id>\r\n"
              "<text "
              "do-not-log=\"true\">12&lt;34</text>\r\n</field>\r\n</fields>\r\n<button-id>ok</"
              "button-id>\r\n");
    EXPECT_TRUE(test::xmllintAccepts(text));
}

TEST_F(AuthRequestsV22, SmartCard) {
    SmartCardLogon logon{"CERT", "Reader 0", "3B00", "1234", std::nullopt};
    const std::string text = str(
        VornaBrokerSmartCardAuthenticationRequestV22(kVersion22, logon, keys()).buildXmlMessage());
    EXPECT_EQ(maskBlobs(text, "authentication-blob"),
              document(kVersion22,
                       {"<authenticate method=\"smart-card\">",
                        "<authentication-blob>B</authentication-blob>",
                        "<session-encryption-key>K</session-encryption-key>", "</authenticate>"}));
    EXPECT_EQ(openBlob(text, "authentication-blob"),
              "<certificate>CERT</certificate>\r\n<card-reader>Reader "
              "0</card-reader>\r\n<atr>3B00</atr>\r\n"
              "<pin>1234</pin>\r\n");
    EXPECT_TRUE(test::xmllintAccepts(text));

    logon.signedNonce = "c2ln";
    VornaBrokerSmartCardAuthenticationRequestV22 withNonce(kVersion22, logon, keys());
    EXPECT_EQ(str(withNonce.buildSensitiveXml()),
              "<certificate>CERT</certificate>\r\n<card-reader>Reader "
              "0</card-reader>\r\n<atr>3B00</atr>\r\n"
              "<pin>1234</pin>\r\n<signed-nonce>c2ln</signed-nonce>\r\n");
}

TEST_F(AuthRequestsV22, PasswordChallengeAnswerEncryptsForTheAgent) {
    PasswordAuthenticationSessionResponseV22 answer("bob", kHardPassword, "CORP", aesKey_, rsa_,
                                                    true);
    XmlRequestWriter out;
    answer.buildXmlMessage(out);
    const std::string text = str(out.text());
    EXPECT_EQ(maskBlobs(text, "authentication-blob"),
              "<authenticate-session-resp method=\"password\">\r\n<username>bob</username>\r\n"
              "<authentication-blob>B</authentication-blob>\r\n<session-encryption-key>K</"
              "session-encryption-key>\r\n"
              "<domain>CORP</domain>\r\n</authenticate-session-resp>\r\n");
    EXPECT_EQ(openBlob(text, "authentication-blob"),
              "<password>" + kHardPasswordEscaped + "</password>\r\n");
    EXPECT_TRUE(test::xmllintAccepts(text));

    PasswordAuthenticationSessionResponseV22 clear("bob", kHardPassword, "CORP", aesKey_, rsa_,
                                                   false);
    XmlRequestWriter plain;
    clear.buildXmlMessage(plain);
    EXPECT_EQ(str(plain.text()),
              "<authenticate-session-resp "
              "method=\"password\">\r\n<username>bob</username>\r\n<password>" +
                  kHardPasswordEscaped +
                  "</password>\r\n<domain>CORP</domain>\r\n</authenticate-session-resp>\r\n");
}

TEST_F(AuthRequestsV22, NonRsaRecipientFailsTheRequestWithoutWritingIt) {
    auto ec = crypto::test::makeEcKey();
    VornaBrokerPasswordAuthenticationRequestV22 request(kVersion22, "bob", "pw", "CORP",
                                                        {aesKey_, ec.get()});
    try {
        (void)request.buildXmlMessage();
        FAIL();
    } catch (const RequestEncryptionError& e) {
        EXPECT_STREQ(e.what(), "Failed to encrypt the AES DDK");
    }
}

// An empty inner text has nothing to seal: it is refused as an encryption failure, never sent
// as an empty blob.
TEST_F(AuthRequestsV22, AnEmptySensitiveTextIsRefused) {
    try {
        (void)encryptSensitiveXml(crypto::SecureString(), aesKey_, rsa_);
        FAIL();
    } catch (const RequestEncryptionError& e) {
        EXPECT_STREQ(e.what(), "Sensitive data argument is empty");
    }
}

TEST_F(AuthRequestsV22, WrongKeySizeIsRejected) {
    std::vector<std::uint8_t> shortKey(31, 1);
    VornaBrokerPasswordAuthenticationRequestV22 request(kVersion22, "bob", "pw", "CORP",
                                                        {shortKey, rsa_});
    EXPECT_THROW((void)request.buildXmlMessage(), std::invalid_argument);
}

}  // namespace
}  // namespace vorna::broker
