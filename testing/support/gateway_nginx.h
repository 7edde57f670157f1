// nginx on loopback as a stand-in security gateway for the HTTPS client and gateway tests.
// Three TLS servers, each on a free port of its own and speaking TLS 1.2 and 1.3 as a gateway
// does (nginx before 1.23.4 leaves TLS 1.3 out unless told):
//   main      a certificate from a test CA for "localhost", 127.0.0.1 and ::1 (the CA file is
//             what SSL_CERT_FILE must name for the ordinary verification to pass);
//   oneShot   the same certificate, closing each connection after its first answer;
//   selfSigned  a self-signed certificate for "gateway.invalid".
// Resources: /health, /conn ("<connection>:<request number>"), /sni (the SNI name),
// /echo (method, content type, length, authorization, expect and body), /add-connection
// (200 with the answer of the options for "Bearer " and their token, 401 otherwise),
// /status/<n>. With a request log, every request's method, path and authorization header
// go to a file, one line each ("<method> <path> <authorization>").
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support/child_process.h"
#include "testing/support/eventually.h"
#include "testing/support/loopback.h"
#include "testing/support/system_program.h"
#include "testing/support/temp_folder.h"
#include "testing/support/test_certificates.h"

namespace vorna::testing {

inline constexpr const char* kGoodToken = "good-token";
inline constexpr const char* kAddConnectionAnswer =
    R"({"data":{"ip-address":"10.1.2.3","port":4172,"region":"eu","fqdn":"host.example"}})";

class GatewayNginx {
public:
    struct Options {
        std::string token = kGoodToken;                          // the bearer token admitted
        std::string addConnectionAnswer = kAddConnectionAnswer;  // no single quotes
        bool logRequests = false;
        bool ipv6 = false;  // each server listens on [::1] at its port as well
    };

    GatewayNginx() : GatewayNginx(Options{}) {}
    explicit GatewayNginx(Options options) : options_(std::move(options)) {
        namespace fs = std::filesystem;
        fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
        const auto set = TestCertificates::generate();
        caFile_ = folder_.write("ca.pem", set.caPem).string();
        folder_.write("server.pem", set.serverCertificatePem);
        folder_.write("server.key", set.serverKeyPem);
        selfSigned_ = makeCertificate({{{"CN", "gateway.invalid"}}, 7, 0, false, 0, 3600, {}});
        folder_.write("self.pem", selfSigned_.certificatePem());
        folder_.write("self.key", selfSigned_.keyPem());
        start();
    }

    bool running() const { return main_ != 0; }
    std::string error() const { return errors_; }
    const std::string& caFile() const { return caFile_; }
    uint16_t mainPort() const { return main_; }
    uint16_t oneShotPort() const { return oneShot_; }
    uint16_t selfSignedPort() const { return selfSignedPort_; }
    std::vector<uint8_t> selfSignedDer() const { return selfSigned_.der(); }
    // The request log's lines so far (empty without logRequests).
    std::string requestLog() const { return readFile(folder_.file("requests.log")); }
    std::string url(uint16_t port, const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port);
    }

private:
    void start() {
        for (int attempt = 0; attempt < 5 && main_ == 0; ++attempt) {
            const std::array<uint16_t, 3> ports = free_loopback_ports<3>();
            writeConfig(ports);
            ChildProcess::Options options;
            options.errorFile = folder_.file("stderr.log");
            process_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{systemProgram("nginx"), "-p", folder_.str(), "-c",
                                         folder_.file("nginx.conf").string(), "-g", "daemon off;"},
                options);
            auto allAccept = [&] {
                for (uint16_t port : ports) {
                    if (!port_accepts(port)) return false;
                }
                return true;
            };
            // A loaded machine may take seconds to start nginx; one that exits lost a port.
            const bool answered = eventually(
                [&] {
                    return !process_->running() ||
                           (pidFileNames(folder_.file("nginx.pid"), process_->pid()) &&
                            allAccept());
                },
                std::chrono::seconds(30));
            if (answered && process_->running()) {
                main_ = ports[0];
                oneShot_ = ports[1];
                selfSignedPort_ = ports[2];
            } else {
                process_.reset();
                errors_ =
                    readFile(folder_.file("stderr.log")) + readFile(folder_.file("error.log"));
            }
        }
    }

    static std::string readFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string locations() const {
        return std::string("    keepalive_disable none;\n") +
               "    location = /health { return 200 'healthy'; }\n"
               "    location = /conn { return 200 '$connection:$connection_requests'; }\n"
               "    location = /sni { return 200 '$ssl_server_name'; }\n"
               "    location = /echo { return 200 '$request_method|$http_content_type|"
               "$http_content_length|$http_authorization|$http_expect|$http_host'; }\n"
               "    location = /status/404 { return 404 'status'; }\n"
               "    location = /status/503 { return 503 'status'; }\n"
               "    location = /add-connection {\n"
               "      if ($http_authorization != 'Bearer " +
               options_.token +
               "') { return 401 'no'; }\n"
               "      default_type application/json;\n"
               "      return 200 '" +
               options_.addConnectionAnswer + "'; }\n";
    }

    std::string accessLog(const std::string& dir) const {
        if (!options_.logRequests) return "  access_log off;\n";
        return "  log_format requests '$request_method $uri $http_authorization';\n"
               "  access_log " +
               dir + "/requests.log requests;\n";
    }

    void writeConfig(const std::array<uint16_t, 3>& ports) {
        const std::string dir = folder_.str();
        std::ofstream conf(folder_.file("nginx.conf"));
        conf << "worker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir
             << "/error.log;\nevents { worker_connections 64; }\n"
             << "http {\n"
             << accessLog(dir) << "  client_body_temp_path " << dir << "/body;\n"
             << "  proxy_temp_path " << dir << "/proxy;\n  fastcgi_temp_path " << dir
             << "/fcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n  scgi_temp_path " << dir
             << "/scgi;\n";
        const char* keepalive[3] = {"100", "1", "100"};
        const char* identity[3] = {"server", "server", "self"};
        for (int i = 0; i < 3; ++i) {
            conf << "  server {\n    listen 127.0.0.1:" << ports[i] << " ssl;\n";
            if (options_.ipv6) conf << "    listen [::1]:" << ports[i] << " ssl;\n";
            conf << "    ssl_certificate " << dir << "/" << identity[i] << ".pem;\n"
                 << "    ssl_certificate_key " << dir << "/" << identity[i] << ".key;\n"
                 << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
                 << "    keepalive_requests " << keepalive[i] << ";\n"
                 << locations() << "  }\n";
        }
        conf << "}\n";
    }

    Options options_;
    TempFolder folder_{"gate_nginx"};
    CertificateAndKey selfSigned_;
    std::string caFile_;
    std::string errors_;
    std::unique_ptr<ChildProcess> process_;
    uint16_t main_ = 0;
    uint16_t oneShot_ = 0;
    uint16_t selfSignedPort_ = 0;
};

}  // namespace vorna::testing
