// libFuzzer target: pixel refinement of a macroblock from a residual sub-stream in the
// input, one level step after another.
// Input: the fixed-parameter byte, the invert byte, the mask-row pattern byte, one level byte
// per step (four steps), then the sub-stream, which sits at the end of its own allocation.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/imaging/tile/decode_error.h"
#include "core/imaging/tile/lossless_residual.h"

namespace {

using namespace vorna::imaging::tile;

constexpr size_t kHeader = 3 + 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    LosslessResidual residual(data[0] % 8);  // parameters up to 14, as settings give them
    const size_t bytes = size - kHeader;
    auto stream = std::make_unique<uint8_t[]>(bytes + 1);
    std::copy_n(data + kHeader, bytes, stream.get());
    BitReader reader;
    if (bytes > 0)
        reader.append(static_cast<uint32_t>(std::min<size_t>(bytes, 1 << 20) * 8), stream.get());
    residual.setReader(&reader);
    residual.reset();

    std::array<uint32_t, 256> reference;
    for (uint32_t i = 0; i < 256; ++i) reference[i] = i * 0x01010101u;
    std::array<uint32_t, 256> target{};
    std::array<uint16_t, 16> mask;
    for (uint32_t row = 0; row < 16; ++row)
        mask[row] = static_cast<uint16_t>(data[2] & 1 ? 0xFFFF : 0x5555u << (row & 1));
    LosslessBlocks blocks;
    blocks.invert_lossy_image = (data[1] & 1) != 0;
    blocks.previous.fill({1, 15, 0, 0, 0, 0});
    try {
        for (uint32_t step = 0; step < 4; ++step) {
            blocks.current.fill({2, static_cast<uint8_t>(data[3 + step] % 17), 0, 0, 0, 0});
            refineLossless(blocks, reference.data(), target.data(), mask, residual);
            blocks.previous = blocks.current;
        }
    } catch (const DecodeError&) {
    }
    return 0;
}
