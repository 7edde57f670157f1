// Test certificates made once per test program with the openssl command-line tool: an OZV
// root CA, the OZV client certificate it issued (with its PEM files as the client writes
// them), a host certificate issued by the same root, and an unrelated self-signed host.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/transport/cert_util.h"

namespace vorna::transport::testing {

inline int runQuiet(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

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
    inline static const std::string kEcKey = "ec -pkeyopt ec_paramgen_curve:prime256v1";

    TlsFixtures() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vorna-tls-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        dir = pattern;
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
        // Elliptic-curve keys are quick to make; the unrelated host keeps an RSA key so that
        // TLS 1.2 runs an ECDHE-RSA suite.
        const std::string req = "openssl req -newkey " + kEcKey + " -nodes -days 3 ";
        ok = runQuiet(req +
                      "-x509 -subj '/CN=OZV Test Root' -addext basicConstraints=critical,CA:TRUE "
                      "-addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
                      rootKey + " -out " + rootCert) == 0 &&
             issue("client", "/CN=OZV Test Client", clientKey, clientCert) &&
             issue("legacy_host", "/CN=localhost", legacyHostKey, legacyHostCert) &&
             runQuiet(
                 "openssl req -newkey rsa:2048 -nodes -days 3 -x509 -subj '/CN=other host' "
                 "-keyout " +
                 otherHostKey + " -out " + otherHostCert) == 0;
        if (ok) {
            writeText(ozvCertFile, "OZV client certificate: for tests only\n\n" +
                                       readText(clientCert) + readText(rootCert));
            writeText(ozvKeyFile, readText(clientKey));
        }
    }
    ~TlsFixtures() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    bool issue(const std::string& name, const std::string& subject, const std::string& key,
               const std::string& cert) {
        const std::string csr = path(name + ".csr");
        return runQuiet("openssl req -newkey " + kEcKey + " -nodes -subj '" + subject +
                        "' -keyout " + key + " -out " + csr) == 0 &&
               runQuiet("openssl x509 -req -days 3 -in " + csr + " -CA " + rootCert + " -CAkey " +
                        rootKey + " -CAcreateserial -out " + cert) == 0;
    }
};

}  // namespace vorna::transport::testing
