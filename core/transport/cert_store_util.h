// The store-backed client certificate: instead of PEM files, the client certificate and its
// RSA key come from a system certificate store (platform/system_cert_store.h; on Linux the
// user's certificate folder, with the distribution's CA bundle as trusted roots). A
// candidate is found by friendly name or by a subject substring and kept only when its key
// usage allows encryption, its key can be exported and is long enough, its chain verifies
// and its names match the configured host name (restrictive wildcards, RFC 6125 6.4.3).
//
// Nothing in the client creates it yet; a component that adopts it constructs it with its
// criteria and uses it through cQUIL_CERT_UTIL. Results: 0 success, -500 failure. Logs in
// the CERTIFICATE category.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/transport/cert_util.h"
#include "platform/system_cert_store.h"

// ---- names of a certificate ------------------------------------------------------------

enum : size_t { QUIL_SNI_TEXT_SIZE = 256 };

struct x509_sni_match {
    char subject[QUIL_SNI_TEXT_SIZE];            // one-line form
    char common_name[QUIL_SNI_TEXT_SIZE];        // text of the subject's common name
    char alternative_names[QUIL_SNI_TEXT_SIZE];  // e-mail, DNS and URI entries, each + ";"
    size_t whole_names_length;                   // the list's start that holds no cut entry
};

int init_x509_sni_match(x509_sni_match* match, X509* certificate);
// 0 when the host is empty, equals the common name (any case), matches it as a wildcard
// pattern (not for names holding "xn--"), or equals (or matches as a wildcard pattern) one
// whole alternative name; else -500. Names holding a NUL and names cut to fit the record never
// match, nor does a host longer than 255 characters.
int x509_sni_match_fqdn(const x509_sni_match* match, const char* host);
// 0 when the text is empty or found (same case) in the subject or the alternative names.
int x509_sni_match_substring(const x509_sni_match* match, const char* text);
// Restrictive wildcard matching of a lower-case host against a lower-case pattern; a host
// that is an IPv4 or IPv6 address matches only a pattern without "*", by equality.
bool wildcard_match(const char* host, const char* pattern);
// For tests: the next wildcard evaluation logs its rules again.
void wildcard_match_reset_log_for_test();

// ---- keys --------------------------------------------------------------------------------

// Whether the key usage allows encryption (no key usage extension: allowed).
bool check_certificate_usage(X509* certificate);

// The private-key blob of an exported RSA key (little-endian numbers after a 20-byte
// header), and back. The blob's CRT values are not read: they are computed from p, q and d.
int rsa_key_to_private_key_blob(EVP_PKEY* key, std::vector<uint8_t>* blob);
int rsa_key_from_private_key_blob(const std::vector<uint8_t>& blob,
                                  vorna::transport::EvpPkeyPtr* key, uint32_t* bits);

X509* get_x509_cert_from_der(const uint8_t* der, size_t length);

// ---- the store and the chain check ---------------------------------------------------------

class cQUIL_CERT_STORE {
public:
    virtual ~cQUIL_CERT_STORE() = default;
    virtual int open_cert_store(const char* name) = 0;
    virtual void close_cert_store() = 0;
};

enum class cert_search_kind { friendly_name, subject_substring };

// A system store opened by name; a "certificate context" is a position in it.
class cQUIL_CERT_STORE_WIN : public cQUIL_CERT_STORE {
public:
    explicit cQUIL_CERT_STORE_WIN(vorna::platform::ISystemCertStore& system) : system_(system) {}
    // The entries may hold private keys: they are wiped however the store goes.
    ~cQUIL_CERT_STORE_WIN() override { close_cert_store(); }
    cQUIL_CERT_STORE_WIN(const cQUIL_CERT_STORE_WIN&) = delete;
    cQUIL_CERT_STORE_WIN& operator=(const cQUIL_CERT_STORE_WIN&) = delete;
    int open_cert_store(const char* name) override;
    void close_cert_store() override;
    bool is_open() const { return open_; }

    // Advances *position (-1 before the first) to the next certificate meeting the criterion;
    // -1 again when there is none (result 0).
    int get_next_cert(int* position, const char* search, cert_search_kind kind);
    const vorna::platform::SystemCertEntry& entry(int position) const {
        return entries_.at(static_cast<size_t>(position));
    }
    const std::vector<vorna::platform::SystemCertEntry>& entries() const { return entries_; }

private:
    vorna::platform::ISystemCertStore& system_;
    bool open_ = false;
    std::vector<vorna::platform::SystemCertEntry> entries_;
};

