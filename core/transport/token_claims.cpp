// Reading a JSON Web Token's payload: base64url without padding, then a JSON object.
#include "core/transport/token_claims.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/runtime/base64.h"

namespace vorna::transport {
namespace {

constexpr size_t kMaxTokenChars = 64 * 1024;

// base64url text of a token part (no "=" in it) as bytes.
std::vector<uint8_t> decodeBase64Url(std::string_view part) {
    if (part.size() % 4 == 1) throw TokenError("token part has an impossible length");
    std::string text(part);
    for (char& c : text) {
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        } else if (!quil_base64_is_digit(c) || c == '+' || c == '/') {
            throw TokenError("token part is not base64url");
        }
    }
    const size_t bytes = text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
    text.append((4 - text.size() % 4) % 4, '=');
    std::vector<uint8_t> out(bytes);
    if (!quil_base64_decode_groups(text, out)) throw TokenError("token part is not base64url");
    return out;
}

std::string stringClaim(const nlohmann::json& payload, const char* name) {
    auto it = payload.find(name);
    if (it == payload.end()) return {};
    if (!it->is_string()) throw TokenError(std::string("token claim is not a string: ") + name);
    return it->get<std::string>();
}

}  // namespace

DirectTokenClaims readDirectTokenClaims(const std::string& token) {
    if (token.size() > kMaxTokenChars) throw TokenError("token too long");
    const size_t first = token.find('.');
    const size_t second = first == std::string::npos ? first : token.find('.', first + 1);
    if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
        throw TokenError("token is not three parts");
    }
    decodeBase64Url(std::string_view(token).substr(0, first));  // the header must decode too
    const std::vector<uint8_t> payloadBytes =
        decodeBase64Url(std::string_view(token).substr(first + 1, second - first - 1));
    const nlohmann::json payload = nlohmann::json::parse(payloadBytes, nullptr, false);
    if (payload.is_discarded() || !payload.is_object()) {
        throw TokenError("token payload is not a JSON object");
    }
    return DirectTokenClaims{stringClaim(payload, "ip"), stringClaim(payload, "port"),
                             stringClaim(payload, "ctag")};
}

}  // namespace vorna::transport
