// Receive path of the packet layer: row look-up, checks, acknowledgements handed to the
// transmit side, duplicates, gaps and losses, the reorder list of reliable channels, the
// requests for prompt and early acknowledgements, and in-order delivery.
#include <algorithm>
#include <cstring>

#include "core/transport/data_manager_internal.h"
#include "core/transport/data_manager_stats.h"

namespace {

enum : uint32_t { kEcMask = 0x18000000u, kEcBoth = 0x08000000u, kEcCongested = 0x18000000u };
enum : uint32_t { kNoEcnPeriodMs = 250, kLegacyAudioChannel = 12 };
// The receive rate's performance-monitor counter (kbit/s).

struct Received {
    vorna_media_header_fields header;
    uint8_t selective;
    uint32_t length;          // header descriptor length: 50 + payload + pad
    uint32_t payload_length;  // length - 50 - pad
    const uint8_t* payload;
};

bool reliableOverUdp(const vorna_packet_layer* layer, const vorna_media_row& row) {
    return row.reliable != 0 && layer->over_tcp == 0;
}

int32_t drop(quil_desc* packet, const char* failure) {
    const int32_t released = vorna_data_release(packet);
    if (released != QUIL_OK) DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "%s", failure);
    return released;
}

void moveExpected(vorna_rx_cb& rx, uint16_t next) {
    rx.expected = next;
    rx.duplicate_start = static_cast<uint16_t>(next - rx.duplicate_window);
}

// The protocol byte of the emulated IPv4 header in front of the media header.
constexpr uint32_t kProtocolByte = VORNA_IP_HEADER_OFFSET + 9;

// The length of a received chain's header descriptor, which must hold at least the whole
// media header where the media transport puts it; false for an inconsistent packet.
bool headerLength(const quil_desc* packet, uint32_t* length) {
    if (packet->buffer == nullptr || packet->data_start != packet->buffer + VORNA_PREFIX_OFFSET ||
        packet->data_end < packet->data_start) {
        return false;
    }
    *length = static_cast<uint32_t>(packet->data_end - packet->data_start);
    return *length >= VORNA_HEADER_BUFFER_SIZE - VORNA_PREFIX_OFFSET;
}

// Reads the media header of a chain of `length` bytes. The pad count must fit in what was
// received, or the payload length would be negative: false then.
bool readPacket(const quil_desc* packet, uint32_t length, Received* out) {
    if (vorna_media_read_header(packet->buffer, length + VORNA_PREFIX_OFFSET, &out->header) !=
        QUIL_OK) {
        return false;
    }
    const uint32_t overhead = VORNA_HEADER_BUFFER_SIZE - VORNA_PREFIX_OFFSET;
    if (length < overhead + out->header.pad_count) return false;
    out->length = length;
    out->payload_length = length - overhead - out->header.pad_count;
    out->payload = packet->buffer + VORNA_HEADER_BUFFER_SIZE;
    out->selective = packet->buffer[VORNA_MEDIA_HEADER_OFFSET + 3];
    return true;
}

int32_t dropMalformed(vorna_packet_layer* layer, const vorna_media_row& row, quil_desc* packet) {
    {
        std::lock_guard lock(layer->bw_mutex);
        layer->rx[row.channel].packets_malformed++;
    }
    DATA_LOG(QUIL_EVENT_LEVEL_DEBUG,
             "Rx processing error: received a malformed packet in media channel (%d)", row.channel);
    return drop(packet, "Rx processing error: failed to free descriptor");
}

