#include "client/app/connect_token.h"

#include <limits>
#include <stdexcept>

namespace vorna::cmdline {
namespace {

int base64UrlValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

nlohmann::json decodePart(std::string_view part, const char* which) {
    const auto bytes = base64UrlDecode(part);
    if (!bytes) throw std::runtime_error(std::string("invalid base64url in the ") + which);
    return nlohmann::json::parse(*bytes);
}

std::string typeError(const std::string& claim, const char* expected) {
    return "Received an incorrect type for \"" + claim + "\" parameter. Expected " + expected;
}

// An integer the token library reads as one: a JSON number without fraction or exponent
// within the signed 64-bit range.
std::optional<int64_t> claimInteger(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned() &&
        value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(value.get<uint64_t>());
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> base64UrlDecode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int value = base64UrlValue(c);
        if (value < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

std::optional<ConnectToken> decodeConnectToken(const std::string& token,
                                               std::vector<std::string>& errors) {
    const size_t first = token.find('.');
    const size_t second = first == std::string::npos ? first : token.find('.', first + 1);
    if (second == std::string::npos) {
        errors.push_back("Error in JWT format - invalid token supplied");
        return std::nullopt;
    }
    try {
        ConnectToken decoded;
        decoded.header = decodePart(std::string_view(token).substr(0, first), "header");
        decoded.payload =
            decodePart(std::string_view(token).substr(first + 1, second - first - 1), "payload");
        if (!decoded.header.is_object() || !decoded.payload.is_object()) {
            throw std::runtime_error("header and payload must be JSON objects");
        }
        return decoded;
    } catch (const std::exception& e) {
        // The JSON reader quotes the text it last read, which can be a claim such as the
        // session id: the log gets the reader's message without it.
        std::string_view message = e.what();
        message = message.substr(0, message.find("; last read:"));
        errors.push_back("Error in JWT Base64 decoding or JSON - " + std::string(message));
    } catch (...) {
        errors.emplace_back("Error in JWT decoding.");
    }
    return std::nullopt;
}

const ConnectClaim* findConnectClaim(std::string_view name) {
    for (const ConnectClaim& claim : kConnectClaimTable) {
        if (claim.option == name) return &claim;
    }
    for (const ConnectClaim& claim : kConnectClaimTable) {
        if (claim.shortName == name) return &claim;
    }
    return nullptr;
}

void claimsToArguments(const nlohmann::json& payload, std::vector<std::string>& arguments,
                       std::vector<std::string>& errors, std::vector<std::string>& warnings,
                       std::vector<std::string>& options) {
    for (const auto& [name, value] : payload.items()) {
        const ConnectClaim* claim = findConnectClaim(name);
        if (claim == nullptr) {
            warnings.push_back("Unexpected JWT parameter: \"" + name + "\"");
            continue;
        }
        // Only an option's claim is typed, and null has no type.
        if (value.is_null()) throw std::logic_error("invalid type");
        const std::string option = "--" + std::string(claim->option);
        switch (claim->kind) {
            case ClaimKind::Switch:
                if (!value.is_boolean()) {
                    errors.push_back(typeError(name, "Boolean"));
                } else if (value.get<bool>()) {
                    arguments.push_back(option);
                    options.emplace_back(claim->option);
                }
                break;
            case ClaimKind::Integer:
                if (const auto number = claimInteger(value)) {
                    arguments.push_back(option);
                    arguments.push_back(std::to_string(*number));
                    options.emplace_back(claim->option);
                } else {
                    errors.push_back(typeError(name, "Integer"));
                }
                break;
            case ClaimKind::Text:
                if (!value.is_string()) {
                    errors.push_back(typeError(name, "String"));
                } else {
                    arguments.push_back(option);
                    arguments.push_back(value.get<std::string>());
                    options.emplace_back(claim->option);
                }
                break;
        }
    }
}

}  // namespace vorna::cmdline
