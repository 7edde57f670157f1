// The claims of a connect token (a JSON Web Token) that name the host for the direct bypass.
// The token is only decoded: its signature belongs to the host that checks it.
#pragma once

#include <stdexcept>
#include <string>

namespace vorna::transport {

struct DirectTokenClaims {
    std::string ip;
    std::string port;
    std::string ctag;
};

class TokenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Claims "ip", "port" and "ctag" of the token's payload; a missing claim is empty. Throws
// TokenError for a token that does not decode (not three dot-separated parts, bad base64url,
// a payload that is not a JSON object) or a claim that is not a JSON string.
DirectTokenClaims readDirectTokenClaims(const std::string& token);

}  // namespace vorna::transport
