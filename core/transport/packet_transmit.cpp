// Transmit path of the packet layer: building and sending packets, windows, concatenation,
// stand-alone acknowledgements, application packets, and go-back-N or selective
// retransmission of reliable channels.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/transport/data_manager_internal.h"

namespace {

struct SendArgs {
    bool reliable;
    bool force_ack;
    bool control;
    uint8_t flags;
    uint32_t word_a;
    uint32_t word_b;
};

bool reliableOverUdp(const vorna_packet_layer* layer, const vorna_media_row& row) {
    return row.reliable != 0 && layer->over_tcp == 0;
}

uint16_t ackToSend(const vorna_packet_layer* layer, uint8_t channel) {
    return static_cast<uint16_t>(layer->rx[channel].expected.load() - 1);
}

void startTimer(vorna_tx_cb& tx, uint32_t milliseconds) {
    tx.timer_armed = 1;
    tx.timer_deadline = quil_rtos_tick_count() + milliseconds;
}

void stopTimer(vorna_tx_cb& tx) {
    tx.timer_armed = 0;
}

uint32_t chainLength(const quil_desc* first) {
    uint32_t length = 0;
    for (const quil_desc* d = first; d != nullptr;
         d = (d->flags & QUIL_DESC_FLAG_LAST) != 0 ? nullptr : d->next) {
        length += static_cast<uint32_t>(d->data_end - d->data_start);
    }
    return length;
}

quil_desc* lastOf(quil_desc* first) {
    quil_desc* d = first;
    while ((d->flags & QUIL_DESC_FLAG_LAST) == 0 && d->next != nullptr) d = d->next;
    return d;
}

void markHeld(quil_desc* first) {
    for (quil_desc* d = first; d != nullptr;
         d = (d->flags & QUIL_DESC_FLAG_LAST) != 0 ? nullptr : d->next) {
        d->pool_flags |= QUIL_DESC_POOL_HELD;
    }
}

// Counts one transmission (first or repeated) of a packet of header length `length`.
void countSent(vorna_packet_layer* layer, uint8_t channel, uint32_t wire_bytes, uint32_t length) {
    std::lock_guard lock(layer->bw_mutex);
    vorna_bandwidth_update_tx_history(layer, wire_bytes);
    // The loss control's per-packet decay and its utilisation are of what this side sends:
    // the peer's loss reports count our datagrams, and the active bandwidth limits our rate.
    layer->bw.bytes_since_update += wire_bytes;
    layer->bw.packets_since_update++;
    vorna_tx_cb& tx = layer->tx[channel];
    tx.packets_sent++;
    tx.bytes_sent += length;
    layer->session_packets_sent++;
    layer->session_bytes_sent += length;
}

// Sends a built chain; *bytes: the wire bytes.
int32_t transmit(vorna_packet_layer* layer, quil_desc* header, bool control, uint32_t* bytes) {
    const uint32_t word = make_transport_hdr(&layer->proto, header, control);
    return layer->sender(layer->sender_argument, header, word, bytes);
}

// Bytes between a descriptor's data end and the end of its buffer.
uint32_t roomAfter(const quil_desc* d) {
    uint32_t size = 0;
    const uint32_t pool = (d->pool_flags & QUIL_DESC_POOL_LARGE) != 0 ? QUIL_DESC_POOL_LARGE_ID
                                                                      : QUIL_DESC_POOL_NORMAL_ID;
    if (quil_desc_bufsize(pool, &size) != QUIL_OK || d->data_end > d->buffer + size) return 0;
    return static_cast<uint32_t>(d->buffer + size - d->data_end);
}

uint32_t headerLength(const quil_desc* header) {
    return VORNA_HEADER_BUFFER_SIZE - VORNA_PREFIX_OFFSET + chainLength(header->next);
}

// Writes a new acknowledgement number into a kept packet's header.
void vorna_data_encode_new_ack(vorna_packet_layer* layer, quil_desc* header, uint8_t channel,
                               uint16_t ack) {
    vorna_media_header_fields fields{};
    if (vorna_media_read_header(header->buffer, VORNA_HEADER_BUFFER_SIZE, &fields) != QUIL_OK) {
        return;
    }
    uint8_t selective = header->buffer[VORNA_MEDIA_HEADER_OFFSET + 3];
    if (layer->proto.selective_ack && (fields.flags & VORNA_FLAG_ACK) != 0) {
        (void)encode_selective_ack_data(&layer->proto, header, channel, ack, fields.flags,
                                        &selective);
    }
    (void)build_packet_header(header->buffer, static_cast<uint16_t>(fields.ip_total_length - 36), 0,
                              fields.channel, fields.flags, fields.seq, ack, fields.pad_count,
                              fields.word_a, fields.word_b, selective);
}

// Zero-pads the payload to the length its encryption wants; false when the last descriptor
// has no room for the pad.
bool padPayload(quil_desc* payload, uint32_t pad) {
    quil_desc* last = lastOf(payload);
    if (pad > roomAfter(last)) return false;
    std::memset(last->data_end, 0, pad);
    last->data_end += pad;
    return true;
}

// A packet's sequence number and the acknowledgement it carries.
struct Numbers {
    uint16_t seq;
    uint16_t ack;  // in: the acknowledgement owed
};

// A reliable packet takes the next sequence number and is kept for retransmission; other data
// takes the next sequence number and acknowledges nothing; a packet without data takes the
// next control number.
int32_t numberPacket(vorna_packet_layer* layer, vorna_tx_cb& tx, quil_desc* header, bool reliable,
                     uint8_t flags, Numbers* numbers) {
    const uint16_t ack = numbers->ack;
    if (reliable) {
        uint8_t was_empty = 0;
        const int32_t put =
            vorna_data_list_retrans_put(tx.retransmit_list, tx.next_seq, header, &was_empty);
        if (put != QUIL_OK) {
            DATA_LOG_CODE(QUIL_EVENT_LEVEL_ERROR, put, "Tx thread error: failed ringbuf put");
            return put;
        }
        if (was_empty) startTimer(tx, layer->bw.rto);
        numbers->seq = tx.next_seq++;
        tx.last_ack_sent = ack;
    } else if ((flags & VORNA_FLAG_DATA) != 0) {
        numbers->seq = tx.next_seq++;
        numbers->ack = 0;
    } else {
        numbers->seq = static_cast<uint16_t>(++layer->control_seq);
        tx.last_ack_sent = ack;
    }
    return QUIL_OK;
}

// Passes the packet through the channel's transmit service, if it has one, and sends it; an
// unreliable packet is released once sent, or when the send fails.
int32_t sendPacket(vorna_packet_layer* layer, const vorna_media_row& row, quil_desc* header,
                   bool control, bool reliable) {
    const uint8_t channel = row.channel;
    quil_desc* packet = header;
    if (row.tx_service != nullptr) {
        const int32_t served = row.tx_service(row.tx_service_argument, header, &packet);
        if (served != QUIL_OK) {
            DATA_LOG_CODE(QUIL_EVENT_LEVEL_ERROR, served,
                          "Tx thread error: failed service layer call!");
            return served;
        }
        if (packet == nullptr) return QUIL_ERR_FAILURE;
    }
    uint32_t bytes = 0;
    const int32_t sent = transmit(layer, packet, control, &bytes);
    if (sent != QUIL_OK) {
        DATA_LOG_CODE(QUIL_EVENT_LEVEL_ERROR, sent,
                      "Tx thread error: failed to send packet to VGMAC");
        if (!reliable && vorna_data_release(packet) != QUIL_OK) {
            DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "Failed to put descriptor after tx ");
        }
        return sent;
    }
    countSent(layer, channel, bytes, headerLength(packet));
    if (!reliable) return vorna_data_release(packet);
    return QUIL_OK;
}

