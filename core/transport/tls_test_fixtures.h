// The TLS layer's test certificates, made once per test program with the shared maker and kept
// as PEM files: an OZV root CA, the OZV client certificate it issued (with its PEM files as the
// client writes them), a host certificate issued by the same root, and an unrelated
// self-signed host. Beside them, the signalling units the framing tests send.
#pragma once

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/transport/cert_util.h"
#include "testing/support/temp_folder.h"
#include "testing/support/test_certificates.h"

namespace vorna::transport::testing {

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline X509Ptr loadCertificate(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return nullptr;
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return X509Ptr(certificate);
}

// The SHA-1 thumbprint of the certificate in a PEM file, as a host's expected thumbprint.
inline std::vector<uint8_t> sha1Thumbprint(const std::string& certFile) {
    X509Ptr certificate = loadCertificate(certFile);
    std::vector<uint8_t> out(20);
    unsigned int length = 0;
    X509_digest(certificate.get(), EVP_sha1(), out.data(), &length);
    return out;
}

// A signalling frame: zero marker, big-endian length, then an APDU that begins "ssig".
inline std::string apduFrame(uint32_t length) {
    std::string frame(8, '\0');
    for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<char>(length >> (24 - 8 * i));
    std::string apdu(length, '\0');
    for (uint32_t i = 0; i < length; ++i) apdu[i] = static_cast<char>('a' + i % 26);
    if (length >= 4) apdu.replace(0, 4, "ssig");
    return frame + apdu;
}

// An HTTP response of exactly `total` bytes whose length field is named `field`.
inline std::string httpMessage(size_t total, const char* field = "Content-Length:") {
    for (size_t body = 0; body < total; ++body) {
        std::string head =
            std::string("HTTP/1.1 200 OK\r\n") + field + " " + std::to_string(body) + "\r\n\r\n";
        if (head.size() + body == total) return head + std::string(body, 'x');
    }
    return {};
}

class TlsFixtures {
public:
    static const TlsFixtures& get() {
        static TlsFixtures fixtures;
        return fixtures;
    }

    std::string dir;
    std::string rootCert, rootKey;              // the OZV root CA
    std::string clientCert, clientKey;          // the OZV client certificate alone
    std::string ozvCertFile, ozvKeyFile;        // as written by the client: client + root, key
    std::string legacyHostCert, legacyHostKey;  // issued by the OZV root
    std::string otherHostCert, otherHostKey;    // self-signed, unrelated
    bool ok = false;

    std::string path(const std::string& name) const { return dir + "/" + name; }

private:
    using Made = vorna::testing::CertificateAndKey;
    static constexpr long kThreeDays = 3 * 24 * 3600;

    TlsFixtures() {
        dir = folder_.str();
        rootCert = path("root.pem");
        rootKey = path("root.key");
        clientCert = path("client.pem");
        clientKey = path("client.key");
        ozvCertFile = path("ozv_cert.pem");
        ozvKeyFile = path("ozv_key.pem");
        legacyHostCert = path("legacy_host.pem");
        legacyHostKey = path("legacy_host.key");
        otherHostCert = path("other_host.pem");
        otherHostKey = path("other_host.key");
        try {
            make();
            ok = true;
        } catch (const std::exception&) {
            ok = false;
        }
    }

    // Elliptic-curve keys are quick to make; the unrelated host keeps an RSA key so that TLS 1.2
    // runs an ECDHE-RSA suite. The issued certificates are X.509 v1, without extensions.
    void make() {
        vorna::testing::CertificateSpec rootSpec;
        rootSpec.subject = {{"CN", "OZV Test Root"}};
        rootSpec.validForSeconds = kThreeDays;
        rootSpec.extensions = {{NID_subject_key_identifier, "hash"},
                               {NID_authority_key_identifier, "keyid:always"},
                               {NID_basic_constraints, "critical,CA:TRUE"},
                               {NID_key_usage, "critical,keyCertSign,cRLSign"}};
        const Made root = vorna::testing::makeCertificate(rootSpec);
        write(root, rootCert, rootKey);
        const Made client = issue(root, "OZV Test Client", 2);
        write(client, clientCert, clientKey);
        write(issue(root, "localhost", 3), legacyHostCert, legacyHostKey);

        vorna::testing::CertificateSpec otherSpec;
        otherSpec.subject = {{"CN", "other host"}};
        otherSpec.rsaBits = 2048;
        otherSpec.validForSeconds = kThreeDays;
        otherSpec.extensions = {{NID_subject_key_identifier, "hash"},
                                {NID_authority_key_identifier, "keyid:always"},
                                {NID_basic_constraints, "critical,CA:TRUE"}};
        write(vorna::testing::makeCertificate(otherSpec), otherHostCert, otherHostKey);

        writeText(ozvCertFile, "OZV client certificate: for tests only\n\n" +
                                   client.certificatePem() + root.certificatePem());
        writeText(ozvKeyFile, client.keyPem());
    }

    static Made issue(const Made& root, const std::string& commonName, long serial) {
        vorna::testing::CertificateSpec spec;
        spec.subject = {{"CN", commonName}};
        spec.serial = serial;
        spec.versionOne = true;
        spec.validForSeconds = kThreeDays;
        return vorna::testing::makeCertificate(spec, &root);
    }

    static void write(const Made& made, const std::string& cert, const std::string& key) {
        writeText(cert, made.certificatePem());
        writeText(key, made.keyPem());
    }

    vorna::testing::TempFolder folder_{"vorna-tls"};
};

}  // namespace vorna::transport::testing
