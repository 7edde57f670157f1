// The packed position of a pixel, block or macroblock inside a band (64 rows, up to 4096
// pixels): bits 0-2 x mod 8, 3-5 y mod 8, 6 x bit 3, 7 y bit 3, 8-9 the macroblock row,
// 10-17 the macroblock column (11-17 the 32-pixel column). A block or macroblock is named by
// its top-left pixel; all bits set names the sentinel block.
#pragma once

#include <cstdint>

namespace vorna::imaging::tile::position {

inline constexpr uint32_t kSentinel = 0xFFFFFFFFu;

constexpr uint32_t pixelX(uint32_t p) {
    return (p >> 10 & 0xFF) * 16 + (p >> 6 & 1) * 8 + (p & 7);
}
constexpr uint32_t pixelY(uint32_t p) {
    return (p >> 8 & 3) * 16 + (p >> 7 & 1) * 8 + (p >> 3 & 7);
}
constexpr uint32_t blockX(uint32_t p) {
    return 2 * (p >> 10 & 0xFF) + (p >> 6 & 1);
}
constexpr uint32_t blockY(uint32_t p) {
    return p >> 7 & 7;
}
constexpr uint32_t mbX(uint32_t p) {
    return p >> 10 & 0xFF;
}
constexpr uint32_t mbY(uint32_t p) {
    return p >> 8 & 3;
}
constexpr uint32_t column(uint32_t p) {
    return p >> 11 & 0x7F;
}

constexpr uint32_t fromBlock(uint32_t bx, uint32_t by) {
    return ((bx >> 1) & 0xFF) << 10 | (by & 7) << 7 | (bx & 1) << 6;
}
constexpr uint32_t fromMacroblock(uint32_t mb_x, uint32_t mb_y) {
    return (mb_x & 0xFF) << 10 | (mb_y & 3) << 8;
}
constexpr uint32_t fromColumn(uint32_t column) {
    return (column & 0x7F) << 11;
}

}  // namespace vorna::imaging::tile::position
