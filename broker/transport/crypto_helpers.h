// The cryptographic helpers the broker library carries: AES-256-GCM with a 16-byte IV, RSA with
// PKCS #1 v1.5 padding, Base64, and an AES key that wipes itself.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "broker/transport/secure_memory.h"
#include "broker/transport/tls_handles.h"

namespace vorna::crypto {

inline constexpr std::size_t KeySizeBytes = 32;
inline constexpr std::size_t GcmIvBytes = 16;
inline constexpr std::size_t GcmTagBytes = 16;

using broker_link::tls::EvpPkeyPtr;

// A 32-byte AES key. Moving, assigning or destroying it overwrites the source (or the key itself)
// with zeros.
class AesKey {
public:
    // Throws std::invalid_argument "AES key size != KeySizeBytes" unless exactly 32 bytes.
    explicit AesKey(std::span<const std::uint8_t> bytes);
    AesKey(const AesKey& other) = default;
    AesKey(AesKey&& other) noexcept;
    AesKey& operator=(const AesKey& other);
    AesKey& operator=(AesKey&& other) noexcept;
    ~AesKey();

    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return KeySizeBytes; }

private:
    std::array<std::uint8_t, KeySizeBytes> bytes_{};
};

// A copy of the key in memory that is wiped on release.
SecureBytes key_bytes(const AesKey& key);

// A fresh key from the TLS library's generator. Throws std::runtime_error
// "Random number generator not seeded" or "Random key generation failed".
AesKey generate_aes_key();

// IV (16 random bytes) + ciphertext + 16-byte tag, no additional data; empty when any step fails.
std::vector<std::uint8_t> aes_gcm_encrypt(const AesKey& key, std::span<const std::uint8_t> plain);

// The inverse of aes_gcm_encrypt. Throws std::runtime_error naming the failing step
// ("Cypher text is too short", "Failed to finalize decryption" for a tag mismatch, ...).
SecureBytes aes_gcm_decrypt(const AesKey& key, std::span<const std::uint8_t> sealed);

// RSA with PKCS #1 v1.5 padding; as long as the key's modulus. Empty when any step fails
// (for example a key that is not RSA).
std::vector<std::uint8_t> rsa_public_encrypt(EVP_PKEY* public_key,
                                             std::span<const std::uint8_t> plain);
SecureBytes rsa_private_decrypt(EVP_PKEY* private_key, std::span<const std::uint8_t> cipher);

// Standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Decodes standard Base64 made of whole groups of four characters; "=" padding yields no bytes.
// False for any other text.
bool base64_decode_block(std::string_view text, SecureBytes& out);

}  // namespace vorna::crypto
