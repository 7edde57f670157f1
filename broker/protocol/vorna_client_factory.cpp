#include "broker/protocol/vorna_client_factory.h"

#include <utility>

#include "broker/protocol/vorna_broker_link.h"
#include "broker/protocol/vorna_log_lists.h"
#include "broker/transport/cert_validator.h"

namespace vorna::broker::client {

std::unique_ptr<iBrokerLink> make_vorna_broker_link(VornaClientOptions options) {
    auto importer = options.importer != nullptr ? std::move(options.importer)
                                                : broker_link::make_certificate_importer();
    auto client = std::make_unique<VornaBrokerLink>(
        make_vorna_xml_logger(), broker_link::make_https_xml_client(),
        std::make_unique<broker_link::cert_validation::CertValidatorHandlerVbp>(),
        std::move(importer));
    client->set_registration_code_converter(std::move(options.registrationCodes));
    if (options.smartCards != nullptr) {
        client->set_smart_card_resource_manager(options.smartCards);
    }
    return client;
}

std::optional<std::vector<Version>> vorna_supported_versions(const iBrokerLink& client) {
    const auto* vorna = dynamic_cast<const VornaBrokerLink*>(&client);
    if (vorna == nullptr) {
        return std::nullopt;
    }
    return vorna->get_supported_versions().supported();
}

bool set_vorna_supported_versions(iBrokerLink& client, std::vector<Version> versions) {
    auto* vorna = dynamic_cast<VornaBrokerLink*>(&client);
    if (vorna == nullptr) {
        return false;
    }
    vorna->set_supported_versions(VersionController(std::move(versions)));
    return true;
}

}  // namespace vorna::broker::client
