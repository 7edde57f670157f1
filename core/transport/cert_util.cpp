#include "core/transport/cert_util.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/runtime/event_log.h"
#include "core/runtime/secret_file.h"
#include "core/runtime/secure_wipe.h"
#include "core/transport/ca_file.h"

#define CERT_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CERTIFICATE, level, code, __VA_ARGS__)

using vorna::transport::EvpPkeyPtr;
using vorna::transport::X509Ptr;

namespace {

constexpr char kBeginCertificate[] = "-----BEGIN CERTIFICATE-----";
constexpr uint32_t kMaxCaCertificates = 100;
constexpr unsigned long kPrintNameFlags = XN_FLAG_SEP_COMMA_PLUS;  // 0x10000
constexpr unsigned long kPrintCertFlags = X509_FLAG_NO_HEADER | X509_FLAG_NO_VERSION |
                                          X509_FLAG_NO_SERIAL | X509_FLAG_NO_SIGDUMP;  // 0x207
static_assert(kPrintNameFlags == 0x10000 && kPrintCertFlags == 0x207);

std::unique_ptr<cQUIL_CERT_UTIL_LEGACY> g_ozv_client;

using vorna::openssl::BioPtr;

void wipe(std::string& text) {
    quil_secure_wipe(text.data(), text.size());
    text.clear();
}

// The whole file, byte for byte; empty when it cannot be read or is over the limit. Key
// files go through here, so the text is read straight into one buffer of its size.
std::string readWholeFile(const char* path) {
    std::string text;
    if (quil_read_secret_file(path, QUIL_CERT_FILE_MAX_SIZE, &text) != QUIL_OK) text.clear();
    return text;
}

// Logs "<what>=%08lx, err=lib:func:reason" for the library's last queued error.
void logSslFailure(const char* what, const void* object) {
    const char* function = nullptr;
    unsigned long error = ERR_peek_last_error_all(nullptr, nullptr, &function, nullptr, nullptr);
    const char* library = ERR_lib_error_string(error);
    const char* reason = ERR_reason_error_string(error);
    CERT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NULL_PTR, "%s=%08lx, err=%s:%s:%s", what,
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(object)),
             library != nullptr ? library : "", function != nullptr ? function : "",
             reason != nullptr ? reason : "");
}

void dumpErrorQueue() {
    ERR_print_errors_fp(stderr);
}

// Each instance gets a serial number that is never reused, so a context remembers which
// instance's root CA it already holds even across instances at one address.
std::atomic<uintptr_t> g_next_serial{1};

int rootCaIndex() {
    static int index =
        SSL_CTX_get_ex_new_index(0, const_cast<char*>("ozv_root_ca"), nullptr, nullptr, nullptr);
    return index;
}

bool sha1Digest(X509* certificate, unsigned char (&digest)[EVP_MAX_MD_SIZE], unsigned int* length) {
    return certificate != nullptr && X509_digest(certificate, EVP_sha1(), digest, length) == 1;
}

// Creates the process-wide instance from the two files and loads it, logging as the TLS
// layer expects; the unloaded instance stays when the load fails.
// Its callers answer result codes, one of them inside the TLS library's verification
// callback, so an instance that cannot be made for want of memory is a failure, not an
// exception; no instance is kept, and the next call tries again.
int createOzvClient(const char* certificate_path, const char* key_path) {
    try {
        g_ozv_client = std::make_unique<cQUIL_CERT_UTIL_LEGACY>(certificate_path, key_path);
    } catch (const std::bad_alloc&) {
        CERT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NO_MEMORY,
                 "Install certificate: no memory for the OZV client certificate");
        return QUIL_ERR_NO_MEMORY;
    }
    int rc = g_ozv_client->setup_certificate_and_keys();
    if (rc != 0) {
        CERT_LOG(QUIL_EVENT_LEVEL_ERROR, rc,
                 "Install certificate: Failed to setup OZV client certificate & keys");
        return rc;
    }
    CERT_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "Install certificate: Installed OZV client certificate");
    return 0;
}

bool isHexDumpPiece(const char* piece, size_t length) {
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    return length >= 5 && hex(piece[0]) && hex(piece[1]) && piece[2] == ':' && hex(piece[3]) &&
           hex(piece[4]);
}

