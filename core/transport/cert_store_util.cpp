// The store-backed certificate utility: the store wrapper, the chain check and the search
// for a usable client certificate.
#include "core/transport/cert_store_util.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>

#include "core/runtime/event_log.h"
#include "core/runtime/secure_wipe.h"
#include "platform/ascii_case.h"

#define CERT_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CERTIFICATE, level, code, __VA_ARGS__)

namespace {

using vorna::platform::SystemCertEntry;
using vorna::transport::EvpPkeyPtr;
using vorna::transport::X509Ptr;

constexpr int kOk = 0;
constexpr int kFailure = -500;
constexpr uint32_t kChainOther = 0x80000000;  // a failure without a message of its own

void copy_text(char (&to)[256], const char* from) {
    snprintf(to, sizeof to, "%s", from != nullptr ? from : "");
}

X509Ptr certificate_from_pem(const std::string& pem) {
    vorna::openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, quil_pem_no_passphrase, nullptr)
                            : nullptr);
    if (!certificate) ERR_clear_error();
    return certificate;
}

std::vector<uint8_t> der_of(X509* certificate) {
    const int length = i2d_X509(certificate, nullptr);
    if (length <= 0) return {};
    std::vector<uint8_t> der(static_cast<size_t>(length));
    unsigned char* out = der.data();
    i2d_X509(certificate, &out);
    return der;
}

std::string subject_one_line(X509* certificate) {
    char text[256] = "";
    X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
    return text;
}

bool contains_ignoring_case(const std::string& text, const char* needle) {
    return vorna::platform::asciiFindIgnoringCase(text, needle) != std::string_view::npos;
}

// Each chain failure with the status bits it sets and its message, in message order.
struct ChainMessage {
    uint32_t bits;
    const char* text;
};
constexpr ChainMessage kChainMessages[] = {
    {QUIL_CHAIN_UNTRUSTED_ROOT, "verify_certificate: Certificate chain has an untrusted root"},
    {QUIL_CHAIN_NOT_TIME_VALID | QUIL_CHAIN_NOT_TIME_NESTED,
     "verify_certificate: Certificate or certificate chain has time-validity error"},
    {QUIL_CHAIN_REVOKED, "verify_certificate: Certificate in chain has been revoked"},
    {QUIL_CHAIN_BAD_SIGNATURE, "verify_certificate: Certificate in chain has invalid signature"},
    {QUIL_CHAIN_CYCLIC, "verify_certificate: Certificate chain has a cycle"},
    {QUIL_CHAIN_PARTIAL, "verify_certificate: Certificate chain is incomplete"},
    {QUIL_CHAIN_NOT_VALID_FOR_USAGE,
     "verify_certificate: A certificate in chain is not valid in its proposed usage"},
    {QUIL_CHAIN_REVOCATION_UNKNOWN, "verify_certificate: The revocation status is unknown"},
    {QUIL_CHAIN_CTL_NOT_TIME_VALID,
     "verify_certificate: A CTL used to create this chain was not time-valid"},
    {QUIL_CHAIN_CTL_BAD_SIGNATURE,
     "verify_certificate: A CTL used to create this chain did not have a valid signature"},
    {QUIL_CHAIN_CTL_NOT_VALID_FOR_USAGE,
     "verify_certificate: A CTL used to create this chain is not valid for this usage"},
};

uint32_t chain_bits_of(int error) {
    switch (error) {
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            return QUIL_CHAIN_NOT_TIME_VALID;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
            return QUIL_CHAIN_UNTRUSTED_ROOT;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return QUIL_CHAIN_PARTIAL;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
            return QUIL_CHAIN_BAD_SIGNATURE;
        case X509_V_ERR_CERT_REVOKED:
            return QUIL_CHAIN_REVOKED;
        case X509_V_ERR_UNABLE_TO_GET_CRL:
            return QUIL_CHAIN_REVOCATION_UNKNOWN;
        case X509_V_ERR_INVALID_PURPOSE:
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
            return QUIL_CHAIN_NOT_VALID_FOR_USAGE;
        default:
            return kChainOther;
    }
}