// Builds, keeps (when reliable) and sends one packet of header + payload chain.
int32_t encodeAndQueue(vorna_packet_layer* layer, const vorna_media_row& row, quil_desc* header,
                       quil_desc* payload, const SendArgs& args) {
    const uint8_t channel = row.channel;
    vorna_tx_cb& tx = layer->tx[channel];
    const bool reliable = args.reliable && layer->over_tcp == 0;
    const uint16_t ack = ackToSend(layer, channel);
    header->data_start = header->buffer + VORNA_PREFIX_OFFSET;
    header->data_end = header->buffer + VORNA_HEADER_BUFFER_SIZE;
    header->flags &= ~QUIL_DESC_FLAG_LAST;
    header->next = payload;
    uint8_t selective = 0;
    if (tx.active.load() == 1 && layer->proto.selective_ack && (args.flags & VORNA_FLAG_ACK) != 0 &&
        (reliable || args.force_ack)) {
        (void)encode_selective_ack_data(&layer->proto, header, channel, ack, args.flags,
                                        &selective);
    }
    const uint32_t length = chainLength(payload);
    const uint32_t pad = vorna_media_pad_count(length, layer->proto.encrypt != 0);
    if (!padPayload(payload, pad)) {
        DATA_LOG_CODE(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                      "Tx thread error: no room for the pad of a %d-byte packet (media chan=%d)",
                      length, channel);
        (void)vorna_data_release(header);  // and the payload behind it
        return QUIL_ERR_INVALID_ARG;
    }
    Numbers numbers{0, ack};
    if (const int32_t numbered = numberPacket(layer, tx, header, reliable, args.flags, &numbers);
        numbered != QUIL_OK) {
        return numbered;
    }
    (void)build_packet_header(header->buffer, static_cast<uint16_t>(length + pad), 0, channel,
                              args.flags, numbers.seq, numbers.ack, static_cast<uint8_t>(pad),
                              args.word_a, args.word_b, selective);
    if (reliable) markHeld(header);
    if (layer->proto.encrypt) header->user_word = 1;
    return sendPacket(layer, row, header, args.control, reliable);
}

