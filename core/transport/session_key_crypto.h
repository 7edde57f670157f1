// Session-key cryptography: the 32-byte AES key of a session, AES-256-GCM envelopes for the
// short secrets the session description carries, Base64 text, RSA PKCS #1 v1.5, RSA keys, a
// self-signed certificate and PEM export and import, all through OpenSSL.
//
// Nothing here logs. Failures are exceptions or empty results, as each function says. Every
// temporary buffer that held key material, plaintext or PEM text is wiped before release.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/openssl_handles.h"

namespace vorna::transport::crypto {

using Bytes = std::vector<uint8_t>;

constexpr size_t KeySizeBytes = 32;
constexpr size_t GcmIvBytes = 16;  // not the 12-byte default
constexpr size_t GcmTagBytes = 16;

// An AES-256 key held by value. Moving copies the bytes and wipes the source.
class SessionKey {
public:
    SessionKey() = default;
    explicit SessionKey(const std::array<uint8_t, KeySizeBytes>& bytes) : bytes_(bytes) {}
    ~SessionKey();
    SessionKey(const SessionKey&) = delete;
    SessionKey& operator=(const SessionKey&) = delete;
    SessionKey(SessionKey&& other) noexcept;
    SessionKey& operator=(SessionKey&& other) noexcept;

    const uint8_t* data() const { return bytes_.data(); }
    uint8_t* data() { return bytes_.data(); }
    static constexpr size_t size() { return KeySizeBytes; }

private:
    std::array<uint8_t, KeySizeBytes> bytes_{};
};

using KeyHolder = vorna::openssl::EvpPkeyPtr;
using CertificateHolder = vorna::openssl::X509Ptr;

struct KeyAndCertificate {
    KeyHolder key;
    CertificateHolder certificate;
};

enum class PemKeyPart { Public = 0, Private = 1 };

std::unique_ptr<SessionKey> newSessionKey();
// Throws std::invalid_argument "AES key size != KeySizeBytes" unless there are 32 bytes.
SessionKey sessionKeyFromBytes(const Bytes& bytes);
Bytes sessionKeyToBytes(const SessionKey& key);
// Throws std::runtime_error when the generator is not seeded or fails.
SessionKey newRandomSessionKey();

// AES-GCM under a key of 16, 24 or 32 bytes with an IV of any length and optional additional
// data: the ciphertext followed by the 16-byte tag; empty when any step fails. The envelope
// below is this with a 32-byte key, a random 16-byte IV and no additional data.
Bytes aesGcmSeal(const uint8_t* key, size_t keyLength, const Bytes& iv, const Bytes& aad,
                 const Bytes& plaintext);

// IV (16 random bytes) + ciphertext + tag (16 bytes); empty when any step fails.
Bytes encryptAesGcm(const SessionKey& key, const Bytes& plaintext);
// The plaintext of an envelope; throws std::runtime_error naming the failed step ("Failed to
// finalize decryption" for a wrong key or a changed byte).
Bytes decryptAesGcm(const SessionKey& key, const Bytes& envelope);

// RFC 4648 alphabet, "=" padded, no line breaks.
std::string base64Encode(const Bytes& bytes);
// Missing padding is supplied; any character outside the alphabet and "=" (line breaks and
// spaces too) gives an empty result.
Bytes base64Decode(const std::string& text);

// PKCS #1 v1.5; empty when any step fails.
Bytes rsaEncrypt(const Bytes& plaintext, const KeyHolder& publicKey);
Bytes rsaDecrypt(const Bytes& ciphertext, const KeyHolder& privateKey);
// A 4096-bit RSA key pair with the default public exponent; empty when generation fails.
KeyHolder generateRsaKey();

// A certificate for a new RSA key, valid for one day from now, serial 1, subject and issuer
// C=US, O=Zo Inc, CN=Zo Inc, signed with SHA-256. Every step is checked: a failure throws
// std::runtime_error naming the step, so no half-made certificate ever leaves here.
KeyAndCertificate createSelfSignedCertificate();
// The same for a key the caller made (it is taken over).
KeyAndCertificate createSelfSignedCertificate(KeyHolder key);

// Empty text when the stream cannot be made, the write fails or the part is unknown.
std::string keyToPem(const KeyHolder& key, int part);
std::string certificateToPem(const CertificateHolder& certificate);
CertificateHolder certificateFromPem(const std::string& pem);
KeyHolder certificatePublicKey(const CertificateHolder& certificate);

}  // namespace vorna::transport::crypto
