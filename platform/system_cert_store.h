// The operating system's certificate stores, by their Windows names: "ROOT" (trusted roots),
// "CA" (intermediate authorities) and "MY" (the user's own certificates with their keys).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::platform {

// A certificate of a store with what the store keeps beside it.
struct SystemCertEntry {
    std::string certificate_pem;
    std::string friendly_name;    // empty when it has none
    std::string private_key_pem;  // empty when the store holds no exportable key for it
};

class ISystemCertStore {
public:
    virtual ~ISystemCertStore() = default;

    // Appends the PEM text of every certificate of the named store, in store order.
    // False when there is no such store or it cannot be read.
    virtual bool enumerate(std::string_view store_name,
                           std::vector<std::string>& pem_certificates) = 0;

    // As enumerate, with each certificate's friendly name and private key. By default the
    // certificates alone.
    virtual bool entries(std::string_view store_name, std::vector<SystemCertEntry>& out) {
        std::vector<std::string> pems;
        if (!enumerate(store_name, pems)) return false;
        for (std::string& pem : pems) out.push_back({std::move(pem), {}, {}});
        return true;
    }
};

// On Linux "ROOT" is the distribution's CA bundle (Debian: ca-certificates), "CA" is empty,
// and "MY" is the user's certificate folder ($XDG_CONFIG_HOME/vorna/certificates, else
// ~/.config/vorna/certificates): every <name>.pem in it, in name order, is one certificate
// whose friendly name is <name> and whose private key, when there is one, is <name>.key.
// bundle_path and personal_folder override those locations.
std::unique_ptr<ISystemCertStore> make_system_cert_store(std::string bundle_path = {},
                                                         std::string personal_folder = {});

}  // namespace vorna::platform
