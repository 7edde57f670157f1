// Owning handles for the OpenSSL objects the transport and the validators use.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <string_view>

namespace broker_link::tls {

struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct X509StoreFree {
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct X509StoreCtxFree {
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct EvpPkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// One certificate from DER bytes; null when they do not parse.
X509Ptr parse_der(std::string_view der);
// The first certificate of a PEM text; null when there is none.
X509Ptr parse_pem(std::string_view pem);
// DER encoding; empty when it cannot be produced.
std::string to_der(X509* certificate);
// The SHA-1 digest of the DER encoding (20 bytes); empty on failure.
std::string sha1_thumbprint(X509* certificate);

// The one-line form OpenSSL gives ("/CN=..."), at most 256 characters.
std::string one_line_subject(X509* certificate);

}  // namespace broker_link::tls
