// Certificates and keys made on the fly for tests: self-signed ones, a CA and what it issues,
// each with its private key, as OpenSSL objects, PEM text or DER bytes. Every test set of the
// tree (the test broker's CA and server, the OZV root and what it issued, the certificates of
// the broker library's and the smart-card fake's tests) is made here.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/openssl_handles.h"

namespace vorna::testing {

using CertificatePtr = openssl::X509Ptr;
using KeyPtr = openssl::EvpPkeyPtr;

// X.509 v3 extensions in the configuration syntax of the openssl tool, added in order.
struct CertificateExtension {
    int nid;
    std::string value;
};

// What a certificate holds. The defaults make a self-signed P-256 certificate valid for an
// hour from now, with no extensions.
struct CertificateSpec {
    // (short name or OID, value) entries of the subject, in order; values are UTF-8.
    std::vector<std::pair<std::string, std::string>> subject;
    long serial = 1;
    unsigned rsaBits = 0;       // 0: an EC key on `curve`; otherwise an RSA key of that size
    bool versionOne = false;    // an X.509 v1 certificate (no extensions allowed)
    long validFromSeconds = 0;  // relative to now
    long validForSeconds = 3600;
    std::vector<CertificateExtension> extensions;
    const char* curve = "P-256";
};

// A certificate with its private key.
struct CertificateAndKey {
    CertificatePtr certificate;
    KeyPtr key;

    std::string certificatePem() const;
    std::string keyPem() const;  // PKCS#8, unencrypted
    // PKCS#8 encrypted with AES-256-CBC under `passphrase`.
    std::string encryptedKeyPem(const std::string& passphrase) const;
    std::vector<uint8_t> der() const;
};

// Makes the certificate of `spec`, signed with SHA-256 by `issuer`'s key (self-signed without
// one). Throws std::runtime_error when the TLS library cannot make it.
CertificateAndKey makeCertificate(const CertificateSpec& spec,
                                  const CertificateAndKey* issuer = nullptr);

// A self-signed P-256 certificate for `commonName`, valid for an hour.
CertificatePtr makeSelfSigned(const std::string& commonName);
// The same with the subject's entries in order and a serial number of choice.
CertificatePtr makeSelfSigned(const std::vector<std::pair<std::string, std::string>>& subject,
                              long serial = 1);

// Extension sets of the usual roles.
std::vector<CertificateExtension> caExtensions();      // basic constraints CA, key usage, key id
std::vector<CertificateExtension> serverExtensions();  // localhost, 127.0.0.1 and ::1, server auth

// A CA and a server certificate it signed for "localhost", 127.0.0.1 and ::1, as PEM text.
struct TestCertificates {
    std::string caPem;
    std::string serverCertificatePem;
    std::string serverKeyPem;

    // Throws std::runtime_error when the TLS library cannot make them.
    static TestCertificates generate();
    // The same with 2048-bit RSA keys, for the checks that accept nothing else.
    static TestCertificates generateRsa(const std::string& caCommonName);
    // A P-256 CA, `intermediates` CAs each issued by the one above it, and a server
    // certificate issued by the lowest, with the key `server` asks for (its RSA size or
    // curve) and `server`'s extensions after the usual ones (a long comment makes a long
    // certificate). serverCertificatePem holds the server certificate and then the
    // intermediates, the lowest first.
    static TestCertificates generateChain(const CertificateSpec& server, int intermediates);
};

}  // namespace vorna::testing
