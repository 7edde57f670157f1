// Self-signed certificates made on the fly for the tests of this folder.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorna::broker::testing {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// A self-signed P-256 certificate whose subject and issuer hold the given (short name, value)
// entries in order, with the given serial number.
inline X509Ptr makeCertificate(const std::vector<std::pair<std::string, std::string>>& nameEntries,
                               long serial = 1) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    X509Ptr certificate(X509_new(), &X509_free);
    if (!key || !certificate) {
        return X509Ptr(nullptr, &X509_free);
    }
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    for (const auto& [field, value] : nameEntries) {
        X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0);
    }
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) {
        return X509Ptr(nullptr, &X509_free);
    }
    return certificate;
}

inline X509Ptr makeCertificate(const std::string& commonName) {
    return makeCertificate({{"CN", commonName}});
}

}  // namespace vorna::broker::testing
