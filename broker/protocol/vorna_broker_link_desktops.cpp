// VornaBrokerLink: the desktop list, connecting to a desktop, desktop operations and log-out.
#include <algorithm>
#include <utility>

#include "broker/protocol/error_response.h"
#include "broker/protocol/general_requests.h"
#include "broker/protocol/resource_list_response.h"
#include "broker/protocol/response_parser.h"
#include "broker/protocol/response_result.h"
#include "broker/protocol/vorna_broker_link_internal.h"

namespace vorna::broker::client {
namespace {

using link_detail::kShortExchangeMs;
using link_detail::log_error;

}  // namespace

std::string VornaBrokerLink::select_desktop_protocol(const std::string& desktopId) const {
    const auto entry = desktops_.find(desktopId);
    if (entry != desktops_.end()) {
        const std::vector<std::string>& offered = entry->second.protocols;
        for (const std::string& protocol : enabledProtocols_) {
            if (std::find(offered.begin(), offered.end(), protocol) != offered.end()) {
                return protocol;
            }
        }
    }
    return "VORNA";
}

// ---- desktop list -----------------------------------------------------------------------

void VornaBrokerLink::send_get_desktop_list_request(DesktopListCallback callback) {
    desktops_.clear();
    callback = track(std::move(callback), cDESKTOP_LIST_RESULT());
    ErrorHandler onError = [callback](BrokerResult result) {
        callback(std::move(result), cDESKTOP_LIST_RESULT());
    };
    ResponseHandler onResponse = [this, callback](const BrokerResponseDocument& document) {
        handle_get_resource_list_resp(document, callback);
    };
    send_request(
        "desktop list request",
        [&] {
            return std::make_unique<VornaBrokerResourceListRequest>(
                get_request_version(), has_broker_capability("CAP_EXTENDED_PROTOCOLS"),
                enabledProtocols_);
        },
        std::move(onResponse), std::move(onError), kShortExchangeMs);
}

void VornaBrokerLink::handle_get_resource_list_resp(const BrokerResponseDocument& document,
                                                    const DesktopListCallback& callback) {
    if (!callback) {
        broker_assert_fail("VornaBrokerLink::handle_get_resource_list_resp", __LINE__);
    }
    ErrorHandler onError = [callback](BrokerResult result) {
        callback(std::move(result), cDESKTOP_LIST_RESULT());
    };
    BrokerResult result(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE);
    cDESKTOP_LIST_RESULT list;
    const bool taken = take_answer(
        parse_broker_response(document.root()), onError, [&](const iVornaBrokerResponse& answer) {
            const auto* resources =
                dynamic_cast<const VornaBrokerGetResourceListResponse*>(&answer);
            if (resources == nullptr) {
                log_error("Failed to cast response to get resource list response");
                return;
            }
            const std::string& id = resources->resultId();
            if (id == "LIST_SUCCESSFUL") {
                result = BrokerResult(BrokerResult::ERROR_CODE_NONE);
                list = resources->getDesktopList();
                if (list.empty()) {
                    log_error("Desktop list handler: No resources found");
                }
                for (const cDESKTOP_ENTRY& entry : list) {
                    desktops_.insert_or_assign(entry.id,
                                               entry);  // a later entry of the same id wins
                }
            } else if (id == "LIST_FAILED_NO_ENTITLEMENT") {
                result = to_broker_result(resources->resultStr(),
                                          BrokerResult::ERROR_CODE_VM_LIST_NO_ENTITLEMENT);
            } else if (id == "LIST_FAILED_NO_USER") {
                result = to_broker_result(resources->resultStr(),
                                          BrokerResult::ERROR_CODE_INVALID_STATE);
            } else {
                log_error(
                    "Desktop list handler: Broker's result id cannot be recognized by the client");
                result = to_broker_result(resources->resultStr(),
                                          BrokerResult::ERROR_CODE_PROTOCOL_GENERIC);
            }
        });
    if (taken) {
        callback(std::move(result), std::move(list));
    }
}

// ---- connecting to a desktop ------------------------------------------------------------

void VornaBrokerLink::send_connect_to_desktop(const std::string& desktopId,
                                              const VariableMap& clientToAgentVariables,
                                              ConnectionCallback callback, std::int64_t timeoutMs) {
    keptTarget_.protocol = select_desktop_protocol(desktopId);
    // The agent of another allocation is no recipient for this one's credentials: only an
    // answer to this allocation names its agent's certificate, and only its answer can say
    // that its resource refuses sealed credentials.
    agentCertificate_.reset();
    resourceAccepts22Credentials_ = true;
    callback = track(std::move(callback), cDESKTOP_CONNECTION_RESULT());
    ErrorHandler onError = [callback](BrokerResult result) {
        callback(std::move(result), cDESKTOP_CONNECTION_RESULT());
    };
    ResponseHandler onResponse = [this, callback](const BrokerResponseDocument& document) {
        handle_allocate_resource_resp(document, callback);
    };
    send_request(
        "allocate resource request",
        [&] {
            return std::make_unique<VornaBrokerAllocateResourceRequest>(
                get_request_version(), desktopId,
                AllocateClientInfo{keptTarget_.protocol, timeZone_, localIpAddress_, macAddress_},
                clientToAgentVariables);
        },
        std::move(onResponse), std::move(onError), timeoutMs);
}

// ---- desktop operations -----------------------------------------------------------------

void VornaBrokerLink::send_perform_desktop_operation(const std::string& desktopId,
                                                     eVORNA_BROKER_DESKTOP_CMD operation,
                                                     DesktopOperationCallback callback) {
    callback = track(std::move(callback), operation);
    ErrorHandler onError = [callback, operation](BrokerResult result) {
        callback(std::move(result), operation);
    };
    if (operation < DESKTOP_CMD_OS_RESTART || operation > DESKTOP_CMD_PWR_RESUME) {
        // No operation word exists for it: refused before anything is written.
        log_error("Desktop operation refused: unknown operation code " + std::to_string(operation));
        onError(BrokerResult(BrokerResult::ERROR_CODE_INVALID_PARAMS, {}, kDetectedByClient));
        return;
    }
    ResponseHandler onResponse = [this, callback,
                                  operation](const BrokerResponseDocument& document) {
        handle_perform_desktop_operation(document, callback, operation);
    };
    send_request(
        "desktop operation request",
        [&] {
            return std::make_unique<VornaBrokerPerformOperationRequest>(get_request_version(),
                                                                        desktopId, operation);
        },
        std::move(onResponse), std::move(onError), kShortExchangeMs);
}

void VornaBrokerLink::handle_perform_desktop_operation(const BrokerResponseDocument& document,
                                                       const DesktopOperationCallback& callback,
                                                       eVORNA_BROKER_DESKTOP_CMD operation) {
    if (!callback) {
        broker_assert_fail("VornaBrokerLink::handle_perform_desktop_operation", __LINE__);
    }
    ErrorHandler onError = [callback, operation](BrokerResult result) {
        callback(std::move(result), operation);
    };
    BrokerResult result(BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE);
    const bool taken = take_answer(
        parse_broker_response(document.root()), onError, [&](const iVornaBrokerResponse& answer) {
            const auto* performed =
                dynamic_cast<const VornaBrokerPerformOperationResponse*>(&answer);
            if (performed == nullptr) {
                log_error("Failed to cast response to perform operation response");
                return;
            }
            static const std::pair<const char*, BrokerResult::eERROR_CODE> kFailures[] = {
                {"OP_FAILED_INVALID_PARAMETER", BrokerResult::ERROR_CODE_INVALID_PARAMS},
                {"OP_FAILED_NO_USER", BrokerResult::ERROR_CODE_INVALID_STATE},
                {"OP_FAILED_OPERATION_NOT_SUPPORTED",
                 BrokerResult::ERROR_CODE_OPERATION_NOT_SUPPORTED},
                {"OP_FAILED_TO_EXECUTE", BrokerResult::ERROR_CODE_OPERATION_FAILED_TO_EXECUTE},
            };
            const std::string& id = performed->resultId();
            if (id == "OP_SUCCESSFUL") {
                result = BrokerResult(BrokerResult::ERROR_CODE_NONE);
                return;
            }
            for (const auto& [name, code] : kFailures) {
                if (id == name) {
                    result = to_broker_result(performed->resultStr(), code);
                    return;
                }
            }
            log_error(
                "Desktop operation handler: Broker's result id cannot be recognized by the client");
            result = BrokerResult(BrokerResult::ERROR_CODE_PROTOCOL_GENERIC);
        });
    if (taken) {
        callback(std::move(result), operation);
    }
}

// ---- log-out ----------------------------------------------------------------------------

void VornaBrokerLink::send_do_logout(ResultCallback callback) {
    // A goodbye that fails, or that the broker answers with an error, is reported as such.
    callback = track(std::move(callback));
    ErrorHandler onError = [callback](BrokerResult result) { callback(std::move(result)); };
    ResponseHandler onResponse = [this, callback](const BrokerResponseDocument& document) {
        handle_do_logout(document, callback);
    };
    send_request(
        "log-out request",
        [&] { return std::make_unique<VornaBrokerByeRequest>(get_request_version()); },
        std::move(onResponse), std::move(onError), kShortExchangeMs);
}

void VornaBrokerLink::handle_do_logout(const BrokerResponseDocument& document,
                                       const ResultCallback& callback) {
    if (!callback) {
        broker_assert_fail("VornaBrokerLink::handle_do_logout", __LINE__);
    }
    // The goodbye's own answer is not examined; only an error answer is read.
    const auto header = parse_response_header(document.root());
    if (header && element_name(*header->response) == "error-resp") {
        ErrorHandler onError = [callback](BrokerResult result) { callback(std::move(result)); };
        if (!check_response(parse_error_resp(*header->response, header->version), onError)) {
            return;  // reported
        }
    }
    callback(BrokerResult(BrokerResult::ERROR_CODE_NONE));
}

}  // namespace vorna::broker::client