bool isDroppedPiece(const char* piece, size_t length) {
    for (const char* prefix : {"Validity", "Exponent", "Modulus", "X509v3 "}) {
        size_t n = std::strlen(prefix);
        if (length >= n && std::strncmp(piece, prefix, n) == 0) return true;
    }
    return isHexDumpPiece(piece, length);
}

}  // namespace

// ---- cQUIL_CERT_UTIL -----------------------------------------------------------------------

void cQUIL_CERT_UTIL::release_certificate_and_keys() {
    certificate_.reset();
    private_key_.reset();
}

void cQUIL_CERT_UTIL::print_certificate() const {
    if (!loaded_ || !certificate_) return;
    BioPtr out(BIO_new_fp(stdout, BIO_NOCLOSE));
    if (out) X509_print_ex(out.get(), certificate_.get(), 0, 0);
}

// ---- cQUIL_CERT_UTIL_LEGACY ------------------------------------------------------------------

cQUIL_CERT_UTIL_LEGACY::cQUIL_CERT_UTIL_LEGACY(const char* certificate_path, const char* key_path)
    : instance_serial_(g_next_serial.fetch_add(1)) {
    std::string certificates = readWholeFile(certificate_path);
    size_t marker = certificates.rfind(kBeginCertificate);
    if (marker != std::string::npos) {
        root_ca_text_ = certificates.substr(marker);
        certificate_text_ = certificates.substr(0, marker);
    }
    std::string key = readWholeFile(key_path);
    set_key_text(key);
    wipe(key);
}

cQUIL_CERT_UTIL_LEGACY::cQUIL_CERT_UTIL_LEGACY(std::string root_ca_text,
                                               std::string certificate_text, std::string key_text)
    : root_ca_text_(std::move(root_ca_text)),
      certificate_text_(std::move(certificate_text)),
      instance_serial_(g_next_serial.fetch_add(1)) {
    set_key_text(std::move(key_text));
}

cQUIL_CERT_UTIL_LEGACY::~cQUIL_CERT_UTIL_LEGACY() {
    wipe(key_text_);
}

void cQUIL_CERT_UTIL_LEGACY::set_key_text(std::string text) {
    wipe(key_text_);
    key_text_ = std::move(text);
}

int cQUIL_CERT_UTIL_LEGACY::setup_certificate_and_keys() {
    if (loaded_) return 0;
    if (certificate_text_.empty() || root_ca_text_.empty() || key_text_.empty())
        return QUIL_ERR_FAILURE;
    if (OPENSSL_init_ssl(0, nullptr) != 1) return QUIL_ERR_FAILURE;

    X509* certificate = nullptr;
    if (!get_x509_cert_from_pem(&certificate, certificate_text_.c_str())) return QUIL_ERR_FAILURE;
    certificate_.reset(certificate);

    BioPtr bio(BIO_new_mem_buf(key_text_.c_str(), -1));
    if (!bio) {
        logSslFailure("get_pkey_from_pem: BIO_new_mem_buf: bCert", nullptr);
        return QUIL_ERR_FAILURE;
    }
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, quil_pem_no_passphrase, nullptr);
    if (key == nullptr) {
        logSslFailure("get_pkey_from_pem: PEM_read_bio_PrivateKey: pkey", nullptr);
        return QUIL_ERR_FAILURE;
    }
    private_key_.reset(key);
    bio.reset();

    X509* root = nullptr;
    if (!get_x509_cert_from_pem(&root, root_ca_text_.c_str())) return QUIL_ERR_FAILURE;
    root_ca_.reset(root);
    loaded_ = true;
    return 0;
}

void cQUIL_CERT_UTIL_LEGACY::release_certificate_and_keys() {
    root_ca_.reset();
    loaded_ = false;
    cQUIL_CERT_UTIL::release_certificate_and_keys();
}

