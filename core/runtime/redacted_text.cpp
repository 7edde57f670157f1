#include "core/runtime/redacted_text.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/runtime/checksum.h"

void quil_redact_text(const char* secret, char (&out)[QUIL_REDACTED_SIZE]) {
    if (secret == nullptr) {
        std::snprintf(out, sizeof out, "(null)");
        return;
    }
    const size_t length = strnlen(secret, 4096);
    uint32_t hash[4];
    quil_murmur3_x86_128(secret, length, 0, hash);
    const int prefix = static_cast<int>(length / 4 < 4 ? length / 4 : 4);
    std::snprintf(out, sizeof out, "%.*s...#%08" PRIx32, prefix, secret, hash[0]);
}
