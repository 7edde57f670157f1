// The TLS layer's life cycle: contexts, opening and the handshake, the certificate
// classification, and closing.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "core/runtime/idna.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/openssl_handles.h"
#include "core/runtime/rtos.h"
#include "core/transport/scnet_internal.h"

#define SCHAN_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_SCHAN, level, code, __VA_ARGS__)

namespace {

// The TLS 1.3 suite first, then the TLS 1.2 suites.
constexpr const char* kCipherList =
    "TLS_AES_256_GCM_SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:DHE-RSA-"
    "AES256-GCM-SHA384";
constexpr long kProtocolOptions =
    SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1;
constexpr int kVerifyDepth = 1;
constexpr auto kCloseWaitPoll = std::chrono::milliseconds(10);

scnet_module g_scnet;

void copyText(char* to, size_t size, const char* from) {
    if (from == nullptr) from = "";
    size_t length = strnlen(from, size - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

void terminateSession(int32_t reason) {
    scnet_module& m = g_scnet;
    if (m.terminate == nullptr) {
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NULL_PTR,
                  "(%s): Failed to terminate session - No callback registered!",
                  "scnet_terminate_session");
        return;
    }
    if (m.terminate(m.terminate_context, reason) != 0) {
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, 0,
                  "(%s): Failed to terminate session - registered routine failed!",
                  "scnet_terminate_session");
    }
}

// The start-up known-answer test of the cryptography the connection relies on.
bool cryptoSelfTest() {
    static const unsigned char kSha256Abc[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea,
                                                 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                                                 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c,
                                                 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    // AES-256-GCM, zero key and IV, one zero block (NIST GCM test case 14).
    static const unsigned char kGcmCipher[16] = {0xce, 0xa7, 0x40, 0x3d, 0x4d, 0x60, 0x6b, 0x6e,
                                                 0x07, 0x4e, 0xc5, 0xd3, 0xba, 0xf3, 0x9d, 0x18};
    static const unsigned char kGcmTag[16] = {0xd0, 0xd1, 0xc8, 0xa7, 0x99, 0x99, 0x6b, 0xf0,
                                              0x26, 0x5b, 0x98, 0xb5, 0xd4, 0x8a, 0xb9, 0x19};
    unsigned char digest[32];
    if (SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest) == nullptr ||
        std::memcmp(digest, kSha256Abc, sizeof digest) != 0) {
        return false;
    }
    const vorna::openssl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    unsigned char key[32] = {}, iv[12] = {}, plain[16] = {}, cipher[16] = {}, tag[16] = {};
    int length = 0;
    return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
           EVP_EncryptUpdate(ctx.get(), cipher, &length, plain, sizeof plain) == 1 &&
           EVP_EncryptFinal_ex(ctx.get(), cipher + length, &length) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) == 1 &&
           std::memcmp(cipher, kGcmCipher, sizeof cipher) == 0 &&
           std::memcmp(tag, kGcmTag, sizeof tag) == 0;
}

// OpenSSL keeps TLS 1.3 suites apart from the older cipher list: the one list is split.
bool setCipherList(SSL_CTX* ctx) {
    std::string tls13, tls12;
    std::string list = kCipherList;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        std::string name =
            list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string& into = name.rfind("TLS_", 0) == 0 ? tls13 : tls12;
        if (!name.empty()) into += (into.empty() ? "" : ":") + name;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) == 1 &&
           SSL_CTX_set_cipher_list(ctx, tls12.c_str()) == 1;
}

int scnet_client_verify_callback(int preverified, X509_STORE_CTX* store_ctx);

int32_t scnet_init_common() {
    scnet_module& m = g_scnet;
    int rv =
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    if (cryptoSelfTest()) {
        SCNET_LOG(QUIL_EVENT_LEVEL_INFO, 0, "FIPS power-up/self-test passed");
    } else {
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "FIPS power-up/self-test failed");
    }
    if (rv <= 0) {
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "(%s): SSL_library_init - err=%d",
                  "scnet_init_common", rv);
        return QUIL_ERR_FAILURE;
    }
    SCNET_LOG(QUIL_EVENT_LEVEL_CRITICAL, 0, "(%s): %s", "scnet_init_common",
              OpenSSL_version(OPENSSL_VERSION));
    static const int kCblkIndex =
        SSL_get_ex_new_index(0, const_cast<char*>("scnet_cblk_p"), nullptr, nullptr, nullptr);
    m.cblk_index = kCblkIndex;
    if (m.cblk_index < 0) {
        SCNET_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                  "(%s): SSL_get_ex_new_index failed, scnet_cblk objects would not be attachable "
                  "to ssl objects",
                  "scnet_init_common");
        return QUIL_ERR_FAILURE;
    }
    m.store_ssl_index = SSL_get_ex_data_X509_STORE_CTX_idx();
    if (m.store_ssl_index < 0) {
        SCNET_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                  "(%s): SSL_get_ex_data_X509_STORE_CTX_idx failed, scnet_cblk objects would not "
                  "be accessible from "
                  "X509_STORE_CTX",
                  "scnet_init_common");
        return QUIL_ERR_FAILURE;
    }
    SSL_CTX* main_ctx = SSL_CTX_new(TLS_client_method());
    if (main_ctx == nullptr) {
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "(%s): SSL_CTX_new failed",
                  "scnet_init_common");
        ERR_print_errors_fp(stderr);
        return QUIL_ERR_FAILURE;
    }
    SSL_CTX* legacy_ctx = SSL_CTX_new(TLS_client_method());
    if (legacy_ctx == nullptr) {
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "(%s): SSL_CTX_new for legacy failed",
                  "scnet_init_common");
        ERR_print_errors_fp(stderr);
        SSL_CTX_free(main_ctx);
        return QUIL_ERR_FAILURE;
    }
    SSL_CTX_free(m.main_ctx);
    SSL_CTX_free(m.legacy_ctx);
    m.main_ctx = main_ctx;
    m.legacy_ctx = legacy_ctx;
    for (SSL_CTX* ctx : {main_ctx, legacy_ctx}) SSL_CTX_set_options(ctx, kProtocolOptions);
    for (SSL_CTX* ctx : {main_ctx, legacy_ctx}) {
        if (!setCipherList(ctx)) {
            ERR_print_errors_fp(stderr);
            return QUIL_ERR_FAILURE;
        }
    }
    return 0;
}

