#include "broker/protocol/auth_requests.h"

#include "broker/protocol/sensitive_xml.h"
#include "broker/transport/secure_memory.h"

namespace vorna::broker {
namespace {

void writeDialogBlock(XmlRequestWriter& out, const std::vector<DialogFieldEntry>& fields,
                      std::string_view buttonId) {
    if (!fields.empty()) {
        out.line("<fields>");
        for (const DialogFieldEntry& field : fields) {
            out.line("<field>");
            out.element("id", field.id);
            if (field.mayBeLogged)
                out.element("text", field.text);
            else
                out.elementWithAttributes("text", "do-not-log=\"true\"", field.text);
            out.line("</field>");
        }
        out.line("</fields>");
    }
    out.element("button-id", buttonId);
}

void writeSmartCardLines(XmlRequestWriter& out, const std::string& certificate,
                         const std::string& reader, const std::string& atr, const SecureString& pin,
                         const std::optional<SecureString>& signedNonce) {
    out.element("certificate", certificate);
    out.element("card-reader", reader);
    out.element("atr", atr);
    out.element("pin", pin);
    if (signedNonce) out.element("signed-nonce", *signedNonce);
}

// The blob elements of a 2.2 body; the inner text is wiped as soon as it is encrypted.
void writeBlob(XmlRequestWriter& out, std::string_view blobElement, SecureString inner,
               const crypto::SecureBytes& aesKey, EVP_PKEY* recipientKey) {
    AuthenticationBlob blob = encryptSensitiveXml(inner, aesKey, recipientKey);
    secure_string_clear(inner);
    out.elementVerbatim(blobElement, blob.ciphertext);
    out.elementVerbatim("session-encryption-key", blob.wrappedKey);
}

std::optional<SecureString> optionalSecure(const std::optional<std::string_view>& value) {
    if (!value) return std::nullopt;
    return crypto::secureText(*value);
}

crypto::SecureBytes keyCopy(const SealingKeys& keys) {
    return crypto::SecureBytes(keys.aesKey.begin(), keys.aesKey.end());
}

}  // namespace

// ---- password ----

VornaBrokerPasswordAuthenticationRequestV21::VornaBrokerPasswordAuthenticationRequestV21(
    const Version& version, std::string_view userName, std::string_view password,
    std::string_view domain)
    : iVornaBrokerRequest(version),
      userName_(crypto::secureText(userName)),
      password_(crypto::secureText(password)),
      domain_(crypto::secureText(domain)) {}

void VornaBrokerPasswordAuthenticationRequestV21::buildXmlMessageBody(XmlRequestWriter& out) const {
    out.line("<authenticate method=\"password\">");
    out.element("username", userName_);
    out.element("password", password_);
    out.element("domain", domain_);
    out.line("</authenticate>");
}

VornaBrokerPasswordAuthenticationRequestV22::VornaBrokerPasswordAuthenticationRequestV22(
    const Version& version, std::string_view userName, std::string_view password,
    std::string_view domain, SealingKeys keys)
    : iVornaBrokerRequest(version),
      userName_(crypto::secureText(userName)),
      password_(crypto::secureText(password)),
      domain_(crypto::secureText(domain)),
      aesKey_(keyCopy(keys)),
      brokerKey_(keys.recipientKey) {}

SecureString VornaBrokerPasswordAuthenticationRequestV22::buildSensitiveXml() const {
    XmlRequestWriter inner;
    inner.bareElement("password", password_);
    return inner.take();
}

void VornaBrokerPasswordAuthenticationRequestV22::buildXmlMessageBody(XmlRequestWriter& out) const {
    out.line("<authenticate method=\"password\">");
    out.element("username", userName_);
    out.element("domain", domain_);
    writeBlob(out, "authentication-blob", buildSensitiveXml(), aesKey_, brokerKey_);
    out.line("</authenticate>");
}

// ---- dialog ----

VornaBrokerDialogAuthenticationRequestV21::VornaBrokerDialogAuthenticationRequestV21(
    const Version& version, std::string_view buttonId, std::vector<DialogFieldEntry> fields)
    : iVornaBrokerRequest(version),
      buttonId_(crypto::secureText(buttonId)),
      fields_(std::move(fields)) {}

void VornaBrokerDialogAuthenticationRequestV21::buildXmlMessageBody(XmlRequestWriter& out) const {
    out.line("<authenticate method=\"dialog\">");
    writeDialogBlock(out, fields_, buttonId_);
    out.line("</authenticate>");
}

VornaBrokerDialogAuthenticationRequestV22::VornaBrokerDialogAuthenticationRequestV22(
    const Version& version, std::string_view buttonId, std::vector<DialogFieldEntry> fields,
    SealingKeys keys)
    : iVornaBrokerRequest(version),
      buttonId_(crypto::secureText(buttonId)),
      fields_(std::move(fields)),
      aesKey_(keyCopy(keys)),
      brokerKey_(keys.recipientKey) {}

SecureString VornaBrokerDialogAuthenticationRequestV22::buildSensitiveXml() const {
    XmlRequestWriter inner;
    writeDialogBlock(inner, fields_, buttonId_);
    return inner.take();
}

void VornaBrokerDialogAuthenticationRequestV22::buildXmlMessageBody(XmlRequestWriter& out) const {
    out.line("<authenticate method=\"dialog\">");
    writeBlob(out, "authentication-blob", buildSensitiveXml(), aesKey_, brokerKey_);
    out.line("</authenticate>");
}

// ---- new password ----

VornaBrokerNewPasswordRequestV21::VornaBrokerNewPasswordRequestV21(const Version& version,
                                                                   PasswordChange change)
    : iVornaBrokerRequest(version),
      userName_(crypto::secureText(change.userName)),
      oldPassword_(crypto::secureText(change.oldPassword)),
      newPassword_(crypto::secureText(change.newPassword)),
      domain_(crypto::secureText(change.domain)) {}

void VornaBrokerNewPasswordRequestV21::buildXmlMessageBody(XmlRequestWriter& out) const {
    out.line("<update-password>");
    out.element("username", userName_);
    out.element("old-password", oldPassword_);
    out.element("new-password", newPassword_);
    out.element("domain", domain_);
    out.line("</update-password>");
}

VornaBrokerNewPasswordRequestV22::VornaBrokerNewPasswordRequestV22(const Version& version,
                                                                   PasswordChange change,
                                                                   SealingKeys keys)
    : iVornaBrokerRequest(version),
      userName_(crypto::secureText(change.userName)),
      oldPassword_(crypto::secureText(change.oldPassword)),
      newPassword_(crypto::secureText(change.newPassword)),
      domain_(crypto::secureText(change.domain)),
      aesKey_(keyCopy(keys)),
      brokerKey_(keys.recipientKey) {}

SecureString VornaBrokerNewPasswordRequestV22::buildSensitiveXml() const {
    XmlRequestWriter inner;
    inner.element("username", userName_);
    inner.element("old-password", oldPassword_);
    inner.element("new-password", newPassword_);
    inner.element("domain", domain_);
    return inner.take();
}

void VornaBrokerNewPasswordRequestV22::buildXmlMessageBody(XmlRequestWriter& out) const {
    out.line("<update-password>");
    writeBlob(out, "update-password-blob", buildSensitiveXml(), aesKey_, brokerKey_);
    out.line("</update-password>");
}

// ---- OAuth ----

VornaBrokerOAuthAuthenticationRequestV21::VornaBrokerOAuthAuthenticationRequestV21(
    const Version& version, std::string_view token)
    : iVornaBrokerRequest(version), token_(crypto::secureText(token)) {}

void VornaBrokerOAuthAuthenticationRequestV21::buildXmlMessageBody(XmlRequestWriter& out) const {
    out.line("<authenticate method=\"token\">");
    out.element("auth-token", token_);
    out.line("</authenticate>");
}

VornaBrokerOAuthAuthenticationRequestV22::VornaBrokerOAuthAuthenticationRequestV22(
    const Version& version, std::string_view idToken)
    : iVornaBrokerRequest(version), idToken_(crypto::secureText(idToken)) {}

void VornaBrokerOAuthAuthenticationRequestV22::buildXmlMessageBody(XmlRequestWriter& out) const {
    out.line("<authenticate method=\"oidc-id\">");
    out.element("oidc-id-token", idToken_);
    out.line("</authenticate>");
}

// ---- smart card ----

VornaBrokerSmartCardAuthenticationRequestV21::VornaBrokerSmartCardAuthenticationRequestV21(
    const Version& version, const SmartCardLogon& logon)
    : iVornaBrokerRequest(version),
      certificate_(logon.certificatePem),
      cardReader_(logon.cardReader),
      atr_(logon.atr),
      pin_(crypto::secureText(logon.pin)),
      signedNonce_(optionalSecure(logon.signedNonce)) {}

void VornaBrokerSmartCardAuthenticationRequestV21::buildXmlMessageBody(
    XmlRequestWriter& out) const {
    out.line("<authenticate method=\"smart-card\">");
    writeSmartCardLines(out, certificate_, cardReader_, atr_, pin_, signedNonce_);
    out.line("</authenticate>");
}

VornaBrokerSmartCardAuthenticationRequestV22::VornaBrokerSmartCardAuthenticationRequestV22(
    const Version& version, const SmartCardLogon& logon, SealingKeys keys)
    : iVornaBrokerRequest(version),
      certificate_(logon.certificatePem),
      cardReader_(logon.cardReader),
      atr_(logon.atr),
      pin_(crypto::secureText(logon.pin)),
      signedNonce_(optionalSecure(logon.signedNonce)),
      aesKey_(keyCopy(keys)),
      brokerKey_(keys.recipientKey) {}

SecureString VornaBrokerSmartCardAuthenticationRequestV22::buildSensitiveXml() const {
    XmlRequestWriter inner;
    writeSmartCardLines(inner, certificate_, cardReader_, atr_, pin_, signedNonce_);
    return inner.take();
}

void VornaBrokerSmartCardAuthenticationRequestV22::buildXmlMessageBody(
    XmlRequestWriter& out) const {
    out.line("<authenticate method=\"smart-card\">");
    writeBlob(out, "authentication-blob", buildSensitiveXml(), aesKey_, brokerKey_);
    out.line("</authenticate>");
}

// ---- disclaimer ----

void VornaBrokerDisclaimerAuthenticationRequest::buildXmlMessageBody(XmlRequestWriter& out) const {
    out.line("<authenticate method=\"disclaimer\">");
    out.line(accepted_ ? "<accept>DISCLAIMER_ACCEPTED</accept>"
                       : "<accept>DISCLAIMER_REJECTED</accept>");
    out.line("</authenticate>");
}

}  // namespace vorna::broker
