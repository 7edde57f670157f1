#include "broker/protocol/general_requests.h"

#include <array>
#include <string_view>

#include "broker/runtime/broker_log.h"

namespace vorna::broker {
namespace {

void writeVariables(XmlRequestWriter& out, std::string_view listName,
                    const RequestVariables& variables) {
    if (variables.empty()) return;
    out.line("<" + std::string(listName) + ">");
    for (const auto& [entry, variable] : variables) {
        out.line("<variable>");
        out.element("name", variable.name);
        out.element("value", variable.value);
        out.line("</variable>");
    }
    out.line("</" + std::string(listName) + ">");
}

constexpr std::array<std::string_view, 5> kOperationNames = {
    "CMD_OS_RESTART", "CMD_PWR_DOWN", "CMD_PWR_UP", "CMD_PWR_SLEEP", "CMD_PWR_RESUME",
};

}  // namespace

VornaBrokerHelloRequest::VornaBrokerHelloRequest(const Version& version, HelloClientInfo info,
                                                 RequestVariables variables, bool oauthCapable,
                                                 bool smartCardCapable)
    : iVornaBrokerRequest(version),
      info_(std::move(info)),
      variables_(std::move(variables)),
      oauthCapable_(oauthCapable),
      smartCardCapable_(smartCardCapable) {}

void VornaBrokerHelloRequest::buildXmlMessageBody(XmlRequestWriter& out) const {
    out.line("<hello>");
    out.line("<client-info>");
    out.element("product-name", info_.productName);
    out.element("product-version", info_.productVersion);
    out.element("platform", info_.platform);
    out.element("locale", info_.locale);
    out.element("hostname", info_.hostName);
    out.element("serial-number", info_.serialNumber);
    out.element("device-name", info_.hostName);
    out.element("vorna-unique-id", info_.serialNumber);
    out.line("</client-info>");
    out.line("<caps>");
    if (oauthCapable_) out.line("<cap>CAP_OAUTH_PKCE_AUTHENTICATION</cap>");
    if (smartCardCapable_) out.line("<cap>CAP_SMART_CARD</cap>");
    out.line("<cap>CAP_DISCLAIMER_AUTHENTICATION</cap>");
    out.line("<cap>CAP_NO_AUTHENTICATION</cap>");
    out.line("<cap>CAP_DIALOG_AUTHENTICATION</cap>");
    out.line("<cap>CAP_ALTERNATE_PROVISIONING</cap>");
    out.line("<cap>CAP_GATEWAY_PROVISIONING</cap>");
    out.line("</caps>");
    out.line("<server-address>");
    out.element("ip-address", info_.serverIpAddress);
    out.element("hostname", info_.serverHostName);
    out.line("</server-address>");
    writeVariables(out, "client-to-broker-variables", variables_);
    out.line("</hello>");
}

VornaBrokerResourceListRequest::VornaBrokerResourceListRequest(const Version& version,
                                                               bool sendProtocolList,
                                                               std::vector<std::string> protocols)
    : iVornaBrokerRequest(version),
      sendProtocolList_(sendProtocolList),
      protocols_(std::move(protocols)) {}

void VornaBrokerResourceListRequest::buildXmlMessageBody(XmlRequestWriter& out) const {
    out.line("<get-resource-list>");
    out.line("<protocols>");
    if (sendProtocolList_) {
        for (const std::string& protocol : protocols_) out.element("protocol", protocol);
    } else {
        out.line("<protocol>VORNA</protocol>");
    }
    out.line("</protocols>");
    out.line("<resource-types>");
    out.line("<resource-type>DESKTOP</resource-type>");
    out.line("</resource-types>");
    out.line("</get-resource-list>");
}

VornaBrokerAllocateResourceRequest::VornaBrokerAllocateResourceRequest(
    const Version& version, std::string resourceId, AllocateClientInfo info,
    RequestVariables clientToAgentVariables)
    : iVornaBrokerRequest(version),
      resourceId_(std::move(resourceId)),
      info_(std::move(info)),
      variables_(std::move(clientToAgentVariables)) {}

VornaBrokerAllocateResourceRequest::VornaBrokerAllocateResourceRequest(
    const Version& version, AllocateClientInfo info,
    std::unique_ptr<iAuthenticationSessionResponse> answer)
    : iVornaBrokerRequest(version), info_(std::move(info)), answer_(std::move(answer)) {}

void VornaBrokerAllocateResourceRequest::buildXmlMessageBody(XmlRequestWriter& out) const {
    out.line("<allocate-resource>");
    if (!resourceId_.empty()) out.element("resource-id", resourceId_);
    out.element("protocol", info_.protocol);
    out.line("<client-info>");
    if (!info_.timeZoneWindows.empty()) out.element("time-zone-windows", info_.timeZoneWindows);
    out.element("ip-address", info_.ipAddress);
    out.element("mac-address", info_.macAddress);
    writeVariables(out, "client-to-agent-variables", variables_);
    out.line("</client-info>");
    if (answer_) answer_->buildXmlMessage(out);
    out.line("</allocate-resource>");
}

VornaBrokerPerformOperationRequest::VornaBrokerPerformOperationRequest(const Version& version,
                                                                       std::string resourceId,
                                                                       std::int32_t operation)
    : iVornaBrokerRequest(version), resourceId_(std::move(resourceId)), operation_(operation) {}

void VornaBrokerPerformOperationRequest::buildXmlMessageBody(XmlRequestWriter& out) const {
    if (operation_ < 0 || static_cast<std::size_t>(operation_) >= kOperationNames.size())
        broker_assert_fail("VornaBrokerPerformOperationRequest::buildXmlMessageBody", __LINE__);
    out.line("<perform-operation>");
    out.element("resource-id", resourceId_);
    out.line("<operation>" + std::string(kOperationNames[static_cast<std::size_t>(operation_)]) +
             "</operation>");
    out.line("</perform-operation>");
}

void VornaBrokerByeRequest::buildXmlMessageBody(XmlRequestWriter& out) const {
    out.line("<bye/>");
}

VornaBrokerSessionProvisionRequestV21::VornaBrokerSessionProvisionRequestV21(
    SessionProvisionInfo info)
    : iVornaBrokerRequest(kVersion21), info_(std::move(info)) {}

void VornaBrokerSessionProvisionRequestV21::buildXmlMessageBody(XmlRequestWriter& out) const {
    out.line("<session-provision>");
    out.element("jsessionid", info_.jsessionid);
    out.element("gateway-ticket", info_.gatewayTicket);
    out.line("<request-context>");
    out.element("zoda-request-id", info_.zodaRequestId);
    out.line("</request-context>");
    out.line("<client-info>");
    out.element("time-zone-windows", info_.timeZoneWindows);
    out.element("locale", info_.locale);
    out.line("</client-info>");
    out.line("</session-provision>");
}

}  // namespace vorna::broker