void reportConnected(const scnet_cblk* cblk, int32_t rc) {
    if (rc != 0) {
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "(%s): Failed to connect to %s:%d",
                  "scnet_client_open", cblk->peer_address, cblk->port);
    } else if (std::strchr(cblk->peer_address, ':') != nullptr) {
        SCNET_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): Connected to [%s]:%d", "scnet_client_open",
                  cblk->peer_address, cblk->port);
    } else {
        SCNET_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): Connected to %s:%d", "scnet_client_open",
                  cblk->peer_address, cblk->port);
    }
}

// SHA-256 over the certificate's DER bytes followed by SHA-256 of the session ID.
bool matchesThumbprintHash(scnet_cblk* cblk, X509* certificate, bool* matched) {
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate, &der);
    if (length <= 0) {
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "Converting: i2d_X509 error - %s.",
                  length == 0 ? "no bytes were returned" : "negative error code");
        return false;
    }
    unsigned char session_digest[SHA256_DIGEST_LENGTH];
    SHA256(cblk->session_id, sizeof cblk->session_id, session_digest);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    const vorna::openssl::EvpMdCtxPtr md(EVP_MD_CTX_new());
    unsigned int digest_length = 0;
    bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(md.get(), der, static_cast<size_t>(length)) == 1 &&
              EVP_DigestUpdate(md.get(), session_digest, sizeof session_digest) == 1 &&
              EVP_DigestFinal_ex(md.get(), digest, &digest_length) == 1;
    OPENSSL_free(der);
    if (!ok) return false;
    *matched = std::memcmp(digest, cblk->thumbprint_hash, sizeof digest) == 0;
    SCNET_LOG(QUIL_EVENT_LEVEL_INFO, *matched ? 0 : QUIL_ERR_FAILURE,
              "(%s): thumbprint hash comparison %s", "scnet_validate_by_thumbprint_hash",
              *matched ? "succeeded" : "failed");
    return true;
}

int32_t legacyHostRule(scnet_cblk* cblk) {
    SCHAN_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): server presented OZV client certificate.",
              "scnet_check_cert");
    cblk->sni_host[0] = '\0';
    if (g_scnet.deny_legacy) {
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "(%s): Legacy connections are disabled. Session closing.", "scnet_check_cert");
        terminateSession(SCNET_TERMINATE_LEGACY_DENIED);
        return QUIL_ERR_FAILURE;
    }
    return 0;
}

void logDetected(const char* kind) {
    SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, 0,
              "(%s): %s certificate detected. SSIG will complete SSL connection to send XML REJECT "
              "to peer.",
              "scnet_check_cert", kind);
}

int32_t scnet_check_cert(scnet_cblk* cblk) {
    scnet_module& m = g_scnet;
    if (cblk->classification != SCNET_PEER_LEGACY_HOST && cblk->peer_certificate != nullptr) {
        quil_certificate_utility_print_x509_cert(cblk->peer_certificate,
                                                 "(scnet_client_open_ssl): Certificate sent by the "
                                                 "Miren server to open the SSL connection");
    }
    X509* certificate = cblk->peer_certificate;
    if (certificate == nullptr) {
        if (cblk->classification == SCNET_PEER_LEGACY_HOST) return legacyHostRule(cblk);
        logDetected(cblk->classification == SCNET_PEER_INVALID_CERT ? "Invalid" : "Unknown");
        return 0;
    }
    if (std::memcmp(cblk->session_id, "pri0", 4) != 0) {
        bool matched = false;
        if (!matchesThumbprintHash(cblk, certificate, &matched)) {
            SCNET_LOG(
                QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                "(%s): certificate bytes could not be extracted, therefore could not be validated.",
                "scnet_check_cert");
        } else if (matched) {
            cblk->classification = SCNET_PEER_TRUSTED_HOST;
            return 0;
        }
    }
    bool matches = false;
    if (m.has_expected_sha1 &&
        quil_cert_utility_cert_matches_hash(certificate, m.expected_sha1, &matches) == 0 &&
        matches) {
        cblk->classification = SCNET_PEER_TRUSTED_HOST;
        return 0;
    }
    if (quil_certificate_utility_verify_x509_certificate(certificate) != 0) {
        SCNET_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                  "(scnet_check_cert): ---> Server's non-VCS certificate failed thumbprint "
                  "validation, and CA verification "
                  "is not supported");
        cblk->classification = SCNET_PEER_INVALID_CERT;
        logDetected("Invalid");
        return 0;
    }
    cblk->classification = SCNET_PEER_LEGACY_HOST;
    return legacyHostRule(cblk);
}

