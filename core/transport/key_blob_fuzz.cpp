// libFuzzer target: an exported private-key blob read into an RSA key. A blob it accepts
// gives a key that exports to a blob which reads back to the same key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/transport/cert_store_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;  // keys beyond 8192 bits only make the checks slow
    const std::vector<uint8_t> blob(data, data + size);
    vorna::transport::EvpPkeyPtr key;
    uint32_t bits = 0;
    if (rsa_key_from_private_key_blob(blob, &key, &bits) != 0) return 0;
    std::vector<uint8_t> exported;
    vorna::transport::EvpPkeyPtr again;
    if (rsa_key_to_private_key_blob(key.get(), &exported) != 0 ||
        rsa_key_from_private_key_blob(exported, &again, &bits) != 0 ||
        EVP_PKEY_eq(key.get(), again.get()) != 1) {
        std::abort();
    }
    return 0;
}
