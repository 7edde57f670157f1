#include "broker/transport/encrypted_data_cache.h"

#include <stdexcept>

namespace vorna::crypto {

EncryptedDataCache::EncryptedDataCache(std::span<const std::uint8_t> key) : key_(key) {}

EncryptedDataCache::EncryptedDataCache(const AesKey& key) : key_(key) {}

EncryptedDataCache::~EncryptedDataCache() {
    wipe(encrypted_);
}

void EncryptedDataCache::set_data(std::span<const std::uint8_t> secret) {
    if (!encrypted_.empty()) throw SensitiveDataAlreadySet();
    if (secret.empty()) throw SensitiveDataEmpty();
    std::vector<std::uint8_t> sealed = aes_gcm_encrypt(key_, secret);
    wipe(encrypted_);
    encrypted_ = std::move(sealed);
    if (encrypted_.empty()) throw FailedToEncryptSensitiveData();
}

SecureBytes EncryptedDataCache::get_key() const {
    return key_bytes(key_);
}

SecureString EncryptedDataCache::get_key_base64() const {
    SecureBytes copy = key_bytes(key_);
    std::string text = base64_encode(copy);
    SecureString result(text.data(), text.size());
    wipe(text);
    return result;
}

PeerSealed EncryptedDataCache::encrypt_for_peer(EVP_PKEY* peer_public_key) const {
    if (encrypted_.empty()) throw SensitiveDataNotSet();
    SecureBytes copy = key_bytes(key_);
    std::vector<std::uint8_t> wrapped = rsa_public_encrypt(peer_public_key, copy);
    if (wrapped.empty()) throw FailedToEncryptAesDdk();
    return {std::move(wrapped), encrypted_};
}

PeerSealed seal_for_peer(const AesKey& key, std::span<const std::uint8_t> plain,
                         EVP_PKEY* peer_public_key) {
    SecureBytes copy = key_bytes(key);
    std::vector<std::uint8_t> wrapped = rsa_public_encrypt(peer_public_key, copy);
    if (wrapped.empty()) throw std::runtime_error("Failed to encrypt the AES DDK");
    std::vector<std::uint8_t> sealed = aes_gcm_encrypt(key, plain);
    if (sealed.empty()) throw std::runtime_error("Failed to encrypt the data");
    return {std::move(wrapped), std::move(sealed)};
}

std::pair<AesKey, SecureBytes> open_from_peer(const PeerSealed& sealed, EVP_PKEY* own_private_key) {
    SecureBytes key_material = rsa_private_decrypt(own_private_key, sealed.first);
    if (key_material.size() != KeySizeBytes)
        throw std::runtime_error("Failed to decrypt the AES DDK");
    AesKey key(key_material);
    SecureBytes plain;
    try {
        plain = aes_gcm_decrypt(key, sealed.second);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("Failed to decrypt the AES data");
    }
    if (plain.empty()) throw std::runtime_error("Failed to decrypt the AES data");
    return {std::move(key), std::move(plain)};
}

}  // namespace vorna::crypto
