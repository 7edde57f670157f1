// The gateway HTTPS client against a loopback nginx: a "/health" request on the connection the
// client keeps open, against one on a new connection of the same client (TCP connect, TLS
// handshake, certificate verification). Target: later requests of a client reuse its open TLS
// connection, so a probe's
// "/health" requests after its connect cost no new handshake (GetOnOpenConnection: the
// connection's number that "/conn" reports stays the same throughout, and a request takes a
// fraction of NewConnectionPerGet).
//
//   build/bench/https_client_bench

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/transport/https_client.h"
#include "testing/support/gateway_nginx.h"
#include "testing/support/scoped_env.h"

namespace {

using namespace vorna::transport;

// nginx keeps a connection for 100 requests: each run stays below that.
constexpr int kRequestsPerConnection = 90;
constexpr int64_t kTimeoutMs = 2000;

struct Gateway {
    vorna::testing::GatewayNginx nginx;
    vorna::testing::ScopedEnv trust{"SSL_CERT_FILE", nginx.caFile().c_str()};
    std::string url(const std::string& path) const { return nginx.url(nginx.mainPort()) + path; }
};

Gateway& gateway() {
    static Gateway instance;
    return instance;
}

std::string connectionOf(const HttpResponse& answer) {
    return answer.body.substr(0, answer.body.find(':'));
}

void GetOnOpenConnection(benchmark::State& state) {
    Gateway& g = gateway();
    if (!g.nginx.running()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    std::unique_ptr<IHttpClient> client = makeHttpClient();
    if (!client->connect(g.url(""), kTimeoutMs)) {
        state.SkipWithError("no connection");
        return;
    }
    const std::string connection = connectionOf(client->get(g.url("/conn"), {}, kTimeoutMs, true));
    for (auto _ : state) {
        if (client->get(g.url("/health"), {}, kTimeoutMs, true).status != 200) {
            state.SkipWithError("request failed");
            return;
        }
    }
    if (connection.empty() ||
        connectionOf(client->get(g.url("/conn"), {}, kTimeoutMs, true)) != connection) {
        state.SkipWithError("the connection was not kept");
    }
}
BENCHMARK(GetOnOpenConnection)
    ->Iterations(kRequestsPerConnection)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void NewConnectionPerGet(benchmark::State& state) {
    Gateway& g = gateway();
    if (!g.nginx.running()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    // One client that connects anew for each request: the TLS context is made once, the
    // connection and its handshake every time.
    std::unique_ptr<IHttpClient> client = makeHttpClient();
    for (auto _ : state) {
        if (!client->connect(g.url(""), kTimeoutMs) ||
            client->get(g.url("/health"), {}, kTimeoutMs, true).status != 200) {
            state.SkipWithError("request failed");
            return;
        }
    }
}
BENCHMARK(NewConnectionPerGet)
    ->Iterations(50)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