thread_local uint32_t* t_chain_status = nullptr;

// Records every failure and goes on, so that one check reports all of them.
int record_chain_failure(int ok, X509_STORE_CTX* ctx) {
    if (ok == 0 && t_chain_status != nullptr) {
        *t_chain_status |= chain_bits_of(X509_STORE_CTX_get_error(ctx));
    }
    return 1;
}

// Chain-check messages go to the log and to standard output.
void chain_message(int level, const std::string& text) {
    CERT_LOG(level, level == 1 ? kFailure : 0, "%s", text.c_str());
    printf("%s\n", text.c_str());
}

// The store's key for a certificate, which must match it; empty when there is none.
EvpPkeyPtr matching_private_key(X509* certificate, const std::string& pem) {
    EvpPkeyPtr key;
    if (!pem.empty()) {
        vorna::openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, quil_pem_no_passphrase, nullptr)
                      : nullptr);
    }
    if (!key || X509_check_private_key(certificate, key.get()) != 1) {
        ERR_clear_error();
        CERT_LOG(3, kFailure, "get_cert_key_pair: %s", "failed");
        return EvpPkeyPtr();
    }
    CERT_LOG(3, 0, "get_cert_key_pair: %s", "success");
    return key;
}

}  // namespace

// ---- chain check ------------------------------------------------------------------------------

uint32_t quil_chain_status(X509* certificate, const std::vector<std::string>& trusted_pems,
                           const std::vector<std::string>& intermediate_pems) {
    if (certificate == nullptr) return kChainOther;
    vorna::openssl::X509StorePtr store(X509_STORE_new());
    using StackPtr = std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>;
    StackPtr untrusted(sk_X509_new_null(),
                       [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
    vorna::openssl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!store || !untrusted || !ctx) return kChainOther;
    for (const std::string& pem : trusted_pems) {
        if (X509Ptr root = certificate_from_pem(pem)) X509_STORE_add_cert(store.get(), root.get());
    }
    for (const std::string& pem : intermediate_pems) {
        if (X509Ptr middle = certificate_from_pem(pem))
            sk_X509_push(untrusted.get(), middle.release());
    }
    X509_STORE_set_verify_cb(store.get(), record_chain_failure);
    uint32_t status = 0;
    if (X509_STORE_CTX_init(ctx.get(), store.get(), certificate, untrusted.get()) != 1) {
        return kChainOther;
    }
    t_chain_status = &status;
    const int verified = X509_verify_cert(ctx.get());
    t_chain_status = nullptr;
    ERR_clear_error();
    if (verified != 1 && status == 0) status = kChainOther;
    return status;
}

int quil_log_chain_status(uint32_t status) {
    int logged = 0;
    for (const ChainMessage& message : kChainMessages) {
        if ((status & message.bits) != 0) {
            chain_message(1, message.text);
            ++logged;
        }
    }
    return logged;
}

int cQUIL_CERT_VERIFY_WIN::verify_cert_chain(X509* certificate, const char* chain_store_name) {
    if (certificate == nullptr || i2d_X509(certificate, nullptr) <= 0) return kFailure;
    const char* store_name = chain_store_name != nullptr ? chain_store_name : "";
    char display[256] = "unknown";
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, display,
                              sizeof display);
    cQUIL_CERT_STORE_WIN chain_store(system_);
    if (chain_store.open_cert_store(store_name) != kOk) {
        printf("\n");
        chain_message(
            1, std::string("verify_certificate: Failed to open windows certificate store: ") +
                   store_name);
        return kFailure;
    }
    std::vector<std::string> intermediates;
    for (const SystemCertEntry& entry : chain_store.entries()) {
        intermediates.push_back(entry.certificate_pem);
    }
    std::vector<std::string> roots;
    system_.enumerate("ROOT", roots);
    const uint32_t status = quil_chain_status(certificate, roots, intermediates);
    if (status == 0) {
        chain_message(2, std::string("verify_certificate: Certificate chain is valid, \"") +
                             display + "\" certificate is verified");
        return kOk;
    }
    quil_log_chain_status(status);
    chain_message(
        1, std::string("verify_certificate: Certificate \"") + display + "\" fails verification");
    return kFailure;
}

