// Keeps one credential encrypted in memory under a 32-byte AES key, and produces the form sent to
// a peer: the key wrapped with the peer's RSA public key and the AES-256-GCM blob.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "broker/transport/crypto_helpers.h"

namespace vorna::crypto {

// (wrapped key, IV + ciphertext + tag)
using PeerSealed = std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>;

class EncryptedDataCache {
public:
    struct SensitiveDataEmpty : std::exception {
        const char* what() const noexcept override { return "Sensitive data argument is empty"; }
    };
    struct SensitiveDataAlreadySet : std::exception {
        const char* what() const noexcept override { return "Sensitive data already set"; }
    };
    struct SensitiveDataNotSet : std::exception {
        const char* what() const noexcept override { return "Sensitive data is not set"; }
    };
    struct FailedToEncryptSensitiveData : std::exception {
        const char* what() const noexcept override {
            return "Failed to encrypt the sensitive data";
        }
    };
    struct FailedToEncryptAesDdk : std::exception {
        const char* what() const noexcept override { return "Failed to encrypt the AES DDK"; }
    };

    // Throws std::invalid_argument "AES key size != KeySizeBytes" unless the key is 32 bytes.
    explicit EncryptedDataCache(std::span<const std::uint8_t> key);
    explicit EncryptedDataCache(const AesKey& key);
    EncryptedDataCache(const EncryptedDataCache&) = delete;
    EncryptedDataCache& operator=(const EncryptedDataCache&) = delete;
    ~EncryptedDataCache();

    // Encrypts and keeps the secret; one secret per cache. The caller wipes its own plain copy.
    void set_data(std::span<const std::uint8_t> secret);
    bool has_data() const noexcept { return !encrypted_.empty(); }

    SecureBytes get_key() const;
    SecureString get_key_base64() const;

    // Wraps the key for the peer and returns it with a copy of the stored blob.
    PeerSealed encrypt_for_peer(EVP_PKEY* peer_public_key) const;

private:
    AesKey key_;
    std::vector<std::uint8_t> encrypted_;
};

// Encrypts `plain` under `key` and wraps the key for the peer. Throws std::runtime_error
// "Failed to encrypt the AES DDK" or "Failed to encrypt the data".
PeerSealed seal_for_peer(const AesKey& key, std::span<const std::uint8_t> plain,
                         EVP_PKEY* peer_public_key);

// The receiving side of seal_for_peer. Throws std::runtime_error "Failed to decrypt the AES DDK"
// or "Failed to decrypt the AES data".
std::pair<AesKey, SecureBytes> open_from_peer(const PeerSealed& sealed, EVP_PKEY* own_private_key);

}  // namespace vorna::crypto
