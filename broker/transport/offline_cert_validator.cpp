#include "broker/transport/offline_cert_validator.h"

#include <stdexcept>

#include "broker/transport/tls_handles.h"
#include "broker/transport/transport_log.h"

namespace broker_link::cert_validation {

bool OfflineCertValidator::set_ca_pem(std::string_view pem) {
    Security::cX509_CERT_CHAIN list = ca_list_;
    if (!list.set_cert(0, pem)) {
        return false;
    }
    ca_list_ = std::move(list);
    return true;
}

void OfflineCertValidator::add_to_store(X509_STORE* store) const {
    for (size_t index = 0; index < ca_list_.size(); ++index) {
        tls::X509Ptr cert = tls::parse_der(ca_list_.der(index));
        if (!cert) {
            continue;
        }
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
            transport_log(kLogDetail, kLogCodeFailure, "Failed to add certificate.");
        }
    }
}

bool OfflineCertValidator::validate(std::string_view leaf_pem, const Callback& callback) const {
    constexpr const char* kNotPem = "Provided leaf cert string cannot be loaded into a PEM object.";
    tls::X509Ptr leaf = tls::parse_pem(leaf_pem);
    if (!leaf) {
        transport_log(kLogDetail, kLogCodeFailure, "%s", kNotPem);
        throw std::runtime_error(kNotPem);
    }
    tls::X509StorePtr store(X509_STORE_new());
    tls::X509StoreCtxPtr context(X509_STORE_CTX_new());
    if (!store || !context) {
        return false;
    }
    add_to_store(store.get());
    bool verified = X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), nullptr) == 1 &&
                    X509_verify_cert(context.get()) == 1;
    bool result = verified;
    if (callback) {
        result = callback(verified, context.get(), ca_list_);
    }
    if (verified) {
        transport_log(kLogDetail, 0, "Provided leaf cert was validated.");
    } else {
        transport_log(kLogDetail, kLogCodeFailure, "Provided leaf cert failed validation.");
    }
    return result;
}

}  // namespace broker_link::cert_validation
