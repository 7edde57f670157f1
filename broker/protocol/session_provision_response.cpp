#include "broker/protocol/session_provision_response.h"

#include <memory>

namespace vorna::broker {

BrokerResponseResult parse_session_provision_resp(const XmlNode& response, const Version& version) {
    if (element_name(response) != "session-provision-resp") {
        return makeParsingFailure(ParsingError::missingElement("session-provision-resp"));
    }
    auto out = std::make_unique<VornaBrokerSessionProvisionResponse>(version);
    try {
        out->result = parse_result_or_throw(response);
        out->target = parse_target(response);
        out->gateways = optional_child_markup(response, "gateways");
        out->alternateTargets = parse_alternate_targets(response);
        out->gatewayTicket = parse_gateway_ticket_info(response);
        out->protocol = optional_child_text(response, "protocol");
    } catch (const ParsingException& exception) {
        return makeParsingFailure(exception.error());
    }
    return out;
}

}  // namespace vorna::broker
