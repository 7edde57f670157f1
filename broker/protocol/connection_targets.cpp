#include "broker/protocol/connection_targets.h"

#include "broker/protocol/response_document.h"
#include "broker/protocol/response_result.h"
#include "broker/runtime/broker_log.h"
#include "core/runtime/secure_wipe.h"

namespace vorna::broker {

namespace {

std::optional<VariableMap> variablesOrThrow(std::string_view container, const XmlNode& parent) {
    auto variables = parse_variables(container, parent);
    if (!variables) throw ParsingException(std::move(variables.error()));
    return std::move(*variables);
}

}  // namespace

std::optional<TargetInfo> parse_target(const XmlNode& response) {
    const XmlNode* element = find_child(response, "target");
    if (element == nullptr) return std::nullopt;
    TargetInfo target;
    target.ipAddress = required_child_text(*element, "ip-address");
    target.hostname = required_child_text(*element, "hostname");
    target.sni = required_child_text(*element, "sni");
    target.port = required_child_text(*element, "port");
    target.sessionId = required_child_text(*element, "session-id");
    target.connectTag = required_child_text(*element, "connect-tag");
    if (target.connectTag.empty())
        throw ParsingException(ParsingError::invalidElementValue("connect-tag", ""));
    target.useBrokerAddressAsTarget =
        find_child(*element, "use-broker-address-as-target") != nullptr;
    target.agentToClientVariables = variablesOrThrow("agent-to-client-variables", *element);
    target.certificate = optional_child_text(*element, "certificate");
    target.targetMarkup = optional_child_markup(response, "target").value_or("");
    return target;
}

std::optional<std::vector<AlternateTargetInfo>> parse_alternate_targets(const XmlNode& response) {
    const XmlNode* element = find_child(response, "alternate-targets");
    if (element == nullptr) return std::nullopt;
    std::vector<AlternateTargetInfo> targets;
    for (const XmlNode* entry : children_named(*element, "alternate-target")) {
        const auto ipAddress = optional_child_text(*entry, "ip-address");
        const auto hostname = optional_child_text(*entry, "hostname");
        const auto sni = optional_child_text(*entry, "sni");
        const auto port = optional_child_text(*entry, "port");
        if (!ipAddress || !hostname || !sni || !port) {  // this entry and the later ones go
            broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                              "alternate-target %zu lacks one of ip-address, hostname, sni and "
                              "port: it and the later entries are dropped",
                              targets.size() + 1);
            break;
        }
        targets.push_back({*ipAddress, *hostname, *sni, *port});
    }
    if (targets.empty()) return std::nullopt;
    return targets;
}

std::optional<GatewayTicketInfo> parse_gateway_ticket_info(const XmlNode& response) {
    const XmlNode* element = find_child(response, "gateway-ticket-info");
    if (element == nullptr) return std::nullopt;
    auto ticket = optional_child_text(*element, "gateway-ticket");
    auto creation = optional_child_text(*element, "gt-creation-time");
    auto expiry = optional_child_text(*element, "gt-expiry-time");
    std::optional<GatewayTicketInfo> info;
    if (ticket && creation && expiry) {
        info = GatewayTicketInfo{SecureString(*ticket), std::move(*creation), std::move(*expiry)};
    } else {
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                          "gateway-ticket-info lacks one of gateway-ticket, gt-creation-time and "
                          "gt-expiry-time: the ticket is dropped");
    }
    if (ticket) secure_string_clear(*ticket);  // the reader's copy
    return info;
}

std::optional<std::vector<ProvisionerInfo>> parse_provision_info(const XmlNode& response) {
    const XmlNode* element = find_child(response, "provision-info");
    if (element == nullptr) return std::nullopt;
    std::vector<ProvisionerInfo> provisioners;
    for (const XmlNode* entry : children_named(*element, "provisioner")) {
        ProvisionerInfo provisioner;
        provisioner.provisioningScheme = required_child_text(*entry, "provisioning-scheme");
        provisioner.ipAddress = required_child_text(*entry, "ip-address");
        provisioner.hostname = optional_child_text(*entry, "hostname");
        provisioner.port = required_child_text(*entry, "port");
        provisioner.leafCertificate = required_child_text(*entry, "leaf-certificate");
        provisioner.provisioningVariables = variablesOrThrow("provisioning-variables", *entry);
        provisioners.push_back(std::move(provisioner));
    }
    if (provisioners.empty()) throw ParsingException(ParsingError::missingElement("provisioner"));
    return provisioners;
}

client::cDESKTOP_TARGET to_desktop_target(const TargetInfo& target,
                                          const std::optional<std::string>& gatewaysMarkup,
                                          const std::string& protocol,
                                          const std::optional<SecureString>& brokerSessionKey) {
    client::cDESKTOP_TARGET out;
    out.targetXml = gatewaysMarkup.value_or("") + target.targetMarkup;
    out.targetMarkupAt = out.targetXml.size() - target.targetMarkup.size();
    out.brokerSessionKey = brokerSessionKey;
    out.ipAddress = target.ipAddress;
    out.hostname = target.hostname;
    out.sni = target.sni;
    out.port = target.port;
    out.sessionId = target.sessionId;
    out.connectTag = target.connectTag;
    out.protocol = protocol;
    out.useBrokerAddressAsTarget = target.useBrokerAddressAsTarget;
    if (target.agentToClientVariables) out.agentToClientVariables = *target.agentToClientVariables;
    return out;
}

client::cALTERNATE_TARGET_LIST to_alternate_target_list(
    std::optional<std::vector<AlternateTargetInfo>> list) {
    client::cALTERNATE_TARGET_LIST out;
    if (!list || list->empty()) return out;
    out.present = true;
    out.count = static_cast<std::int32_t>(list->size());
    for (auto& entry : *list) {
        out.entries.push_back({std::move(entry.ipAddress), std::move(entry.hostname),
                               std::move(entry.sni), std::move(entry.port)});
    }
    return out;
}

client::cGATEWAY_TICKET to_gateway_ticket(std::optional<GatewayTicketInfo> ticket) {
    client::cGATEWAY_TICKET out;
    if (!ticket) return out;
    out.present = true;
    out.ticket = std::move(ticket->gatewayTicket);
    out.creationTime = std::move(ticket->creationTime);
    out.expiryTime = std::move(ticket->expiryTime);
    return out;
}

// A newer broker's target may give its ip-address child attributes, and hold elements of its
// own with an ip-address inside: the markup is read as XML, not searched for tags.
bool set_target_ip_address(std::string& targetXml, size_t targetAt, const std::string& address) {
    if (targetAt > targetXml.size()) return false;
    auto document = BrokerResponseDocument::parse(std::string_view(targetXml).substr(targetAt));
    if (!document) return false;
    const XmlNode* target = find_child((*document)->root(), "target");
    const XmlNode* ipAddress = target == nullptr ? nullptr : find_child(*target, "ip-address");
    if (ipAddress == nullptr) return false;
    std::string written;  // holds the connect tag: wiped before it goes
    write_element_markup(*target, written, {ipAddress, address});
    targetXml.replace(targetAt, std::string::npos, written);
    quil_secure_wipe(written.data(), written.size());
    return true;
}

}  // namespace vorna::broker