int scnet_client_verify_callback(int, X509_STORE_CTX* store_ctx) {
    scnet_module& m = g_scnet;
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, m.store_ssl_index));
    if (ssl == nullptr) {
        SCNET_LOG(
            QUIL_EVENT_LEVEL_INFO, 0,
            "(%s): Server Certificate Verification could not execute, couldn't get ssl object",
            "scnet_client_verify_callback");
        return 1;
    }
    auto* cblk = static_cast<scnet_cblk*>(SSL_get_ex_data(ssl, m.cblk_index));
    if (cblk == nullptr) {
        SCNET_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                  "(%s): Server Certificate Verification could not execute, couldn't get "
                  "scnet_cblk object",
                  "scnet_client_verify_callback");
        return 1;
    }
    // Only the host's own certificate, whose key the handshake proves it holds, is judged. The
    // rest of the chain is the host's to choose, and the verification need not report on the
    // host's certificate last: a trusted host's certificate sent above it must not stand in.
    if (X509_STORE_CTX_get_error_depth(store_ctx) != 0) return 1;
    X509* certificate = X509_STORE_CTX_get_current_cert(store_ctx);
    bool is_ozv_client = false;
    auto path = [](const char* text) { return text[0] != '\0' ? text : nullptr; };
    if (quil_cert_utility_compare_with_legacy(certificate, &is_ozv_client,
                                              path(cblk->legacy_cert_path),
                                              path(cblk->legacy_key_path)) == 0) {
        SCNET_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): Peer presented %s certificate",
                  "scnet_client_verify_callback", is_ozv_client ? "OZV-client" : "non-OZV-client");
        if (is_ozv_client) cblk->classification = SCNET_PEER_LEGACY_HOST;
    }
    X509_free(cblk->peer_certificate);
    cblk->peer_certificate = nullptr;
    if (cblk->classification != SCNET_PEER_LEGACY_HOST && certificate != nullptr &&
        X509_up_ref(certificate) == 1) {
        cblk->peer_certificate = certificate;
    }
    return 1;  // certificate problems are judged after the handshake
}

bool openAborted() {
    return g_scnet.abort_open.load();
}

// The select thread moves the state under `io`; every other reader and writer takes it too.
uint32_t stateOf(const scnet_cblk* cblk) {
    std::lock_guard<std::mutex> lock(g_scnet.io);
    return cblk->state;
}

void setState(scnet_cblk* cblk, uint32_t state) {
    std::lock_guard<std::mutex> lock(g_scnet.io);
    cblk->state = state;
}

// The steps of an open below return 0 or the open's failure; those that tell the session
// of the failure say so.

// Creates the connection's socket and publishes it, unless the open was aborted meanwhile.
// Tells the session of a failure.
int32_t openSocket(scnet_cblk* cblk, quil_socket* out) {
    quil_socket socket = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
    int32_t rc = quil_sock_socket(static_cast<int32_t>(cblk->family), QUIL_SOCK_STREAM, 0, &socket);
    if (rc != 0) {
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "(%s): Error creating socket: %d - %s!",
                  "scnet_client_open_ssl", rc, quil_sock_error_name(rc));
        terminateSession(SCNET_TERMINATE_CONNECT_FAILED);
        return QUIL_ERR_FAILURE;
    }
    bool aborted = false;
    {
        std::lock_guard<std::mutex> lock(g_scnet.io);
        aborted = openAborted();
        if (!aborted) {
            cblk->socket = socket;
            cblk->send_broken = false;
            X509_free(cblk->peer_certificate);
            cblk->peer_certificate = nullptr;
            cblk->classification = SCNET_PEER_NOT_CLASSIFIED;
        }
    }
    if (aborted) {
        // The open fails either way; the close only lets go of a socket that was never used.
        (void)quil_sock_socket_close(socket);
        terminateSession(SCNET_TERMINATE_CONNECT_FAILED);
        return QUIL_ERR_FAILURE;
    }
    *out = socket;
    return 0;
}

