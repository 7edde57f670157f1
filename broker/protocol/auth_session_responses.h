// Answers to an authentication challenge that a broker puts into an allocation answer; they are
// written as the authenticate-session-resp element of the next allocate-resource request.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <openssl/evp.h>

#include "broker/protocol/xml_request_writer.h"
#include "broker/transport/secure_memory.h"

namespace vorna::broker {

class iAuthenticationSessionResponse {
public:
    virtual ~iAuthenticationSessionResponse() = default;
    virtual void buildXmlMessageBody(XmlRequestWriter& out) const = 0;
    virtual std::string_view getMethodName() const = 0;

    // <authenticate-session-resp method="..."> , the inner lines, </authenticate-session-resp>
    void buildXmlMessage(XmlRequestWriter& out) const;
};

class PasswordAuthenticationSessionResponseV21 final : public iAuthenticationSessionResponse {
public:
    PasswordAuthenticationSessionResponseV21(std::string_view userName, std::string_view password,
                                             std::string_view domain);
    void buildXmlMessageBody(XmlRequestWriter& out) const override;
    std::string_view getMethodName() const override { return "password"; }

private:
    SecureString userName_, password_, domain_;
};

class PasswordAuthenticationSessionResponseV22 final : public iAuthenticationSessionResponse {
public:
    // `agentKey` is the desktop agent's public key; it must outlive the answer.
    PasswordAuthenticationSessionResponseV22(std::string_view userName, std::string_view password,
                                             std::string_view domain,
                                             std::span<const std::uint8_t> aesKey,
                                             EVP_PKEY* agentKey, bool encrypt);
    void buildXmlMessageBody(XmlRequestWriter& out) const override;
    std::string_view getMethodName() const override { return "password"; }

private:
    SecureString userName_, password_, domain_;
    crypto::SecureBytes aesKey_;
    EVP_PKEY* agentKey_;
    bool encrypt_;
};

class SmartCardAPDUAuthenticationSessionResponse final : public iAuthenticationSessionResponse {
public:
    SmartCardAPDUAuthenticationSessionResponse(std::string_view apduId,
                                               std::string_view apduResponse);
    void buildXmlMessageBody(XmlRequestWriter& out) const override;
    std::string_view getMethodName() const override { return "smart-card"; }

private:
    SecureString apduId_, apduResponse_;
};

class SmartCardNonceAuthenticationSessionResponse final : public iAuthenticationSessionResponse {
public:
    explicit SmartCardNonceAuthenticationSessionResponse(std::string_view signedNonce);
    void buildXmlMessageBody(XmlRequestWriter& out) const override;
    std::string_view getMethodName() const override { return "smart-card"; }

private:
    SecureString signedNonce_;
};

}  // namespace vorna::broker