int cQUIL_CERT_UTIL_LEGACY::set_ctx_with_cert_and_key(SSL_CTX* ctx) {
    if (!loaded_) return QUIL_ERR_NOT_INIT;
    // A failure below writes out the thread's error queue: it then holds that failure's
    // errors alone, not those an earlier call left there.
    ERR_clear_error();
    int rv = SSL_CTX_use_certificate(ctx, certificate_.get());
    if (rv <= 0) {
        CERT_LOG(QUIL_EVENT_LEVEL_ERROR, 0,
                 "use_cert_for_ctx: SSL_CTX_use_certificate failed err=%d", rv);
        dumpErrorQueue();
        return QUIL_ERR_FAILURE;
    }
    rv = SSL_CTX_use_PrivateKey(ctx, private_key_.get());
    if (rv <= 0) {
        CERT_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "use_cert_for_ctx: SSL_CTX_use_PrivateKey: err=%d", rv);
        dumpErrorQueue();
        return QUIL_ERR_FAILURE;
    }
    rv = SSL_CTX_check_private_key(ctx);
    if (rv <= 0) {
        CERT_LOG(QUIL_EVENT_LEVEL_ERROR, 0,
                 "set_ctx_with_cert_and_key: SSL_CTX_check_private_key: err=%d", rv);
        dumpErrorQueue();
        return QUIL_ERR_FAILURE;
    }
    rv = use_root_ca_cert_for_ctx(ctx);
    if (rv != 0) {
        CERT_LOG(QUIL_EVENT_LEVEL_ERROR, rv,
                 "set_ctx_with_cert_and_key: use_root_ca_cert_for_ctx():err=%d", rv);
    }
    return rv;
}

int cQUIL_CERT_UTIL_LEGACY::use_root_ca_cert_for_ctx(SSL_CTX* ctx) {
    if (!loaded_) return QUIL_ERR_NOT_INIT;
    ERR_clear_error();  // as in set_ctx_with_cert_and_key
    // The legacy context lives across connections: adding the root CA on every open would
    // grow its extra chain by one certificate per reconnect.
    const int index = rootCaIndex();
    void* marker = reinterpret_cast<void*>(instance_serial_);
    if (index >= 0 && SSL_CTX_get_ex_data(ctx, index) == marker) return 0;

    X509* extra = X509_dup(root_ca_.get());
    long added = extra != nullptr ? SSL_CTX_add_extra_chain_cert(ctx, extra) : 0;
    if (added <= 0) {
        X509_free(extra);
        CERT_LOG(QUIL_EVENT_LEVEL_ERROR, 0,
                 "use_root_ca_cert_for_ctx: SSL_CTX_add_extra_chain_cert: err=%ld", added);
        dumpErrorQueue();
        return QUIL_ERR_FAILURE;
    }
    int rv = SSL_CTX_add_client_CA(ctx, root_ca_.get());
    if (rv <= 0) {
        CERT_LOG(QUIL_EVENT_LEVEL_ERROR, 0,
                 "use_root_ca_cert_for_ctx: SSL_CTX_add_client_CA: err=%d", rv);
        return QUIL_ERR_FAILURE;
    }
    {
        X509* trusted = nullptr;
        bool ok = false;
        if (get_x509_cert_from_pem(&trusted, root_ca_text_.c_str())) {
            X509Ptr owned(trusted);
            X509_STORE* store = SSL_CTX_get_cert_store(ctx);
            if (store == nullptr) {
                CERT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NULL_PTR, "%s: unable to get cert store",
                         "set_ctx_CA_cert_verification_chain");
                dumpErrorQueue();
            } else if ((rv = X509_STORE_add_cert(store, owned.get())) <= 0) {
                CERT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                         "%s: failed to associate root certificate with context: err=%d",
                         "set_ctx_CA_cert_verification_chain", rv);
                dumpErrorQueue();
            } else {
                ok = true;
            }
        }
        if (!ok) {
            CERT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                     "use_root_ca_cert_for_ctx: set_ctx_CA_cert_verification_chain: err=%d",
                     QUIL_ERR_FAILURE);
            return QUIL_ERR_FAILURE;
        }
        root_ca_in_trust_store_ = true;
        CERT_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
                 "use_root_ca_cert_for_ctx: OZV client Root CA certificate loaded");
    }
    if (index >= 0) SSL_CTX_set_ex_data(ctx, index, marker);
    return 0;
}

// ---- PEM helpers -------------------------------------------------------------------------

int quil_pem_no_passphrase(char*, int, int, void*) {
    return -1;
}

bool get_x509_cert_from_pem(X509** certificate, const char* pem) {
    if (certificate == nullptr || pem == nullptr) return false;
    BioPtr bio(BIO_new_mem_buf(pem, -1));
    if (!bio) {
        logSslFailure("get_x509_cert_from_pem: BIO_new_mem_buf: bCert", nullptr);
        return false;
    }
    *certificate = PEM_read_bio_X509(bio.get(), nullptr, quil_pem_no_passphrase, nullptr);
    if (*certificate == nullptr) {
        logSslFailure("get_x509_cert_from_pem: PEM_read_bio_X509: x509", nullptr);
        return false;
    }
    return true;
}

