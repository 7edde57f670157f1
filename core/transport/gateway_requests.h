// Requests to a security gateway (and, for the direct bypass, to the host itself) over
// HTTPS: opening the connection with a certificate check bound to the target's connect
// tag, measuring latency with "/health", and asking for admission with "/add-connection".
// Messages go to the caller's logger (the session category).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/logger.h"
#include "core/transport/https_client.h"

namespace vorna::transport {

enum ConnectionMode : int32_t { kConnectionDirect = 0, kConnectionRelay = 1 };

struct TargetEndpoint {
    std::string ipAddress;
    std::string hostname;
    std::string port;
    std::string region;
    int32_t mode = kConnectionRelay;

    bool operator==(const TargetEndpoint&) const = default;
};

inline constexpr int32_t kDefaultLatencyOffset = 65536;

struct TargetConnectionParameters {
    TargetEndpoint gatewayEndpoint;
    std::optional<TargetEndpoint> sessionEndpoint;
    std::string connectTag;
    std::string connectToken;
    std::string group;
    int32_t latencyOffset = kDefaultLatencyOffset;

    // The gateway's host name, else its address ("[...]" around an IPv6 one).
    std::string host() const;
    // "https://" host ":" port, without stray slashes; a host that already holds "https://"
    // keeps it.
    std::string url() const;
};

// The values the session-tag decoder derives from a connect tag: the certificate digest the
// gateway must match and the value mixed into it.
struct TagData {
    std::array<uint8_t, 32> digest{};
    std::array<uint8_t, 8> value{};
};

// Sets `tag` (at most 127 characters) as the session tag and returns what its decoding left
// for the certificate check. The session control supplies it over the session context, under
// that context's lock; tests supply their own.
using TagBinder = std::function<TagData(const std::string& tag)>;

inline constexpr size_t kConnectTagMaxChars = 127;
inline constexpr int64_t kHealthRequestTimeoutMs = 1000;
// A gateway that accepts the admission request but never answers is given up after this.
inline constexpr int64_t kAddConnectionTimeoutMs = 5000;

struct AddConnectionResult {
    int32_t status = 0;
    std::optional<TargetEndpoint> data;
};

// True when SHA-256(der || SHA-256(value)) equals the digest.
bool verifyGatewayCertificate(const TagData& tag, const std::vector<uint8_t>& der);

// A connection to the target's url, or none. Never throws. A null client factory means
// makeHttpClient with the system resolver.
using HttpClientFactory = std::function<std::unique_ptr<IHttpClient>()>;
std::shared_ptr<IHttpClient> connectGateway(const TargetConnectionParameters& target,
                                            int64_t timeoutMs, const TagBinder& bindTag,
                                            const HttpClientFactory& makeClient = nullptr);

// The shortest of three "/health" round trips (milliseconds, runtime clock); the connect
// time when a request fails. Never throws.
int64_t measureGatewayLatency(IHttpClient& connection, const TargetConnectionParameters& target,
                              logging::LoggerBase& logger);

// POST "/add-connection" with the connect token as bearer token, bounded by `timeoutMs`.
// Exceptions of the HTTPS client reach the caller.
AddConnectionResult sendAddConnection(IHttpClient& connection,
                                      const TargetConnectionParameters& target,
                                      logging::LoggerBase& logger,
                                      int64_t timeoutMs = kAddConnectionTimeoutMs);

// The endpoint of a 200 answer's JSON body; none (and a log line) when the body lacks it.
// Throws std::runtime_error for a value that is an object or an array, or a "data" that is
// neither an object nor null.
std::optional<TargetEndpoint> parseAddConnectionResponse(const std::string& body,
                                                         logging::LoggerBase& logger);
AddConnectionResult makeAddConnectionResult(int32_t status, const std::string& body,
                                            logging::LoggerBase& logger);
std::string_view addConnectionStatusText(const AddConnectionResult& result);

}  // namespace vorna::transport
