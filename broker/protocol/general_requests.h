// The requests that carry no credentials: hello, desktop list, allocation, power operations,
// logout and the session-provision request to a session provisioner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "broker/protocol/auth_session_responses.h"
#include "broker/protocol/broker_request.h"
#include "broker/runtime/secure_string.h"
#include "broker/runtime/variable_map.h"

namespace vorna::broker {

// Variables are written in entry order.
using RequestVariables = VariableMap;

struct HelloClientInfo {
    std::string productName;
    std::string productVersion;
    std::string platform;
    std::string locale;
    std::string hostName;
    std::string serialNumber;  // the MAC address
    std::string serverIpAddress;
    std::string serverHostName;
};

class VornaBrokerHelloRequest final : public iVornaBrokerRequest {
public:
    VornaBrokerHelloRequest(const Version& version, HelloClientInfo info,
                            RequestVariables variables, bool oauthCapable, bool smartCardCapable);
    void buildXmlMessageBody(XmlRequestWriter& out) const override;

private:
    HelloClientInfo info_;
    RequestVariables variables_;
    bool oauthCapable_;
    bool smartCardCapable_;
};

class VornaBrokerResourceListRequest final : public iVornaBrokerRequest {
public:
    VornaBrokerResourceListRequest(const Version& version, bool sendProtocolList,
                                   std::vector<std::string> protocols);
    void buildXmlMessageBody(XmlRequestWriter& out) const override;

private:
    bool sendProtocolList_;
    std::vector<std::string> protocols_;
};

struct AllocateClientInfo {
    std::string protocol;
    std::string timeZoneWindows;
    std::string ipAddress;
    std::string macAddress;
};

class VornaBrokerAllocateResourceRequest final : public iVornaBrokerRequest {
public:
    // Desktop form: allocate the desktop `resourceId` with the caller's client-to-agent variables.
    VornaBrokerAllocateResourceRequest(const Version& version, std::string resourceId,
                                       AllocateClientInfo info,
                                       RequestVariables clientToAgentVariables);
    // Challenge form: answer an authentication challenge that came with an allocation.
    VornaBrokerAllocateResourceRequest(const Version& version, AllocateClientInfo info,
                                       std::unique_ptr<iAuthenticationSessionResponse> answer);
    void buildXmlMessageBody(XmlRequestWriter& out) const override;

private:
    std::string resourceId_;
    AllocateClientInfo info_;
    RequestVariables variables_;
    std::unique_ptr<iAuthenticationSessionResponse> answer_;
};

class VornaBrokerPerformOperationRequest final : public iVornaBrokerRequest {
public:
    // Operation codes 0 restart, 1 power down, 2 power up, 3 sleep, 4 resume.
    VornaBrokerPerformOperationRequest(const Version& version, std::string resourceId,
                                       std::int32_t operation);
    void buildXmlMessageBody(XmlRequestWriter& out) const override;

private:
    std::string resourceId_;
    std::int32_t operation_;
};

class VornaBrokerByeRequest final : public iVornaBrokerRequest {
public:
    explicit VornaBrokerByeRequest(const Version& version) : iVornaBrokerRequest(version) {}
    void buildXmlMessageBody(XmlRequestWriter& out) const override;
};

// The broker session's cookie and the gateway ticket admit to the session: their copies are
// wiped when released.
struct SessionProvisionInfo {
    SecureString jsessionid;
    SecureString gatewayTicket;
    std::string zodaRequestId;
    std::string timeZoneWindows;
    std::string locale;
};

// Always written for version 2.1, whatever the broker link negotiated.
class VornaBrokerSessionProvisionRequestV21 final : public iVornaBrokerRequest {
public:
    explicit VornaBrokerSessionProvisionRequestV21(SessionProvisionInfo info);
    void buildXmlMessageBody(XmlRequestWriter& out) const override;

private:
    SessionProvisionInfo info_;
};

}  // namespace vorna::broker
