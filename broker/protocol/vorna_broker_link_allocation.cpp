// VornaBrokerLink: what an allocate-resource answer becomes. A desktop that was allocated
// gives its target (provisioned first when the broker says so, its host name resolved);
// a pending allocation asks for a password or has the smart card answer the broker; every
// other answer is a failure of its own code. The callback is called once per answer, or
// handed on to the follow-up request of a smart-card step.
#include <boost/asio/ip/address.hpp>

#include <utility>

#include "broker/protocol/allocate_resource_response.h"
#include "broker/protocol/connection_targets.h"
#include "broker/protocol/response_parser.h"
#include "broker/protocol/response_result.h"
#include "broker/protocol/session_provision_response.h"
#include "broker/protocol/vorna_broker_link_internal.h"

namespace vorna::broker::client {
namespace {

using link_detail::log_error;

void log_info(const std::string& text) {
    link_detail::log_text(BROKER_LOG_INFO, 0, text);
}
void log_debug(const std::string& text) {
    link_detail::log_text(BROKER_LOG_DEBUG, 0, text);
}

bool is_address_literal(const std::string& text) {
    boost::system::error_code error;
    boost::asio::ip::make_address(text, error);
    return !error;
}

std::string result_str(const VornaBrokerAllocateResourceResponse& answer) {
    return answer.result.resultStr.value_or(std::string());
}

// The broker's answer cannot be acted on: the line goes to the log, the failure to the caller.
void report_mangled(const ConnectionCallback& callback, const std::string& line) {
    log_error(line);
    callback(BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE),
             cDESKTOP_CONNECTION_RESULT());
}

// A session through security gateways, or to the broker's own address, never connects to
// the target's address: the gateway resolves that name, or nobody needs to.
bool reached_without_target_address(const cDESKTOP_TARGET& target) {
    const bool throughGateways = target.targetMarkupAt > 0;  // gateways markup comes first
    return throughGateways || target.useBrokerAddressAsTarget;
}

}  // namespace

void VornaBrokerLink::set_session_provisioner(SessionProvisioner provisioner) {
    sessionProvisioner_ =
        provisioner ? std::move(provisioner) : SessionProvisioner(&run_session_provisioning);
}

void VornaBrokerLink::handle_allocate_resource_resp(const BrokerResponseDocument& document,
                                                    const ConnectionCallback& callback) {
    if (!callback) {
        broker_assert_fail("VornaBrokerLink::handle_allocate_resource_resp", __LINE__);
    }
    ErrorHandler onError = [callback](BrokerResult result) {
        callback(std::move(result), cDESKTOP_CONNECTION_RESULT());
    };
    auto fail = [&callback](BrokerResult result) {
        callback(std::move(result), cDESKTOP_CONNECTION_RESULT());
    };
    const BrokerResponseResult answer = parse_broker_response(document.root());
    if (!check_response(answer, onError)) {
        smartCard_.reset();
        return;
    }
    const iVornaBrokerResponse& response = **answer;
    const bool v22 = response.version().usesV22Forms();  // the rule that chose the reader
    const auto* v22Answer = dynamic_cast<const VornaBrokerAllocateResourceResponseV22*>(&response);
    const auto* v21Answer = dynamic_cast<const VornaBrokerAllocateResourceResponseV21*>(&response);
    const VornaBrokerAllocateResourceResponse* allocation =
        v22 ? static_cast<const VornaBrokerAllocateResourceResponse*>(v22Answer) : v21Answer;
    if (allocation == nullptr) {
        log_error(
            "Allocate resource response: Failed to cast response to allocate resource response");
        smartCard_.reset();
        fail(BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE));
        return;
    }
    if (v22Answer != nullptr && !v22Answer->sessionCertificates.empty()) {
        std::unique_ptr<SessionCertificateKey> key =
            load_session_certificate_key(v22Answer->sessionCertificates);
        agentCertificate_.reset(key && key->certificate ? key->certificate.release() : nullptr);
    }
    const std::string& id = allocation->result.resultId;
    log_info("Allocate resource response: Result is " + id + " (" + result_str(*allocation) + ")");

    if (id == "ALLOC_SUCCESSFUL") {
        smartCard_.reset();
        handle_allocation_granted(*allocation, callback);
        return;
    }
    if (id == "ALLOC_PENDING_AUTHENTICATION") {
        handle_allocation_pending(*allocation, v21Answer, v22Answer, callback);
        return;
    }
    smartCard_.reset();
    fail(allocation_failure(*allocation));
}

