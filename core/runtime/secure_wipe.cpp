#include "core/runtime/secure_wipe.h"

#include <openssl/crypto.h>

void quil_secure_wipe(void* buffer, size_t length) noexcept {
    if (buffer == nullptr || length == 0) return;
    OPENSSL_cleanse(buffer, length);
}
