// Gateway requests over the HTTPS client.
#include "core/transport/gateway_requests.h"

#include <openssl/sha.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/runtime/rtos_clock.h"

namespace vorna::transport {
namespace {

constexpr int32_t kLevelError = 1;
constexpr int32_t kLevelInfo = 2;
constexpr int32_t kFailure = -500;

std::string withoutTrailingSlash(std::string text) {
    if (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// The text of a JSON value as the answer's reader takes it: strings unchanged, numbers and
// booleans as their text, null as empty; objects and arrays have no text.
std::string jsonText(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    if (value.is_object() || value.is_array()) {
        throw std::runtime_error("Value is not convertible to string.");
    }
    return value.dump();
}

std::string textOf(const nlohmann::json& data, const char* key) {
    auto it = data.find(key);
    return it == data.end() ? std::string() : jsonText(*it);
}

void logMissingKey(logging::LoggerBase& logger, const char* key, const std::string& body) {
    logger.write(std::string("Invalid add connection response data, missing key: '") + key +
                     "' in response data:  " + body,
                 kLevelError, kFailure);
}

}  // namespace

std::string TargetConnectionParameters::host() const {
    if (!gatewayEndpoint.hostname.empty()) return gatewayEndpoint.hostname;
    if (gatewayEndpoint.ipAddress.find(':') != std::string::npos) {
        return "[" + gatewayEndpoint.ipAddress + "]";
    }
    return gatewayEndpoint.ipAddress;
}

std::string TargetConnectionParameters::url() const {
    std::string text =
        withoutTrailingSlash(withoutTrailingSlash(host()) + ":" + gatewayEndpoint.port);
    if (text.find("https://") == std::string::npos) text = "https://" + text;
    return text;
}

bool verifyGatewayCertificate(const TagData& tag, const std::vector<uint8_t>& der) {
    uint8_t valueDigest[SHA256_DIGEST_LENGTH];
    SHA256(tag.value.data(), tag.value.size(), valueDigest);
    std::vector<uint8_t> input(der);
    input.insert(input.end(), valueDigest, valueDigest + sizeof valueDigest);
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(input.data(), input.size(), digest);
    return std::equal(tag.digest.begin(), tag.digest.end(), digest);
}

std::shared_ptr<IHttpClient> connectGateway(const TargetConnectionParameters& target,
                                            int64_t timeoutMs, const TagBinder& bindTag,
                                            const HttpClientFactory& makeClient) {
    try {
        const TagData tag = bindTag(target.connectTag.substr(0, kConnectTagMaxChars));
        std::shared_ptr<IHttpClient> client = makeClient ? makeClient() : makeHttpClient();
        client->setVerifyCallback(
            [tag](const std::vector<uint8_t>& der) { return verifyGatewayCertificate(tag, der); });
        if (client->connect(target.url(), timeoutMs)) return client;
    } catch (const std::exception&) {
        // a client that cannot be made is a gateway that cannot be reached
    }
    return nullptr;
}

int64_t measureGatewayLatency(IHttpClient& connection, const TargetConnectionParameters& target,
                              logging::LoggerBase& logger) {
    const std::string url = target.url() + "/health";
    int64_t best = std::numeric_limits<int64_t>::max();
    try {
        for (int sample = 0; sample < 3; ++sample) {
            const uint64_t startUs = quil_rtos_clock_get_us();
            connection.get(url, {}, kHealthRequestTimeoutMs, true);
            best =
                std::min(best, static_cast<int64_t>((quil_rtos_clock_get_us() - startUs) / 1000));
        }
    } catch (const std::exception& e) {
        const int64_t connectMs = connection.connectTime();
        logger.write("Failed to refine latency for " + target.host() +
                         " returning connection latency = " + std::to_string(connectMs) +
                         " final_latency=" + std::to_string(connectMs + target.latencyOffset) +
                         ", error=" + e.what(),
                     kLevelError, kFailure);
        return connectMs;
    }
    logger.write("Determining latency for " + target.host() +
                     " connect=" + std::to_string(connection.connectTime()) +
                     " min_ping = " + std::to_string(best) +
                     " final_latency=" + std::to_string(best + target.latencyOffset),
                 kLevelInfo, 0);
    return best;
}

AddConnectionResult sendAddConnection(IHttpClient& connection,
                                      const TargetConnectionParameters& target,
                                      logging::LoggerBase& logger, int64_t timeoutMs) {
    const NameValueList headers = {{"Content-Type", "application/json"},
                                   {"Expect", ""},
                                   {"Authorization", "Bearer " + target.connectToken}};
    const HttpResponse answer =
        connection.postForm(target.url() + "/add-connection", {}, headers, timeoutMs);
    AddConnectionResult result = makeAddConnectionResult(answer.status, answer.body, logger);
    if (result.status != 200 || !result.data) {
        logger.write("Add connection request to " + target.host() +
                         " failed with reason: " + std::string(addConnectionStatusText(result)) +
                         " and HTTP status " + std::to_string(result.status),
                     kLevelError, result.status);
    }
    return result;
}

std::optional<TargetEndpoint> parseAddConnectionResponse(const std::string& body,
                                                         logging::LoggerBase& logger) {
    const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false, true);
    if (answer.is_discarded() || !answer.is_object()) {
        logger.write("Failed to parse add connection response data:  " + body, kLevelError,
                     kFailure);
        return std::nullopt;
    }
    auto data = answer.find("data");
    if (data == answer.end()) {
        logMissingKey(logger, "data", body);
        return std::nullopt;
    }
    if (!data->is_object() && !data->is_null()) {
        throw std::runtime_error("add connection response data is not an object");
    }
    for (const char* key : {"ip-address", "port"}) {
        if (!data->contains(key)) {
            logMissingKey(logger, key, body);
            return std::nullopt;
        }
    }
    TargetEndpoint endpoint;
    endpoint.ipAddress = textOf(*data, "ip-address");
    endpoint.port = textOf(*data, "port");
    endpoint.region = textOf(*data, "region");
    endpoint.hostname = textOf(*data, "fqdn");
    endpoint.mode = kConnectionRelay;
    return endpoint;
}

AddConnectionResult makeAddConnectionResult(int32_t status, const std::string& body,
                                            logging::LoggerBase& logger) {
    AddConnectionResult result;
    result.status = status;
    if (status == 200) result.data = parseAddConnectionResponse(body, logger);
    return result;
}

std::string_view addConnectionStatusText(const AddConnectionResult& result) {
    switch (result.status) {
        case 200:
            return "Success";
        case 400:
            return "Bad Request";
        case 401:
            return "Auth Failed Or Missing Token";
        case 403:
            return "Permission Missing";
        case 409:
        case 500:
            return "Session Gateway Not Available";
        default:
            return "Unknown";
    }
}

}  // namespace vorna::transport
