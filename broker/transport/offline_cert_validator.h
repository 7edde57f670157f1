// Verifies a leaf certificate given as PEM text against a CA list, outside any handshake.
#pragma once

#include <openssl/x509_vfy.h>

#include <functional>
#include <string_view>

#include "broker/transport/cert_chain.h"

namespace broker_link::cert_validation {

class OfflineCertValidator {
public:
    using Callback = std::function<bool(bool verified, X509_STORE_CTX* context,
                                        Security::cX509_CERT_CHAIN ca_list)>;

    // Stores one CA certificate at index 0 of the list; false when the text holds none.
    bool set_ca_pem(std::string_view pem);
    void set_ca_list(Security::cX509_CERT_CHAIN list) { ca_list_ = std::move(list); }
    // Adds every certificate of the list that parses to the store.
    void add_to_store(X509_STORE* store) const;

    // True when the leaf chains to the list (or what the callback answers, when one is set).
    // Throws std::runtime_error when the text holds no PEM certificate.
    bool validate(std::string_view leaf_pem, const Callback& callback = {}) const;

private:
    Security::cX509_CERT_CHAIN ca_list_;
};

}  // namespace broker_link::cert_validation
