// The modules the session starts without driving them, as this build has them, and the
// security gateways a connect text names.
#include "core/api/absent_session_managers.h"
#include "core/api/gateway_list.h"
#include "core/api/gateway_locator.h"
#include "core/api/library_managers.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"
#include "core/transport/mgmt_fcc.h"
#include "core/transport/mgmt_hdc.h"
#include "core/transport/mgmt_ufcc.h"
#include "core/transport/mgmt_uhdc.h"
#include "core/transport/sock.h"

#define SESS_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_SESS, level, code, __VA_ARGS__)

namespace vorna::session {

int32_t LibraryInfrastructure::sockInit() {
    const int32_t result = quil_sock_init();
    sockStarted_ = result == QUIL_OK;
    return result;
}

void LibraryInfrastructure::sockExit() {
    if (sockStarted_) quil_sock_exit();
    sockStarted_ = false;
}

int32_t LibraryInfrastructure::fccInit() {
    return quil_mgmt_fcc_init();
}
void LibraryInfrastructure::fccExit() {
    quil_mgmt_fcc_exit();
}
int32_t LibraryInfrastructure::ufccInit() {
    return quil_mgmt_ufcc_init();
}
void LibraryInfrastructure::ufccExit() {
    quil_mgmt_ufcc_exit();
}
int32_t LibraryInfrastructure::hdcInit() {
    return quil_mgmt_hdc_init();
}
void LibraryInfrastructure::hdcExit() {
    quil_mgmt_hdc_exit();
}
int32_t LibraryInfrastructure::uhdcInit() {
    return quil_mgmt_uhdc_init();
}
void LibraryInfrastructure::uhdcExit() {
    quil_mgmt_uhdc_exit();
}

std::shared_ptr<IMgmtCollaboration> LibraryInfrastructure::createCollaboration() {
    return std::make_shared<AbsentCollaboration>();
}

// The gateways are asked over HTTPS, each probe setting its gateway's connect tag in the PRI
// context so that the certificate check can use what the tag decodes to.
std::unique_ptr<ITargetLocator> LibraryInfrastructure::createTargetLocator(
    const TargetLocatorParams& params, SessionGatewayList gateways) {
    return makeGatewayLocator(params, std::move(gateways),
                              transport::makeGatewayNetwork(bindTagInPri));
}

SessionGatewayList LibraryInfrastructure::parseGatewayList(const std::string& gatewaysXml,
                                                           bool keepDuplicates) {
    SessionGatewayList gateways;
    std::string error;
    if (!readGatewayList(gatewaysXml, keepDuplicates, gateways, error)) {
        SESS_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG, "%s", error.c_str());
    }
    return gateways;
}

}  // namespace vorna::session
