#include "core/api/gateway_locator.h"

#include <cstring>
#include <utility>

#include "core/api/gateway_list.h"
#include "core/api/pri.h"

namespace vorna::session {
namespace {

class GatewayLocator final : public ITargetLocator {
public:
    explicit GatewayLocator(std::unique_ptr<transport::TargetLocator> locator)
        : locator_(std::move(locator)) {}

    std::optional<TargetLocatorResult> run() override {
        std::optional<transport::TargetConnectionParameters> admitted = locator_->run();
        if (!admitted) return std::nullopt;
        return toSessionTarget(*admitted);
    }

private:
    std::unique_ptr<transport::TargetLocator> locator_;
};

}  // namespace

transport::TagData bindTagInPri(const std::string& tag) {
    transport::TagData data;
    if (!quil_pri_is_initialized()) return data;
    static_assert(sizeof data.digest == QUIL_PRI_PEER_VERIFICATION_SIZE);
    static_assert(sizeof data.value == QUIL_PRI_SESSION_ID_VALUE_SIZE);
    const std::string bounded = tag.substr(0, QUIL_PRI_TAG_SIZE - 1);
    quil_pri_ctxt_lock();
    quil_pri_ctxt* ctxt = quil_pri_ctxt_get();
    // A tag that does not decode leaves the values of the tag set before it, which belong to
    // another target's certificate: such a tag gives no digest to match.
    if (quil_pri_client_set_tag(ctxt, bounded.c_str(), false) == QUIL_OK) {
        std::memcpy(data.digest.data(), ctxt->peer_verification, data.digest.size());
        std::memcpy(data.value.data(), ctxt->session_id_value, data.value.size());
    }
    quil_pri_ctxt_unlock();
    return data;
}

TargetLocatorResult toSessionTarget(const transport::TargetConnectionParameters& target) {
    TargetLocatorResult result;
    result.sessionTag = target.connectTag;
    result.hasEndpointInfo = target.sessionEndpoint.has_value();
    if (const auto& endpoint = target.sessionEndpoint) {
        result.endpointAddress = endpoint->ipAddress;
        result.fqdn = endpoint->hostname;
        result.port = endpoint->port;
        result.region = endpoint->region;
        result.connectionType = static_cast<uint32_t>(endpoint->mode);
    }
    return result;
}

std::unique_ptr<ITargetLocator> makeGatewayLocator(
    const TargetLocatorParams& params, SessionGatewayList gateways,
    std::shared_ptr<transport::IGatewayNetwork> network,
    std::unique_ptr<logging::LoggerBase> logger) {
    transport::TargetLocatorBuilder builder(std::move(network));
    builder.setDirectBypass(params.directBypass);
    builder.setAsynchronous(params.asyncTargetDiscovery);
    if (logger) builder.setLogger(std::move(logger));
    return std::make_unique<GatewayLocator>(
        builder.createTargetLocator(toGatewayGroups(std::move(gateways))));
}

}  // namespace vorna::session
