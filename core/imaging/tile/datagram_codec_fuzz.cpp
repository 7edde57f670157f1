// libFuzzer target: the raster datagram decompressor over a stream of datagrams. Input:
// datagrams, each a 16-bit big-endian length and its bytes (the last one takes what is left).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/imaging/tile/datagram_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorna::imaging::tile::DatagramDecompressor decompressor(1, "IMAGING_00", 6);
    std::vector<uint8_t> out(8192);
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t length =
            std::min<size_t>(static_cast<size_t>(data[at]) << 8 | data[at + 1], size - at - 2);
        const std::vector<uint8_t> datagram(data + at + 2, data + at + 2 + length);  // exact size
        const size_t n =
            decompressor.decompress(datagram.data(), datagram.size(), out.data(), out.size());
        if (n > out.size()) std::abort();
        at += 2 + length;
        if (length == 0) decompressor.reset();
    }
    return 0;
}