// Over UDP a full queue drops the packet. Over TCP nothing is retransmitted, so the packet
// waits for room; the wait is bounded as a consumer's send is, so that a consumer that stopped
// taking cannot hold the media transport's packet thread.
int32_t passToMedia(vorna_packet_layer* layer, vorna_media_row& row, quil_desc* packet) {
    const uint32_t wait_ms = layer->over_tcp ? uint32_t{VORNA_DATA_SEND_WAIT_MS} : 0u;
    const int32_t put = quil_mgmt_vorna_data_queue_put_timed(&row.rx_queue, packet, wait_ms);
    if (put != QUIL_OK && put != QUIL_ERR_POOL_EMPTY) {
        DATA_LOG(QUIL_EVENT_LEVEL_DEBUG,
                 "Rx thread error: failed to put the descriptor on the media channel queue (%d)",
                 row.channel);
        {
            std::lock_guard lock(layer->bw_mutex);
            layer->rx[row.channel].packets_dropped++;
        }
        (void)vorna_data_release(packet);  // nobody else holds it
        return put;
    }
    vorna_data_rx_callback callback = nullptr;
    void* argument = nullptr;
    {
        std::lock_guard lock(row.rx_callback_mutex);
        callback = row.rx_callback;
        argument = row.rx_callback_argument;
        if (callback == nullptr) return QUIL_OK;
        row.rx_callback_calls++;
        row.rx_callback_caller = std::this_thread::get_id();
    }
    callback(argument, put == QUIL_ERR_POOL_EMPTY ? 1 : 0);
    std::lock_guard lock(row.rx_callback_mutex);
    if (--row.rx_callback_calls == 0) row.rx_callback_idle.notify_all();
    return QUIL_OK;
}

// Header trimmed off: the payload with word A as tag word and word B's low 24 bits.
void trimHeader(quil_desc* packet, const Received& in) {
    packet->data_start = packet->buffer + VORNA_HEADER_BUFFER_SIZE;
    packet->data_end = packet->data_start + in.payload_length;
    packet->flags =
        (packet->flags & 0xFF000000u) | QUIL_DESC_FLAG_LAST | (in.header.word_b & 0xFFFFFF);
    packet->next = nullptr;
    packet->user_word = in.header.word_a;
}

int32_t deliverThroughService(vorna_packet_layer* layer, vorna_media_row& row, quil_desc* packet,
                              uint16_t seq) {
    quil_desc* input = packet;
    for (bool first = true;; first = false) {
        quil_desc* out = nullptr;
        uint32_t scratch = 0;
        const int32_t served = row.rx_service(row.rx_service_argument, input, &out, &scratch);
        input = nullptr;
        if (served != QUIL_OK) {
            DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "Rx thread error: failed service layer call!");
            return served;
        }
        if (out == nullptr) break;
        if (!first) {
            DATA_LOG(QUIL_EVENT_LEVEL_PROMISCUOUS,
                     "Rx thread: rcvd an extra slice on the media channel queue (%d)", row.channel);
        }
        const int32_t put = passToMedia(layer, row, out);
        if (put != QUIL_OK) return put;
    }
    moveExpected(layer->rx[row.channel], static_cast<uint16_t>(seq + 1));
    return QUIL_OK;
}

// The channel's reorder list under the lists' mutex: put a packet ahead of the expected one,
// or take the next one in order. A list switched off meanwhile drops the packet or ends the run.
int32_t holdOutOfOrder(vorna_packet_layer* layer, const vorna_media_row& row, uint16_t seq,
                       quil_desc* packet) {
    vorna_rx_cb& rx = layer->rx[row.channel];
    std::unique_lock lists(layer->proto.reorder_mutex);
    const vorna_data_list list = layer->proto.reorder_lists[row.channel];
    if (list == nullptr) {
        lists.unlock();
        return drop(packet, "Rx thread error: failed to free large descriptor");
    }
    const uint16_t x = rx.expected.load();
    return vorna_data_list_reorder_put(list, seq, x,
                                       static_cast<uint16_t>(x - 1 + rx.reorder_window), packet);
}

quil_desc* takeNextInOrder(vorna_packet_layer* layer, const vorna_media_row& row) {
    std::lock_guard lists(layer->proto.reorder_mutex);
    const vorna_data_list list = layer->proto.reorder_lists[row.channel];
    quil_desc* next = nullptr;
    if (list == nullptr || vorna_data_list_reorder_get(list, layer->rx[row.channel].expected.load(),
                                                       &next) != QUIL_OK) {
        return nullptr;
    }
    return next;
}

// How many packets the reorder list holds right behind the expected one: they follow it to
// the receive queue as soon as it arrives.
uint32_t heldBehindExpected(vorna_packet_layer* layer, const vorna_media_row& row) {
    std::lock_guard lists(layer->proto.reorder_mutex);
    const vorna_data_list list = layer->proto.reorder_lists[row.channel];
    uint8_t run[2] = {};  // (missing, arrived) after the expected number
    uint32_t size = sizeof run;
    if (list == nullptr ||
        vorna_data_list_reorder_get_pkt_runs(list, layer->rx[row.channel].expected.load(), false,
                                             run, &size) != QUIL_OK ||
        size < sizeof run || run[0] != 0) {
        return 0;
    }
    return run[1];
}

