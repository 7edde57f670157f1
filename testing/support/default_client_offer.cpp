#include "testing/support/default_client_offer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/tls1.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>

namespace vorna::testing {
namespace {

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

uint16_t bigEndian16(const unsigned char* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

// An extension that holds one list of 16-bit values behind a 16-bit byte length.
std::vector<uint16_t> extensionList(SSL* ssl, unsigned int type) {
    const unsigned char* data = nullptr;
    size_t length = 0;
    std::vector<uint16_t> values;
    if (SSL_client_hello_get0_ext(ssl, type, &data, &length) != 1 || length < 2) return values;
    const size_t end = std::min(length, size_t{2} + bigEndian16(data));
    for (size_t at = 2; at + 2 <= end; at += 2) values.push_back(bigEndian16(data + at));
    return values;
}

// The versions of supported_versions (one list behind an 8-bit byte length); a hello
// without it offers its own version and none above.
std::vector<uint16_t> offeredVersions(SSL* ssl) {
    const unsigned char* data = nullptr;
    size_t length = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &data, &length) != 1 ||
        length < 1) {
        return {static_cast<uint16_t>(SSL_client_hello_get0_legacy_version(ssl))};
    }
    std::vector<uint16_t> values;
    const size_t end = std::min(length, size_t{1} + data[0]);
    for (size_t at = 1; at + 2 <= end; at += 2) values.push_back(bigEndian16(data + at));
    return values;
}

// Reads the hello, then ends the handshake: nothing past the hello is wanted.
int readHello(SSL* ssl, int* alert, void* into) {
    auto& offer = *static_cast<ClientOffer*>(into);
    offer.versions = offeredVersions(ssl);
    offer.groups = extensionList(ssl, TLSEXT_TYPE_supported_groups);
    offer.signatureSchemes = extensionList(ssl, TLSEXT_TYPE_signature_algorithms);
    const unsigned char* suites = nullptr;
    const size_t bytes = SSL_client_hello_get0_ciphers(ssl, &suites);
    for (size_t at = 0; at + 2 <= bytes; at += 2) {
        if (const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, suites + at)) {
            offer.ciphers.emplace_back(SSL_CIPHER_get_name(cipher));
        }
    }
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
}

bool contains(const std::vector<uint16_t>& codes, uint16_t code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

ClientOffer clientOffer(const std::function<void(SSL_CTX*)>& configure) {
    ClientOffer offer;
    CtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
    CtxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
    if (!clientCtx || !serverCtx) return offer;
    if (configure) configure(clientCtx.get());
    SSL_CTX_set_client_hello_cb(serverCtx.get(), readHello, &offer);
    SslPtr client(SSL_new(clientCtx.get()));
    SslPtr server(SSL_new(serverCtx.get()));
    BIO* clientEnd = nullptr;
    BIO* serverEnd = nullptr;
    if (!client || !server || BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0) != 1) return offer;
    SSL_set_bio(client.get(), clientEnd, clientEnd);
    SSL_set_bio(server.get(), serverEnd, serverEnd);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    (void)SSL_do_handshake(client.get());  // writes the hello, then waits for an answer
    (void)SSL_do_handshake(server.get());  // reads it and refuses
    return offer;
}

const ClientOffer& defaultClientOffer() {
    static const ClientOffer offer = clientOffer();
    return offer;
}

std::optional<std::string> unmetByDefaults(const OfferNeed& need) {
    const ClientOffer& offer = defaultClientOffer();
    switch (need.kind) {
        case OfferNeed::Kind::nothing:
            return std::nullopt;
        case OfferNeed::Kind::version:
            if (contains(offer.versions, need.code)) return std::nullopt;
            return std::string("a client on this system's OpenSSL defaults offers no ") + need.name;
        case OfferNeed::Kind::group:
            if (contains(offer.groups, need.code)) return std::nullopt;
            return std::string("a client on this system's OpenSSL defaults offers no group ") +
                   need.name;
        case OfferNeed::Kind::signatureScheme:
            if (contains(offer.signatureSchemes, need.code)) return std::nullopt;
            return std::string("a client on this system's OpenSSL defaults offers no scheme ") +
                   need.name;
        case OfferNeed::Kind::cipher:
            if (std::find(offer.ciphers.begin(), offer.ciphers.end(), need.name) !=
                offer.ciphers.end()) {
                return std::nullopt;
            }
            return std::string("a client on this system's OpenSSL defaults offers no suite ") +
                   need.name;
    }
    return std::nullopt;
}

std::string sharedWithDefaultServer(const std::string& list) {
    // OpenSSL takes the TLS 1.3 suites apart from the older cipher list.
    std::string tls13, tls12;
    std::istringstream listed(list);
    for (std::string name; std::getline(listed, name, ':');) {
        std::string& into = name.rfind("TLS_", 0) == 0 ? tls13 : tls12;
        if (!name.empty()) into += (into.empty() ? "" : ":") + name;
    }
    const ClientOffer offer = clientOffer([&](SSL_CTX* ctx) {
        // A list naming no suite of a kind this OpenSSL has leaves that kind at the defaults,
        // which the list does not name either.
        (void)SSL_CTX_set_ciphersuites(ctx, tls13.c_str());
        (void)SSL_CTX_set_cipher_list(ctx, tls12.c_str());
    });
    ERR_clear_error();
    const std::set<std::string> clientOffers(offer.ciphers.begin(), offer.ciphers.end());
    std::set<std::string> serverHas;
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (ctx) {
        STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx.get());
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
            serverHas.insert(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
        }
    }
    std::string shared;
    std::istringstream names(list);
    for (std::string name; std::getline(names, name, ':');) {
        if (clientOffers.count(name) != 0 && serverHas.count(name) != 0) {
            shared += (shared.empty() ? "" : ":") + name;
        }
    }
    return shared;
}

}  // namespace vorna::testing