bool ackOwed(const vorna_packet_layer* layer, uint8_t channel) {
    const vorna_rx_cb& rx = layer->rx[channel];
    return layer->tx[channel].last_ack_sent != ackToSend(layer, channel) ||
           rx.out_of_sequence_notice.load() != 0 || rx.prompt_ack.load() != 0 ||
           rx.early_ack.load() != 0;
}

void clearAckRequests(vorna_packet_layer* layer, uint8_t channel) {
    vorna_rx_cb& rx = layer->rx[channel];
    rx.prompt_ack = 0;
    rx.early_ack = 0;
    rx.early_count = 0;
    layer->tx[channel].last_ack_time = quil_rtos_tick_count();
}

// Takes the out-of-sequence notice: `with` when it was set, else `without`.
uint8_t takeNotice(vorna_packet_layer* layer, uint8_t channel, uint8_t without, uint8_t with) {
    return layer->rx[channel].out_of_sequence_notice.exchange(0) != 0 ? with : without;
}

// Gives back the header descriptor of a packet whose payload descriptor could not be had.
int32_t releaseHeader(quil_desc* header, int32_t level) {
    const int32_t released = vorna_data_release(header);
    if (released != QUIL_OK) {
        DATA_LOG_CODE(level, released, "Tx thread error: failed to free small descriptor");
    }
    return released;
}

int32_t sendStandAloneAck(vorna_packet_layer* layer, const vorna_media_row& row) {
    quil_desc* header = nullptr;
    quil_desc* payload = nullptr;
    const int32_t small = quil_desc_get(QUIL_DESC_POOL_NORMAL_ID, &header);
    if (small != QUIL_OK) {
        DATA_LOG_CODE(
            QUIL_EVENT_LEVEL_ERROR, small,
            "Tx thread error: failed to allocate a small descriptor for Vorna control packet");
        return small;
    }
    if (const int32_t large = quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &payload); large != QUIL_OK) {
        DATA_LOG_CODE(
            QUIL_EVENT_LEVEL_ERROR, large,
            "Tx thread error: failed to allocate a large descriptor for Vorna control packet");
        return releaseHeader(header, QUIL_EVENT_LEVEL_ERROR);
    }
    payload->data_start = payload->data_end = payload->buffer;
    payload->flags |= QUIL_DESC_FLAG_LAST;
    const uint8_t flags =
        takeNotice(layer, row.channel, VORNA_FLAG_ACK, VORNA_FLAG_ACK | VORNA_FLAG_OUT_OF_SEQUENCE);
    const int32_t sent =
        encodeAndQueue(layer, row, header, payload, {false, true, true, flags, 0, 0});
    if (sent != QUIL_OK) {
        DATA_LOG_CODE(QUIL_EVENT_LEVEL_ERROR, sent,
                      "Tx thread error: failed to encode and queue media packet!");
    }
    return sent;
}

