// Memory for credentials: every block is zero-filled before it is given back.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <string>

namespace vorna::broker {

// Zero-fills the block (a write the compiler may not drop), then frees it.
void secure_allocator_deallocate(void* block, size_t size) noexcept;

template <typename T>
class SecureAllocator {
public:
    using value_type = T;

    SecureAllocator() noexcept = default;
    template <typename U>
    SecureAllocator(const SecureAllocator<U>&) noexcept {}

    T* allocate(size_t count) {
        if (count > std::numeric_limits<size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(::operator new(count * sizeof(T)));
    }

    void deallocate(T* block, size_t count) noexcept {
        secure_allocator_deallocate(block, count * sizeof(T));
    }

    template <typename U>
    bool operator==(const SecureAllocator<U>&) const noexcept {
        return true;
    }
};

using SecureStringBase = std::basic_string<char, std::char_traits<char>, SecureAllocator<char>>;

// A string whose every buffer is wiped when it is released. Its text always lives in
// allocated storage (never in the string object's small inline buffer, which would be left
// behind unwiped by moves and growth), and the destructor wipes what it still holds.
class SecureString : public SecureStringBase {
public:
    // Above the inline capacity of the standard library's string.
    static constexpr size_t kMinCapacity = 32;

    SecureString() { reserve(kMinCapacity); }
    SecureString(const char* text) : SecureString() { append(text); }
    SecureString(const char* text, size_t length) : SecureString() { append(text, length); }
    SecureString(const std::string& text) : SecureString() { append(text); }
    SecureString(const SecureString& other) : SecureString() { append(other); }
    // The moved-from string is left with allocated storage of its own, so that a text it is
    // given later stays out of its inline buffer too.
    SecureString(SecureString&& other) noexcept
        : SecureStringBase(std::move(static_cast<SecureStringBase&>(other))) {
        other.takeFreshStorage();
    }
    SecureString& operator=(const SecureString& other) {
        if (this != &other) {
            clear();
            append(other);
        }
        return *this;
    }
    // The moved-from string is left empty, as after a move construction: the text this one
    // held is wiped, not handed to it.
    SecureString& operator=(SecureString&& other) noexcept;
    ~SecureString();

    // The text as an ordinary string; the caller wipes the copy (secure_string_clear).
    std::string toString() const { return std::string(data(), size()); }

private:
    // Wipes the inline buffer the move left behind and allocates storage again; should that
    // fail, the string keeps the inline buffer, as a move must not throw.
    void takeFreshStorage() noexcept;
};

// Zero-fills the storage the string owns (its terminator included), releases it and leaves
// the string empty.
void secure_string_clear(std::string& text) noexcept;
void secure_string_clear(SecureString& text) noexcept;

}  // namespace vorna::broker