// Creates the TLS object over the socket and publishes it.
int32_t attachTls(scnet_cblk* cblk, SSL_CTX* ctx, quil_socket socket, SSL** out) {
    scnet_module& m = g_scnet;
    SSL* ssl = scnet_test_fails(SCNET_TEST_FAIL_SSL_NEW) ? nullptr : SSL_new(ctx);
    if (ssl == nullptr) {
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "(%s): SSL_new(client) failed.",
                  "scnet_client_open_ssl");
        return QUIL_ERR_FAILURE;
    }
    {
        std::lock_guard<std::mutex> lock(m.io);
        cblk->ssl = ssl;  // from here on freed by the close
    }
    if (SSL_set_ex_data(ssl, m.cblk_index, cblk) != 1) {
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "(%s): couldn't attach scnet_cblk_p to new ssl object", "scnet_client_open_ssl");
        return QUIL_ERR_FAILURE;
    }
    BIO* bio = scnet_socket_bio_new(socket);
    if (bio == nullptr) {
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "(%s): OpenSSL creating new socket failed.", "scnet_client_open_ssl");
        return QUIL_ERR_FAILURE;
    }
    SSL_set_bio(ssl, bio, bio);
    cblk->bio = bio;
    *out = ssl;
    return 0;
}

// The host name asked for in SNI, in its IDNA form where it has one.
void setSniHost(const scnet_cblk* cblk, SSL* ssl) {
    char ascii[SCNET_TEXT_SIZE] = {};
    uint64_t capacity = sizeof ascii;
    if (quil_util_hostname_to_idna(cblk->sni_host, &capacity, ascii) != 0)
        copyText(ascii, sizeof ascii, cblk->sni_host);
    if (ascii[0] == '\0') {
        SCHAN_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "(scnet_client_open_ssl): SNI value is empty");
        return;
    }
    SCHAN_LOG(QUIL_EVENT_LEVEL_INFO, 0,
              "(scnet_client_open_ssl): setting the host name to ask for in SNI to %s", ascii);
    SSL_set_tlsext_host_name(ssl, ascii);
}

// The connect and the handshake block; segments leave without delay.
void setOpeningOptions(quil_socket socket) {
    uint32_t blocking = 0;
    if (quil_sock_ioctl(socket, QUIL_FIONBIO, &blocking) != 0) {
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "(%s): Error setting non-blocking socket option!", "scnet_client_open_ssl");
    }
    int32_t on = 1;
    if (quil_sock_setsockopt(socket, QUIL_IPPROTO_TCP, QUIL_TCP_NODELAY, &on, sizeof on) != 0) {
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "(%s): Error setting no delay socket option!", "scnet_client_open_ssl");
    }
}

// Tells the session of a failure.
int32_t connectTcp(const scnet_cblk* cblk, quil_socket socket) {
    quil_sock_addr peer = quil_sock_addr_from_text(cblk->peer_address, cblk->port);
    quil_sockaddr address = quil_sock_addr_to_sockaddr(&peer);
    SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s): Opening TCP connection to %s:%d",
              "scnet_client_open_ssl", cblk->peer_address, cblk->port);
    int32_t length = cblk->family == QUIL_AF_INET6 ? QUIL_SOCKADDR_IN6_LEN : QUIL_SOCKADDR_IN_LEN;
    const int32_t rc = openAborted() ? QUIL_WSAEINTR : quil_sock_connect(socket, &address, length);
    if (rc != 0) {
        SCNET_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_ERR_FAILURE,
                  "(%s): quil_sock_connect failed to connect to %s:%d!", "scnet_client_open_ssl",
                  cblk->peer_address, cblk->port);
        SCNET_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_ERR_FAILURE,
                  "(%s): quil_sock_connect returned error %d - %s!", "scnet_client_open_ssl", rc,
                  quil_sock_error_name(rc));
        terminateSession(SCNET_TERMINATE_CONNECT_FAILED);
        return QUIL_ERR_FAILURE;
    }
    SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s): TCP connection established",
              "scnet_client_open_ssl");
    return 0;
}

// Tells the session of a failure.
int32_t connectTls(const scnet_cblk* cblk, SSL* ssl) {
    SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s): Opening SSL connection to %s:%d",
              "scnet_client_open_ssl", cblk->peer_address, cblk->port);
    ERR_clear_error();
    int rv = openAborted() ? -1 : SSL_connect(ssl);
    if (rv <= 0) {
        scnet_log_ssl_error(rv, "scnet_client_open_ssl: SSL_connect", SSL_get_error(ssl, rv));
        terminateSession(SCNET_TERMINATE_TLS_FAILED);
        return QUIL_ERR_FAILURE;
    }
    SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s): SSL connection established using %s with %s",
              "scnet_client_open_ssl", SSL_get_version(ssl), SSL_get_cipher_name(ssl));
    return 0;
}

// From here the select thread reads; a read that has to wait must not hold it up.
int32_t handToSelectThread(scnet_cblk* cblk, quil_socket socket) {
    uint32_t non_blocking = 1;
    if (quil_sock_ioctl(socket, QUIL_FIONBIO, &non_blocking) != 0) {
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "(%s): Error setting non-blocking socket option!", "scnet_client_open_ssl");
    }
    const int32_t rc =
        quil_sock_register_cback(socket, QUIL_SOCK_EVENT_BOTH, scnet_socket_cback, cblk);
    if (rc != 0) {
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "(%s): quil_sock_register_cback failed!",
                  "scnet_client_open_ssl");
        return rc;
    }
    return 0;
}