// Decides the acknowledgement before new data: rides on data, goes alone, or waits.
int32_t settleAck(vorna_packet_layer* layer, const vorna_media_row& row, int32_t queued) {
    const uint8_t channel = row.channel;
    if (!ackOwed(layer, channel)) return QUIL_OK;
    if (queued > 0) {
        clearAckRequests(layer, channel);
        return QUIL_OK;
    }
    const vorna_rx_cb& rx = layer->rx[channel];
    const bool only_number = rx.out_of_sequence_notice.load() == 0 && rx.prompt_ack.load() == 0 &&
                             rx.early_ack.load() == 0;
    const uint32_t since = quil_rtos_tick_count() - layer->tx[channel].last_ack_time;
    if (only_number && since < row.ack_interval_ms) return QUIL_OK;
    clearAckRequests(layer, channel);
    return sendStandAloneAck(layer, row);
}

void drainInactive(vorna_media_row& row) {
    quil_desc* packet = nullptr;
    while (quil_mgmt_vorna_data_queue_get(&row.tx_queue, &packet) == QUIL_OK) {
        if (const int32_t released = vorna_data_release(packet); released != QUIL_OK) {
            DATA_LOG_CODE(QUIL_EVENT_LEVEL_ERROR, released,
                          "Tx thread error: failed to free large descriptor");
        }
    }
}

void writeConcatField(uint32_t* word_a, uint32_t* word_b, uint32_t index, uint32_t field) {
    switch (index) {
        case 1:
            *word_a |= field << 9;
            break;
        case 2:
            *word_a |= field << 18;
            break;
        case 3:
            *word_a |= (field & 0x1F) << 27;
            *word_b |= field >> 5;
            break;
        default:
            *word_b |= field << 4;
            break;
    }
}

// Packets that went out with another one, over every channel of the process.
std::atomic<long> g_concatenated{0};

// Counts one packet appended to another and reports the total every thousandth.
void countConcatenated(const vorna_tx_cb& tx) {
    const long counted = ++g_concatenated;
    if (counted % 1000 == 0) {
        DATA_LOG(QUIL_EVENT_LEVEL_DEBUG, "Tx thread report: %ld of %lld packets concatenated",
                 counted, static_cast<long long>(tx.packets_sent));
    }
}

uint32_t payloadLength(const quil_desc* packet) {
    return static_cast<uint32_t>(packet->data_end - packet->data_start);
}

// Appends further queued packets to `first` while they fit; the words carry the map.
void concatenate(vorna_packet_layer* layer, vorna_media_row& row, quil_desc* first,
                 uint32_t* word_a, uint32_t* word_b, int32_t* n) {
    const vorna_tx_cb& tx = layer->tx[row.channel];
    uint32_t total = payloadLength(first);
    *word_b = 0;
    // The first length field replaces the tag's low 9 bits: OR-ed into set bits it would
    // read as another length at the peer.
    *word_a = (first->user_word & ~0x1FFu) | ((total / 4 - 1) & 0x1FF);
    quil_desc* last = first;
    uint32_t combined = 1;
    for (; total % 4 == 0 && total < tx.concat_limit && combined < VORNA_DATA_MAX_CONCAT;
         ++combined) {
        quil_desc* next = nullptr;
        if (quil_mgmt_vorna_data_queue_peek(&row.tx_queue, &next, 1) != QUIL_OK) break;
        const uint32_t length = payloadLength(next);
        if (total + length > tx.concat_limit) break;
        if (quil_mgmt_vorna_data_queue_get(&row.tx_queue, &next) != QUIL_OK) break;
        last->flags &= ~QUIL_DESC_FLAG_LAST;
        last->next = next;
        next->flags |= QUIL_DESC_FLAG_LAST;
        last = next;
        total += length;
        writeConcatField(word_a, word_b, combined, (length / 4 - 1) & 0x1FF);
        *n = std::min(*n, quil_mgmt_vorna_data_queue_count(&row.tx_queue));
        countConcatenated(tx);
    }
    // The peer reads as many length fields as the count says, 0 for a packet sent alone.
    *word_b |= (combined - 1) << 13;
}

