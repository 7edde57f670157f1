// DescBuffer: the owning handle of a received packet buffer (a chain from the descriptor
// layer). Destroying a handle that holds data frees the buffer.
#pragma once

#include <cstdint>
#include <utility>

#include "core/runtime/desc.h"

namespace vorna::transport {

class DescBuffer {
public:
    DescBuffer() = default;
    DescBuffer(uint8_t* data, uint32_t length, uint64_t tag)
        : data_(data), length_(length), tag_(tag) {}
    ~DescBuffer() {
        if (data_ != nullptr) quil_desc_buffer_free(data_);
    }
    DescBuffer(const DescBuffer&) = delete;
    DescBuffer& operator=(const DescBuffer&) = delete;
    DescBuffer(DescBuffer&& other) noexcept { swap(other); }
    DescBuffer& operator=(DescBuffer&& other) noexcept {
        DescBuffer taken(std::move(other));
        swap(taken);
        return *this;
    }

    void swap(DescBuffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(length_, other.length_);
        std::swap(tag_, other.tag_);
    }

    uint8_t* data() const { return data_; }
    uint32_t length() const { return length_; }
    // The packet tag: word A in the low 32 bits, the 24 tag bits of word B above them.
    uint64_t tag() const { return tag_; }

private:
    uint8_t* data_ = nullptr;
    uint32_t length_ = 0;
    uint64_t tag_ = 0;
};

}  // namespace vorna::transport
