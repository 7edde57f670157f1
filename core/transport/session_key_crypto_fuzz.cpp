// libFuzzer target: AES-GCM envelopes and Base64 text from a peer, and PEM text. Decrypting any
// bytes under a fixed key either throws one of its documented errors or gives the plaintext of a
// genuine envelope; Base64 decoding of any text and reading a certificate from any text end
// without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/transport/session_key_crypto.h"

using namespace vorna::transport::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const SessionKey key = sessionKeyFromBytes(Bytes(KeySizeBytes, 0x5A));
    const Bytes envelope(data, data + size);
    try {
        const Bytes plain = decryptAesGcm(key, envelope);
        if (plain.size() + GcmIvBytes + GcmTagBytes != size) std::abort();
    } catch (const std::runtime_error&) {
    }
    const Bytes decoded = base64Decode(std::string(data, data + size));
    if (decoded.size() > size) std::abort();
    const CertificateHolder certificate = certificateFromPem(std::string(data, data + size));
    if (certificate) (void)certificatePublicKey(certificate);
    return 0;
}