int32_t serviceNewData(vorna_packet_layer* layer, vorna_media_row& row, uint32_t* remaining) {
    *remaining = 0;
    const uint8_t channel = row.channel;
    vorna_tx_cb& tx = layer->tx[channel];
    if (channel == VORNA_DATA_IMAGING_CHANNEL) return QUIL_OK;
    if (tx.active.load() == 0) {
        drainInactive(row);
        return QUIL_OK;
    }
    int32_t n = quil_mgmt_vorna_data_queue_count(&row.tx_queue);
    const bool reliable = reliableOverUdp(layer, row);
    if (reliable) {
        const int32_t acked = settleAck(layer, row, n);
        if (acked != QUIL_OK) return acked;
    }
    n = std::min<int32_t>(n, static_cast<int32_t>(row.max_new));
    uint8_t allowed = 0xFF;
    if (reliable) {
        allowed =
            static_cast<uint8_t>(tx.window - vorna_data_list_retrans_size(tx.retransmit_list));
        n = std::min<int32_t>(n, allowed);
    }
    while (n > 0 && row.priority >= layer->priority_threshold.load()) {
        // The header first: without one the packets stay queued for a later pass, where taken
        // off the queue they would be lost (and with them a reliable channel's stream).
        quil_desc* header = nullptr;
        const int32_t got = quil_desc_get(QUIL_DESC_POOL_NORMAL_ID, &header);
        if (got != QUIL_OK) {
            DATA_LOG_CODE(QUIL_EVENT_LEVEL_ERROR, got,
                          "Tx thread error: failed to allocate small descriptor");
            return got;
        }
        quil_desc* packet = nullptr;
        if (const int32_t taken = quil_mgmt_vorna_data_queue_get(&row.tx_queue, &packet);
            taken != QUIL_OK) {
            DATA_LOG_CODE(QUIL_EVENT_LEVEL_ERROR, taken,
                          "Tx thread error: failed to get a descriptor from media transmit queue "
                          "(media chan=%d)",
                          channel);
            (void)quil_desc_put(header);  // a bare descriptor of this pass
            return QUIL_ERR_FAILURE;
        }
        --n;
        uint32_t word_a = packet->user_word;
        uint32_t word_b = packet->flags & 0xFFFFFF;
        packet->flags |= QUIL_DESC_FLAG_LAST;
        if (tx.concatenate) concatenate(layer, row, packet, &word_a, &word_b, &n);
        const uint8_t flags =
            takeNotice(layer, channel, VORNA_FLAG_DATA | VORNA_FLAG_ACK,
                       VORNA_FLAG_DATA | VORNA_FLAG_ACK | VORNA_FLAG_OUT_OF_SEQUENCE);
        const int32_t sent = encodeAndQueue(
            layer, row, header, packet, {row.reliable != 0, false, false, flags, word_a, word_b});
        if (sent != QUIL_OK) {
            DATA_LOG_CODE(QUIL_EVENT_LEVEL_ERROR, sent,
                          "Tx thread error: failed to encode and queue media packet!");
            return sent;
        }
    }
    *remaining = (reliable && allowed == 0)
                     ? 0
                     : static_cast<uint32_t>(quil_mgmt_vorna_data_queue_count(&row.tx_queue));
    return QUIL_OK;
}

// ---- retransmission ----------------------------------------------------------------

int32_t resend(vorna_packet_layer* layer, uint8_t channel, quil_desc* packet) {
    vorna_data_encode_new_ack(layer, packet, channel, ackToSend(layer, channel));
    uint32_t bytes = 0;
    const int32_t sent = transmit(layer, packet, false, &bytes);
    if (sent != QUIL_OK) {
        DATA_LOG_CODE(QUIL_EVENT_LEVEL_ERROR, sent,
                      "Tx thread error: failed to send packet to VGMAC during retransmit");
        return sent;
    }
    countSent(layer, channel, bytes, headerLength(packet));
    return QUIL_OK;
}