// An open that failed before it moved the record on from idle (or closed) gives back the
// socket and TLS object it took: the next open would overwrite them, and nothing would
// close them. A reset from another thread may have taken the socket already.
void releaseTaken(scnet_cblk* cblk) {
    const quil_socket kNone = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
    SSL* ssl = nullptr;
    quil_socket socket = kNone;
    {
        std::lock_guard<std::mutex> lock(g_scnet.io);
        std::swap(ssl, cblk->ssl);
        std::swap(socket, cblk->socket);
        cblk->bio = nullptr;
    }
    if (socket != kNone && quil_sock_socket_close(socket) != 0)
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "(%s): Error closing socket",
                  "scnet_client_open_ssl");
    SSL_free(ssl);  // frees the BIO with it
}

// Steps of an open from the socket to the registration with the select thread.
int32_t scnet_client_open_ssl(scnet_cblk* cblk, SSL_CTX* ctx) {
    scnet_module& m = g_scnet;
    quil_socket socket = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
    if (const int32_t rc = openSocket(cblk, &socket); rc != 0) return rc;
    SSL* ssl = nullptr;
    if (const int32_t rc = attachTls(cblk, ctx, socket, &ssl); rc != 0) {
        releaseTaken(cblk);
        // Told of every such failure: the open's user learns of it from the session alone.
        terminateSession(SCNET_TERMINATE_TLS_FAILED);
        return rc;
    }
    if (ctx == m.main_ctx) setSniHost(cblk, ssl);

    setState(cblk, SCNET_STATE_OPENING);
    setOpeningOptions(socket);
    if (const int32_t rc = connectTcp(cblk, socket); rc != 0) return rc;
    if (const int32_t rc = connectTls(cblk, ssl); rc != 0) return rc;
    if (const int32_t rc = scnet_check_cert(cblk); rc != 0) return rc;
    if (auto hook = m.handshake_done_hook.load()) hook(m.handshake_done_context);
    // A reset from another thread has closed the socket under this open and waits for it to
    // end: a closed socket handed to the select thread would stay in its table for good. The
    // session asked for the reset, so it is not told of a failure.
    if (openAborted()) return QUIL_ERR_FAILURE;
    if (const int32_t rc = handToSelectThread(cblk, socket); rc != 0) return rc;
    if (auto hook = m.open_done_hook.load()) hook(m.open_done_context);
    return 0;
}

// Runs one open on this thread, flagged so that a reset from another thread can end it.
int32_t runOpen(scnet_cblk* cblk, SSL_CTX* ctx) {
    scnet_module& m = g_scnet;
    m.opener = std::this_thread::get_id();
    m.abort_open = false;
    {
        std::lock_guard<std::mutex> lock(m.foreign_reset_lock);
        ++m.open_generation;
        m.open_in_progress = true;
    }
    int32_t rc = scnet_client_open_ssl(cblk, ctx);
    {
        std::lock_guard<std::mutex> lock(m.foreign_reset_lock);
        m.open_in_progress = false;
    }
    return rc;
}

// The opener publishes the socket and TLS object under `io` while a reset from another
// thread may look at them.
quil_socket socketOf(const scnet_cblk* cblk) {
    std::lock_guard<std::mutex> lock(g_scnet.io);
    return cblk->socket;
}

bool socketOpen(const scnet_cblk* cblk) {
    return socketOf(cblk) != static_cast<quil_socket>(QUIL_INVALID_SOCKET);
}

// Stops an open running on another thread: its socket is closed under it, which wakes the
// blocking connect or handshake, and the open is waited for.
void abortOpen(scnet_module& m, scnet_cblk* cblk) {
    const quil_socket kNone = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
    quil_socket socket = kNone;
    {
        std::lock_guard<std::mutex> lock(m.io);
        m.abort_open = true;
        socket = cblk->socket;
        cblk->socket = kNone;
    }
    if (socket != kNone) {
        SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "%s: Closing TCP socket (%d)", "scnet_close",
                  static_cast<int>(socket));
        if (quil_sock_socket_close(socket) != 0) {
            SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "(%s): Error closing socket",
                      "scnet_close");
        }
    }
    SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s): Waiting for SCNET socket to shutdown",
              "scnet_close");
    while (m.open_in_progress) std::this_thread::sleep_for(kCloseWaitPoll);
    // The open may have registered its socket after the caller's unregistration, in the
    // moment between its last look at the abort and the registration.
    if (socket != kNone) (void)quil_sock_unregister_cback(socket);
}

