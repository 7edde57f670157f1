// Protocol 2.2 moves credentials into an inner XML text encrypted for its recipient: AES-256-GCM
// under the session's 32-byte key, the key wrapped with the recipient's RSA public key.
#pragma once

#include <cstdint>
#include <span>

#include <openssl/evp.h>

#include "broker/transport/secure_memory.h"

namespace vorna::broker {

struct AuthenticationBlob {
    crypto::SecureString ciphertext;  // Base64 of IV + ciphertext + tag
    crypto::SecureString wrappedKey;  // Base64 of the RSA-wrapped AES key
};

// Throws std::invalid_argument for a key that is not 32 bytes and RequestEncryptionError when the
// recipient key cannot wrap it or the encryption fails.
AuthenticationBlob encryptSensitiveXml(const crypto::SecureString& innerText,
                                       std::span<const std::uint8_t> aesKey,
                                       EVP_PKEY* recipientKey);

}  // namespace vorna::broker
