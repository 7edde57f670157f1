// What a TLS client made with this system's defaults offers in its hello. A system may build
// OpenSSL without some suites, or narrow the defaults in its openssl.cnf (groups, signature
// schemes, the cipher string); our clients take those defaults, as every program on the
// system does. A server that accepts only what the system left out cannot be met here, and
// the tests against such servers say so instead of failing.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorna::testing {

struct ClientOffer {
    std::vector<uint16_t> versions;  // supported_versions (or the hello's own), TLS code points
    std::vector<uint16_t> groups;    // supported_groups, TLS code points
    std::vector<uint16_t> signatureSchemes;  // signature_algorithms, TLS code points
    std::vector<std::string> ciphers;        // the suites, by OpenSSL's names
};

// The hello of a client context made by TLS_client_method() and then given to `configure`,
// as a server reads it (no byte leaves the process).
ClientOffer clientOffer(const std::function<void(SSL_CTX*)>& configure = {});

// The same for the system's defaults, probed once.
const ClientOffer& defaultClientOffer();

// What a kind of server asks of the client: one protocol version, group, signature scheme or
// suite it must offer.
struct OfferNeed {
    enum class Kind { nothing, version, group, signatureScheme, cipher };
    Kind kind = Kind::nothing;
    uint16_t code = 0;      // the version's, the group's or the scheme's code point
    const char* name = "";  // its name (for a suite, OpenSSL's name, which is what is looked up)
};

inline OfferNeed offersVersion(uint16_t code, const char* name) {
    return {OfferNeed::Kind::version, code, name};
}
inline OfferNeed offersGroup(uint16_t code, const char* name) {
    return {OfferNeed::Kind::group, code, name};
}
inline OfferNeed offersSignatureScheme(uint16_t code, const char* name) {
    return {OfferNeed::Kind::signatureScheme, code, name};
}
inline OfferNeed offersCipher(const char* name) {
    return {OfferNeed::Kind::cipher, 0, name};
}

// Why a client on this system's defaults cannot meet the need; nothing when it can.
std::optional<std::string> unmetByDefaults(const OfferNeed& need);

// The suites of a colon-separated list that a client on this system's defaults given that
// list offers (the defaults may leave out a version and with it its suites) and that a server
// on the defaults (such as openssl s_server) also has, in the list's order, colon-separated.
std::string sharedWithDefaultServer(const std::string& list);

}  // namespace vorna::testing
