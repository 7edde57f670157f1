// Memory for secrets: blocks are overwritten with zeros before they go back to the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include <openssl/crypto.h>

namespace vorna::crypto {

// Allocator whose release wipes the whole block first; growth of a container therefore never
// leaves a copy of a secret behind in freed memory.
template <class T>
struct ZeroingAllocator {
    using value_type = T;

    ZeroingAllocator() noexcept = default;
    template <class U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const ZeroingAllocator<U>&) const noexcept {
        return true;
    }
};

using SecureBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// A string for credentials. The allocator wipes heap blocks; the destructor also wipes the
// in-object buffer that short strings live in.
class SecureString : public std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>> {
public:
    using Base = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;
    using Base::Base;
    SecureString() = default;
    SecureString(const SecureString&) = default;
    SecureString(SecureString&& other) noexcept : Base(std::move(other)) { other.wipe(); }
    SecureString& operator=(const SecureString&) = default;
    SecureString& operator=(SecureString&& other) noexcept {
        wipe();
        Base::operator=(std::move(other));
        other.wipe();
        return *this;
    }
    ~SecureString() { wipe(); }

    // Zero-fills the storage the string owns (terminator included) and empties it.
    void wipe() noexcept {
        OPENSSL_cleanse(Base::data(), Base::capacity() + 1);
        Base::clear();
    }
};

// Wipes an ordinary container's contents in place.
template <class Container>
void wipe(Container& c) noexcept {
    if (!c.empty()) OPENSSL_cleanse(c.data(), c.size() * sizeof(*c.data()));
}

}  // namespace vorna::crypto