bool hasReorderList(vorna_packet_layer* layer, const vorna_media_row& row) {
    std::lock_guard lists(layer->proto.reorder_mutex);
    return layer->proto.reorder_lists[row.channel] != nullptr;
}

int32_t deliver(vorna_packet_layer* layer, vorna_media_row& row, quil_desc* packet,
                const Received& in) {
    vorna_rx_cb& rx = layer->rx[row.channel];
    const uint16_t seq = in.header.seq;
    if (row.channel != kLegacyAudioChannel) trimHeader(packet, in);
    if (row.rx_service != nullptr) return deliverThroughService(layer, row, packet, seq);
    if (rx.active.load() == 0) {
        return drop(packet, "Rx thread error: failed to free large descriptor");
    }
    const bool selective = reliableOverUdp(layer, row) && layer->proto.selective_ack != 0 &&
                           hasReorderList(layer, row);
    if (selective && seq != rx.expected.load()) return holdOutOfOrder(layer, row, seq, packet);
    // The held packets were reported as received in our selective acknowledgements, so the
    // peer has freed them: none may be dropped for want of room. The expected one has not
    // been acknowledged: without room for it and all it releases it is dropped, and the
    // peer's retransmission brings it again once the consumer has taken some.
    if (selective && static_cast<uint32_t>(quil_mgmt_vorna_data_queue_free_slots(&row.rx_queue)) <
                         1 + heldBehindExpected(layer, row)) {
        {
            std::lock_guard lock(layer->bw_mutex);
            rx.packets_dropped++;
        }
        return drop(packet, "Rx processing error: failed to free descriptor");
    }
    const int32_t passed = passToMedia(layer, row, packet);
    if (passed != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR,
                 "pass_dgram_to_media failed - pkt_seq_num %d, media_chan %d", seq, row.channel);
        return passed;
    }
    moveExpected(rx, static_cast<uint16_t>(seq + 1));
    if (!selective) return QUIL_OK;
    // The packets held for after this one follow it now; the media callbacks run unlocked.
    for (quil_desc* next = takeNextInOrder(layer, row); next != nullptr;
         next = takeNextInOrder(layer, row)) {
        const int32_t queued = passToMedia(layer, row, next);
        if (queued != QUIL_OK) return queued;
        moveExpected(rx, static_cast<uint16_t>(rx.expected.load() + 1));
    }
    return QUIL_OK;
}

void noteEcn(vorna_packet_layer* layer, uint32_t word) {
    if (!layer->proto.transport_header || (word & kEcMask) != kEcBoth) return;
    const uint32_t now = quil_rtos_tick_count();
    if (now - layer->last_no_ecn_time <= kNoEcnPeriodMs) return;
    DATA_LOG(QUIL_EVENT_LEVEL_INFO,
             "process_rx: Sending a NO_ECN_SUPPORT pkt to disable L3 ECN support.");
    if (vorna_packet_layer_send_app_packet(layer, VORNA_DATA_APP_CHANNEL, VORNA_APP_TYPE_NO_ECN,
                                           0) != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "Failed to send NO_ECN_SUPPORT packet!");
    }
    layer->last_no_ecn_time = now;
}

void applyAcks(vorna_packet_layer* layer, const vorna_media_row& row, const Received& in) {
    vorna_packet_layer_update_received_acks(layer, row.channel, in.header.ack, in.header.flags,
                                            in.selective, in.payload, in.payload_length);
}

