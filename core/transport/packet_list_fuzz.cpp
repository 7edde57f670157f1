// libFuzzer target: a reliable channel's reorder list driven as the receive path drives it,
// with the sequence numbers a peer chooses. The packet receive program hands over one packet
// per input, so a list filled to its capacity, or one whose window crosses 65535, is a state
// it seldom builds; here every input is a whole run of arrivals. A model of the list checks
// what the list says: which packets it keeps, releases or refuses, the expected packet it
// gives back, and the run pairs of the selective acknowledgements.
// Input: a capacity byte (1 to 64), a window byte (1 to 256), two bytes of the first expected
// number, then operations, each a byte whose low bit chooses it:
//   0 a packet arrives under the next two bytes' number (taken as an offset from the expected
//     number when bit 1 is set); the expected one is delivered and those held behind it follow
//   1 the run pairs after the expected number are read, all of them when bit 1 is set, into a
//     buffer of (bits 2-7) bytes
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "core/transport/packet_list.h"

namespace {

constexpr uint32_t kPackets = 128;

quil_desc g_packets[kPackets];
// Who holds each packet: the fuzz program (0), the list (1), released by the list (2).
uint8_t g_holder[kPackets];

uint32_t indexOf(const quil_desc* packet) {
    const auto index = static_cast<size_t>(packet - g_packets);
    if (packet < g_packets || index >= kPackets) std::abort();
    return static_cast<uint32_t>(index);
}

int32_t release(quil_desc* packet) {
    const uint32_t index = indexOf(packet);
    if (g_holder[index] != 1) std::abort();  // released twice, or never given
    g_holder[index] = 2;
    return QUIL_OK;
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() << 8 | byte()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

struct Model {
    uint16_t expected;
    uint32_t window;
    uint32_t capacity;
    std::map<uint16_t, uint32_t> held;  // sequence number: packet index

    uint16_t distance(uint16_t seq) const { return static_cast<uint16_t>(seq - expected); }
    // The list's window is [expected, expected - 1 + window), modulo 65536.
    bool inWindow(uint16_t seq) const {
        const auto end = static_cast<uint16_t>(window - 1);
        return distance(seq) < end;
    }
};

uint32_t freePacket() {
    for (uint32_t i = 0; i < kPackets; ++i) {
        if (g_holder[i] != 1) return i;
    }
    std::abort();  // the list holds at most 64
}

void arrive(vorna_data_list list, Model& m, uint16_t seq) {
    if (seq == m.expected) {
        // Delivered at once; the packets held right behind it follow.
        m.expected++;
        for (;;) {
            quil_desc* next = nullptr;
            const int32_t got = vorna_data_list_reorder_get(list, m.expected, &next);
            const auto it = m.held.find(m.expected);
            if (got != QUIL_OK) {
                if (it != m.held.end() || next != nullptr) std::abort();
                break;
            }
            if (it == m.held.end() || indexOf(next) != it->second) std::abort();
            g_holder[it->second] = 0;
            m.held.erase(it);
            m.expected++;
        }
        return;
    }
    const uint32_t index = freePacket();
    g_holder[index] = 1;  // the list takes it, or releases it
    const int32_t put = vorna_data_list_reorder_put(
        list, seq, m.expected, static_cast<uint16_t>(m.expected - 1 + m.window), &g_packets[index]);
    const bool inside = m.inWindow(seq);
    const bool duplicate = m.held.count(seq) != 0;
    // A full list refuses a duplicate as full too: released either way.
    const bool full = inside && m.held.size() >= m.capacity;
    if (put != (full ? QUIL_ERR_NO_ROOM : QUIL_OK)) std::abort();
    if (!inside) {
        if (g_holder[index] != 1) std::abort();  // refused: still ours
        g_holder[index] = 0;
    } else if (duplicate || full) {
        if (g_holder[index] != 2) std::abort();
        g_holder[index] = 0;
    } else {
        if (g_holder[index] != 1) std::abort();
        m.held.emplace(seq, index);
    }
    if (vorna_data_list_reorder_size(list) != m.held.size()) std::abort();
}

void readRuns(vorna_data_list list, const Model& m, bool all_pairs, uint32_t room) {
    uint8_t buffer[64] = {};
    uint32_t size = room;
    if (vorna_data_list_reorder_get_pkt_runs(list, m.expected, all_pairs, buffer, &size) !=
        QUIL_OK) {
        std::abort();  // the list never holds the expected number
    }
    // The pairs the model gives: (missing, arrived) runs after the expected number.
    std::vector<uint16_t> order;
    for (const auto& [seq, index] : m.held) order.push_back(seq);
    std::sort(order.begin(), order.end(),
              [&](uint16_t a, uint16_t b) { return m.distance(a) < m.distance(b); });
    std::vector<uint8_t> pairs;
    uint16_t cursor = static_cast<uint16_t>(m.expected + 1);
    for (size_t i = 0; i < order.size();) {
        const uint32_t missing = static_cast<uint16_t>(order[i] - cursor);
        cursor = order[i];
        uint32_t arrived = 0;
        while (i < order.size() && order[i] == cursor) {
            ++arrived;
            ++cursor;
            ++i;
        }
        if (pairs.size() + 2 > room) break;
        pairs.push_back(static_cast<uint8_t>(missing > 255 ? 255 : missing));
        pairs.push_back(static_cast<uint8_t>(arrived > 255 ? 255 : arrived));
        if (!all_pairs) break;
    }
    if (size != pairs.size()) std::abort();
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (buffer[i] != pairs[i]) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        vorna_data_list_init(release);
        return true;
    }();
    (void)ready;
    Input in(data, size);
    Model m;
    m.capacity = 1 + in.byte() % 64;
    m.window = 1 + in.byte();
    m.expected = in.word();
    for (uint8_t& holder : g_holder) holder = 0;
    vorna_data_list list = nullptr;
    if (vorna_data_list_reorder_create(&list, m.capacity) != QUIL_OK) std::abort();
    while (!in.empty()) {
        const uint8_t operation = in.byte();
        if ((operation & 1) == 0) {
            const uint16_t number = in.word();
            arrive(list, m,
                   (operation & 2) != 0 ? static_cast<uint16_t>(m.expected + number) : number);
        } else {
            readRuns(list, m, (operation & 2) != 0, operation >> 2);
        }
    }
    if (vorna_data_list_reorder_flush(list) != QUIL_OK) std::abort();
    vorna_data_list_reorder_destroy(list);
    for (const auto& [seq, index] : m.held) {
        if (g_holder[index] != 2) std::abort();  // every packet held goes back with the flush
    }
    for (uint8_t holder : g_holder) {
        if (holder == 1) std::abort();
    }
    return 0;
}