int get_x509_certs_from_pem(const char* path, X509** certificates, uint32_t* count) {
    if (count == nullptr) return QUIL_ERR_NULL_PTR;
    if (*count == 0) return QUIL_ERR_POOL_EMPTY;
    if (certificates == nullptr) {
        *count = 0;
        return QUIL_ERR_NULL_PTR;
    }
    const uint32_t capacity = *count;
    *count = 0;
    FILE* file = quil_ca_file_open(path);
    BioPtr bio(file != nullptr ? BIO_new_fp(file, BIO_CLOSE) : nullptr);
    if (file != nullptr && !bio) {
        (void)std::fclose(file);  // opened for reading: nothing to lose
        CERT_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
                 "get_x509_certs_from_pem: BIO_new call failed to create a new bio object");
        return QUIL_ERR_FAILURE;
    }
    if (!bio) {
        CERT_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
                 "get_x509_certs_from_pem: BIO_read_filename call failed to read from file \"%s\"",
                 path != nullptr ? path : "");
    } else {
        while (*count < capacity) {
            X509* certificate =
                PEM_read_bio_X509(bio.get(), nullptr, quil_pem_no_passphrase, nullptr);
            if (certificate == nullptr) break;
            certificates[(*count)++] = certificate;
        }
        ERR_clear_error();  // the reader ends each file with a "no start line" error
    }
    if (*count == 0) {
        CERT_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_ERR_FAILURE,
                 "get_x509_certs_from_pem: PEM_read_bio_X509 call failed to extract any x509 cert "
                 "from PEM");
    }
    return 0;
}

// ---- verification ------------------------------------------------------------------------

cert_verify_ctx::~cert_verify_ctx() {
    if (initialised && store != nullptr) X509_STORE_free(store);
}

int init_verify(cert_verify_ctx* ctx) {
    ctx->store = X509_STORE_new();
    if (ctx->store == nullptr) return QUIL_ERR_FAILURE;
    X509_STORE_set_verify_cb(ctx->store, verify_callback);
    ctx->count = 0;
    ctx->initialised = true;
    return 0;
}

int add_ca_certificate(cert_verify_ctx* ctx, X509* certificate) {
    if (!ctx->initialised || ctx->store == nullptr) return QUIL_ERR_NOT_INIT;
    // No certificate is a failed addition, as the store itself answers it.
    if (certificate == nullptr || X509_STORE_add_cert(ctx->store, certificate) <= 0)
        return QUIL_ERR_FAILURE;
    ++ctx->count;
    return 0;
}

int add_ca_certificates_for_verification(cert_verify_ctx* ctx, const char* path) {
    if (!ctx->initialised) return QUIL_ERR_NOT_INIT;
    const uint32_t before = ctx->count;
    X509* certificates[kMaxCaCertificates] = {};
    uint32_t read = kMaxCaCertificates;
    get_x509_certs_from_pem(path, certificates, &read);
    if (read == 0) {
        CERT_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_ERR_FAILURE,
                 "add_ca_certificates_for_verification: Failed to get the X509 certificates from "
                 "PEM file \"%s\"",
                 path != nullptr ? path : "");
        return QUIL_ERR_FAILURE;
    }
    int result = 0;
    for (uint32_t i = 0; i < read; ++i) {
        int rc = add_ca_certificate(ctx, certificates[i]);
        if (rc != 0) result = rc;
        X509_free(certificates[i]);  // the store keeps its own reference
    }
    CERT_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
             "add_ca_certificates_for_verification: Number of CA certs added from file \"%s\": %d",
             path, static_cast<int>(ctx->count - before));
    return result;
}

int verify_certificate(cert_verify_ctx* ctx, X509* certificate) {
    if (!ctx->initialised) {
        CERT_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_ERR_FAILURE,
                 "verify_certificate: cert verify not initialized.");
        return QUIL_ERR_NOT_INIT;
    }
    if (certificate == nullptr) {
        CERT_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_ERR_NULL_PTR,
                 "verify_certificate: cert verify cannot verify NULL certificate.");
        return QUIL_ERR_NULL_PTR;
    }
    if (ctx->count == 0) {
        CERT_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_ERR_FAILURE,
                 "verify_certificate: No CA certs added to verify against.");
        return QUIL_ERR_FAILURE;
    }
    vorna::openssl::X509StoreCtxPtr store_ctx(X509_STORE_CTX_new());
    if (!store_ctx) {
        CERT_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_ERR_FAILURE,
                 "verify_certificate: Error creating X509_STORE_CTX object.");
        return QUIL_ERR_FAILURE;
    }
    if (X509_STORE_CTX_init(store_ctx.get(), ctx->store, certificate, nullptr) != 1) {
        CERT_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_ERR_FAILURE,
                 "verify_certificate: Error initializing verification context.");
        return QUIL_ERR_FAILURE;
    }
    if (X509_verify_cert(store_ctx.get()) != 1) {
        CERT_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_ERR_FAILURE,
                 "verify_certificate: Certificate failed verification.");
        return QUIL_ERR_FAILURE;
    }
    store_ctx.reset();
    X509_STORE_free(ctx->store);
    ctx->store = nullptr;
    return 0;
}