cQUIL_CERT_VERIFY* quil_cert_verify_create(vorna::platform::ISystemCertStore& system) {
    return new cQUIL_CERT_VERIFY_WIN(system);
}

// ---- store wrapper ----------------------------------------------------------------------------

int cQUIL_CERT_STORE_WIN::open_cert_store(const char* name) {
    close_cert_store();
    const char* store = name != nullptr ? name : "";
    if (!system_.entries(store, entries_)) {
        close_cert_store();  // what a failed read left may hold keys
        CERT_LOG(3, kFailure, "cQUIL_CERT_STORE_WIN::open_cert_store: Failed to open cert store %s",
                 store);
        return kFailure;
    }
    open_ = true;
    CERT_LOG(3, 0, "cQUIL_CERT_STORE_WIN::open_cert_store: opened certificate store: %s", store);
    return kOk;
}

void cQUIL_CERT_STORE_WIN::close_cert_store() {
    for (SystemCertEntry& entry : entries_) {
        quil_secure_wipe(entry.private_key_pem.data(), entry.private_key_pem.size());
    }
    entries_.clear();
    open_ = false;
}

int cQUIL_CERT_STORE_WIN::get_next_cert(int* position, const char* search, cert_search_kind kind) {
    const char* error = !open_              ? "cert store not open!"
                        : search == nullptr ? "search string is nullptr"
                                            : nullptr;
    if (error != nullptr || position == nullptr) {
        CERT_LOG(3, kFailure, "cQUIL_CERT_STORE_WIN::get_next_cert: Error %s",
                 error != nullptr ? error : "position is nullptr");
        return kFailure;
    }
    for (int i = *position + 1; i < static_cast<int>(entries_.size()); ++i) {
        X509Ptr certificate =
            certificate_from_pem(entries_[static_cast<size_t>(i)].certificate_pem);
        if (!certificate || !check_certificate_usage(certificate.get())) continue;
        const SystemCertEntry& entry = entries_[static_cast<size_t>(i)];
        const bool found =
            kind == cert_search_kind::friendly_name
                ? !entry.friendly_name.empty() && entry.friendly_name == search
                : contains_ignoring_case(subject_one_line(certificate.get()), search);
        if (found) {
            *position = i;
            return kOk;
        }
    }
    *position = -1;
    return kOk;
}

// ---- the certificate utility ---------------------------------------------------------------

cQUIL_CERT_UTIL_WIN::cQUIL_CERT_UTIL_WIN(int minimum_key_size, const char* store_name,
                                         const char* chain_store_name, const char* friendly_name,
                                         const char* subject_substring, const char* host_name,
                                         std::shared_ptr<vorna::platform::ISystemCertStore> system)
    : minimum_key_size_(minimum_key_size),
      system_(system ? std::move(system)
                     : std::shared_ptr<vorna::platform::ISystemCertStore>(
                           vorna::platform::make_system_cert_store())) {
    copy_text(store_name_, store_name);
    copy_text(chain_store_name_, chain_store_name);
    copy_text(friendly_name_, friendly_name);
    copy_text(subject_substring_, subject_substring);
    copy_text(host_name_, host_name);
}

cQUIL_CERT_UTIL_WIN::~cQUIL_CERT_UTIL_WIN() {
    cQUIL_CERT_UTIL_WIN::release_certificate_and_keys();
}

int cQUIL_CERT_UTIL_WIN::setup_certificate_and_keys() {
    return setup_windows_certificate_and_keys(friendly_name_[0] != '\0');
}

void cQUIL_CERT_UTIL_WIN::release_certificate_and_keys() {
    if (!loaded_) return;
    rsa_key_.reset();
    loaded_ = false;
    cQUIL_CERT_UTIL::release_certificate_and_keys();
}

