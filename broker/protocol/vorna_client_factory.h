// Making a Vorna broker-protocol client and reaching its version list through the client
// interface, for code outside this folder that holds only an iBrokerLink.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/protocol/broker_link_interface.h"
#include "broker/protocol/version.h"
#include "broker/transport/certificate_importer.h"
#include "broker/transport/quil_iccrm.h"

namespace vorna::broker::client {

struct VornaClientOptions {
    // "https://" + registration code -> broker address; none converts no code.
    std::function<std::string(const std::string&)> registrationCodes;
    // Where the CA list comes from; null: the system's stores.
    std::unique_ptr<broker_link::CertificateImporter> importer;
    // The card layer of smart-card log-on; null: the library's resource manager.
    const quil_iccrm_api* smartCards = nullptr;
};

// The client with its XML logger, its own HTTPS transport and the broker certificate check.
std::unique_ptr<iBrokerLink> make_vorna_broker_link(VornaClientOptions options);

// The versions a Vorna client offers; nothing for any other client.
std::optional<std::vector<Version>> vorna_supported_versions(const iBrokerLink& client);
// Replaces them. False for any other client; throws std::system_error when the list is
// refused (an empty one).
bool set_vorna_supported_versions(iBrokerLink& client, std::vector<Version> versions);

}  // namespace vorna::broker::client