int32_t retransmitGoBackN(vorna_packet_layer* layer, const vorna_media_row& row) {
    vorna_tx_cb& tx = layer->tx[row.channel];
    uint32_t remaining = tx.remaining;
    if (remaining == 0) remaining = vorna_data_list_retrans_size(tx.retransmit_list);
    uint32_t n = std::min(row.max_retransmit, remaining);
    int32_t result = QUIL_OK;
    while (n > 0 && row.priority >= layer->priority_threshold.load()) {
        --n;
        quil_desc* packet = nullptr;
        if (const int32_t got = vorna_data_list_retrans_get(tx.retransmit_list, &packet);
            got != QUIL_OK) {
            DATA_LOG_CODE(QUIL_EVENT_LEVEL_ERROR, got, "Tx thread error: failed ringbuf get");
            return QUIL_ERR_FAILURE;
        }
        uint8_t was_empty = 0;
        if (const int32_t put = vorna_data_list_retrans_put(
                tx.retransmit_list, vorna_media_read_seq(packet->buffer), packet, &was_empty);
            put != QUIL_OK) {
            DATA_LOG_CODE(QUIL_EVENT_LEVEL_ERROR, put, "Tx thread error: failed ringbuf put");
            return QUIL_ERR_FAILURE;
        }
        --remaining;
        result = resend(layer, row.channel, packet);
        if (result != QUIL_OK) break;
    }
    if (remaining == 0) startTimer(tx, layer->bw.rto);
    tx.remaining = static_cast<uint8_t>(remaining);
    return result;
}

constexpr uint8_t kReportedChannel = 16;
constexpr uint32_t kReportPeriodMs = 60000;

// A count since the report's last one. A count below it started again with a new connection,
// whose open clears the counts: all of it is new.
uint64_t countSince(uint64_t count, uint64_t reported) {
    return count >= reported ? count - reported : count;
}

// Sends and retransmissions per second since the last report, at most once a minute: how much
// of the channel's traffic is repair.
void reportRetransmissions(vorna_tx_cb& tx) {
    const uint32_t now = quil_rtos_tick_count();
    if (tx.report_started != 0) {
        const uint32_t elapsed = now - tx.report_start;
        if (elapsed < kReportPeriodMs) return;
        const double seconds = elapsed / 1000.0;
        const double sent =
            static_cast<double>(countSince(tx.packets_sent, tx.report_sent)) / seconds;
        const double resent =
            static_cast<double>(countSince(tx.packets_retransmitted, tx.report_retransmitted)) /
            seconds;
        DATA_LOG(QUIL_EVENT_LEVEL_DEBUG,
                 "Tx thread: avg (per second) packets sent %d, retrans packets sent %d (%.5f), "
                 "channel %d",
                 static_cast<int>(sent), static_cast<int>(resent), sent > 0 ? resent / sent : 0.0,
                 kReportedChannel);
    }
    tx.report_started = 1;
    tx.report_start = now;
    tx.report_sent = tx.packets_sent;
    tx.report_retransmitted = tx.packets_retransmitted;
}

int32_t retransmitSelective(vorna_packet_layer* layer, const vorna_media_row& row) {
    vorna_tx_cb& tx = layer->tx[row.channel];
    const uint32_t now = quil_rtos_tick_count();
    uint32_t budget = row.max_retransmit;
    uint32_t resent = 0;
    int32_t result = QUIL_OK;
    vorna_data_retrans_entry* entry = nullptr;
    vorna_data_list_retrans_traverse_start(tx.retransmit_list, &entry);
    while (entry != nullptr && budget > 0 && row.priority >= layer->priority_threshold.load()) {
        if (!entry->acknowledged &&
            (entry->retransmit_now || now - entry->last_send_time >= layer->bw.rto)) {
            entry->fast_retransmit_eligible = 0;
            entry->retransmit_now = 0;
            result = resend(layer, row.channel, entry->packet);
            if (result != QUIL_OK) break;
            tx.packets_retransmitted++;
            --budget;
            ++resent;
            entry->last_send_time = now;
        }
        vorna_data_list_retrans_traverse_next(tx.retransmit_list, &entry);
    }
    vorna_data_list_retrans_traverse_stop(tx.retransmit_list);
    if (row.channel == kReportedChannel) reportRetransmissions(tx);
    if (tx.remaining != 0 || resent != 0) {
        tx.remaining = static_cast<uint8_t>(vorna_data_list_retrans_size(tx.retransmit_list));
    }
    startTimer(tx, layer->bw.rto / 16 + 1);
    return result;
}