class cQUIL_CERT_VERIFY {
public:
    virtual ~cQUIL_CERT_VERIFY() = default;
    virtual int verify_cert_chain(X509* certificate, const char* chain_store_name) = 0;
};

// Chain check against the system's trusted roots, with the named store's certificates as
// intermediates; every failure is logged (and printed) by its kind.
class cQUIL_CERT_VERIFY_WIN : public cQUIL_CERT_VERIFY {
public:
    explicit cQUIL_CERT_VERIFY_WIN(vorna::platform::ISystemCertStore& system) : system_(system) {}
    int verify_cert_chain(X509* certificate, const char* chain_store_name) override;

private:
    vorna::platform::ISystemCertStore& system_;
};

cQUIL_CERT_VERIFY* quil_cert_verify_create(vorna::platform::ISystemCertStore& system);

// Chain failure kinds, in the bits and order of the messages.
enum : uint32_t {
    QUIL_CHAIN_NOT_TIME_VALID = 0x01,
    QUIL_CHAIN_NOT_TIME_NESTED = 0x02,
    QUIL_CHAIN_REVOKED = 0x04,
    QUIL_CHAIN_BAD_SIGNATURE = 0x08,
    QUIL_CHAIN_NOT_VALID_FOR_USAGE = 0x10,
    QUIL_CHAIN_UNTRUSTED_ROOT = 0x20,
    QUIL_CHAIN_REVOCATION_UNKNOWN = 0x40,
    QUIL_CHAIN_CYCLIC = 0x80,
    QUIL_CHAIN_PARTIAL = 0x10000,
    // Certificate trust lists: a chain built here uses none, a status of the system's own chain
    // engine may name them.
    QUIL_CHAIN_CTL_NOT_TIME_VALID = 0x20000,
    QUIL_CHAIN_CTL_BAD_SIGNATURE = 0x40000,
    QUIL_CHAIN_CTL_NOT_VALID_FOR_USAGE = 0x80000,
};
// The failure bits of one chain check (0: valid).
uint32_t quil_chain_status(X509* certificate, const std::vector<std::string>& trusted_pems,
                           const std::vector<std::string>& intermediate_pems);
// Logs (and prints) one message per bit, in the fixed order; returns how many.
int quil_log_chain_status(uint32_t status);

// ---- the certificate utility -----------------------------------------------------------------

class cQUIL_CERT_UTIL_WIN : public cQUIL_CERT_UTIL {
public:
    // Texts are cut to 255 characters. Nothing is loaded yet. A null system store means the
    // platform's.
    cQUIL_CERT_UTIL_WIN(int minimum_key_size, const char* store_name, const char* chain_store_name,
                        const char* friendly_name, const char* subject_substring,
                        const char* host_name,
                        std::shared_ptr<vorna::platform::ISystemCertStore> system = nullptr);
    ~cQUIL_CERT_UTIL_WIN() override;

    int setup_certificate_and_keys() override;
    void release_certificate_and_keys() override;
    int use_cert_for_ctx(SSL_CTX* ctx) override;
    int cert_use_priv_key_for_ctx(SSL_CTX* ctx) override;

    int private_key_blob_to_rsa(const std::vector<uint8_t>& blob);
    X509* certificate() const { return certificate_.get(); }
    EVP_PKEY* rsa_key() const { return rsa_key_.get(); }
    uint32_t key_size() const { return key_size_; }

private:
    int setup_windows_certificate_and_keys(bool use_friendly_name);
    // One candidate's checks; true when it is accepted.
    bool examine_candidate(int number, const vorna::platform::SystemCertEntry& entry,
                           bool use_friendly_name);
    // Takes the candidate's key into rsa_key_ when it can serve; true when it can.
    bool take_usable_key(int number, EVP_PKEY* key);
    // True when the candidate's names match the configured subject and host.
    bool names_match(int number, bool use_friendly_name);

    char store_name_[256];
    char chain_store_name_[256];
    char friendly_name_[256];
    char subject_substring_[256];
    char host_name_[256];
    vorna::transport::EvpPkeyPtr rsa_key_;
    int minimum_key_size_;
    std::shared_ptr<vorna::platform::ISystemCertStore> system_;
};
