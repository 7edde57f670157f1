// The elements that say where a session is: target, alternate-targets, gateway-ticket-info
// and provision-info, read into plain records, and their conversion into the blocks of a
// desktop connection result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "broker/protocol/broker_results.h"
#include "broker/protocol/response_reading.h"
#include "broker/runtime/variable_map.h"

namespace vorna::broker {

struct TargetInfo {
    std::string ipAddress;
    std::string hostname;
    std::string sni;
    std::string port;
    std::string sessionId;
    std::string connectTag;
    bool useBrokerAddressAsTarget = false;
    std::optional<VariableMap> agentToClientVariables;
    std::optional<std::string> certificate;
    std::string targetMarkup;  // the target element written back, its texts escaped
};

struct AlternateTargetInfo {
    std::string ipAddress;
    std::string hostname;
    std::string sni;
    std::string port;
};

struct GatewayTicketInfo {
    SecureString gatewayTicket;
    std::string creationTime;
    std::string expiryTime;
};

struct ProvisionerInfo {
    std::string provisioningScheme;
    std::string ipAddress;
    std::optional<std::string> hostname;
    std::string port;
    std::string leafCertificate;
    std::optional<VariableMap> provisioningVariables;
};

// These raise ParsingException; the reader that calls them turns it into its result.
std::optional<TargetInfo> parse_target(const XmlNode& response);
std::optional<std::vector<ProvisionerInfo>> parse_provision_info(const XmlNode& response);
// These never raise: an incomplete entry ends the list, an incomplete ticket is no ticket.
std::optional<std::vector<AlternateTargetInfo>> parse_alternate_targets(const XmlNode& response);
std::optional<GatewayTicketInfo> parse_gateway_ticket_info(const XmlNode& response);

client::cDESKTOP_TARGET to_desktop_target(const TargetInfo& target,
                                          const std::optional<std::string>& gatewaysMarkup,
                                          const std::string& protocol,
                                          const std::optional<SecureString>& brokerSessionKey);
// Writes the target markup of a desktop target's XML (from `targetAt`, after the gateways
// markup, which may hold elements of any name) again with `address` as the text of the
// target's own ip-address child; everything else stays as it was. False, and the XML
// unchanged, when it holds no target with an ip-address child.
bool set_target_ip_address(std::string& targetXml, size_t targetAt, const std::string& address);
client::cALTERNATE_TARGET_LIST to_alternate_target_list(
    std::optional<std::vector<AlternateTargetInfo>> list);
client::cGATEWAY_TICKET to_gateway_ticket(std::optional<GatewayTicketInfo> ticket);

}  // namespace vorna::broker
