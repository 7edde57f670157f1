// One blocking broker request over a fresh TLS connection to a loopback nginx: connect
// (TCP, TLS 1.3 handshake, certificate validation), one POST, disconnect. The same request
// made by curl against the same server runs beside it for comparison.
//
//   build/bench/broker_https_bench --benchmark_repetitions=20 --benchmark_report_aggregates_only
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/transport/cert_validator.h"
#include "broker/transport/https_xml_client.h"
#include "testing/support/built_file.h"
#include "testing/support/child_process.h"
#include "testing/support/eventually.h"
#include "testing/support/loopback.h"
#include "testing/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// The source tree as the build was configured with it (a relative __FILE__ under ccache's
// base directory would point nowhere); VORNA_SOURCE_DIR in the environment wins.
fs::path source_dir() {
    if (const char* dir = std::getenv("VORNA_SOURCE_DIR")) return dir;
    return vorna::testing::builtFile(VORNA_BENCH_SOURCE_DIR);
}

const fs::path kChains = source_dir() / "broker/transport/testdata/chains";

// A loopback nginx that answers every POST to /vorna-broker/xml with a small XML document.
class Nginx {
public:
    Nginx() : port_(vorna::testing::free_loopback_port()) {
        const std::string d = dir_.str();
        std::ofstream(dir_.file("nginx.conf"))
            << "worker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
            << "events { worker_connections 64; }\nhttp {\n  access_log off;\n"
            << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
            << "  fastcgi_temp_path " << d << "/fcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
            << "  scgi_temp_path " << d << "/scgi;\n  keepalive_disable none;\n"
            << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
            << "    ssl_certificate " << (kChains / "leaf.pem").string() << ";\n"
            << "    ssl_certificate_key " << (kChains / "leaf.key").string() << ";\n"
            << "    location = /vorna-broker/xml { default_type text/xml;\n"
            << "      return 200 '<vorna-broker version=\"2.1\"><hello/></vorna-broker>'; }\n  "
               "}\n}\n";
        process_.emplace(std::vector<std::string>{"nginx", "-p", d, "-c", d + "/nginx.conf", "-g",
                                                  "daemon off;"});
        ready_ = vorna::testing::eventually([&] { return vorna::testing::port_accepts(port_); },
                                            std::chrono::seconds(2), std::chrono::milliseconds(10));
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }

private:
    vorna::testing::TempFolder dir_{"vorna-https-bench"};
    uint16_t port_;
    std::optional<vorna::testing::ChildProcess> process_;  // stopped before the folder goes
    bool ready_ = false;
};

Nginx& server() {
    static Nginx instance;
    return instance;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr const char* kHello =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<vorna-client version=\"2.1\">\r\n<hello>\r\n"
    "<client-info>\r\n<product-name>Vorna Client</product-name>\r\n</client-info>\r\n</hello>\r\n"
    "</vorna-client>\r\n";

void BM_HttpsXmlClientFreshConnection(benchmark::State& state) {
    if (!server().ready()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    Security::cX509_CERT_CHAIN cas;
    cas.set_cert(0, std::string_view(read_text(kChains / "root.pem")));
    broker_link::cert_validation::CertValidatorHandlerVbp validator;
    const std::string port = std::to_string(server().port());
    const bool fresh_client = state.range(0) != 0;
    std::optional<broker_link::HttpsXmlClient> kept;
    kept.emplace();
    kept->set_cipher_lists(broker_link::kVornaTls12CipherList, broker_link::kVornaTls13Suites);
    for (auto _ : state) {
        if (fresh_client) {
            kept.emplace();
            kept->set_cipher_lists(broker_link::kVornaTls12CipherList,
                                   broker_link::kVornaTls13Suites);
        }
        broker_link::HttpsXmlClient& client = *kept;
        bool connected = false;
        client.connect(
            "https://localhost", true, cas,
            [&](broker_link::cert_validation::ConnectResult result) {
                connected = result.code == broker_link::cert_validation::CONNECT_RESULT_SUCCESS;
            },
            validator.handler(), {}, 10000, port);
        client.run(true);
        std::optional<broker_link::PostResult> answer;
        if (connected) {
            client.post(
                "/vorna-broker/xml", kHello,
                [&](broker_link::PostResult result) { answer = std::move(result); }, "text/xml",
                30000);
            client.run(true);
        }
        if (!answer || answer->code != broker_link::POST_RESULT_SUCCESS) {
            state.SkipWithError("request failed");
            break;
        }
        benchmark::DoNotOptimize(answer->body.size());
        client.disconnect();
    }
}
// Argument 1: a new client per request, as a new broker session makes; 0: one client that
// reconnects (the connection and the handshake are still new each time).
BENCHMARK(BM_HttpsXmlClientFreshConnection)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50);

// curl as a separate process for the same request: process start-up included, as a user
// of curl would see it.
void BM_CurlSameRequest(benchmark::State& state) {
    if (!server().ready()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    const std::string url =
        "https://localhost:" + std::to_string(server().port()) + "/vorna-broker/xml";
    const std::vector<std::string> argv = {"curl",
                                           "-s",
                                           "--cacert",
                                           (kChains / "root.pem").string(),
                                           "--tlsv1.2",
                                           "-H",
                                           "Content-Type: text/xml; charset=UTF-8",
                                           "--data-binary",
                                           kHello,
                                           url};
    for (auto _ : state) {
        vorna::testing::ChildProcess curl(argv);
        const std::optional<int> status = curl.waitFor(std::chrono::seconds(30));
        if (!curl.started() || !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            state.SkipWithError("curl failed (is it installed?)");
            break;
        }
    }
}
BENCHMARK(BM_CurlSameRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace
