#include "testing/tile/entropy_writer.h"

#include <algorithm>

#include "testing/tile/arith_encoder.h"

namespace vorna::testing::tile {

namespace {

struct Contexts {
    std::vector<uint8_t> state;
    std::vector<uint8_t> mps;
    Contexts(size_t n, uint8_t s, uint8_t m) : state(n, s), mps(n, m) {}
    void encode(ArithEncoder& e, uint32_t c, uint32_t bin) { e.encode(state[c], mps[c], bin); }
};

// Flag bytes by context group: coded, copy, bg, ls, alt, ly, bg_nomask, ls_single, ly_full.
bool flagOf(const TestBlock& b, uint32_t group) {
    const bool flags[9] = {b.coded, b.copy,      b.bg,        b.ls,     b.alt,
                           b.ly,    b.bg_nomask, b.ls_single, b.ly_full};
    return flags[group];
}

constexpr uint32_t kRowTemplate[4] = {2, 26, 91, 127};
constexpr uint32_t kFirstRowTemplate[4] = {2, 3, 3, 3};

}  // namespace

EntropySliceWriter::EntropySliceWriter(uint32_t width, uint32_t height)
    : block_cols_(2 * ((width + 15) / 16)),
      block_rows_(2 * ((std::min(height, 64u) + 15) / 16)),
      blocks_(static_cast<size_t>(block_cols_) * block_rows_) {}

uint32_t EntropySliceWriter::position(uint32_t bx, uint32_t by) {
    return (bx >> 1) << 10 | by << 7 | (bx & 1) << 6;
}

std::vector<std::array<uint32_t, 2>> EntropySliceWriter::sliceOrder() const {
    std::vector<std::array<uint32_t, 2>> order;
    for (uint32_t mb = 0; mb < block_cols_ / 2; ++mb) {
        for (uint32_t by = 0; by < block_rows_; ++by) {
            order.push_back({2 * mb, by});
            order.push_back({2 * mb + 1, by});
        }
    }
    return order;
}

bool EntropySliceWriter::inRange(uint32_t bx, uint32_t by) const {
    const uint32_t p = position(bx, by);
    if (ranges.empty()) return true;
    return std::any_of(ranges.begin(), ranges.end(), [p](const BlockRange& r) {
        return p >= position(r.start_col, r.start_row) && p <= position(r.end_col, r.end_row);
    });
}

std::vector<std::array<uint32_t, 2>> EntropySliceWriter::markerList() const {
    if (!markers.empty()) return markers;
    if (ranges.empty()) return {{block_cols_ - 1, block_rows_ - 1}};
    return {{ranges.back().end_col, ranges.back().end_row}};
}

std::vector<TestBlock> EntropySliceWriter::codedGrid() const {
    std::vector<TestBlock> grid = blocks_;
    for (uint32_t by = 0; by < block_rows_; ++by) {
        for (uint32_t bx = 0; bx < block_cols_; ++bx) {
            TestBlock& b = grid[by * block_cols_ + bx];
            if (!inRange(bx, by) || !b.coded) b = TestBlock{};
            if (b.copy) {
                const bool copy = b.copy;
                b = TestBlock{};
                b.coded = true;
                b.copy = copy;
            }
            if (!b.bg) b.bg_nomask = false;
            if (!b.ls) b.ls_single = false;
            if (!b.ly) b.ly_full = false;
            if (b.ly_full) b.ly_mask.fill(0xFF);
        }
    }
    return grid;
}

EntropySliceWriter::Sections EntropySliceWriter::flagSections(
    const std::vector<TestBlock>& grid) const {
    Contexts neighbour(72, initial_state, initial_mps);
    Contexts top(36, initial_state, initial_mps);
    const TestBlock none;
    auto at = [&](int32_t bx, int32_t by) -> const TestBlock& {
        if (bx < 0 || by < 0) return none;
        return grid[static_cast<size_t>(by) * block_cols_ + static_cast<size_t>(bx)];
    };
    const auto marks = markerList();
    size_t next = 0;
    ArithEncoder encoder;
    Sections sections;
    for (const auto& [ux, uy] : sliceOrder()) {
        if (!inRange(ux, uy)) continue;
        const auto bx = static_cast<int32_t>(ux);
        const auto by = static_cast<int32_t>(uy);
        const TestBlock& b = at(bx, by);
        auto put = [&](uint32_t group) {
            const bool value = flagOf(b, group);
            if (by == 0) {
                const TestBlock& second = bx % 2 == 0 ? at(bx - 1, 1) : at(bx - 2, 0);
                top.encode(encoder,
                           4 * group + flagOf(at(bx - 1, 0), group) + 2 * flagOf(second, group),
                           value);
            } else {
                neighbour.encode(encoder,
                                 8 * group + flagOf(at(bx - 1, by), group) +
                                     2 * flagOf(at(bx, by - 1), group) +
                                     4 * flagOf(at(bx - 1, by - 1), group),
                                 value);
            }
            return value;
        };
        if (put(0) && !put(1)) {
            put(2);
            put(3);
            put(5);
            put(4);
            if (b.bg) put(6);
            if (b.ls) put(7);
            if (b.ly) put(8);
        }
        if (next < marks.size() && marks[next][0] == ux && marks[next][1] == uy) {
            sections.push_back(
                {encoder.finish(), true, static_cast<uint16_t>(ux), static_cast<uint8_t>(uy)});
            ++next;
        }
    }
    if (encoder.started()) sections.push_back({encoder.finish()});
    return sections;
}

EntropySliceWriter::Sections EntropySliceWriter::maskSections(const std::vector<TestBlock>& grid,
                                                              uint32_t kind) const {
    const uint32_t mode = content_mode;
    auto implied_ls = [mode](const TestBlock& b) { return b.coded && mode == 0 && b.alt; };
    auto implied_ly = [mode](const TestBlock& b) { return b.coded && mode != 0 && b.alt; };
    auto listed = [&](const TestBlock& b) {
        if (!b.coded || b.copy) return false;
        if (kind == 0) return b.bg && !b.bg_nomask;
        if (kind == 1) return b.ls || implied_ls(b);
        return (b.ly && !b.ly_full) || implied_ly(b);
    };
    Contexts row(256, initial_state, initial_mps);
    Contexts first(8, initial_state, initial_mps);
    const auto marks = markerList();
    std::vector<uint32_t> marker_positions;
    for (const auto& m : marks) marker_positions.push_back(position(m[0], m[1]));
    ArithEncoder encoder;
    Sections sections;
    uint32_t next_marker = marker_positions.empty() ? 0 : marker_positions[0];
    size_t i = 0;
    uint32_t previous_bin = 0;
    for (const auto& cell : sliceOrder()) {
        // Named copies, not a structured binding: the lambdas below capture them, which
        // clang before 16 refuses for bindings.
        const uint32_t bx = cell[0];
        const uint32_t by = cell[1];
        const TestBlock& b = grid[by * block_cols_ + bx];
        if (!listed(b)) continue;
        const uint32_t p = position(bx, by);
        if (p > next_marker) {
            if (encoder.started()) sections.push_back({encoder.finish(), true});
            while (p > next_marker && i + 1 < marker_positions.size()) {
                next_marker = marker_positions[++i];
            }
        }
        if (kind == 0) {
            std::vector<uint32_t> codes;
            for (uint32_t px = 0; px < 64; ++px) {
                const uint32_t bin = b.bg_code[px] < 0 ? 1 : 0;
                first.encode(encoder, previous_bin, bin);
                previous_bin = bin;
                if (bin == 0) codes.push_back(static_cast<uint32_t>(b.bg_code[px]) & 3);
            }
            for (uint32_t code : codes) {
                first.encode(encoder, 2, code & 1);
                first.encode(encoder, 2, code >> 1 & 1);
            }
            continue;
        }
        // The pixel masks: neighbours of the same kind lend their pixels, others count 0.
        const bool implied = kind == 1 && !b.ls;
        auto same_kind = [&](const TestBlock& n) {
            if (kind == 1) return implied ? implied_ls(n) && !n.copy : n.ls;
            return n.ly || (implied_ly(n) && !n.copy);
        };
        auto mask_of = [&](const TestBlock& n) { return kind == 1 ? n.ls_mask : n.ly_mask; };
        auto pixel = [&](int32_t x, int32_t y) -> uint32_t {
            int32_t nx = static_cast<int32_t>(bx);
            int32_t ny = static_cast<int32_t>(by);
            if (x < 0) {
                --nx;
                x += 8;
            }
            if (y < 0) {
                --ny;
                y += 8;
            }
            if (nx < 0 || ny < 0) return 0;
            const TestBlock& n = grid[static_cast<size_t>(ny) * block_cols_ + nx];
            if ((nx != static_cast<int32_t>(bx) || ny != static_cast<int32_t>(by)) &&
                !same_kind(n)) {
                return 0;
            }
            return mask_of(n)[y] >> x & 1;
        };
        const uint32_t model = kind == 2 ? ly_mask_model
                               : implied ? ls_implied_mask_model
                                         : ls_mask_model;
        const uint32_t bank = implied ? 1 : 0;
        for (int32_t y = 0; y < 8; ++y) {
            for (int32_t x = 0; x < 8; ++x) {
                const uint32_t bin = pixel(x, y);
                if (by == 0 && y == 0) {
                    const uint32_t index =
                        (pixel(x - 2, 0) | pixel(x - 1, 0) << 1) & kFirstRowTemplate[model];
                    first.encode(encoder, 4 * bank + index, bin);
                } else {
                    const uint32_t index =
                        (pixel(x - 2, y) | pixel(x - 1, y) << 1 | pixel(x - 2, y - 1) << 2 |
                         pixel(x - 1, y - 1) << 3 | pixel(x, y - 1) << 4 |
                         pixel(x - 1, y - 2) << 5 | pixel(x, y - 2) << 6) &
                        kRowTemplate[model];
                    row.encode(encoder, 128 * bank + index, bin);
                }
            }
        }
    }
    if (encoder.started()) sections.push_back({encoder.finish(), true});
    return sections;
}

void EntropySliceWriter::mux(SliceMuxer& slice, uint32_t stream, const Sections& sections) {
    const size_t per_chunk = SliceMuxer::maxChunkBits(stream) / 8 * 8;
    for (const Section& s : sections) {
        const std::vector<uint8_t>& data = s.bits.data();
        const size_t total = s.bits.bitCount();
        size_t start = 0;
        do {
            const size_t n = std::min(per_chunk, total - start);
            std::vector<uint8_t> piece(data.begin() + static_cast<ptrdiff_t>(start / 8),
                                       data.begin() + static_cast<ptrdiff_t>((start + n + 7) / 8));
            const bool last = start + n >= total;
            slice.chunk(stream, piece, static_cast<uint32_t>(n), last && s.marked, s.marker_col,
                        s.marker_row);
            start += n;
        } while (start < total);
    }
}

void EntropySliceWriter::write(BitWriter& header, SliceMuxer& slice) const {
    std::vector<BlockRange> list = ranges;
    if (list.empty()) list.push_back({0, 0, block_cols_ - 1, block_rows_ - 1});
    for (const BlockRange& r : list) {
        header.put(r.start_row, 3).put(r.start_col, 9).put(r.end_row, 3).put(r.end_col, 9);
    }
    const std::vector<TestBlock> grid = codedGrid();
    mux(slice, 1, flagSections(grid));
    mux(slice, 2, maskSections(grid, 0));
    mux(slice, 3, maskSections(grid, 1));
    mux(slice, 4, maskSections(grid, 2));
}

}  // namespace vorna::testing::tile
