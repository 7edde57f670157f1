// The start-up self-test of the cryptographic library: known-answer tests of the primitives
// the core uses (AES-256-GCM, SHA-256, HMAC-SHA-256), run through OpenSSL before any module
// that encrypts starts (private to core/api).
#pragma once

#include <cstdint>
#include <optional>

namespace vorna::api {

enum class CryptoPrimitive { aes256Gcm, sha256, hmacSha256 };

// 0 when every primitive gave its known answer; otherwise QUIL_ERR_FAILURE after a log line
// naming the first that did not. The outcome is what quil_crypto_self_test_status reports
// until the next run.
int32_t runCryptoSelfTest();

// Test seam: the primitive's answer is taken as wrong (one bit flipped), as a broken library
// would give it, until cleared with nullopt.
void setCryptoSelfTestFaultForTesting(std::optional<CryptoPrimitive> primitive);

}  // namespace vorna::api
