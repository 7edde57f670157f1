// Writes the seed corpora of the tile decoder's fuzz programs from slices made by the test
// slice writer: tile_fuzz_seeds <testdata/fuzz folder>.
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/tile/slice_writer.h"

namespace {

using namespace vorna::testing::tile;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

void save(const fs::path& folder, const std::string& name, const Bytes& bytes) {
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Settings byte, packet-header byte and packet size, then the slice's payload.
Bytes sliceSeed(uint8_t settings, const SliceMuxer& slice, uint8_t packet_size) {
    const uint64_t word = slice.headerWord();
    Bytes out{settings, static_cast<uint8_t>((word >> 52 & 1) | (word >> 38 & 1) << 1),
              packet_size};
    out.insert(out.end(), slice.payload().begin(), slice.payload().end());
    return out;
}

void packetManagerSeeds(const fs::path& folder) {
    ContextFields plain;
    plain.width = 200;
    SliceMuxer simple({});
    simple.stream(0, plain.write());
    BitWriter colours;
    for (uint32_t v = 0; v < 40; ++v) colours.expGolomb(v % 31);
    simple.stream(5, colours);
    save(folder, "plain_slice", sliceSeed(0, simple, 0));

    PacketHeaderFields cached;
    cached.has_cache_preamble = true;
    cached.end_of_frame = true;
    ContextFields rich;
    rich.width = 4096;
    rich.ctx_flags = 0x2000 | 0x800 | 0x10 | 0x4;
    rich.frame_hash = 0x12345678;
    rich.band_offsets = 0x00010002;
    rich.tcache_pos = 7;
    rich.decimation = 1;
    rich.ref = 3;
    rich.has_offsets = true;
    rich.hor_offset = -2;
    rich.vert_offset = 4;
    rich.column_mask = Bytes(16, 0xFF);
    SliceMuxer preamble(cached);
    preamble.tileList({{1, {2, 1, 5, 9, 0}}}).pairList({{4, 3, {1, 0, 2, 3, 4}, {5, 0, 2, 3, 4}}});
    preamble.stream(0, rich.write());
    for (int i = 0; i < 4; ++i)
        preamble.chunk(1, {0xA5, 0x5A}, 12, true, static_cast<uint16_t>(i), 1);
    preamble.chunk(2, {0xF0}, 5, true).chunk(3, {0x0F}, 8).chunk(4, {0x33}, 6, true);
    preamble.chunk(6, {0x81, 0x42}).chunk(7, {0xC3, 0x3C, 0x99});
    // vertical-offset caching, coded column mask, both offsets, tile and temporal caching
    save(folder, "preamble_slice", sliceSeed(0x01 | 0x02 | 0x18 | 0x20 | 0x40, preamble, 7));

    ContextFields bad;
    bad.extension = Bytes{0x04, 0x00};
    save(folder, "missing_hash",
         sliceSeed(
             0,
             [&] {
                 SliceMuxer s({});
                 s.stream(0, bad.write());
                 return s;
             }(),
             16));
}

void bitReaderSeeds(const fs::path& folder) {
    BitWriter codes;
    for (uint32_t v = 0; v < 31; ++v) codes.expGolomb(v).golombRice(v % 20, 2);
    const Bytes& bytes = codes.data();
    const auto total = static_cast<uint32_t>(codes.bitCount());
    const uint32_t first = total / 3;
    const uint32_t second = total - first;  // the second segment starts on a byte of its own
    Bytes out{2};
    out.push_back(static_cast<uint8_t>(0x80 | 1 << 5 | first >> 8));  // mark, offset 1
    out.push_back(static_cast<uint8_t>(first));
    out.push_back(static_cast<uint8_t>(3 << 5 | second >> 8));
    out.push_back(static_cast<uint8_t>(second));
    out.insert(out.end(), bytes.begin(), bytes.begin() + (first + 7) / 8);
    out.insert(out.end(), bytes.begin(), bytes.end());
    save(folder, "golomb_codes", out);
    save(folder, "short_segments",
         Bytes{4, 0x00, 5, 0x20, 3, 0x80, 9, 0x60, 0, 0xF8, 0x5A, 0xA5, 0x3C});
}

void prefilterSeeds(const fs::path& folder) {
    save(folder, "escape_self", Bytes{16, 2, 0x41, 0x42, 0x41, 0x00});
    save(folder, "definitions",
         Bytes{32, 7, 0xFF, 0xFF, 5, 2, 0x01, 1,  2,  3,    0x05, 4,    5,    6,   0xFF,
               21, 3, 0x20, 7,    8, 9, 10,   11, 12, 0x01, 0x20, 0x21, 0x22, 0x05});
    save(folder, "restore_identity", Bytes{4, 3, 0x30, 0x30, 2, 0x40, 0x30, 0x40, 1, 0x22, 0x10});
}

// Deflated with a sync flush per datagram, the flush marker cut off, as the host sends them.
void datagramSeeds(const fs::path& folder) {
    z_stream z{};
    deflateInit(&z, 6);
    Bytes out;
    for (int d = 0; d < 3; ++d) {
        Bytes plain(600);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i % (7 + d));
        Bytes packed(1024);
        z.next_in = plain.data();
        z.avail_in = static_cast<uInt>(plain.size());
        z.next_out = packed.data();
        z.avail_out = static_cast<uInt>(packed.size());
        deflate(&z, Z_SYNC_FLUSH);
        const size_t n = packed.size() - z.avail_out - 4;
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), packed.begin(), packed.begin() + static_cast<ptrdiff_t>(n));
    }
    deflateEnd(&z);
    save(folder, "three_datagrams", out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <testdata/fuzz folder>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    packetManagerSeeds(root / "packet_manager_fuzz");
    bitReaderSeeds(root / "bit_reader_fuzz");
    prefilterSeeds(root / "prefilter_fuzz");
    datagramSeeds(root / "datagram_codec_fuzz");
    return 0;
}
