#include "broker/transport/crypto_helpers.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "core/runtime/base64.h"
#include "core/runtime/secure_wipe.h"

namespace vorna::crypto {
namespace {

using CipherCtxPtr = broker_link::tls::EvpCipherCtxPtr;
using PkeyCtxPtr = broker_link::tls::EvpPkeyCtxPtr;

bool fits_int(std::size_t n) {
    return n <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

// Sets up an RSA PKCS #1 v1.5 context for one direction; null when the key cannot serve.
PkeyCtxPtr rsa_context(EVP_PKEY* key, bool encrypt) {
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return nullptr;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx) return nullptr;
    int ok = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
    if (ok <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) return nullptr;
    return ctx;
}

}  // namespace

AesKey::AesKey(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != KeySizeBytes) throw std::invalid_argument("AES key size != KeySizeBytes");
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

AesKey::AesKey(AesKey&& other) noexcept : bytes_(other.bytes_) {
    quil_secure_wipe(other.bytes_.data(), other.bytes_.size());
}

AesKey& AesKey::operator=(const AesKey& other) {
    if (this != &other) {
        quil_secure_wipe(bytes_.data(), bytes_.size());
        bytes_ = other.bytes_;
    }
    return *this;
}

AesKey& AesKey::operator=(AesKey&& other) noexcept {
    if (this != &other) {
        quil_secure_wipe(bytes_.data(), bytes_.size());
        bytes_ = other.bytes_;
        quil_secure_wipe(other.bytes_.data(), other.bytes_.size());
    }
    return *this;
}

AesKey::~AesKey() {
    quil_secure_wipe(bytes_.data(), bytes_.size());
}

SecureBytes key_bytes(const AesKey& key) {
    return SecureBytes(key.data(), key.data() + key.size());
}

AesKey generate_aes_key() {
    SecureBytes buffer(KeySizeBytes, 0);
    if (RAND_status() != 1) throw std::runtime_error("Random number generator not seeded");
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1)
        throw std::runtime_error("Random key generation failed");
    return AesKey(buffer);
}

std::vector<std::uint8_t> aes_gcm_encrypt(const AesKey& key, std::span<const std::uint8_t> plain) {
    if (!fits_int(plain.size())) return {};
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return {};
    std::vector<std::uint8_t> out(GcmIvBytes + plain.size() + GcmTagBytes);
    std::uint8_t* iv = out.data();
    std::uint8_t* body = out.data() + GcmIvBytes;
    int written = 0;
    int final_len = 0;
    if (RAND_bytes(iv, GcmIvBytes) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, GcmIvBytes, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &written, plain.data(),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + written, &final_len) != 1 ||
        static_cast<std::size_t>(written + final_len) != plain.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, GcmTagBytes, body + plain.size()) !=
            1) {
        wipe(out);
        return {};
    }
    return out;
}

SecureBytes aes_gcm_decrypt(const AesKey& key, std::span<const std::uint8_t> sealed) {
    if (sealed.size() < GcmIvBytes + GcmTagBytes)
        throw std::runtime_error("Cypher text is too short");
    const std::size_t body_len = sealed.size() - GcmIvBytes - GcmTagBytes;
    if (!fits_int(body_len)) throw std::runtime_error("Failed to decrypt");
    const std::uint8_t* iv = sealed.data();
    const std::uint8_t* body = sealed.data() + GcmIvBytes;
    std::array<std::uint8_t, GcmTagBytes> tag{};
    std::copy_n(sealed.data() + GcmIvBytes + body_len, GcmTagBytes, tag.begin());

    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::runtime_error("Failed to create cipher context");
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
        throw std::runtime_error("Failed to initialize decryption");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, GcmIvBytes, nullptr) != 1)
        throw std::runtime_error("Failed to set IV length");
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv) != 1)
        throw std::runtime_error("Failed to initialize key and IV");
    // One spare block so a cipher that buffers can never write past the end.
    SecureBytes plain(body_len + 16, 0);
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &written, body, static_cast<int>(body_len)) != 1)
        throw std::runtime_error("Failed to decrypt");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, GcmTagBytes, tag.data()) != 1)
        throw std::runtime_error("Failed to set tag");
    int final_len = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_len) != 1)
        throw std::runtime_error("Failed to finalize decryption");
    plain.resize(static_cast<std::size_t>(written + final_len));
    return plain;
}

std::vector<std::uint8_t> rsa_public_encrypt(EVP_PKEY* public_key,
                                             std::span<const std::uint8_t> plain) {
    PkeyCtxPtr ctx = rsa_context(public_key, true);
    if (!ctx) return {};
    std::size_t out_len = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, plain.data(), plain.size()) <= 0) return {};
    std::vector<std::uint8_t> out(out_len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, plain.data(), plain.size()) <= 0)
        return {};
    out.resize(out_len);
    return out;
}

SecureBytes rsa_private_decrypt(EVP_PKEY* private_key, std::span<const std::uint8_t> cipher) {
    PkeyCtxPtr ctx = rsa_context(private_key, false);
    if (!ctx) return {};
    std::size_t out_len = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, cipher.data(), cipher.size()) <= 0)
        return {};
    SecureBytes out(out_len, 0);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &out_len, cipher.data(), cipher.size()) <= 0)
        return {};
    out.resize(out_len);
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return quil_base64_encode(bytes);
}

bool base64_decode_block(std::string_view text, SecureBytes& out) {
    out.clear();
    if (text.size() % 4 != 0 || !fits_int(text.size())) return false;
    // Up to two trailing "=" are padding and give no bytes; any other "=" reads as zero bits.
    std::size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '=' && padding < 2; ++it) ++padding;
    SecureBytes decoded(text.size() / 4 * 3 - padding, 0);
    if (!quil_base64_decode_groups(text, decoded)) return false;
    out = std::move(decoded);
    return true;
}

}  // namespace vorna::crypto
