#include "core/imaging/pixel_shuffle.h"

#include <immintrin.h>

#include "core/runtime/system_info.h"

namespace vorna::imaging {
namespace {

// The pshufb control for four pixels: byte 4p + i of the output takes byte 4p + order[i].
__m128i shuffleControl(const PixelByteOrder& order) {
    alignas(16) uint8_t control[16];
    for (int pixel = 0; pixel < 4; ++pixel) {
        for (int i = 0; i < 4; ++i) control[4 * pixel + i] = uint8_t(4 * pixel + order[i]);
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(control));
}

__attribute__((target("ssse3"))) uint64_t shuffleSsse3(const uint8_t* in, uint8_t* out,
                                                       uint64_t pixels, __m128i control) {
    uint64_t x = 0;
    for (; x + 8 <= pixels; x += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm_shuffle_epi8(a, control));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x + 16),
                         _mm_shuffle_epi8(b, control));
    }
    for (; x + 4 <= pixels; x += 4) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm_shuffle_epi8(a, control));
    }
    return x;
}

__attribute__((target("avx2"))) uint64_t shuffleAvx2(const uint8_t* in, uint8_t* out,
                                                     uint64_t pixels, __m128i control128) {
    const __m256i control = _mm256_broadcastsi128_si256(control128);
    uint64_t x = 0;
    for (; x + 16 <= pixels; x += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * x));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * x + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x),
                            _mm256_shuffle_epi8(a, control));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x + 32),
                            _mm256_shuffle_epi8(b, control));
    }
    for (; x + 8 <= pixels; x += 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * x));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x),
                            _mm256_shuffle_epi8(a, control));
    }
    return x + shuffleSsse3(in + 4 * x, out + 4 * x, pixels - x, control128);
}

uint32_t capabilityWord() {
    const uint32_t filled = quil_cpu_id.load(std::memory_order_relaxed);
    if (filled != 0) return filled;
    static const uint32_t detected = quil_util_cpu_id_detect();
    return detected;
}

}  // namespace

bool shufflePathAvailable(ShufflePath path) {
    switch (path) {
        case ShufflePath::Avx2:
            return (capabilityWord() & QUIL_CPU_AVX2) != 0;
        case ShufflePath::Ssse3:
            return (capabilityWord() & QUIL_CPU_SSSE3) != 0;
        default:
            return true;
    }
}

ShufflePath bestShufflePath() {
    if (shufflePathAvailable(ShufflePath::Avx2)) return ShufflePath::Avx2;
    if (shufflePathAvailable(ShufflePath::Ssse3)) return ShufflePath::Ssse3;
    return ShufflePath::Scalar;
}

uint64_t shufflePixelsHead(ShufflePath path, const uint8_t* in, uint8_t* out, uint64_t pixels,
                           const PixelByteOrder& order) {
    switch (path) {
        case ShufflePath::Avx2:
            return shuffleAvx2(in, out, pixels, shuffleControl(order));
        case ShufflePath::Ssse3:
            return shuffleSsse3(in, out, pixels, shuffleControl(order));
        default:
            return 0;
    }
}

}  // namespace vorna::imaging
