#include "broker/runtime/secure_string.h"

#include <openssl/crypto.h>

namespace vorna::broker {

void secure_allocator_deallocate(void* block, size_t size) noexcept {
    if (block == nullptr) {
        return;
    }
    OPENSSL_cleanse(block, size);
    ::operator delete(block);
}

SecureString::~SecureString() {
    // Wipes what the text occupies now; the allocator then wipes the block on release.
    OPENSSL_cleanse(data(), capacity());
}

void secure_string_clear(std::string& text) noexcept {
    // Every byte of the owned buffer, whether inline or allocated, up to the terminator.
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
    text.shrink_to_fit();
}

void secure_string_clear(SecureString& text) noexcept {
    OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
    text.shrink_to_fit();
    text.reserve(SecureString::kMinCapacity);
}

}  // namespace vorna::broker
