// The modules the session starts without driving them, as this build has them.
#include "core/api/absent_session_managers.h"
#include "core/api/library_managers.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"
#include "core/transport/mgmt_fcc.h"
#include "core/transport/mgmt_hdc.h"
#include "core/transport/mgmt_ufcc.h"
#include "core/transport/mgmt_uhdc.h"
#include "core/transport/sock.h"

namespace vorna::session {
namespace {

#define SESS_INFO(...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_SESS, QUIL_EVENT_LEVEL_INFO, QUIL_OK, __VA_ARGS__)

// A locator that finds nothing: the session then ends as one whose gateways all failed.
class AbsentTargetLocator final : public ITargetLocator {
public:
    std::optional<TargetLocatorResult> run() override { return std::nullopt; }
};

}  // namespace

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

std::unique_ptr<ITargetLocator> LibraryInfrastructure::createTargetLocator(
    const TargetLocatorParams&, SessionGatewayList) {
    return std::make_unique<AbsentTargetLocator>();
}

SessionGatewayList LibraryInfrastructure::parseGatewayList(const std::string& gatewaysXml, bool) {
    if (!gatewaysXml.empty()) SESS_INFO("security gateways: not in this build; none are used");
    return {};
}

}  // namespace vorna::session
