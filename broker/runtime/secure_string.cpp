#include "broker/runtime/secure_string.h"

#include "core/runtime/secure_wipe.h"

namespace vorna::broker {

void secure_allocator_deallocate(void* block, size_t size) noexcept {
    if (block == nullptr) {
        return;
    }
    quil_secure_wipe(block, size);
    ::operator delete(block);
}

SecureString::~SecureString() {
    // Wipes what the text occupies now; the allocator then wipes the block on release.
    quil_secure_wipe(data(), capacity());
}

SecureString& SecureString::operator=(SecureString&& other) noexcept {
    if (this != &other) {
        swap(other);
        quil_secure_wipe(other.data(), other.capacity());
        other.clear();
    }
    return *this;
}

void SecureString::takeFreshStorage() noexcept {
    // The inline buffer may hold a copy of a short text, or remnants of one from before the
    // string last grew.
    quil_secure_wipe(data(), capacity());
    try {
        reserve(kMinCapacity);
    } catch (...) {
    }
}

void secure_string_clear(std::string& text) noexcept {
    // Every byte of the owned buffer, whether inline or allocated, up to the terminator.
    text.resize(text.capacity());
    quil_secure_wipe(text.data(), text.size());
    text.clear();
    text.shrink_to_fit();
}

void secure_string_clear(SecureString& text) noexcept {
    quil_secure_wipe(text.data(), text.capacity());
    text.clear();
    text.shrink_to_fit();
    // Without memory for fresh storage the string keeps its wiped inline buffer: a clear runs
    // in destructors and on error paths, where a throw would end the process.
    try {
        text.reserve(SecureString::kMinCapacity);
    } catch (...) {
    }
}

}  // namespace vorna::broker
