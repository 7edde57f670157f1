#include "broker/api/broker_session.h"

#include "broker/api/vorna_broker.h"

namespace vorna::broker {

BrokerSession::BrokerSession(uint32_t typeTag) {
    // Only the Vorna broker protocol and the View XML API have protocol clients; a host
    // named directly or a registration code is no broker to talk to.
    if (typeTag == VORNA_BROKER_TYPE_VORN || typeTag == VORNA_BROKER_TYPE_VIEW) {
        protocolTag_ = typeTag;
    }
}

}  // namespace vorna::broker
