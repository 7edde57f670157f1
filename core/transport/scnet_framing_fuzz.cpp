// libFuzzer target: the receive framing of the TLS stream over a peer's bytes, split into
// reads of varying sizes (some finding nothing yet). The first input byte chooses the read
// sizes, the rest is the stream. Every unit handed out must be whole and within its buffer;
// after a bad unit the framing starts again on the bytes that follow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/runtime/rtos.h"
#include "core/transport/scnet_framing.h"

namespace {

struct Peer {
    const uint8_t* data;
    size_t size;
    size_t offset;
    uint32_t seed;

    // Read sizes from a small generator: mostly short reads, sometimes none, sometimes all.
    static int read(void* context, uint8_t* to, int length, scnet_rx_state) {
        auto* peer = static_cast<Peer*>(context);
        if (length <= 0) std::abort();
        if (peer->offset >= peer->size) return -1;
        peer->seed = peer->seed * 1103515245u + 12345u;
        uint32_t pick = (peer->seed >> 16) % 16;
        if (pick == 0) return 0;
        size_t want = pick < 12 ? pick : static_cast<size_t>(length);
        size_t n = want < peer->size - peer->offset ? want : peer->size - peer->offset;
        if (n > static_cast<size_t>(length)) n = static_cast<size_t>(length);
        std::memcpy(to, peer->data + peer->offset, n);
        peer->offset += n;
        return static_cast<int>(n);
    }
};

void checkUnit(const scnet_data_buf* buffer) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buffer);
    if (std::memcmp(bytes, "\0\0\0\0", 4) == 0) {
        uint32_t length = scnet_apdu_length(buffer);
        if (length == 0 || length > SCNET_MAX_APDU) std::abort();
        return;
    }
    if (std::memcmp(bytes, "POST", 4) != 0 && std::memcmp(bytes, "HTTP", 4) != 0) std::abort();
    if (bytes[SCNET_UNIT_SIZE - 1] != 0) std::abort();  // HTTP text ends inside its buffer
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static quil_rtos_block_pool pool = [] {
        quil_rtos_block_pool p = nullptr;
        if (quil_rtos_block_pool_create(&p, "framing_fuzz", sizeof(scnet_data_buf), 4) != QUIL_OK)
            std::abort();
        return p;
    }();
    Peer peer{data + 1, size - 1, 0, data[0]};
    scnet_framing framing{};
    for (;;) {
        bool between = framing.state == SCNET_RX_IDLE && !scnet_framing_has_carry(&framing);
        if (between && peer.offset >= peer.size) break;
        scnet_data_buf* completed = nullptr;
        int32_t rc = scnet_framing_step(&framing, pool, &Peer::read, &peer, &completed);
        if (completed != nullptr) {
            checkUnit(completed);
            (void)quil_rtos_block_pool_put(pool, completed);
        }
        if (framing.position > SCNET_UNIT_SIZE || framing.carry_length > SCNET_UNIT_SIZE)
            std::abort();
        if (rc != 0) scnet_framing_reset(&framing, pool);
    }
    scnet_framing_reset(&framing, pool);
    return 0;
}
