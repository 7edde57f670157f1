// The protocol client of a broker handle, made once from the handle's type tag, with its XML
// logger, certificate validator and its own HTTPS transport.
#include <cstdlib>
#include <memory>
#include <utility>

#include "broker/api/broker_session.h"
#include "broker/api/region_table.h"
#include "broker/api/version_codes.h"
#include "broker/api/view_broker_link.h"
#include "broker/api/view_responses.h"
#include "broker/protocol/vorna_client_factory.h"
#include "broker/runtime/broker_log.h"
#include "broker/transport/cert_validator.h"

namespace vorna::broker {
namespace {

constexpr const char* kLegacySwitch = "ENABLE_LEGACY_VORNA_BROKER_LINK";

bool legacyClientRequested() {
    const char* value = std::getenv(kLegacySwitch);
    return value != nullptr && *value != '\0';
}

std::unique_ptr<iBrokerLink> makeVornaClient() {
    if (legacyClientRequested()) {
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_DEBUG, 0,
                          "Instantiating legacy version of the Vorna Broker Link.");
        broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_ERROR, kBrokerLogFailureCode,
                          "The legacy Vorna Broker Link is not available in this library.");
        return nullptr;
    }
    client::VornaClientOptions options;
    options.registrationCodes = &registration_code_to_broker_address;
    return client::make_vorna_broker_link(std::move(options));
}

std::unique_ptr<iBrokerLink> makeViewClient() {
    return std::make_unique<client::ViewBrokerLink>(
        view::make_view_xml_logger(), broker_link::make_https_xml_client(),
        std::make_unique<broker_link::cert_validation::CertValidatorHandlerView>());
}

}  // namespace

std::unique_ptr<iBrokerLink> create_protocol_client(uint32_t typeTag) {
    switch (typeTag) {
        case VORNA_BROKER_TYPE_VORN:
            return makeVornaClient();
        case VORNA_BROKER_TYPE_VIEW:
            return makeViewClient();
        default:
            return nullptr;
    }
}

int32_t version_code_of(const Version& version) {
    for (const int32_t code : {kVersionCode20, kVersionCode21, kVersionCode22}) {
        if (version_of_code(code) == version) {
            return code;
        }
    }
    return kUnknownVersionCode;
}

std::optional<Version> version_of_code(int32_t code) {
    switch (code) {
        case kVersionCode20:
            return kVersion20;
        case kVersionCode21:
            return kVersion21;
        case kVersionCode22:
            return kVersion22;
        default:
            return std::nullopt;
    }
}

std::vector<Version> supported_versions_of(const client::iBrokerLink* client) {
    if (client == nullptr) {
        return {};
    }
    return client::vorna_supported_versions(*client).value_or(std::vector<Version>{});
}

}  // namespace vorna::broker