// Losses and duplicates over UDP; true when the packet was a duplicate, released with the
// release's result in *released.
bool handleDuplicate(vorna_packet_layer* layer, const vorna_media_row& row, quil_desc* packet,
                     const Received& in, uint32_t word, int32_t* released) {
    vorna_rx_cb& rx = layer->rx[row.channel];
    const uint16_t seq = in.header.seq;
    uint32_t lost = vorna_loss_tracker_update(&rx.loss, seq);
    if (layer->proto.transport_header && (word & kEcMask) == kEcCongested) lost++;
    {
        std::lock_guard lock(layer->bw_mutex);
        layer->bw.lost_since_report += lost;
        rx.packets_lost += lost;
    }
    if (row.no_duplicate_check ||
        !vorna_seq_in_range(seq, rx.duplicate_start, rx.expected.load())) {
        rx.duplicate_count = 0;
        return false;
    }
    if (row.reliable) {
        applyAcks(layer, row, in);
        const uint32_t now = quil_rtos_tick_count();
        const bool selective = layer->proto.selective_ack != 0;
        if (selective && ++rx.duplicate_count == 1) rx.first_duplicate_time = now;
        if (seq == layer->tx[row.channel].last_ack_sent ||
            (selective && now - rx.first_duplicate_time > layer->bw.rto)) {
            rx.prompt_ack = 1;
        }
    }
    *released = drop(packet, "Rx thread error: failed to free small descriptor");
    if (*released != QUIL_OK) return true;
    DATA_LOG(QUIL_EVENT_LEVEL_DEBUG,
             "Rx thread: duplicate packet detected (media_chan=%d, seq_num=%d, exp=%d)",
             row.channel, seq, rx.expected.load());
    return true;
}

// Sequence checks over UDP; false when the packet was released.
bool checkSequence(vorna_packet_layer* layer, const vorna_media_row& row, quil_desc* packet,
                   uint16_t seq) {
    vorna_rx_cb& rx = layer->rx[row.channel];
    const uint16_t x = rx.expected.load();
    if (!row.reliable) {
        if (static_cast<uint16_t>(seq - x) <= 3 || row.accept_out_of_order) return true;
        DATA_LOG(QUIL_EVENT_LEVEL_DEBUG,
                 "Rx thread error: out of sequence packet received on %d ==> expected %d got %d",
                 row.channel, x, seq);
        moveExpected(rx, static_cast<uint16_t>(seq + 1));
        (void)drop(packet, "Rx thread error: failed to free small descriptor");
        return false;
    }
    if (seq == x) return true;
    const bool selective = layer->proto.selective_ack != 0;
    if (rx.sequence_state == 0) {
        rx.sequence_state = 1;
        if (selective) {
            rx.out_of_sequence_count = 1;
        } else {
            rx.out_of_sequence_notice = 1;
        }
        DATA_LOG(QUIL_EVENT_LEVEL_DEBUG,
                 "Rx thread: out of sequence packet received on %d  ==> expected %d got %d, "
                 "entering OUT_OF_SEQUENCE state",
                 row.channel, x, seq);
    } else if (selective && ++rx.out_of_sequence_count == 5) {
        rx.out_of_sequence_notice = 1;
        rx.out_of_sequence_count = 0;
    }
    if (selective && hasReorderList(layer, row) &&
        vorna_seq_in_range(seq, static_cast<uint16_t>(x - 1),
                           static_cast<uint16_t>(x - 1 + rx.reorder_window))) {
        return true;
    }
    (void)drop(packet, "Rx thread error: failed to free small descriptor");
    return false;
}

int32_t inOrderWork(vorna_packet_layer* layer, const vorna_media_row& row, const Received& in) {
    vorna_rx_cb& rx = layer->rx[row.channel];
    const uint16_t seq = in.header.seq;
    if (seq == rx.expected.load() && rx.sequence_state == 1) rx.sequence_state = 0;
    if (layer->over_tcp) return QUIL_OK;
    if ((in.header.flags & VORNA_FLAG_ACK) != 0) applyAcks(layer, row, in);
    if ((in.header.flags & VORNA_FLAG_OUT_OF_SEQUENCE) != 0) {
        vorna_data_post(layer, row.out_of_sequence_bit);
    }
    const vorna_tx_cb& tx = layer->tx[row.channel];
    // Modulo 65536: past the wrap, or before the first acknowledgement (0xFFFF), a difference
    // of the plain numbers would put every packet behind.
    const int32_t ahead = static_cast<int16_t>(seq - tx.last_ack_sent);
    if (ahead > tx.window / 4) {
        if (rx.early_count >= 4) {
            rx.early_ack = 1;
            rx.early_count = 0;
            vorna_data_post(layer, VORNA_TX_BIT_EARLY_ACK);
        } else {
            rx.early_count++;
        }
    } else {
        rx.early_count = 0;
    }
    return QUIL_OK;
}

