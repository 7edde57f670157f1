#include "broker/protocol/auth_session_responses.h"

#include <string>

#include "broker/protocol/sensitive_xml.h"
#include "broker/transport/secure_memory.h"

namespace vorna::broker {

void iAuthenticationSessionResponse::buildXmlMessage(XmlRequestWriter& out) const {
    out.line("<authenticate-session-resp method=\"" + std::string(getMethodName()) + "\">");
    buildXmlMessageBody(out);
    out.line("</authenticate-session-resp>");
}

PasswordAuthenticationSessionResponseV21::PasswordAuthenticationSessionResponseV21(
    std::string_view userName, std::string_view password, std::string_view domain)
    : userName_(crypto::secureText(userName)),
      password_(crypto::secureText(password)),
      domain_(crypto::secureText(domain)) {}

void PasswordAuthenticationSessionResponseV21::buildXmlMessageBody(XmlRequestWriter& out) const {
    out.element("username", userName_);
    out.element("password", password_);
    out.element("domain", domain_);
}

PasswordAuthenticationSessionResponseV22::PasswordAuthenticationSessionResponseV22(
    std::string_view userName, std::string_view password, std::string_view domain,
    std::span<const std::uint8_t> aesKey, EVP_PKEY* agentKey, bool encrypt)
    : userName_(crypto::secureText(userName)),
      password_(crypto::secureText(password)),
      domain_(crypto::secureText(domain)),
      aesKey_(aesKey.begin(), aesKey.end()),
      agentKey_(agentKey),
      encrypt_(encrypt) {}

void PasswordAuthenticationSessionResponseV22::buildXmlMessageBody(XmlRequestWriter& out) const {
    out.element("username", userName_);
    if (encrypt_) {
        XmlRequestWriter inner;
        inner.element("password", password_);
        AuthenticationBlob blob = encryptSensitiveXml(inner.text(), aesKey_, agentKey_);
        out.elementVerbatim("authentication-blob", blob.ciphertext);
        out.elementVerbatim("session-encryption-key", blob.wrappedKey);
    } else {
        out.element("password", password_);
    }
    out.element("domain", domain_);
}

SmartCardAPDUAuthenticationSessionResponse::SmartCardAPDUAuthenticationSessionResponse(
    std::string_view apduId, std::string_view apduResponse)
    : apduId_(crypto::secureText(apduId)), apduResponse_(crypto::secureText(apduResponse)) {}

void SmartCardAPDUAuthenticationSessionResponse::buildXmlMessageBody(XmlRequestWriter& out) const {
    out.element("apdu-id", apduId_);
    out.element("apdu-resp", apduResponse_);
}

SmartCardNonceAuthenticationSessionResponse::SmartCardNonceAuthenticationSessionResponse(
    std::string_view signedNonce)
    : signedNonce_(crypto::secureText(signedNonce)) {}

void SmartCardNonceAuthenticationSessionResponse::buildXmlMessageBody(XmlRequestWriter& out) const {
    out.element("signed-nonce", signedNonce_);
}

}  // namespace vorna::broker