// Flushes what TLS still holds and sends the close notification; the peer's answer is not
// awaited. Called under `io`.
void shutdownTls(SSL* ssl, quil_socket socket) {
    int flushed = BIO_flush(SSL_get_wbio(ssl));
    if (flushed < 0)
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "(%s): failed to flush the BIO (%d)", "scnet_close",
                  flushed);
    SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "%s: Shutting down SSL socket (%d)", "scnet_close",
              static_cast<int>(socket));
    ERR_clear_error();
    int rv = SSL_shutdown(ssl);
    if (rv == 0) {
        SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s): bidirection shutdown second call not made",
                  "scnet_close");
    } else if (rv < 0) {
        scnet_log_ssl_error(rv, "scnet_close: SSL_shutdown", SSL_get_error(ssl, rv));
    }
}

// Takes the connection's socket and TLS object out of the record and tidies up. Sockets are
// closed outside `io`: closing takes the socket layer's registration lock, which the select
// thread holds while its callback waits for `io`.
int32_t scnet_close(scnet_cblk* cblk) {
    scnet_module& m = g_scnet;
    const quil_socket kNone = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
    int32_t rc = 0;
    const quil_socket registered = socketOf(cblk);
    if (registered != kNone) rc = quil_sock_unregister_cback(registered);
    if (m.open_in_progress && m.opener != std::this_thread::get_id()) abortOpen(m, cblk);
    SSL* ssl = nullptr;
    quil_socket socket = kNone;
    {
        std::lock_guard<std::mutex> lock(m.io);
        ssl = cblk->ssl;
        socket = cblk->socket;
        if (ssl != nullptr && SSL_is_init_finished(ssl) && socket != kNone) {
            shutdownTls(ssl, socket);
        }
        cblk->ssl = nullptr;
        cblk->bio = nullptr;
        cblk->socket = kNone;
        cblk->classification = SCNET_PEER_NOT_CLASSIFIED;
        cblk->send_broken = false;
        X509_free(cblk->peer_certificate);
        cblk->peer_certificate = nullptr;
        scnet_release_rx(cblk);
    }
    if (socket != kNone) {
        SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "%s: Closing TCP socket (%d)", "scnet_close",
                  static_cast<int>(socket));
        rc = quil_sock_socket_close(socket);
        if (rc != 0)
            SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "(%s): Error closing socket", "scnet_close");
    }
    SSL_free(ssl);  // frees the BIO with it
    SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "%s: Tidied up scnet client-side cert/connection state.",
              "scnet_close");
    return rc;
}

// Counts a reset that runs on a thread other than the opener's; false for the opener's own.
bool beginForeignReset() {
    scnet_module& m = g_scnet;
    if (m.opener.load() == std::this_thread::get_id()) return false;
    std::lock_guard<std::mutex> lock(m.foreign_reset_lock);
    ++m.foreign_resets;
    return true;
}

// Counts a reset from another thread for the open numbered `generation`; false once that
// open is over.
bool beginResetOfOpen(uint64_t generation) {
    scnet_module& m = g_scnet;
    std::lock_guard<std::mutex> lock(m.foreign_reset_lock);
    if (!m.open_in_progress || m.open_generation != generation) return false;
    ++m.foreign_resets;
    return true;
}

void endForeignReset() {
    scnet_module& m = g_scnet;
    {
        std::lock_guard<std::mutex> lock(m.foreign_reset_lock);
        --m.foreign_resets;
    }
    m.foreign_reset_done.notify_all();
}

// Returns once no reset from another thread is giving the record back.
void waitForForeignResets() {
    scnet_module& m = g_scnet;
    std::unique_lock<std::mutex> lock(m.foreign_reset_lock);
    m.foreign_reset_done.wait(lock, [] { return g_scnet.foreign_resets == 0; });
}

bool needsClose(const scnet_cblk* cblk) {
    scnet_module& m = g_scnet;
    {
        std::lock_guard<std::mutex> lock(m.io);
        if (cblk->socket != static_cast<quil_socket>(QUIL_INVALID_SOCKET) || cblk->ssl != nullptr)
            return true;
    }
    return m.open_in_progress && m.opener != std::this_thread::get_id();
}

}  // namespace

scnet_module& scnet_state() {
    return g_scnet;
}

bool scnet_handle_valid(scnet_handle handle) {
    return handle != nullptr && handle->self == handle;
}

void scnet_report(scnet_cblk* cblk, uint32_t event, scnet_data_buf* buffer) {
    if (cblk->callback == nullptr) {
        if (scnet_release_unit(cblk->pool, buffer) != QUIL_OK) {
            SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                      "(%s): Failed to return a buffer to the pool", "scnet_report");
        }
        return;
    }
    scnet_event_record record{cblk->peer_address, cblk->port, g_scnet.local_address, cblk, buffer};
    cblk->callback(cblk->user_data, event, &record);
}

