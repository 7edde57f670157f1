// The operating system's certificate stores, by their Windows names: "ROOT" (trusted roots)
// and "CA" (intermediate authorities).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::platform {

class ISystemCertStore {
public:
    virtual ~ISystemCertStore() = default;

    // Appends the PEM text of every certificate of the named store, in store order.
    // False when there is no such store or it cannot be read.
    virtual bool enumerate(std::string_view store_name,
                           std::vector<std::string>& pem_certificates) = 0;
};

// On Linux "ROOT" is the distribution's CA bundle (Debian: ca-certificates) and "CA" is
// empty; bundle_path overrides the bundle's location.
std::unique_ptr<ISystemCertStore> make_system_cert_store(std::string bundle_path = {});

}  // namespace vorna::platform
