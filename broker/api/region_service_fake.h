// A registration service on loopback for the region table's tests: a TLS server with a test
// CA that answers each GET with the pieces of text the test gives (each written on its own),
// or never answers. The settings it gives point the region table's download at it.
#pragma once

#include <openssl/objects.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "broker/api/region_download.h"
#include "broker/api/region_table.h"
#include "testing/support/test_certificates.h"
#include "testing/support/tls_peer.h"

namespace vorna::broker {

class RegionServiceFake {
public:
    // An answer of the service: a flat JSON table behind a Content-Length header.
    static std::string answer(const std::string& json) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
               std::to_string(json.size()) + "\r\n\r\n" + json;
    }

    // `altNames`: the names the server's certificate is issued for.
    explicit RegionServiceFake(std::vector<std::string> pieces = {},
                               const std::string& altNames = "DNS:localhost,IP:127.0.0.1")
        : certificates_(makeCertificates(altNames)),
          pieces_(std::move(pieces)),
          peer_({{certificates_.serverCertificatePem, certificates_.serverKeyPem}},
                [this](testing::TlsConnection& connection) { serve(connection); }) {}
    ~RegionServiceFake() { peer_.stop(); }
    RegionServiceFake(const RegionServiceFake&) = delete;
    RegionServiceFake& operator=(const RegionServiceFake&) = delete;

    void setSilent(bool silent) {
        std::lock_guard lock(lock_);
        silent_ = silent;
    }

    // Download settings that reach this server and trust its CA.
    RegionServiceSettings settings(
        std::chrono::milliseconds deadline = std::chrono::milliseconds(20000)) const {
        RegionServiceSettings settings;
        settings.host = "localhost";
        settings.port = std::to_string(peer_.port());
        settings.trusted_ca_pem = certificates_.caPem;
        settings.deadline = deadline;
        return settings;
    }

    int requests() const {
        std::lock_guard lock(lock_);
        return static_cast<int>(heads_.size());
    }
    std::vector<std::string> requestHeads() const {
        std::lock_guard lock(lock_);
        return heads_;
    }
    // The server name each request's connection asked for, in the order of the requests.
    std::vector<std::string> serverNames() const {
        std::lock_guard lock(lock_);
        return serverNames_;
    }
    int connections() const { return peer_.connections(); }

private:
    static testing::TestCertificates makeCertificates(const std::string& altNames) {
        testing::CertificateSpec caSpec;
        caSpec.subject = {{"CN", "Region Service Test CA"}};
        caSpec.validFromSeconds = -3600;
        caSpec.validForSeconds = 25 * 3600;
        caSpec.extensions = testing::caExtensions();
        const testing::CertificateAndKey ca = testing::makeCertificate(caSpec);
        testing::CertificateSpec serverSpec = caSpec;
        serverSpec.subject = {{"CN", "region service"}};
        serverSpec.serial = 2;
        serverSpec.extensions = {{NID_subject_alt_name, altNames},
                                 {NID_ext_key_usage, "serverAuth"},
                                 {NID_authority_key_identifier, "keyid"}};
        const testing::CertificateAndKey server = testing::makeCertificate(serverSpec, &ca);
        return {ca.certificatePem(), server.certificatePem(), server.keyPem()};
    }

    void serve(testing::TlsConnection& connection) {
        std::string pending;
        const auto request = testing::readHttpRequest(connection, pending);
        if (!request) return;
        std::vector<std::string> pieces;
        bool silent;
        {
            std::lock_guard lock(lock_);
            heads_.push_back(request->head);
            serverNames_.push_back(connection.serverName());
            pieces = pieces_;
            silent = silent_;
        }
        if (silent) {
            while (connection.waitReadable()) {
                char ignored[256];
                if (connection.read(ignored, sizeof ignored) <= 0) return;
            }
            return;
        }
        for (const std::string& piece : pieces) {
            if (!connection.write(piece)) return;
        }
        // Returning closes the connection: an answer shorter than its length ends there.
    }

    testing::TestCertificates certificates_;
    mutable std::mutex lock_;
    std::vector<std::string> pieces_;
    bool silent_ = false;
    std::vector<std::string> heads_;
    std::vector<std::string> serverNames_;
    testing::TlsPeer peer_;  // last: it stops before the members its handler uses go
};

// For a test's whole run: the region table starts from its built-in copy and its download
// points at a name that never resolves, so no test reaches a hosted service; the default
// settings come back after.
class NoRegionService {
public:
    NoRegionService() {
        RegionServiceSettings nowhere;
        nowhere.host = "region-service.invalid";
        set_region_service_settings(nowhere);
        RegionTable::instance().reset_for_tests();
    }
    ~NoRegionService() { set_region_service_settings(RegionServiceSettings()); }
    NoRegionService(const NoRegionService&) = delete;
    NoRegionService& operator=(const NoRegionService&) = delete;
};

}  // namespace vorna::broker