// Measures every arrival, whatever becomes of it: the receive rate, its performance-monitor
// counter and the API statistics.
void measureArrival(vorna_packet_layer* layer, uint32_t wire_bytes) {
    double kbit = 0;
    {
        std::lock_guard lock(layer->bw_mutex);
        vorna_bandwidth_update_rx_rate(layer, wire_bytes);
        kbit = std::max(layer->bw.current_rx_rate * 8 + 0.5, 0.0);
        vorna_data_update_api_stats(layer);
    }
    // Told outside bw_mutex: the session's counter may read statistics that take it.
    const vorna_data_perf_counter counter = layer->perf_counter.load(std::memory_order_acquire);
    if (counter != nullptr) {
        counter(layer->perf_counter_context.load(std::memory_order_relaxed),
                VORNA_PERF_CATEGORY_NETWORK, VORNA_PERF_RX_RATE, static_cast<uint64_t>(kbit));
    }
}

// Room in the channel's receive queue, 1 while the channel is not active: a full queue is
// given one yield to drain.
int32_t rxFreeSlots(const vorna_rx_cb& rx, vorna_media_row& row) {
    if (rx.active.load() == 0) return 1;
    int32_t free_slots = quil_mgmt_vorna_data_queue_free_slots(&row.rx_queue);
    if (free_slots != 0) return free_slots;
    (void)quil_rtos_thread_relinquish();  // a yield that fails is no worse than none
    free_slots = quil_mgmt_vorna_data_queue_free_slots(&row.rx_queue);
    if (free_slots == 0) {
        DATA_LOG(QUIL_EVENT_LEVEL_DEBUG, "process_rx: media chan=%d RX queue is full", row.channel);
    }
    return free_slots;
}

// A packet for an inactive channel or a full queue is counted as dropped.
int32_t dropUnqueued(vorna_packet_layer* layer, vorna_rx_cb& rx, quil_desc* packet) {
    {
        std::lock_guard lock(layer->bw_mutex);
        rx.packets_dropped++;
    }
    return drop(packet, "Rx processing error: failed to free descriptor");
}

void countReceived(vorna_packet_layer* layer, vorna_rx_cb& rx, uint32_t length) {
    std::lock_guard lock(layer->bw_mutex);
    rx.packets_received++;
    rx.bytes_received += length;
}

// Tells an application packet to the channel's handler, if it has one; a failure there drops
// the packet and is returned.
int32_t handleApplication(vorna_media_row& row, quil_desc* packet,
                          const vorna_media_header_fields& h) {
    if ((h.flags & VORNA_FLAG_APPLICATION) == 0 || row.app_handler == nullptr) return QUIL_OK;
    const int32_t handled = row.app_handler(row.app_handler_argument, h.word_a, h.word_b);
    if (handled != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "Rx thread error: failed application handler function");
        (void)drop(packet, "Rx thread error: failed to free small descriptor");
    }
    return handled;
}

int32_t processRx(vorna_packet_layer* layer, vorna_media_row& row, quil_desc* packet, uint32_t word,
                  uint32_t wire_bytes) {
    vorna_rx_cb& rx = layer->rx[row.channel];
    const int32_t free_slots = rxFreeSlots(rx, row);
    measureArrival(layer, wire_bytes);
    if (rx.active.load() == 0 || (free_slots == 0 && !layer->over_tcp)) {
        return dropUnqueued(layer, rx, packet);
    }
    uint32_t length = 0;
    if (!headerLength(packet, &length)) return dropMalformed(layer, row, packet);
    countReceived(layer, rx, length);
    if (packet->buffer[kProtocolByte] != VORNA_IP_PROTOCOL) {
        DATA_LOG(QUIL_EVENT_LEVEL_DEBUG,
                 "Rx processing error: received non-Vorna packet in media channel (%d)",
                 row.channel);
        return drop(packet, "Rx processing error: failed to free descriptor");
    }
    Received in{};
    if (!readPacket(packet, length, &in)) return dropMalformed(layer, row, packet);
    const vorna_media_header_fields& h = in.header;
    if (h.channel != row.channel) {
        DATA_LOG(QUIL_EVENT_LEVEL_DEBUG,
                 "Rx thread error: classification problem (expected %d, got %d)", row.channel,
                 h.channel);
        return drop(packet, "Rx thread error: failed to free small descriptor");
    }
    if (rx.waiting_invite_ok.load() && h.word_a != VORNA_APP_TYPE_INVITE_OK) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_VORNA_DATA, QUIL_EVENT_LEVEL_INFO,
                                VORNA_DATA_ERR_WAITING_INVITE_OK,
                                "Rx thread error: Dropping a packet of type 0x%08x while waiting "
                                "for INVITE_OK.",
                                h.word_a);
        (void)drop(packet, "Rx thread error: failed to free small descriptor");
        return QUIL_OK;
    }
    if (layer->proto.verify_transport_header) {
        verify_transport_hdr(&layer->proto, packet->buffer + VORNA_MEDIA_HEADER_OFFSET, word);
    }
    noteEcn(layer, word);
    if (const int32_t handled = handleApplication(row, packet, h); handled != QUIL_OK) {
        return handled;
    }
    vorna_bandwidth_on_loss(layer, 0);
    if ((h.flags & VORNA_FLAG_DATA) == 0) {
        if (reliableOverUdp(layer, row)) applyAcks(layer, row, in);
        return drop(packet, "Rx thread error: failed to free small descriptor");
    }
    if (!layer->over_tcp) {
        int32_t released = QUIL_OK;
        if (handleDuplicate(layer, row, packet, in, word, &released)) return released;
        if (!checkSequence(layer, row, packet, h.seq)) return QUIL_OK;
    }
    if (row.reliable) {
        const int32_t worked = inOrderWork(layer, row, in);
        if (worked != QUIL_OK) {
            (void)drop(packet, "Rx thread error: failed to free small descriptor");
            return worked;
        }
    }
    return deliver(layer, row, packet, in);
}

}  // namespace