int32_t scnet_init(quil_rtos_block_pool pool) {
    scnet_module& m = g_scnet;
    int32_t rc = scnet_init_common();
    if (rc != 0) return rc;
    m.cblk = scnet_cblk{};
    m.cblk.pool = pool;
    m.cblk.state = SCNET_STATE_IDLE;
    m.cblk.self = &m.cblk;
    m.cblk.socket = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
    m.has_expected_sha1 = false;

    uint8_t security = 1;
    uint8_t deny = 0;
    // A setting that cannot be read keeps its default.
    if (quil_mgmt_env_get_uint8_by_name("vorna.view_security_setting", &security) != QUIL_OK)
        security = 1;
    if (quil_mgmt_env_get_uint8_by_name("vorna.ssl_cert_deny_legacy_connections", &deny) != QUIL_OK)
        deny = 0;
    if (security > 2) security = 2;
    SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
              "(scnet_init): ZAzezu security setting = %d, disable legacy GPO = %d", security,
              deny);
    m.deny_legacy = security == 2 || deny == 1;
    if (m.deny_legacy)
        SCNET_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                  "(scnet_init): client will not connect to legacy servers");

    for (SSL_CTX* ctx : {m.main_ctx, m.legacy_ctx}) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, scnet_client_verify_callback);
        SSL_CTX_set_verify_depth(ctx, kVerifyDepth);
    }
    SCNET_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(scnet_init): complete");
    return 0;
}

void scnet_exit() {
    scnet_module& m = g_scnet;
    if (needsClose(&m.cblk)) scnet_close(&m.cblk);
    SSL_CTX_free(m.main_ctx);
    SSL_CTX_free(m.legacy_ctx);
    m.main_ctx = nullptr;
    m.legacy_ctx = nullptr;
    m.cblk_index = -1;
    m.store_ssl_index = -1;
    m.cblk.self = nullptr;
    quil_certificate_utility_destroy();
}

void scnet_register_terminate_cback(scnet_terminate_cback callback, void* context) {
    g_scnet.terminate = callback;
    g_scnet.terminate_context = context;
}

int32_t scnet_client_open(const char* sni_host, const char* peer_address, uint16_t port,
                          const uint8_t* session_id, const uint8_t* thumbprint_hash,
                          const uint8_t* expected_sha1, uint32_t expected_sha1_length,
                          const char* legacy_cert_path, const char* legacy_key_path, uint16_t miren,
                          scnet_event_cback callback, void* user_data, scnet_handle* out_handle) {
    scnet_module& m = g_scnet;
    scnet_cblk* cblk = &m.cblk;
    waitForForeignResets();
    // Checked before anything is written: a refused open leaves the running one's record alone.
    if (cblk->self != cblk || stateOf(cblk) != SCNET_STATE_IDLE) {
        SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_ERR_NOT_INIT,
                  "(%s) - scnet_cblk.state is in an invalid state!", "scnet_client_open");
        return QUIL_ERR_NOT_INIT;
    }
    copyText(cblk->legacy_cert_path, sizeof cblk->legacy_cert_path, legacy_cert_path);
    copyText(cblk->legacy_key_path, sizeof cblk->legacy_key_path, legacy_key_path);
    if (out_handle != nullptr) *out_handle = cblk;
    copyText(cblk->peer_address, sizeof cblk->peer_address, peer_address);
    uint16_t family = 0;
    int32_t rc = quil_sock_get_addr_family(cblk->peer_address, &family);
    if (rc != 0) {
        SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, rc,
                  "(%s) - address family can not be detected from address, %s", "scnet_client_open",
                  cblk->peer_address);
        terminateSession(SCNET_TERMINATE_TLS_FAILED);
        return rc;
    }
    cblk->family = family;
    cblk->callback = callback;
    cblk->user_data = user_data;
    cblk->port = port;
    std::memset(cblk->session_id, 0, sizeof cblk->session_id);
    std::memset(cblk->thumbprint_hash, 0, sizeof cblk->thumbprint_hash);
    if (session_id != nullptr) std::memcpy(cblk->session_id, session_id, sizeof cblk->session_id);
    if (thumbprint_hash != nullptr)
        std::memcpy(cblk->thumbprint_hash, thumbprint_hash, sizeof cblk->thumbprint_hash);
    if (quil_mgmt_env_get_string_by_name("vorna.ip_address", m.local_address,
                                         sizeof m.local_address) != 0) {
        copyText(m.local_address, sizeof m.local_address, "0.0.0.0");
    }

    // An expected thumbprint belongs to the open that brought it.
    m.has_expected_sha1 = false;
    if (miren != 0) {
        SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
                  "(%s): Miren connection -- attaching no certificate on client-side",
                  "scnet_client_open");
        copyText(cblk->sni_host, sizeof cblk->sni_host, sni_host);
        if (expected_sha1 != nullptr && expected_sha1_length >= SCNET_SHA1_SIZE) {
            std::memcpy(m.expected_sha1, expected_sha1, SCNET_SHA1_SIZE);
            m.has_expected_sha1 = true;
        }
    } else {
        rc = quil_certificate_setup_legacy_ssl_certificate_and_keys(
            m.legacy_ctx, cblk->legacy_cert_path[0] != '\0' ? cblk->legacy_cert_path : nullptr,
            cblk->legacy_key_path[0] != '\0' ? cblk->legacy_key_path : nullptr);
        if (rc != 0) {
            SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, rc,
                      "(scnet_client_open): quil_certificate_setup_legacy_ssl_certificate_and_keys "
                      "(Client - Legacy): failed");
            terminateSession(SCNET_TERMINATE_TLS_FAILED);
            return rc;
        }
        SCNET_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                  "(%s): quil_certificate_setup_legacy_ssl_certificate_and_keys (Client - Legacy): "
                  "success",
                  "scnet_client_open");
        cblk->sni_host[0] = '\0';
    }
    rc = runOpen(cblk, miren != 0 ? m.main_ctx : m.legacy_ctx);
    reportConnected(cblk, rc);
    return rc;
}