int cQUIL_CERT_UTIL_WIN::private_key_blob_to_rsa(const std::vector<uint8_t>& blob) {
    rsa_key_.reset();
    uint32_t bits = 0;
    const int rc = rsa_key_from_private_key_blob(blob, &rsa_key_, &bits);
    key_size_ = bits;
    return rc;
}

bool cQUIL_CERT_UTIL_WIN::examine_candidate(int number, const SystemCertEntry& entry,
                                            bool use_friendly_name) {
    CERT_LOG(2, 0,
             "setup_windows_certificate_and_keys: ** Examining certificate [%d] from cert store %s "
             "which matches search & usage criteria",
             number, store_name_);
    X509Ptr parsed = certificate_from_pem(entry.certificate_pem);
    const std::vector<uint8_t> der = parsed ? der_of(parsed.get()) : std::vector<uint8_t>{};
    certificate_.reset(der.empty() ? nullptr : get_x509_cert_from_der(der.data(), der.size()));
    if (!certificate_) {
        CERT_LOG(1, 0,
                 "setup_windows_certificate_and_keys: cert[%d] - Failed to decode current x509 "
                 "certificate - rejecting",
                 number);
        return false;
    }
    const EvpPkeyPtr key = matching_private_key(certificate_.get(), entry.private_key_pem);
    if (!key) {
        CERT_LOG(1, 0,
                 "setup_windows_certificate_and_keys: cert [%d] - Failed to retrieve private key "
                 "for current certificate - rejecting",
                 number);
        return false;
    }
    if (!take_usable_key(number, key.get())) return false;
    cQUIL_CERT_VERIFY_WIN verifier(*system_);
    if (verifier.verify_cert_chain(certificate_.get(), chain_store_name_) != kOk) return false;
    return names_match(number, use_friendly_name);
}

// The key goes through the exported blob form into rsa_key_, as the store's keys do, and
// must be at least the configured size.
bool cQUIL_CERT_UTIL_WIN::take_usable_key(int number, EVP_PKEY* key) {
    std::vector<uint8_t> blob;
    if (rsa_key_to_private_key_blob(key, &blob) != kOk) {
        CERT_LOG(3, kFailure,
                 "get_private_key_blob: CryptExportKey failed to export private key blob");
        CERT_LOG(1, 0,
                 "setup_windows_certificate_and_keys:  cert [%d] - Current certificate private key "
                 "not exportable - rejecting",
                 number);
        return false;
    }
    CERT_LOG(3, 0, "get_private_key_blob: success");
    const int converted = private_key_blob_to_rsa(blob);
    quil_secure_wipe(blob.data(), blob.size());
    if (converted != kOk) {
        CERT_LOG(1, 0,
                 "setup_windows_certificate_and_keys: cert[%d] - Failed to convert certificate "
                 "private key representation for usage - rejecting",
                 number);
        return false;
    }
    if (key_size_ < static_cast<uint32_t>(minimum_key_size_)) {
        CERT_LOG(1, 0,
                 "setup_windows_certificate_and_keys: cert[%d] - Certificate key size (%d) < "
                 "configured minimum key size(%d) - rejecting",
                 number, static_cast<int>(key_size_), minimum_key_size_);
        return false;
    }
    return true;
}

// The configured subject substring (unless the search was by friendly name) and host name.
bool cQUIL_CERT_UTIL_WIN::names_match(int number, bool use_friendly_name) {
    x509_sni_match names;
    init_x509_sni_match(&names, certificate_.get());
    if (!use_friendly_name && x509_sni_match_substring(&names, subject_substring_) != kOk) {
        CERT_LOG(1, 0,
                 "setup_windows_certificate_and_keys: cert %d - Failed to match configured "
                 "substring: \"%s\" - rejecting",
                 number, subject_substring_);
        return false;
    }
    if (x509_sni_match_fqdn(&names, host_name_) != kOk) {
        CERT_LOG(1, 0,
                 "setup_windows_certificate_and_keys: cert %d - Failed to match configured "
                 "fqdn\\sni: \"%s\" - rejecting",
                 number, host_name_);
        return false;
    }
    return true;
}