int32_t freeAckedSelective(vorna_packet_layer* layer, const vorna_media_row& row) {
    vorna_tx_cb& tx = layer->tx[row.channel];
    vorna_data_retrans_entry* entry = nullptr;
    vorna_data_list_retrans_traverse_start(tx.retransmit_list, &entry);
    while (entry != nullptr) {
        if (entry->acknowledged) {
            const uint16_t seq = entry->seq;
            if (vorna_data_list_retrans_traverse_remove(tx.retransmit_list, &entry) != QUIL_OK) {
                DATA_LOG(QUIL_EVENT_LEVEL_ERROR,
                         "===> free_acked_packets_selective: failed to remove datagram %d from "
                         "retransmit list (media_chan=%d)!",
                         seq, row.channel);
            }
        } else {
            vorna_data_list_retrans_traverse_next(tx.retransmit_list, &entry);
        }
    }
    vorna_data_list_retrans_traverse_stop(tx.retransmit_list);
    tx.ack_base = layer->rx[row.channel].last_ack_received.load();
    if (vorna_data_list_retrans_size(tx.retransmit_list) == 0) {
        stopTimer(tx);
        tx.remaining = 0;
    }
    return QUIL_OK;
}

int32_t freeAckedGoBackN(vorna_packet_layer* layer, const vorna_media_row& row) {
    vorna_tx_cb& tx = layer->tx[row.channel];
    const uint16_t last_ack = layer->rx[row.channel].last_ack_received;
    bool released = false;
    while (vorna_seq_in_range(last_ack, tx.ack_base, tx.next_seq)) {
        quil_desc* packet = nullptr;
        if (const int32_t got =
                vorna_data_list_retrans_get_seq_num(tx.retransmit_list, tx.ack_base, &packet);
            got != QUIL_OK) {
            DATA_LOG_CODE(QUIL_EVENT_LEVEL_ERROR, got,
                          "Tx thread error: failed retrieve datagram %d from retransmit list "
                          "(media_chan=%d)",
                          tx.ack_base.load(), row.channel);
            return QUIL_ERR_FAILURE;
        }
        if (const int32_t freed = vorna_data_release(packet); freed != QUIL_OK) {
            DATA_LOG_CODE(QUIL_EVENT_LEVEL_ERROR, freed,
                          "Tx thread error: failed to free small descriptor");
            return QUIL_ERR_FAILURE;
        }
        tx.ack_base++;
        released = true;
    }
    if (vorna_data_list_retrans_size(tx.retransmit_list) == 0) {
        stopTimer(tx);
    } else if (released) {
        startTimer(tx, layer->bw.rto);
    }
    return QUIL_OK;
}

}  // namespace

int32_t vorna_packet_layer_service_media(vorna_packet_layer* layer, uint32_t row_index,
                                         bool retransmit_trigger, uint32_t* remaining,
                                         uint8_t* ack_pending) {
    vorna_media_row& row = layer->rows[row_index];
    vorna_tx_cb& tx = layer->tx[row.channel];
    *ack_pending = 0;
    *remaining = 0;
    if (retransmit_trigger && tx.remaining != 0) {
        DATA_LOG(QUIL_EVENT_LEVEL_DEBUG, "retransmit flag on media chan %d (remaining=%d)",
                 row.channel, tx.remaining);
    }
    if (tx.active.load() == 0) {
        if (tx.remaining != 0) {
            DATA_LOG(QUIL_EVENT_LEVEL_DEBUG,
                     "quil_mgmt_vorna_data_protocol_service_media: media (chan %d) deactivated; "
                     "setting remaining packets from %d to 0",
                     row.channel, tx.remaining);
        }
        tx.remaining = 0;  // the cycle ends with the channel: nothing of it is resent
    } else if (reliableOverUdp(layer, row)) {
        const bool selective = layer->proto.selective_ack != 0;
        const int32_t freed = selective
                                  ? freeAckedSelective(layer, row)
                                  : (tx.remaining == 0 ? freeAckedGoBackN(layer, row) : QUIL_OK);
        if (freed != QUIL_OK) {
            DATA_LOG_CODE(QUIL_EVENT_LEVEL_DEBUG, freed,
                          "Tx thread error: failed to free acknowledged packets");
            return freed;
        }
        if (retransmit_trigger || tx.remaining != 0) {
            const int32_t cycle =
                selective ? retransmitSelective(layer, row) : retransmitGoBackN(layer, row);
            if (cycle != QUIL_OK) {
                DATA_LOG_CODE(QUIL_EVENT_LEVEL_DEBUG, cycle,
                              "Tx thread error: problem during retransmission");
                return cycle;
            }
        }
    }
    if (tx.remaining == 0) {
        const int32_t sent = serviceNewData(layer, row, remaining);
        if (sent != QUIL_OK) return sent;
    }
    if (reliableOverUdp(layer, row) && tx.active.load() == 1 && ackOwed(layer, row.channel)) {
        *ack_pending = 1;
    }
    return QUIL_OK;
}

