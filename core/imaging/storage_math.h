// Size arithmetic for pixel storage: a product that does not fit is refused, never wrapped.
#pragma once

#include <cstdint>
#include <new>

namespace vorna::imaging {

inline uint64_t storageBytes(uint64_t width, uint64_t height, uint64_t bytesPerSample) {
    uint64_t area = 0;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(width, height, &area) ||
        __builtin_mul_overflow(area, bytesPerSample, &bytes)) {
        throw std::bad_alloc();
    }
    return bytes;
}

}  // namespace vorna::imaging
