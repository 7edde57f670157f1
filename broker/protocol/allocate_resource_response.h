// The allocate-resource-resp answer: whether a desktop was allocated and where it is (a
// target, or session provisioners to ask first), an optional challenge to authenticate the
// session and, from 2.2 on, the session certificates.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/protocol/connection_targets.h"
#include "broker/protocol/response_result.h"
#include "broker/runtime/secure_string.h"

namespace vorna::broker {

class AuthenticateSession {
public:
    virtual ~AuthenticateSession() = default;

    std::string method;
    std::optional<std::vector<std::string>> domains;  // method "password"
    std::optional<std::string> nonce;                 // method "smart-card"
    // {apdu-id, apdu}: a VERIFY command the broker relays carries the user's PIN.
    std::optional<std::pair<std::string, SecureString>> smartCardChallenge;
};

class AuthenticateSessionV21 final : public AuthenticateSession {};

class AuthenticateSessionV22 final : public AuthenticateSession {
public:
    bool replayCredential = false;
    bool encrypt = true;
};

class VornaBrokerAllocateResourceResponse : public iVornaBrokerResponse {
public:
    explicit VornaBrokerAllocateResourceResponse(const Version& version)
        : iVornaBrokerResponse(version) {}

    ResponseResult result;
    std::optional<std::string> failReasonStr;
    std::optional<std::vector<ProvisionerInfo>> provisioners;
    std::optional<TargetInfo> target;
    std::optional<std::string> gateways;  // the gateways element written back, its texts escaped
    std::optional<std::vector<AlternateTargetInfo>> alternateTargets;
    std::optional<GatewayTicketInfo> gatewayTicket;
    std::optional<std::string> protocol;
};

class VornaBrokerAllocateResourceResponseV21 final : public VornaBrokerAllocateResourceResponse {
public:
    using VornaBrokerAllocateResourceResponse::VornaBrokerAllocateResourceResponse;
    std::optional<AuthenticateSessionV21> authenticateSession;
};

class VornaBrokerAllocateResourceResponseV22 final : public VornaBrokerAllocateResourceResponse {
public:
    using VornaBrokerAllocateResourceResponse::VornaBrokerAllocateResourceResponse;
    std::optional<AuthenticateSessionV22> authenticateSession;
    SessionCertificateList sessionCertificates;
};

BrokerResponseResult parse_allocate_resource_resp_v21(const XmlNode& response,
                                                      const Version& version);
BrokerResponseResult parse_allocate_resource_resp_v22(const XmlNode& response,
                                                      const Version& version);
// These raise ParsingException.
std::optional<AuthenticateSessionV21> parse_authenticate_session_v21(const XmlNode& response);
std::optional<AuthenticateSessionV22> parse_authenticate_session_v22(const XmlNode& response);
std::optional<std::vector<std::string>> parse_domains(const XmlNode& authenticateSession);
bool is_known_allocation_result(std::string_view resultId);

}  // namespace vorna::broker
