// TLS servers as they are met: limited to one protocol version, to one key-exchange group
// or one signature scheme, with RSA, P-256 or P-384 keys, long chains and long certificates.
// Each kind is a certificate set and the openssl s_server arguments that make such a server;
// the TLS clients' tests connect to each in turn. A kind limited to one group, scheme or suite
// names it, so that a test can tell when the system's OpenSSL defaults leave it out.
#pragma once

#include <openssl/objects.h>
#include <openssl/tls1.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/default_client_offer.h"
#include "testing/support/temp_folder.h"
#include "testing/support/test_certificates.h"
#include "testing/support/tls_peer.h"

namespace vorna::testing {

struct TlsServerKind {
    const char* name;
    CertificateSpec key;  // the server certificate's key and extra extensions
    int intermediates;    // CAs between the test CA and the server certificate
    std::vector<std::string> arguments;
    OfferNeed need{};  // what the client must offer to meet such a server at all
};

inline void PrintTo(const TlsServerKind& kind, std::ostream* os) {
    *os << kind.name;
}

// What a test types into an s_server: one text several times, and lists of them in turn.
inline std::vector<std::string> typedRepeatedly(const std::string& text, int times) {
    return std::vector<std::string>(static_cast<size_t>(times), text);
}

inline std::vector<std::string> typedInTurn(std::vector<std::vector<std::string>> lists) {
    std::vector<std::string> all;
    for (auto& list : lists) all.insert(all.end(), list.begin(), list.end());
    return all;
}

inline CertificateSpec rsaKey() {
    CertificateSpec spec;
    spec.rsaBits = 2048;
    return spec;
}

inline CertificateSpec curveKey(const char* curve) {
    CertificateSpec spec;
    spec.curve = curve;
    return spec;
}

// A certificate past 16 KiB: more than one record carries it.
inline CertificateSpec longCertificate() {
    CertificateSpec spec;
    spec.extensions = {{NID_netscape_comment, std::string(20 * 1024, 'c')}};
    return spec;
}

inline std::vector<TlsServerKind> tlsServerKinds() {
    return {
        {"TLS 1.2 only", {}, 0, {"-tls1_2"}},
        {"TLS 1.3 only", {}, 0, {"-tls1_3"}},
        {"TLS 1.3 with P-384 only",
         {},
         0,
         {"-tls1_3", "-groups", "P-384"},
         offersGroup(0x0018, "P-384")},
        {"TLS 1.3 with X448 only",
         {},
         0,
         {"-tls1_3", "-groups", "X448"},
         offersGroup(0x001e, "X448")},
        {"TLS 1.2 with P-384 only",
         {},
         0,
         {"-tls1_2", "-groups", "P-384"},
         offersGroup(0x0018, "P-384")},
        {"TLS 1.3 with a finite-field group only",
         {},
         0,
         {"-tls1_3", "-groups", "ffdhe2048"},
         offersGroup(0x0100, "ffdhe2048")},
        {"TLS 1.2 with finite-field key exchange only",
         rsaKey(),
         0,
         {"-tls1_2", "-cipher", "DHE-RSA-AES256-GCM-SHA384"},
         offersCipher("DHE-RSA-AES256-GCM-SHA384")},
        {"a P-384 certificate signing with ECDSA SHA-384 only",
         curveKey("P-384"),
         0,
         {"-sigalgs", "ecdsa_secp384r1_sha384"},
         offersSignatureScheme(0x0503, "ecdsa_secp384r1_sha384")},
        {"an RSA certificate signing with RSA-PSS only, TLS 1.3",
         rsaKey(),
         0,
         {"-tls1_3", "-sigalgs", "rsa_pss_rsae_sha256"},
         offersSignatureScheme(0x0804, "rsa_pss_rsae_sha256")},
        {"an RSA certificate signing with RSA-PSS only, TLS 1.2",
         rsaKey(),
         0,
         {"-tls1_2", "-sigalgs", "rsa_pss_rsae_sha256"},
         offersSignatureScheme(0x0804, "rsa_pss_rsae_sha256")},
        {"an RSA certificate signing with PKCS #1 only, TLS 1.2",
         rsaKey(),
         0,
         {"-tls1_2", "-sigalgs", "RSA+SHA256"},
         offersSignatureScheme(0x0401, "rsa_pkcs1_sha256")},
        {"TLS 1.3 records padded to 512 bytes", {}, 0, {"-tls1_3", "-record_padding", "512"}},
        {"records of 512 bytes at most", {}, 0, {"-max_send_frag", "512"}},
        {"twenty session tickets", {}, 0, {"-tls1_3", "-num_tickets", "20"}},
        {"a chain of five intermediates", {}, 5, {}},
        {"a certificate of 20 KiB", longCertificate(), 0, {}},
    };
}

// The group a client names to let a TLS 1.2 server use a key on `curve`: in TLS 1.2 the
// client's groups also say which curves it can verify.
inline OfferNeed offersCurveOf(const char* curve) {
    const std::string name = curve;
    if (name == "P-384") return offersGroup(0x0018, "P-384");
    if (name == "P-521") return offersGroup(0x0019, "P-521");
    return offersGroup(0x0017, "P-256");
}

// Why a client on this system's defaults cannot meet an s_server given `arguments` and
// serving `key`: the arguments limit it to TLS 1.2 or 1.3 and the defaults offer no such
// version, or to TLS 1.2 with a key on a curve the defaults name no group for. Nothing when
// it can be met.
inline std::optional<std::string> unmetByDefaults(const std::vector<std::string>& arguments,
                                                  const CertificateSpec& key) {
    for (const std::string& argument : arguments) {
        if (argument == "-tls1_3") return unmetByDefaults(offersVersion(TLS1_3_VERSION, "TLS 1.3"));
        if (argument != "-tls1_2") continue;
        if (auto why = unmetByDefaults(offersVersion(TLS1_2_VERSION, "TLS 1.2"))) return why;
        if (key.rsaBits == 0) {
            if (auto why = unmetByDefaults(offersCurveOf(key.curve))) {
                return *why + ", the curve of the server's key in TLS 1.2";
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// The same for a kind of server, and what else the kind asks.
inline std::optional<std::string> unmetByDefaults(const TlsServerKind& kind) {
    if (auto why = unmetByDefaults(kind.arguments, kind.key)) return why;
    return unmetByDefaults(kind.need);
}

// The kind's certificates as files, and s_server serving them (one connection).
class KindServer {
public:
    explicit KindServer(const TlsServerKind& kind)
        : set_(TestCertificates::generateChain(kind.key, kind.intermediates)) {
        const std::string& chain = set_.serverCertificatePem;
        const size_t leafEnd = chain.find("-----END CERTIFICATE-----") + 26;
        caFile_ = folder_.write("ca.pem", set_.caPem).string();
        leafFile_ = folder_.write("leaf.pem", chain.substr(0, leafEnd)).string();
        const std::string key = folder_.write("leaf.key", set_.serverKeyPem).string();
        std::vector<std::string> arguments = {"-naccept", "1"};
        if (kind.intermediates > 0) {
            arguments.push_back("-cert_chain");
            arguments.push_back(folder_.write("chain.pem", chain.substr(leafEnd)).string());
        }
        arguments.insert(arguments.end(), kind.arguments.begin(), kind.arguments.end());
        server_ = std::make_unique<OpenSslServer>(leafFile_, key, std::move(arguments));
    }

    OpenSslServer& server() { return *server_; }
    const TestCertificates& certificates() const { return set_; }
    const std::string& caFile() const { return caFile_; }
    const std::string& leafFile() const { return leafFile_; }

private:
    TempFolder folder_{"tls_server_kind"};
    TestCertificates set_;
    std::string caFile_;
    std::string leafFile_;
    std::unique_ptr<OpenSslServer> server_;
};

}  // namespace vorna::testing