void VornaBrokerLink::handle_allocation_granted(
    const VornaBrokerAllocateResourceResponse& allocation, const ConnectionCallback& callback) {
    if (allocation.provisioners) {
        provision_session(*allocation.provisioners, callback);
        return;
    }
    if (!allocation.target) {
        log_error("Allocate resource response: <target> node missing or invalid");
        callback(BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE),
                 cDESKTOP_CONNECTION_RESULT());
        return;
    }
    take_target(*allocation.target, allocation.gateways, allocation.protocol,
                allocation.alternateTargets, allocation.gatewayTicket);
    log_info("Allocate resource response: Handling <allocate-resource-resp> with target ip-addr=" +
             keptTarget_.ipAddress + " port=" + keptTarget_.port);
    finish_allocation(callback);
}

void VornaBrokerLink::handle_allocation_pending(
    const VornaBrokerAllocateResourceResponse& allocation,
    const VornaBrokerAllocateResourceResponseV21* v21Answer,
    const VornaBrokerAllocateResourceResponseV22* v22Answer, const ConnectionCallback& callback) {
    const AuthenticateSession* session = nullptr;
    if (v22Answer != nullptr && v22Answer->authenticateSession) {
        session = &*v22Answer->authenticateSession;
        resourceAccepts22Credentials_ = v22Answer->authenticateSession->encrypt;
        if (!resourceAccepts22Credentials_ && !versions_.is_supported(kVersion21)) {
            broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                              "Resource does not support broker protocol version '%s'.", "2.2.0");
            callback(createUnsupportedVersionResult(allocation), cDESKTOP_CONNECTION_RESULT());
            return;
        }
    } else if (v21Answer != nullptr && v21Answer->authenticateSession) {
        session = &*v21Answer->authenticateSession;
    }
    continue_pending_allocation(allocation, session, callback);
}

BrokerResult VornaBrokerLink::allocation_failure(
    const VornaBrokerAllocateResourceResponse& answer) const {
    static const std::pair<const char*, BrokerResult::eERROR_CODE> kFailures[] = {
        {"ALLOC_PENDING_TRY_AGAIN",
         BrokerResult::ERROR_CODE_CONNECT_DESKTOP_ALLOC_PENDING_TRY_AGAIN},
        {"ALLOC_FAILED_UNKNOWN_USERNAME_OR_PASSWORD",
         BrokerResult::ERROR_CODE_CONNECT_DESKTOP_UNKNOWN_USERNAME_PASSWORD},
        {"ALLOC_FAILED_INVALID_PARAMETER",
         BrokerResult::ERROR_CODE_CONNECT_DESKTOP_INVALID_PARAMETER},
        {"ALLOC_FAILED_NO_USER", BrokerResult::ERROR_CODE_CONNECT_DESKTOP_NO_USER},
        {"ALLOC_FAILED_TO_ALLOCATE_BROKER", BrokerResult::ERROR_CODE_CONNECT_DESKTOP_LAUNCH_FAILED},
        {"ALLOC_FAILED_TO_ALLOCATE_AGENT", BrokerResult::ERROR_CODE_CONNECT_DESKTOP_LAUNCH_FAILED},
    };
    const std::string& id = answer.result.resultId;
    for (const auto& [name, code] : kFailures) {
        if (id == name) {
            return BrokerResult(code, result_str(answer));
        }
    }
    if (id == "ALLOC_FAILED_NO_LICENSE") {
        return BrokerResult(
            BrokerResult::ERROR_CODE_CONNECT_DESKTOP_NO_LICENSE,
            "Vorna Agent has no available licenses to launch the remote session.\n\n" +
                result_str(answer));
    }
    if (id == "ALLOC_FAILED_TO_ALLOCATE_AGENT_UNSUPPORTED_VERSION") {
        return createUnsupportedVersionResult(answer);
    }
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                      "Desktop connect handler: Result id %s is not known", id.c_str());
    return BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, result_str(answer));
}

void VornaBrokerLink::continue_pending_allocation(const VornaBrokerAllocateResourceResponse& answer,
                                                  const AuthenticateSession* session,
                                                  const ConnectionCallback& callback) {
    if (session == nullptr) {
        smartCard_.reset();
        report_mangled(callback, "Allocate resource response: <authenticate-session> node invalid");
        return;
    }
    if (session->method == "password") {
        // The caller answers with send_alloc_pending_password; the card, if any, stays.
        cDESKTOP_CONNECTION_RESULT result;
        result.pendingPasswordDomains = session->domains.value_or(std::vector<std::string>());
        callback(BrokerResult(BrokerResult::ERROR_CODE_CONNECT_DESKTOP_ALLOC_PENDING_AUTH,
                              result_str(answer)),
                 std::move(result));
        return;
    }
    if (session->method == "smart-card") {
        continue_smart_card_allocation(*session, callback);
        return;
    }
    smartCard_.reset();
    report_mangled(callback, "Allocate resource response: Invalid <authenticate-session> method " +
                                 session->method);
}