int32_t scnet_client_reopen(scnet_handle handle) {
    if (!scnet_handle_valid(handle)) return QUIL_ERR_INVALID_ARG;
    waitForForeignResets();
    const uint32_t state = stateOf(handle);
    if (state != SCNET_STATE_CLOSED) {
        SCNET_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_NOT_INIT,
                  "(scnet_client_reopen): called for the wrong state, expected %d, during %d",
                  SCNET_STATE_CLOSED, static_cast<int>(state));
        return QUIL_ERR_NOT_INIT;
    }
    SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "scnet_client_reopen");
    int32_t rc = runOpen(handle, g_scnet.main_ctx);
    if (rc == 0) {
        SCNET_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(scnet_client_reopen): Connecting to %s:%d",
                  handle->peer_address, handle->port);
    }
    return rc;
}

namespace {

void resetRecord(scnet_handle handle, bool notify) {
    if (needsClose(handle)) {
        if (socketOpen(handle))
            SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s): - socket appears open",
                      "scnet_reset_internal");
        scnet_close(handle);
    }
    if (notify && handle->callback != nullptr) scnet_report(handle, SCNET_EVENT_RESET, nullptr);
    setState(handle, SCNET_STATE_IDLE);
}

}  // namespace

int32_t scnet_reset(scnet_handle handle, bool notify) {
    if (!scnet_handle_valid(handle)) return QUIL_ERR_INVALID_ARG;
    SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "scnet_reset_internal");
    const bool foreign = beginForeignReset();
    resetRecord(handle, notify);
    if (foreign) endForeignReset();
    return 0;
}

int32_t scnet_reset_open(scnet_handle handle, uint64_t generation) {
    if (!scnet_handle_valid(handle)) return QUIL_ERR_INVALID_ARG;
    if (!beginResetOfOpen(generation)) {
        SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s): the open to end is over", "scnet_reset_open");
        return 0;
    }
    SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "scnet_reset_internal");
    resetRecord(handle, false);
    endForeignReset();
    return 0;
}

int32_t scnet_socket_close(scnet_handle handle) {
    if (!scnet_handle_valid(handle)) return QUIL_ERR_INVALID_ARG;
    SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "scnet_socket_close");
    const uint32_t state = stateOf(handle);
    if (state != SCNET_STATE_OPEN) {
        SCNET_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_NOT_INIT,
                  "(%s): called for the wrong state, expected %d, during %d", "scnet_socket_close",
                  SCNET_STATE_OPEN, static_cast<int>(state));
        return QUIL_ERR_NOT_INIT;
    }
    if (needsClose(handle)) {
        if (socketOpen(handle))
            SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s): - socket appears open",
                      "scnet_socket_close");
        scnet_close(handle);
    }
    scnet_report(handle, SCNET_EVENT_READY_TO_RESTART, nullptr);
    setState(handle, SCNET_STATE_CLOSED);
    return 0;
}

int32_t scnet_get_peer_classification(scnet_handle handle, uint32_t* classification) {
    if (!scnet_handle_valid(handle) || classification == nullptr) return QUIL_ERR_INVALID_ARG;
    *classification = handle->classification;
    return 0;
}

bool scnet_is_open_in_progress() {
    return g_scnet.open_in_progress.load();
}

bool scnet_is_open_in_progress(uint64_t* generation) {
    scnet_module& m = g_scnet;
    std::lock_guard<std::mutex> lock(m.foreign_reset_lock);
    if (m.open_in_progress && generation != nullptr) *generation = m.open_generation;
    return m.open_in_progress;
}

bool scnet_is_free(scnet_handle handle) {
    if (!scnet_handle_valid(handle)) return false;
    waitForForeignResets();
    if (g_scnet.open_in_progress.load()) return false;
    std::lock_guard<std::mutex> lock(g_scnet.io);
    return handle->state == SCNET_STATE_IDLE &&
           handle->socket == static_cast<quil_socket>(QUIL_INVALID_SOCKET) &&
           handle->ssl == nullptr;
}

void scnet_test_set_handshake_done_hook(void (*hook)(void* context), void* context) {
    g_scnet.handshake_done_context = context;
    g_scnet.handshake_done_hook = hook;
}

void scnet_test_set_open_done_hook(void (*hook)(void* context), void* context) {
    g_scnet.open_done_context = context;
    g_scnet.open_done_hook = hook;
}

void scnet_test_fail_tls_creation(uint32_t step) {
    g_scnet.failing_step = step;
}

bool scnet_test_fails(uint32_t step) {
    return step != SCNET_TEST_FAIL_NOTHING && g_scnet.failing_step.load() == step;
}
