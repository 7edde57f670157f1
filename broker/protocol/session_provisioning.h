// Session provisioning: when an allocation names session provisioners instead of a target,
// the client asks the first one itself. One exchange is one blocking call: resolve the
// provisioner, connect with TLS (accepting only the provisioner's own leaf certificate), post
// a session-provision request, read back a bare XML answer of bounded size. A refused or
// broken connection ends the call at once; a provisioner that stays silent ends it at the
// deadline, measured on the runtime's clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "broker/protocol/broker_results.h"
#include "broker/protocol/connection_targets.h"
#include "broker/protocol/response_document.h"
#include "broker/runtime/secure_string.h"
#include "broker/transport/xml_logger.h"

namespace vorna::broker::client {

// What one exchange with a provisioner needs.
struct SessionProvisioningRequest {
    const ProvisionerInfo& provisioner;
    const std::string& gatewayTicket;
    SecureString cookieValue;  // the broker session's jsessionid
    std::string clientLogId;   // sent as the zoda-request-id
    const std::string& timeZone;
    const std::string& locale;
    XmlLogger* logger;  // may be null: nothing is logged as XML then
};

// A code and, when the exchange completed with a well-formed answer, that answer.
struct SessionProvisioning {
    BrokerResult::eERROR_CODE code = BrokerResult::ERROR_CODE_NONE;
    std::unique_ptr<BrokerResponseDocument> answer;
};

using SessionProvisioner = std::function<SessionProvisioning(const SessionProvisioningRequest&)>;

// Collects a provisioner's answer: complete once the closing root tag has arrived (with
// whatever came in the same piece behind it); refused once it holds more than kMaxBytes
// without that tag. The bytes live in memory that is wiped when released.
class ProvisioningAnswer {
public:
    static constexpr std::size_t kMaxBytes = BrokerResponseDocument::kMaxBytes;
    enum class State { Incomplete, Complete, TooLong };

    State append(std::string_view piece);
    State state() const noexcept { return state_; }
    std::string_view text() const noexcept { return {text_.data(), text_.size()}; }

private:
    SecureString text_;
    State state_ = State::Incomplete;
};

// The DER bytes of a provisioner's leaf certificate given as PEM or as Base64 of its DER;
// empty when the text is neither.
std::string leaf_certificate_der(std::string_view text);

class SessionProvisioningService {
public:
    static constexpr std::int64_t kDeadlineMs = 180000;

    // Blocks the calling thread for the whole exchange. Codes: NONE with the answer;
    // SESSION_PROVISION_TIMEOUT when the deadline passed without a complete answer;
    // SESSION_PROVISION_SERVER_CONNECT_FAILED when the provisioner could not be resolved,
    // reached or verified, or the connection failed or ended before the answer was complete;
    // PROTOCOL_MANGLED_RESPONSE when the answer is too long or not well-formed XML.
    SessionProvisioning run(const SessionProvisioningRequest& request) const;
};

// The library's provisioner: one SessionProvisioningService exchange.
SessionProvisioning run_session_provisioning(const SessionProvisioningRequest& request);

}  // namespace vorna::broker::client