void VornaBrokerLink::continue_smart_card_allocation(const AuthenticateSession& session,
                                                     const ConnectionCallback& callback) {
    if (!session.nonce && !session.smartCardChallenge) {
        report_mangled(callback,
                       "Allocate resource response: Invalid smart card APDU sent from the broker");
        return;
    }
    if (!smartCard_) {
        // A card step without a card log-on before it: nothing can answer the broker.
        report_mangled(
            callback,
            "Allocate resource response: No smart card for the smart card step of the broker");
        return;
    }
    if (session.nonce) {
        answer_smart_card_nonce(*session.nonce, callback);
    } else {
        relay_smart_card_challenge(*session.smartCardChallenge, callback);
    }
}

void VornaBrokerLink::answer_smart_card_nonce(const std::string& nonce,
                                              const ConnectionCallback& callback) {
    const std::string signature = smartCard_->sign_nonce(nonce);
    if (signature.empty() && smartCard_->pin_rejected()) {
        log_error(
            "Allocate resource response: the smart card has rejected the PIN; the nonce is "
            "not signed");
        callback(BrokerResult(BrokerResult::ERROR_CODE_AUTH_FAILED_ACCESS_DENIED),
                 cDESKTOP_CONNECTION_RESULT());
        return;
    }
    if (end_if_cancelled(callback)) {
        return;  // the card stays, as when the step's own request is cancelled
    }
    send_smart_card_nonce_step(signature, callback);  // still this allocation's
    hand_on_cancel();
}

void VornaBrokerLink::relay_smart_card_challenge(
    const std::pair<std::string, SecureString>& challenge, const ConnectionCallback& callback) {
    const auto& [apduId, apdu] = challenge;
    const crypto::SecureString cardAnswer = smartCard_->relay_apdu(apdu);
    if (end_if_cancelled(callback)) {
        return;
    }
    send_smart_card_apdu_step(apduId, SecureString(cardAnswer.data(), cardAnswer.size()), callback);
    hand_on_cancel();
}

void VornaBrokerLink::take_target(const TargetInfo& target,
                                  const std::optional<std::string>& gateways,
                                  const std::optional<std::string>& protocol,
                                  std::optional<std::vector<AlternateTargetInfo>> alternateTargets,
                                  std::optional<GatewayTicketInfo> gatewayTicket) {
    std::optional<SecureString> sessionKey;
    if (credentialKeys_ && resourceAccepts22Credentials_) {
        sessionKey = credentialKeys_->get_key_base64();
    }
    keptTarget_ = to_desktop_target(target, gateways, protocol.value_or(std::string()), sessionKey);
    keptAlternateTargets_ = to_alternate_target_list(std::move(alternateTargets));
    keptGatewayTicket_ = to_gateway_ticket(std::move(gatewayTicket));
    targetReady_ = true;
}

cDESKTOP_CONNECTION_RESULT VornaBrokerLink::kept_connection_result() const {
    cDESKTOP_TARGET target = keptTarget_;
    cGATEWAY_TICKET ticket = keptGatewayTicket_;
    cALTERNATE_TARGET_LIST alternates = keptAlternateTargets_;
    return cDESKTOP_CONNECTION_RESULT(std::move(target), std::move(ticket), std::move(alternates),
                                      targetReady_);
}

void VornaBrokerLink::finish_allocation(const ConnectionCallback& callback) {
    if (is_address_literal(keptTarget_.ipAddress)) {
        callback(BrokerResult(BrokerResult::ERROR_CODE_NONE), kept_connection_result());
        return;
    }
    if (end_if_cancelled(callback)) {
        return;
    }
    const std::string name = keptTarget_.ipAddress;
    log_debug("Allocate resource response: " + name +
              " is not a valid IP address, attempting to resolve it...");
    transport_->resolve_name(name, [this, name, callback](const std::string& address) {
        // A cancel aborts the lookup, which then answers with no address: that is no name
        // this machine failed to resolve. One that came just before the lookup began was
        // dropped by the transport, and the name may resolve. Either way the allocation ends
        // cancelled.
        if (cancel_requested()) {
            log_info("Allocate resource response: cancelled while resolving " + name);
            callback(BrokerResult(BrokerResult::ERROR_CODE_CANCELLED),
                     cDESKTOP_CONNECTION_RESULT());
            return;
        }
        if (!is_address_literal(address)) {
            log_error("Allocate resource response: Failed to resolve " + name +
                      " to a valid IP address");
            if (reached_without_target_address(keptTarget_)) {
                // The target keeps its name: the session does not need this machine to resolve it.
                callback(BrokerResult(BrokerResult::ERROR_CODE_NONE), kept_connection_result());
                return;
            }
            // A direct connection could not reach a host by a name this machine cannot resolve.
            callback(BrokerResult(BrokerResult::ERROR_CODE_CONNECT_RESOLVE_FAILED),
                     cDESKTOP_CONNECTION_RESULT());
            return;
        }
        log_debug("Allocate resource response: Successfully resolved " + name + " to IP address " +
                  address);
        keptTarget_.ipAddress = address;
        if (!set_target_ip_address(keptTarget_.targetXml, keptTarget_.targetMarkupAt, address)) {
            log_error(
                "Allocate resource response: <target> markup without <ip-address>; left "
                "unchanged");
        }
        callback(BrokerResult(BrokerResult::ERROR_CODE_NONE), kept_connection_result());
    });
}

