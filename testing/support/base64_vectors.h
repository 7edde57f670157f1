// The test vectors of RFC 4648 (section 10) for base64 with padding, for the tests of each of
// the encoders and decoders.
#pragma once

namespace vorna::testing {

struct Base64Vector {
    const char* plain;
    const char* encoded;
};

inline constexpr Base64Vector kRfc4648Base64Vectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

}  // namespace vorna::testing