int verify_callback(int preverified, X509_STORE_CTX* store_ctx) {
    if (preverified == 0) {
        CERT_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
                 "verify_callback: certificate did not pass verification, openssl returned: %s. "
                 "Certificate may be "
                 "verified via the Miren thumbprint hash.",
                 X509_verify_cert_error_string(X509_STORE_CTX_get_error(store_ctx)));
    }
    return preverified;
}

// ---- the process-wide OZV client certificate ---------------------------------------------

int quil_certificate_utility_set_ctx_with_cert_and_key_by_type(SSL_CTX* ctx) {
    if (!g_ozv_client) {
        CERT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NOT_INIT,
                 "quil_certificate_utility_set_ctx_with_cert_and_key_by_type: Certificate utility "
                 "has not been created "
                 "(cert type: OZV client)");
        return QUIL_ERR_NOT_INIT;
    }
    int rc = g_ozv_client->use_cert_for_ctx(ctx);
    CERT_LOG(QUIL_EVENT_LEVEL_INFO, rc,
             "quil_certificate_utility_set_ctx_with_cert_and_key_by_type: use_cert_for_ctx() %s",
             rc == 0 ? "success" : "failed");
    if (rc != 0) {
        CERT_LOG(QUIL_EVENT_LEVEL_ERROR, rc,
                 "_set_ctx_with_cert_and_key_by_type: Failed to associate OZV client certificate "
                 "with SSL context.");
        return rc;
    }
    CERT_LOG(QUIL_EVENT_LEVEL_INFO, 0,
             "_set_ctx_with_cert_and_key_by_type: Successfully associated OZV client certificate "
             "with SSL context.");
    rc = g_ozv_client->cert_use_priv_key_for_ctx(ctx);
    if (rc != 0) {
        CERT_LOG(QUIL_EVENT_LEVEL_ERROR, rc,
                 "_set_ctx_with_cert_and_key_by_type: Failed to associate private key with SSL "
                 "context.");
    } else {
        CERT_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                 "_set_ctx_with_cert_and_key_by_type: Successfully associated private key with SSL "
                 "context.");
    }
    return rc;
}

int quil_certificate_setup_legacy_ssl_certificate_and_keys(SSL_CTX* ctx,
                                                           const char* certificate_path,
                                                           const char* key_path) {
    if (certificate_path == nullptr || key_path == nullptr) return QUIL_ERR_FAILURE;
    if (!g_ozv_client) {
        int rc = createOzvClient(certificate_path, key_path);
        if (rc != 0) return rc;
    }
    return quil_certificate_utility_set_ctx_with_cert_and_key_by_type(ctx);
}

int quil_certificate_utility_get_cert_and_key(const char* certificate_path, const char* key_path,
                                              X509** certificate, EVP_PKEY** key) {
    if (!g_ozv_client) {
        int rc = createOzvClient(certificate_path, key_path);
        if (rc != 0) return rc;
    }
    // An instance whose load failed stays, unloaded: it has nothing to hand out.
    if (g_ozv_client->get_cert() == nullptr) return QUIL_ERR_NOT_INIT;
    if (certificate != nullptr) *certificate = g_ozv_client->get_cert();
    if (key != nullptr) *key = g_ozv_client->get_pkey();
    return 0;
}

