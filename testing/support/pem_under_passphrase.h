// A certificate's PEM text kept under a passphrase: encrypted, with the Proc-Type and DEK-Info
// headers that PEM allows on any block. A PEM reader given no passphrase callback meets the
// headers before it decodes anything and asks for the passphrase on the terminal.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "core/runtime/openssl_handles.h"

namespace vorna::testing {

// `certificate` as PEM, encrypted with AES-256-CBC under `passphrase`; empty when the TLS
// library cannot write it.
inline std::string certificatePemUnderPassphrase(X509* certificate, const std::string& passphrase) {
    vorna::openssl::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_ASN1_write_bio(reinterpret_cast<i2d_of_void*>(i2d_X509), PEM_STRING_X509,
                                   bio.get(), certificate, EVP_aes_256_cbc(),
                                   reinterpret_cast<const unsigned char*>(passphrase.data()),
                                   static_cast<int>(passphrase.size()), nullptr, nullptr) != 1) {
        return {};
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

}  // namespace vorna::testing