int32_t vorna_packet_layer_rx_handler(vorna_packet_layer* layer, quil_desc* packet,
                                      uint32_t transport_word, uint32_t classification,
                                      uint32_t wire_bytes) {
    for (uint32_t i = 0; i < layer->row_count; ++i) {
        vorna_media_row& row = layer->rows[i];
        if (row.classification != classification) continue;
        const int32_t result = processRx(layer, row, packet, transport_word, wire_bytes);
        if (result != QUIL_OK)
            DATA_LOG(QUIL_EVENT_LEVEL_CRITICAL, "Rx thread error: could not service MAC");
        return result;
    }
    DATA_LOG(QUIL_EVENT_LEVEL_INFO,
             "Rx thread error: packet recieved with unknown classification, %d: discarding.",
             classification);
    return drop(packet, "Rx thread error: failed to free small descriptor");
}

// ---- loss tracker ---------------------------------------------------------------------

void vorna_sort_seq_nums_circular(uint16_t* slots, uint32_t count, uint16_t reference) {
    std::sort(slots, slots + count, [reference](uint16_t a, uint16_t b) {
        return static_cast<uint16_t>(a - reference) < static_cast<uint16_t>(b - reference);
    });
}

namespace {

// Advances the in-order point over pending numbers that continue it.
void absorb(vorna_loss_tracker* t) {
    vorna_sort_seq_nums_circular(t->pending, t->count, static_cast<uint16_t>(t->in_order + 1));
    uint32_t absorbed = 0;
    while (absorbed < t->count && t->pending[absorbed] == static_cast<uint16_t>(t->in_order + 1)) {
        t->in_order = t->pending[absorbed];
        ++absorbed;
    }
    if (absorbed == 0) return;
    std::copy(t->pending + absorbed, t->pending + t->count, t->pending);
    t->count -= absorbed;
}

}  // namespace

uint32_t vorna_loss_tracker_update(vorna_loss_tracker* t, uint16_t seq) {
    const int16_t d = static_cast<int16_t>(seq - t->in_order - 1);
    if (d < 0) return 0;
    if (d == 0) {
        t->in_order = seq;
        absorb(t);
        return 0;
    }
    for (uint32_t i = 0; i < t->count; ++i) {
        if (t->pending[i] == seq) return 0;  // already pending
    }
    t->pending[t->count++] = seq;
    if (t->count < VORNA_DATA_LOSS_PENDING) return 0;
    vorna_sort_seq_nums_circular(t->pending, t->count, static_cast<uint16_t>(t->in_order + 1));
    const uint16_t smallest = t->pending[0];
    const int16_t lost = static_cast<int16_t>(smallest - t->in_order - 1);
    t->lost_total += lost;
    t->in_order = smallest;
    std::copy(t->pending + 1, t->pending + t->count, t->pending);
    t->count--;
    absorb(t);
    return static_cast<uint32_t>(lost);
}
