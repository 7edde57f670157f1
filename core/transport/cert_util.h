// Certificate utilities of the TLS signalling connection: the OZV client certificate (the
// client's built-in default certificate, read from two PEM files), its attachment to a TLS
// context, and the checks the TLS layer makes on the host's certificate (is it the OZV
// client certificate, does it carry an expected SHA-1 thumbprint, does it chain to the OZV
// root CA).
//
// Everything runs on the thread that opens the TLS connections; the process-wide instance
// is deleted by quil_certificate_utility_destroy after that thread has ended.
// Results: 0, -500 failure, -501 invalid argument, -502 null pointer, -503 not initialised.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "core/runtime/openssl_handles.h"

namespace vorna::transport {
using vorna::openssl::EvpPkeyPtr;
using vorna::openssl::X509Ptr;
}  // namespace vorna::transport

// The largest certificate or key file read; a larger one is refused.
enum : uint32_t { QUIL_CERT_FILE_MAX_SIZE = 1024 * 1024 };

// A client certificate with its private key, attachable to TLS contexts.
class cQUIL_CERT_UTIL {
public:
    cQUIL_CERT_UTIL() = default;
    virtual ~cQUIL_CERT_UTIL() = default;
    cQUIL_CERT_UTIL(const cQUIL_CERT_UTIL&) = delete;
    cQUIL_CERT_UTIL& operator=(const cQUIL_CERT_UTIL&) = delete;

    virtual int setup_certificate_and_keys() = 0;
    virtual void release_certificate_and_keys();
    virtual int use_cert_for_ctx(SSL_CTX* ctx) = 0;
    virtual int cert_use_priv_key_for_ctx(SSL_CTX* ctx) = 0;

    // Prints the certificate, when loaded, to standard output.
    void print_certificate() const;
    bool is_loaded() const { return loaded_; }

protected:
    bool loaded_ = false;
    vorna::transport::X509Ptr certificate_;
    vorna::transport::EvpPkeyPtr private_key_;
    uint32_t key_size_ = 0;  // RSA key bits, filled by store-backed implementations
};

// The PEM-text implementation: client certificate, its key and its root CA.
class cQUIL_CERT_UTIL_LEGACY : public cQUIL_CERT_UTIL {
public:
    // Reads both files whole; the root CA is the last certificate of the certificate file,
    // the client certificate everything before it.
    cQUIL_CERT_UTIL_LEGACY(const char* certificate_path, const char* key_path);
    cQUIL_CERT_UTIL_LEGACY(std::string root_ca_text, std::string certificate_text,
                           std::string key_text);
    ~cQUIL_CERT_UTIL_LEGACY() override;

    int setup_certificate_and_keys() override;
    void release_certificate_and_keys() override;
    int use_cert_for_ctx(SSL_CTX* ctx) override { return set_ctx_with_cert_and_key(ctx); }
    // The key went in with the certificate.
    int cert_use_priv_key_for_ctx(SSL_CTX*) override { return 0; }
    // Adds the root CA to the context's extra chain, client CA list and trust store, once per
    // context.
    int use_root_ca_cert_for_ctx(SSL_CTX* ctx);

    X509* get_cert() const { return loaded_ ? certificate_.get() : nullptr; }
    EVP_PKEY* get_pkey() const { return loaded_ ? private_key_.get() : nullptr; }
    X509* get_root_ca() const { return loaded_ ? root_ca_.get() : nullptr; }
    const std::string& certificate_text() const { return certificate_text_; }
    const std::string& root_ca_text() const { return root_ca_text_; }

private:
    int set_ctx_with_cert_and_key(SSL_CTX* ctx);
    void set_key_text(std::string text);

    vorna::transport::X509Ptr root_ca_;
    bool root_ca_in_trust_store_ = false;  // added to a context's trust store at least once
    std::string root_ca_text_;
    std::string certificate_text_;
    std::string key_text_;           // private key material: wiped before release
    uintptr_t instance_serial_ = 0;  // marks the contexts that hold this root CA
};

// ---- PEM helpers ---------------------------------------------------------------------

// Passphrase callback of the PEM readers, of keys and certificates alike: it supplies none, so
// a key or certificate kept under a passphrase fails to read like any other unreadable one.
// Without a callback the TLS library asks on the terminal (or reads standard input) and holds
// the calling thread until answered.
int quil_pem_no_passphrase(char* buffer, int size, int writing, void* data);

// Parses the first certificate of a NUL-terminated PEM text.
bool get_x509_cert_from_pem(X509** certificate, const char* pem);
// Reads up to *count certificates of a PEM file into `certificates` (the caller frees them);
// *count becomes the number read.
int get_x509_certs_from_pem(const char* path, X509** certificates, uint32_t* count);

// ---- verification against chosen CA certificates --------------------------------------

struct cert_verify_ctx {
    X509_STORE* store = nullptr;
    bool initialised = false;
    uint32_t count = 0;  // CA certificates added
    cert_verify_ctx() = default;
    ~cert_verify_ctx();
    cert_verify_ctx(const cert_verify_ctx&) = delete;
    cert_verify_ctx& operator=(const cert_verify_ctx&) = delete;
};

int init_verify(cert_verify_ctx* ctx);
int add_ca_certificate(cert_verify_ctx* ctx, X509* certificate);
int add_ca_certificates_for_verification(cert_verify_ctx* ctx, const char* path);
int verify_certificate(cert_verify_ctx* ctx, X509* certificate);
int verify_callback(int preverified, X509_STORE_CTX* store_ctx);

// ---- the process-wide OZV client certificate ---------------------------------------------

int quil_certificate_setup_legacy_ssl_certificate_and_keys(SSL_CTX* ctx,
                                                           const char* certificate_path,
                                                           const char* key_path);
int quil_certificate_utility_set_ctx_with_cert_and_key_by_type(SSL_CTX* ctx);
// 0 with the loaded certificate and key (still the instance's); the load's error, or -503 once
// a load has failed.
int quil_certificate_utility_get_cert_and_key(const char* certificate_path, const char* key_path,
                                              X509** certificate, EVP_PKEY** key);
int quil_cert_utility_compare_with_legacy(X509* peer, bool* is_ozv_client,
                                          const char* certificate_path, const char* key_path);
// expected: 20 raw bytes.
int quil_cert_utility_cert_matches_hash(X509* certificate, const uint8_t* expected, bool* matches);
int quil_certificate_utility_verify_x509_certificate(X509* certificate);
void quil_certificate_utility_print_x509_cert(X509* certificate, const char* title);
void quil_certificate_utility_destroy();