bool VornaBrokerLink::end_if_cancelled(const ConnectionCallback& callback) const {
    if (!cancel_requested()) {
        return false;
    }
    log_info("Allocate resource response: cancelled before the next request of the allocation");
    callback(BrokerResult(BrokerResult::ERROR_CODE_CANCELLED), cDESKTOP_CONNECTION_RESULT());
    return true;
}

void VornaBrokerLink::provision_session(const std::vector<ProvisionerInfo>& provisioners,
                                        const ConnectionCallback& callback) {
    if (provisioners.empty()) {
        report_mangled(callback,
                       "Allocate resource response: <provisioner> node missing or invalid");
        return;
    }
    const ProvisionerInfo& provisioner = provisioners.front();
    const bool hasVariables =
        provisioner.provisioningVariables && !provisioner.provisioningVariables->empty();
    const auto ticket =
        hasVariables ? provisioner.provisioningVariables->find(0) : VariableMap::const_iterator();
    if (!hasVariables || ticket == provisioner.provisioningVariables->end()) {
        report_mangled(
            callback,
            "Allocate resource response: <provisioning-variables> node missing or invalid");
        return;
    }
    if (end_if_cancelled(callback)) {
        return;
    }
    const std::string& gatewayTicket = ticket->second.value;
    // The ticket admits to the session: it never goes to the log.
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0,
                      "Allocate resource response: Session provisioner scheme=%s, ip=%s, "
                      "hostname=%s, port=%s, cert=%s ",
                      provisioner.provisioningScheme.c_str(), provisioner.ipAddress.c_str(),
                      provisioner.hostname.value_or(std::string()).c_str(),
                      provisioner.port.c_str(), provisioner.leafCertificate.c_str());
    SessionProvisioning outcome = sessionProvisioner_(SessionProvisioningRequest{
        provisioner, gatewayTicket, transport_->get_first_cookie_value(),
        transport_->get_client_log_id(), timeZone_, locale_, logger_.get()});
    // The provisioning blocks the loop: a cancel made meanwhile reached no request.
    if (end_if_cancelled(callback)) {
        return;
    }
    if (!outcome.answer) {
        broker_log_printf(
            BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
            "Allocate resource response: Session provisioning request failed with error %d",
            static_cast<int>(outcome.code));
        callback(BrokerResult(outcome.code), cDESKTOP_CONNECTION_RESULT());
        return;
    }
    take_provisioned_target(*outcome.answer, callback);
}

void VornaBrokerLink::take_provisioned_target(const BrokerResponseDocument& document,
                                              const ConnectionCallback& callback) {
    ErrorHandler onError = [callback](BrokerResult result) {
        callback(std::move(result), cDESKTOP_CONNECTION_RESULT());
    };
    const BrokerResponseResult answer = parse_broker_response(document.root());
    if (!check_response(answer, onError)) {
        return;
    }
    const auto* provisioned = dynamic_cast<const VornaBrokerSessionProvisionResponse*>(&**answer);
    if (provisioned == nullptr) {
        report_mangled(
            callback,
            "Allocate resource response: Failed to cast response to session provision response");
        return;
    }
    const std::string& id = provisioned->result.resultId;
    if (id != kSessionProvisionSuccessful) {
        const std::string text = provisioned->result.resultStr.value_or(std::string());
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                          "Allocate resource response: Session provisioning request failed with "
                          "result %s (%s)",
                          id.c_str(), text.c_str());
        callback(to_broker_result(provisioned->result.resultStr,
                                  BrokerResult::ERROR_CODE_SESSION_PROVISION_FAILED),
                 cDESKTOP_CONNECTION_RESULT());
        return;
    }
    if (!provisioned->target) {
        report_mangled(
            callback,
            "Allocate resource response: Session provisioning response <target> node missing or "
            "invalid");
        return;
    }
    take_target(*provisioned->target, provisioned->gateways, provisioned->protocol,
                provisioned->alternateTargets, provisioned->gatewayTicket);
    log_info("Allocate resource response: Handling target with IP address " +
             keptTarget_.ipAddress + " and port " + keptTarget_.port);
    finish_allocation(callback);
}

}  // namespace vorna::broker::client