namespace {

// A message taken off the application queue: its sender is told when the send is over,
// whichever way it ends.
class TakenAppMessage {
public:
    explicit TakenAppMessage(vorna_tx_cb& tx) : tx_(tx) {}
    ~TakenAppMessage() {
        {
            std::lock_guard lock(tx_.app_mutex);
            tx_.app_sending = 0;
        }
        tx_.app_taken.notify_all();
    }
    TakenAppMessage(const TakenAppMessage&) = delete;
    TakenAppMessage& operator=(const TakenAppMessage&) = delete;

private:
    vorna_tx_cb& tx_;
};

}  // namespace

// Sends every message queued when the pass starts (those queued meanwhile post the thread's
// queue bit and go with the next pass): the messages are small and few, and a report or PING
// behind others would otherwise wait for a later wake-up.
int32_t vorna_packet_layer_service_app(vorna_packet_layer* layer, uint32_t row_index) {
    vorna_media_row& row = layer->rows[row_index];
    vorna_tx_cb& tx = layer->tx[row.channel];
    uint32_t queued = 0;
    {
        std::lock_guard lock(tx.app_mutex);
        queued = tx.app_count;
    }
    for (uint32_t i = 0; i < queued; ++i) {
        vorna_app_message message{};
        {
            std::lock_guard lock(tx.app_mutex);
            if (tx.app_count == 0) return QUIL_OK;
            message = tx.app_queue[tx.app_head];
            tx.app_head = (tx.app_head + 1) % VORNA_DATA_APP_QUEUE_DEPTH;
            tx.app_count--;
            tx.app_sending = 1;
        }
        const TakenAppMessage taken(tx);
        if (tx.active.load() != 1) continue;
        quil_desc* header = nullptr;
        quil_desc* payload = nullptr;
        const int32_t small = quil_desc_get(QUIL_DESC_POOL_NORMAL_ID, &header);
        if (small != QUIL_OK) {
            DATA_LOG_CODE(QUIL_EVENT_LEVEL_DEBUG, small,
                          "Tx thread error: failed to allocate a small "
                          "descriptor for Vorna application packet");
            return small;
        }
        if (const int32_t large = quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &payload);
            large != QUIL_OK) {
            DATA_LOG_CODE(QUIL_EVENT_LEVEL_DEBUG, large,
                          "Tx thread error: failed to allocate a large "
                          "descriptor for Vorna application packet");
            // The message is lost either way; the pass ends without an error to report.
            (void)releaseHeader(header, QUIL_EVENT_LEVEL_DEBUG);
            return QUIL_OK;
        }
        payload->data_start = payload->buffer;
        payload->data_end = payload->buffer + (layer->proto.encrypt ? 0 : 6);
        std::memset(payload->buffer, 0, 6);
        payload->flags |= QUIL_DESC_FLAG_LAST;
        const int32_t sent = encodeAndQueue(
            layer, row, header, payload,
            {false, false, true, VORNA_FLAG_APPLICATION, message.type, message.value});
        if (sent != QUIL_OK) {
            DATA_LOG_CODE(QUIL_EVENT_LEVEL_DEBUG, sent,
                          "Tx thread error: failed to encode and queue media packet!");
            return sent;
        }
    }
    return QUIL_OK;
}
