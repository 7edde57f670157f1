#include "testing/tile/arith_encoder.h"

#include <utility>

namespace vorna::testing::tile {

namespace {

const uint8_t kLpsRange[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205},
    {116, 142, 169, 195}, {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166},
    {95, 116, 137, 158},  {90, 110, 130, 150},  {85, 104, 123, 142},  {81, 99, 117, 135},
    {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},   {66, 80, 95, 110},
    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},
    {41, 50, 59, 69},     {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},
    {33, 41, 48, 56},     {32, 39, 46, 53},     {30, 37, 43, 50},     {29, 35, 41, 48},
    {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},     {23, 28, 33, 39},
    {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},
    {14, 18, 21, 24},     {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},
    {12, 14, 17, 20},     {11, 14, 16, 19},     {11, 13, 15, 18},     {10, 12, 15, 17},
    {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},      {8, 10, 12, 14},
    {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2},
};

// The usual LPS successors, except that state 63 is left for 38.
const uint8_t kNextOnLps[64] = {
    0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
    18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
    31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 38,
};

// Every state but 63 moves up by one on the MPS, 62 included.
uint8_t nextOnMps(uint8_t state) {
    return state < 63 ? static_cast<uint8_t>(state + 1) : 63;
}

}  // namespace

void ArithEncoder::putBit(uint32_t bit) {
    if (first_) {
        first_ = false;
    } else {
        out_.bit(bit != 0);
    }
    for (; outstanding_ > 0; --outstanding_) out_.bit(bit == 0);
}

void ArithEncoder::encode(uint8_t& state, uint8_t& mps, uint32_t bin) {
    started_ = true;
    const uint32_t lps = kLpsRange[state & 63][(range_ >> 6) & 3];
    range_ -= lps;
    if (bin != mps) {
        low_ += range_;
        range_ = lps;
        if ((state & 63) == 0) mps = static_cast<uint8_t>(1 - mps);
        state = kNextOnLps[state & 63];
    } else {
        state = nextOnMps(state & 63);
    }
    while (range_ < 256) {
        if (low_ < 256) {
            putBit(0);
        } else if (low_ >= 512) {
            low_ -= 512;
            putBit(1);
        } else {
            low_ -= 256;
            ++outstanding_;
        }
        range_ <<= 1;
        low_ <<= 1;
    }
}

// The top two bits of low: with ones after them the value lies inside the final interval,
// whose width is at least 256.
BitWriter ArithEncoder::finish() {
    putBit(low_ >> 9 & 1);
    out_.put(low_ >> 8 & 1, 1);
    BitWriter section = std::move(out_);
    *this = ArithEncoder{};
    return section;
}

}  // namespace vorna::testing::tile