int cQUIL_CERT_UTIL_WIN::setup_windows_certificate_and_keys(bool use_friendly_name) {
    CERT_LOG(2, 0,
             "setup_windows_certificate_and_keys: [using %s search] with input - friendly: "
             "\"%s\", fqdn: \"%s\", substring: \"%s\"",
             use_friendly_name ? "friendly" : "substring", friendly_name_, host_name_,
             subject_substring_);
    if (loaded_) return kOk;
    if (use_friendly_name && friendly_name_[0] == '\0') {
        CERT_LOG(1, kFailure,
                 "setup_windows_certificate_and_keys: Failed to load windows certificate with "
                 "empty friendly name string");
        return kFailure;
    }
    const char* search = use_friendly_name ? friendly_name_ : subject_substring_;
    CERT_LOG(3, 0,
             use_friendly_name ? "setup_windows_certificate_and_keys: Searching win certificate "
                                 "store for cert matching friendly name: %s"
                               : "setup_windows_certificate_and_keys: Searching win certificate "
                                 "store for cert matching subject name: %s",
             search);
    cQUIL_CERT_STORE_WIN store(*system_);
    if (store.open_cert_store(store_name_) != kOk) {
        CERT_LOG(1, kFailure,
                 "setup_windows_certificate_and_keys: Failed to open configured windows "
                 "certificate store: %s",
                 store_name_);
        return kFailure;
    }
    const cert_search_kind kind =
        use_friendly_name ? cert_search_kind::friendly_name : cert_search_kind::subject_substring;
    int position = -1;
    int examined = 0;
    bool accepted = false;
    while (!accepted) {
        if (store.get_next_cert(&position, search, kind) != kOk || position < 0) {
            CERT_LOG(1, 0,
                     "setup_windows_certificate_and_keys: No further certificates in cert store "
                     "\"%s\" match (%s) search criteria, examined %d certificates",
                     store_name_, use_friendly_name ? "friendly name" : "substring", examined);
            break;
        }
        ++examined;
        accepted = examine_candidate(examined, store.entry(position), use_friendly_name);
        if (!accepted) {
            certificate_.reset();
            rsa_key_.reset();
        }
    }
    store.close_cert_store();
    if (!accepted) {
        CERT_LOG(1, kFailure,
                 "setup_windows_certificate_and_keys: No validated certificate found in windows "
                 "certificate store which matches configured criteria");
        return kFailure;
    }
    loaded_ = true;
    return kOk;
}

int cQUIL_CERT_UTIL_WIN::use_cert_for_ctx(SSL_CTX* ctx) {
    if (!loaded_) {
        CERT_LOG(3, kFailure, "use_cert_for_ctx: not initialized");
        return kFailure;
    }
    ERR_clear_error();  // a failure writes out the queue: it then holds this call's errors alone
    const int rc = SSL_CTX_use_certificate(ctx, certificate_.get());
    if (rc <= 0) {
        CERT_LOG(3, kFailure, "use_cert_for_ctx: SSL_CTX_use_certificate failed err=%d", rc);
        ERR_print_errors_fp(stderr);
        return kFailure;
    }
    CERT_LOG(3, 0, "use_cert_for_ctx success");
    return kOk;
}

int cQUIL_CERT_UTIL_WIN::cert_use_priv_key_for_ctx(SSL_CTX* ctx) {
    if (!loaded_) {
        CERT_LOG(3, kFailure, "cert_use_priv_key_for_ctx: not initialized");
        return kFailure;
    }
    ERR_clear_error();  // as in use_cert_for_ctx
    const int rc = SSL_CTX_use_PrivateKey(ctx, rsa_key_.get());
    if (rc <= 0) {
        CERT_LOG(3, kFailure, "cert_use_priv_key_for_ctx - SSL_CTX_use_PrivateKey err=%d", rc);
        ERR_print_errors_fp(stderr);
        return kFailure;
    }
    CERT_LOG(3, 0, "cert_use_priv_key_for_ctx - SSL_CTX_use_PrivateKey success");
    return kOk;
}
