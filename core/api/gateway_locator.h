// The session's target locator over the transport's: the direct bypass and one provider per
// gateway group, asking the gateways over HTTPS with the session tag set in the PRI context,
// and the admitted target handed to the session in its terms.
#pragma once

#include <memory>
#include <string>

#include "core/api/session_managers.h"
#include "core/transport/target_locator.h"

namespace vorna::session {

// Sets `tag` in the PRI context as a direct connection's tag and returns the peer verification
// values and the session ID value it left there (zeros without a PRI context, or for a tag the
// context refuses), under the PRI lock.
transport::TagData bindTagInPri(const std::string& tag);

// The session's view of an admitted target: the session endpoint's address, name, port and
// region, its mode as the connection type, and the target's connect tag.
TargetLocatorResult toSessionTarget(const transport::TargetConnectionParameters& target);

// A locator with the direct provider first when the parameters ask for it, then one provider
// per entry, each asynchronous when the parameters say so, over `network`.
std::unique_ptr<ITargetLocator> makeGatewayLocator(
    const TargetLocatorParams& params, SessionGatewayList gateways,
    std::shared_ptr<transport::IGatewayNetwork> network,
    std::unique_ptr<logging::LoggerBase> logger = nullptr);

}  // namespace vorna::session
