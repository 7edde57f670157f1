// libFuzzer target: feeds a peer's segments to reassembly and reads out whatever completes.
// Input: records of [2-byte segment length][1-byte read capacity][segment bytes].
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/runtime/sar.h"

namespace {

constexpr uint32_t kUserHeaderLength = 4;

struct Received {
    uint32_t length;
    uint8_t bytes[1];  // allocated to its exact length, so overreads are caught
};

void readPointer(void* buffer, uint32_t offset, const uint8_t** pointer, void*) {
    auto* segment = static_cast<Received*>(buffer);
    if (offset > segment->length) std::abort();
    *pointer = segment->bytes + offset;
}

void receiveCopy(uint8_t* dest, const uint8_t* source, uint32_t length, void*) {
    std::memcpy(dest, source, length);
}

void receiveFree(void* buffer, void*) {
    std::free(buffer);
}

int32_t bufferGet(void**, uint32_t, void*) {
    return QUIL_ERR_NO_BUFFER;  // this target only receives
}

void segmentOut(void*, uint32_t, void*) {}
void writePointer(void*, uint32_t, uint8_t**, void*) {}
void transmitCopy(uint8_t*, const uint8_t*, uint32_t, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static quil_sar_block block = [] {
        quil_sar_block created = nullptr;
        if (quil_sar_block_create(&created) != QUIL_OK) std::abort();
        return created;
    }();
    const quil_sar_callbacks callbacks{
        bufferGet, nullptr,     segmentOut, nullptr,      receiveFree, nullptr,     writePointer,
        nullptr,   readPointer, nullptr,    transmitCopy, nullptr,     receiveCopy, nullptr};
    quil_sar_instance sar = nullptr;
    if (quil_sar_open(&sar, block, &callbacks) != QUIL_OK) std::abort();

    std::vector<uint8_t> apdu;
    while (size >= 3) {
        const uint32_t length =
            std::min<size_t>(static_cast<uint32_t>(data[0] << 8 | data[1]), size - 3);
        const uint32_t capacity = data[2] * 97u;
        data += 3;
        size -= 3;
        auto* segment = static_cast<Received*>(std::malloc(offsetof(Received, bytes) + length));
        segment->length = length;
        std::memcpy(segment->bytes, data, length);
        data += length;
        size -= length;

        uint8_t ready = 0;
        uint32_t apduLength = 0;
        (void)quil_sar_reassemble(sar, segment, length, kUserHeaderLength, &ready, &apduLength);
        if (quil_sar_apdu_check(sar) == 1) {
            apdu.resize(capacity + 1);
            uint32_t copied = 0, left = 0;
            (void)quil_sar_retrieve(sar, apdu.data(), capacity, kUserHeaderLength, &copied, &left);
            if (copied > capacity) std::abort();
        }
    }
    (void)quil_sar_close(&sar);
    return 0;
}