int quil_cert_utility_compare_with_legacy(X509* peer, bool* is_ozv_client,
                                          const char* certificate_path, const char* key_path) {
    if (is_ozv_client == nullptr) return QUIL_ERR_NULL_PTR;
    if (!g_ozv_client) {
        if (certificate_path == nullptr || key_path == nullptr) return QUIL_ERR_FAILURE;
        int rc = createOzvClient(certificate_path, key_path);
        CERT_LOG(QUIL_EVENT_LEVEL_DEBUG, rc, "OZV client Certificate created: %s",
                 rc == 0 ? "success" : "failed");
        if (rc != 0) return rc;
    }
    X509* own = g_ozv_client->get_cert();
    if (own == nullptr) {
        CERT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                 "quil_certificate_utility_commpare_with_legacy: making X.509 cert from OZV client "
                 "certificate object "
                 "failed.");
        return QUIL_ERR_FAILURE;
    }
    unsigned char peer_digest[EVP_MAX_MD_SIZE];
    unsigned char own_digest[EVP_MAX_MD_SIZE];
    unsigned int peer_length = 0;
    unsigned int own_length = 0;
    if (!sha1Digest(peer, peer_digest, &peer_length) || !sha1Digest(own, own_digest, &own_length)) {
        CERT_LOG(
            QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
            "quil_certificate_utility_commpare_with_legacy: X509_digest function call failed.");
        return QUIL_ERR_FAILURE;
    }
    const unsigned char* p = peer_digest;
    const unsigned char* o = own_digest;
    CERT_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
             "quil_cert_utility_compare_with_legacy: hash for cert bytes: %02x %02x %02x %02x  "
             "%02x %02x %02x %02x",
             p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
    CERT_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
             "quil_cert_utility_compare_with_legacy: hash for OZV client bytes: %02x %02x %02x "
             "%02x  %02x %02x %02x %02x",
             o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7]);
    *is_ozv_client =
        peer_length == own_length && std::memcmp(peer_digest, own_digest, peer_length) == 0;
    CERT_LOG(QUIL_EVENT_LEVEL_ERROR, 0,
             "quil_cert_utility_compare_with_legacy: successful comparison with OZV client cert, "
             "result: %s",
             *is_ozv_client ? "true" : "false");
    return 0;
}

int quil_cert_utility_cert_matches_hash(X509* certificate, const uint8_t* expected, bool* matches) {
    if (expected == nullptr || matches == nullptr) return QUIL_ERR_NULL_PTR;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!sha1Digest(certificate, digest, &length)) {
        CERT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                 "quil_cert_utility_cert_matches_hash: X509_digest call failed.");
        return QUIL_ERR_FAILURE;
    }
    *matches = std::memcmp(digest, expected, length) == 0;
    return 0;
}

int quil_certificate_utility_verify_x509_certificate(X509* certificate) {
    if (!g_ozv_client) return QUIL_ERR_FAILURE;
    cert_verify_ctx ctx;
    int rc = init_verify(&ctx);
    // An instance whose load failed has no root CA: its addition fails.
    if (rc == 0) rc = add_ca_certificate(&ctx, g_ozv_client->get_root_ca());
    if (rc == 0) rc = verify_certificate(&ctx, certificate);
    if (rc != 0) {
        CERT_LOG(QUIL_EVENT_LEVEL_ERROR, rc,
                 "_verify_x509_certificate: Certificate is not an OZV client certificate.");
        return rc;
    }
    CERT_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
             "_verify_x509_certificate: OZV client certificate verification succeeded.");
    return 0;
}

void quil_certificate_utility_print_x509_cert(X509* certificate, const char* title) {
    if (certificate == nullptr) {
        CERT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                 "print_x509_cert routine was called with no certificate (cert=NULL)!");
        return;
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_print_ex(bio.get(), certificate, kPrintNameFlags, kPrintCertFlags) <= 0)
        return;
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    if (size <= 0 || data == nullptr) return;
    std::string text(data, static_cast<size_t>(size));  // NUL-terminated copy
    if (title != nullptr) CERT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "%s:", title);

    size_t position = 0;
    while (position < text.size()) {
        while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position])))
            ++position;
        if (position >= text.size()) break;
        size_t cut = text.find("     ", position);
        size_t end = cut == std::string::npos ? text.size() : cut;
        size_t length = end - position;
        // Keep each log line on one line.
        while (length > 0 && std::isspace(static_cast<unsigned char>(text[position + length - 1])))
            --length;
        const char* piece = text.c_str() + position;
        if (length > 0 && !isDroppedPiece(piece, length)) {
            CERT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "   --> %.*s", static_cast<int>(length), piece);
        }
        position = cut == std::string::npos ? text.size() : cut + 1;
    }
}

void quil_certificate_utility_destroy() {
    g_ozv_client.reset();
}
