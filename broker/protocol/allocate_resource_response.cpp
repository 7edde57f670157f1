#include "broker/protocol/allocate_resource_response.h"

#include <array>
#include <memory>

namespace vorna::broker {

namespace {

constexpr std::array<std::string_view, 15> kAllocationResults{
    "ALLOC_SUCCESSFUL",
    "ALLOC_PENDING_AUTHENTICATION",
    "ALLOC_FAILED_INVALID_PARAMETER",
    "ALLOC_FAILED_NO_USER",
    "ALLOC_FAILED_TO_ALLOCATE_BROKER",
    "ALLOC_FAILED_TO_ALLOCATE_AGENT",
    "ALLOC_FAILED_UNKNOWN_USERNAME_OR_PASSWORD",
    "ALLOC_PENDING_TRY_AGAIN",
    "ALLOC_FAILED_NO_LICENSE",
    "ALLOC_FAILED_LICENSE_SERVER_NOT_REACHABLE",
    "ALLOC_FAILED_LICENSE_TIME_INVALID",
    "ALLOC_FAILED_LICENSE",
    "ALLOC_FAILED_AGENT_FAILED_TO_LOGIN_USER",
    "ALLOC_FAILED_AGENT_FAILED_TO_TAKEOVER",
    "ALLOC_FAILED_TO_ALLOCATE_AGENT_UNSUPPORTED_VERSION",
};

void readSessionChallenge(const XmlNode& element, AuthenticateSession& session) {
    session.method = required_attribute(element, "method");
    if (session.method == "password") {
        session.domains = parse_domains(element);
    } else if (session.method == "smart-card") {
        session.nonce = optional_child_text(element, "nonce");
        if (!session.nonce) {
            std::string apduId = required_child_text(element, "apdu-id");
            const XmlNode* apdu = find_child(element, "apdu");
            if (apdu == nullptr) throw ParsingException(ParsingError::missingElement("apdu"));
            session.smartCardChallenge.emplace(std::move(apduId), element_secure_text(*apdu));
        }
    }
}

void readCommon(const XmlNode& response, VornaBrokerAllocateResourceResponse& out) {
    out.result = parse_result_or_throw(response);
    out.provisioners = parse_provision_info(response);
    out.target = parse_target(response);
    out.gateways = optional_child_markup(response, "gateways");
    out.protocol = optional_child_text(response, "protocol");
    out.alternateTargets = parse_alternate_targets(response);
    out.gatewayTicket = parse_gateway_ticket_info(response);
    out.failReasonStr = optional_child_text(response, "fail-reason-str");
}

bool acceptedResult(const ResponseResult& result) {
    if (is_known_allocation_result(result.resultId)) return true;
    return !result.resultId.empty() && result.resultStr && !result.resultStr->empty();
}

template <typename Response, typename ReadRest>
BrokerResponseResult readAllocation(const XmlNode& response, const Version& version,
                                    ReadRest readRest) {
    if (element_name(response) != "allocate-resource-resp") {
        return makeParsingFailure(ParsingError::missingElement("allocate-resource-resp"));
    }
    auto out = std::make_unique<Response>(version);
    try {
        readCommon(response, *out);
        readRest(*out);
    } catch (const ParsingException& exception) {
        return makeParsingFailure(exception.error());
    }
    if (!acceptedResult(out->result)) {
        return makeParsingFailure(
            ParsingError::invalidElementValue("result-id", out->result.resultId));
    }
    return out;
}

}  // namespace

bool is_known_allocation_result(std::string_view resultId) {
    for (const std::string_view known : kAllocationResults) {
        if (resultId == known) return true;
    }
    return false;
}

std::optional<std::vector<std::string>> parse_domains(const XmlNode& authenticateSession) {
    const XmlNode* domains = find_child(authenticateSession, "domains");
    if (domains == nullptr) return std::nullopt;
    std::vector<std::string> texts;
    for (const XmlNode* domain : children_named(*domains, "domain"))
        texts.push_back(element_text(*domain));
    if (texts.empty()) return std::nullopt;
    return texts;
}

std::optional<AuthenticateSessionV21> parse_authenticate_session_v21(const XmlNode& response) {
    const XmlNode* element = find_child(response, "authenticate-session");
    if (element == nullptr) return std::nullopt;
    AuthenticateSessionV21 session;
    readSessionChallenge(*element, session);
    return session;
}

std::optional<AuthenticateSessionV22> parse_authenticate_session_v22(const XmlNode& response) {
    const XmlNode* element = find_child(response, "authenticate-session");
    if (element == nullptr) return std::nullopt;
    AuthenticateSessionV22 session;
    session.replayCredential = optional_bool_attribute(*element, "replay-credential", false);
    session.encrypt = optional_bool_attribute(*element, "encrypt", true);
    readSessionChallenge(*element, session);
    return session;
}

BrokerResponseResult parse_allocate_resource_resp_v21(const XmlNode& response,
                                                      const Version& version) {
    return readAllocation<VornaBrokerAllocateResourceResponseV21>(
        response, version, [&](VornaBrokerAllocateResourceResponseV21& out) {
            out.authenticateSession = parse_authenticate_session_v21(response);
        });
}

BrokerResponseResult parse_allocate_resource_resp_v22(const XmlNode& response,
                                                      const Version& version) {
    return readAllocation<VornaBrokerAllocateResourceResponseV22>(
        response, version, [&](VornaBrokerAllocateResourceResponseV22& out) {
            out.authenticateSession = parse_authenticate_session_v22(response);
            // A malformed certificate part leaves the list empty; it never fails the answer.
            if (auto certificates = parse_session_certificates(response))
                out.sessionCertificates = std::move(*certificates);
        });
}

}  // namespace vorna::broker
