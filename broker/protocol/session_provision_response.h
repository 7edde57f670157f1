// The session-provision-resp answer of a session provisioner: its result and, when it
// provisioned the session, where the session is (target, gateways, alternate targets,
// gateway ticket, protocol).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "broker/protocol/connection_targets.h"
#include "broker/protocol/response_result.h"

namespace vorna::broker {

inline constexpr const char* kSessionProvisionSuccessful = "SESSION_PROVISION_SUCCESSFUL";

class VornaBrokerSessionProvisionResponse final : public iVornaBrokerResponse {
public:
    explicit VornaBrokerSessionProvisionResponse(const Version& version)
        : iVornaBrokerResponse(version) {}

    ResponseResult result;
    std::optional<TargetInfo> target;
    std::optional<std::string> gateways;  // the gateways element written back
    std::optional<std::vector<AlternateTargetInfo>> alternateTargets;
    std::optional<GatewayTicketInfo> gatewayTicket;
    std::optional<std::string> protocol;
};

// The result id is not judged here: the protocol client does that.
BrokerResponseResult parse_session_provision_resp(const XmlNode& response, const Version& version);

}  // namespace vorna::broker
