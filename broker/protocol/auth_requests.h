// The requests that carry credentials. The 2.1 forms send them as element text; the 2.2 forms of
// the password, dialog, new-password and smart-card requests send an encrypted inner text
// (authentication-blob or update-password-blob) and the wrapped key (session-encryption-key).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "broker/protocol/broker_request.h"
#include "broker/transport/secure_memory.h"

namespace vorna::broker {

// What the dialog requests use of a broker dialog field.
struct DialogFieldEntry {
    std::string id;
    SecureString text;        // the value the user entered
    bool mayBeLogged = true;  // false when the broker marked the field do-not-log
};

// The key material a 2.2 request is encrypted with. The recipient key is the broker's (or the
// agent's) RSA public key; it is referenced, not owned, and must outlive the request.
struct SealingKeys {
    std::span<const std::uint8_t> aesKey;
    EVP_PKEY* recipientKey = nullptr;
};

class VornaBrokerPasswordAuthenticationRequestV21 final : public iVornaBrokerRequest {
public:
    VornaBrokerPasswordAuthenticationRequestV21(const Version& version, std::string_view userName,
                                                std::string_view password, std::string_view domain);
    void buildXmlMessageBody(XmlRequestWriter& out) const override;

private:
    SecureString userName_, password_, domain_;
};

class VornaBrokerPasswordAuthenticationRequestV22 final : public iVornaBrokerRequest {
public:
    VornaBrokerPasswordAuthenticationRequestV22(const Version& version, std::string_view userName,
                                                std::string_view password, std::string_view domain,
                                                SealingKeys keys);
    void buildXmlMessageBody(XmlRequestWriter& out) const override;
    SecureString buildSensitiveXml() const;

private:
    SecureString userName_, password_, domain_;
    crypto::SecureBytes aesKey_;
    EVP_PKEY* brokerKey_;
};

class VornaBrokerDialogAuthenticationRequestV21 final : public iVornaBrokerRequest {
public:
    VornaBrokerDialogAuthenticationRequestV21(const Version& version, std::string_view buttonId,
                                              std::vector<DialogFieldEntry> fields);
    void buildXmlMessageBody(XmlRequestWriter& out) const override;

private:
    SecureString buttonId_;
    std::vector<DialogFieldEntry> fields_;
};

class VornaBrokerDialogAuthenticationRequestV22 final : public iVornaBrokerRequest {
public:
    VornaBrokerDialogAuthenticationRequestV22(const Version& version, std::string_view buttonId,
                                              std::vector<DialogFieldEntry> fields,
                                              SealingKeys keys);
    void buildXmlMessageBody(XmlRequestWriter& out) const override;
    SecureString buildSensitiveXml() const;

private:
    SecureString buttonId_;
    std::vector<DialogFieldEntry> fields_;
    crypto::SecureBytes aesKey_;
    EVP_PKEY* brokerKey_;
};

struct PasswordChange {
    std::string_view userName;
    std::string_view oldPassword;
    std::string_view newPassword;
    std::string_view domain;
};

class VornaBrokerNewPasswordRequestV21 final : public iVornaBrokerRequest {
public:
    VornaBrokerNewPasswordRequestV21(const Version& version, PasswordChange change);
    void buildXmlMessageBody(XmlRequestWriter& out) const override;

private:
    SecureString userName_, oldPassword_, newPassword_, domain_;
};

class VornaBrokerNewPasswordRequestV22 final : public iVornaBrokerRequest {
public:
    VornaBrokerNewPasswordRequestV22(const Version& version, PasswordChange change,
                                     SealingKeys keys);
    void buildXmlMessageBody(XmlRequestWriter& out) const override;
    SecureString buildSensitiveXml() const;

private:
    SecureString userName_, oldPassword_, newPassword_, domain_;
    crypto::SecureBytes aesKey_;
    EVP_PKEY* brokerKey_;
};

class VornaBrokerOAuthAuthenticationRequestV21 final : public iVornaBrokerRequest {
public:
    VornaBrokerOAuthAuthenticationRequestV21(const Version& version, std::string_view token);
    void buildXmlMessageBody(XmlRequestWriter& out) const override;

private:
    SecureString token_;
};

// Sent in the clear under the method "oidc-id": an ID token, not an access token.
class VornaBrokerOAuthAuthenticationRequestV22 final : public iVornaBrokerRequest {
public:
    VornaBrokerOAuthAuthenticationRequestV22(const Version& version, std::string_view idToken);
    void buildXmlMessageBody(XmlRequestWriter& out) const override;

private:
    SecureString idToken_;
};

struct SmartCardLogon {
    std::string_view certificatePem;
    std::string_view cardReader;
    std::string_view atr;
    std::string_view pin;
    std::optional<std::string_view> signedNonce;
};

class VornaBrokerSmartCardAuthenticationRequestV21 final : public iVornaBrokerRequest {
public:
    VornaBrokerSmartCardAuthenticationRequestV21(const Version& version,
                                                 const SmartCardLogon& logon);
    void buildXmlMessageBody(XmlRequestWriter& out) const override;

private:
    std::string certificate_, cardReader_, atr_;
    SecureString pin_;
    std::optional<SecureString> signedNonce_;
};

class VornaBrokerSmartCardAuthenticationRequestV22 final : public iVornaBrokerRequest {
public:
    VornaBrokerSmartCardAuthenticationRequestV22(const Version& version,
                                                 const SmartCardLogon& logon, SealingKeys keys);
    void buildXmlMessageBody(XmlRequestWriter& out) const override;
    SecureString buildSensitiveXml() const;

private:
    std::string certificate_, cardReader_, atr_;
    SecureString pin_;
    std::optional<SecureString> signedNonce_;
    crypto::SecureBytes aesKey_;
    EVP_PKEY* brokerKey_;
};

class VornaBrokerDisclaimerAuthenticationRequest final : public iVornaBrokerRequest {
public:
    VornaBrokerDisclaimerAuthenticationRequest(const Version& version, bool accepted)
        : iVornaBrokerRequest(version), accepted_(accepted) {}
    void buildXmlMessageBody(XmlRequestWriter& out) const override;

private:
    bool accepted_;
};

}  // namespace vorna::broker
