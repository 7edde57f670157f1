// Heap memory that is overwritten with zeros before it goes back to the allocator: for
// request texts, HTTP buffers and response bodies, which may carry credentials.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace broker_link {

template <class T>
struct ZeroingAllocator {
    using value_type = T;

    ZeroingAllocator() noexcept = default;
    template <class U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

    T* allocate(size_t count) { return std::allocator<T>{}.allocate(count); }
    void deallocate(T* pointer, size_t count) noexcept {
        OPENSSL_cleanse(pointer, count * sizeof(T));
        std::allocator<T>{}.deallocate(pointer, count);
    }

    template <class U>
    bool operator==(const ZeroingAllocator<U>&) const noexcept { return true; }
};

// A string whose heap storage is wiped on release; the short-string buffer is wiped by
// the owners that hold secrets (see wipe()).
using SecureString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;
using SecureBytes = std::vector<char, ZeroingAllocator<char>>;

inline void wipe(SecureString& text) {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace broker_link
