// Applying an acknowledgement received from the peer to a channel's retransmit list:
// cumulative up to the acknowledgement number, then, with selective acknowledgement, runs of
// missing and arrived packets after it.
#include "core/transport/data_manager_internal.h"

namespace {

enum class Phase { kCumulative, kMissing, kArrived };

struct Runs {
    const uint8_t* bytes;  // pairs of (missing, arrived); piggybacked: one nibble pair
    uint32_t count;
    uint8_t piggybacked;
    uint32_t next;
    bool take(uint32_t* missing, uint32_t* arrived) {
        if (next >= count) return false;
        if (piggybacked != 0) {
            *missing = piggybacked & 0x0F;
            *arrived = piggybacked >> 4;
        } else {
            *missing = bytes[2 * next];
            *arrived = bytes[2 * next + 1];
        }
        ++next;
        return true;
    }
};

Runs selectiveRuns(const vorna_packet_layer* layer, uint8_t flags, uint8_t selective,
                   const uint8_t* payload, uint32_t payload_length) {
    Runs runs{nullptr, 0, 0, 0};
    if (!layer->proto.selective_ack || (flags & VORNA_FLAG_ACK) == 0 || selective == 0) return runs;
    if ((flags & (VORNA_FLAG_DATA | VORNA_FLAG_APPLICATION)) != 0) {
        runs.piggybacked = selective;
        runs.count = 1;
        return runs;
    }
    if (payload_length != selective || selective % 2 != 0) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR,
                 "update_received_acks: received an invalid non-piggybacked ACK "
                 "(num_pkt_runs=%d, payload_size=%d)!",
                 selective, payload_length);
        return runs;
    }
    runs.bytes = payload;
    runs.count = selective / 2u;
    return runs;
}

struct Walk {
    Phase phase = Phase::kCumulative;
    uint16_t missing_start = 0, missing_end = 0, arrived_end = 0;
    bool fast = false;
    bool newly_acked = false;
};

// Opens the next run starting at `start`; false when none is left.
bool openRun(Walk* walk, Runs* runs, uint16_t start) {
    uint32_t missing = 0, arrived = 0;
    if (!runs->take(&missing, &arrived)) return false;
    walk->missing_start = start;
    walk->missing_end = static_cast<uint16_t>(start + missing);
    walk->arrived_end = static_cast<uint16_t>(walk->missing_end + arrived);
    walk->phase = Phase::kMissing;
    return true;
}

void markAcked(vorna_data_retrans_entry* entry, Walk* walk) {
    if (entry->acknowledged) return;
    entry->acknowledged = 1;
    walk->newly_acked = true;
}

// One examination of an entry: true to move to the next entry, false to examine it again;
// *done ends the traversal.
bool examine(vorna_data_retrans_entry* entry, Walk* walk, Runs* runs, uint16_t base, uint16_t ack,
             uint8_t flags, bool selective, bool* done) {
    const uint16_t after = static_cast<uint16_t>(ack + 1);
    switch (walk->phase) {
        case Phase::kCumulative:
            if (entry->acknowledged) return true;
            if (vorna_seq_in_range(entry->seq, base, after)) {
                markAcked(entry, walk);
                return true;
            }
            if (!selective) return true;
            *done = !openRun(walk, runs, after);
            return false;
        case Phase::kMissing:
            if (vorna_seq_in_range(entry->seq, walk->missing_start, walk->missing_end)) {
                if ((flags & VORNA_FLAG_OUT_OF_SEQUENCE) != 0 && entry->fast_retransmit_eligible) {
                    entry->fast_retransmit_eligible = 0;
                    entry->retransmit_now = 1;
                    walk->fast = true;
                }
                return true;
            }
            walk->phase = Phase::kArrived;
            return false;
        case Phase::kArrived:
            if (vorna_seq_in_range(entry->seq, walk->missing_end, walk->arrived_end)) {
                markAcked(entry, walk);
                return true;
            }
            *done = !openRun(walk, runs, walk->arrived_end);
            return false;
    }
    return true;
}

}  // namespace

void vorna_packet_layer_update_received_acks(vorna_packet_layer* layer, uint8_t channel,
                                             uint16_t ack, uint8_t flags, uint8_t selective,
                                             const uint8_t* payload, uint32_t payload_length) {
    if (channel >= VORNA_MEDIA_CHANNELS) return;
    vorna_rx_cb& rx = layer->rx[channel];
    vorna_tx_cb& tx = layer->tx[channel];
    if (!vorna_seq_in_range(ack, rx.ack_floor, tx.next_seq)) return;
    Runs runs = selectiveRuns(layer, flags, selective, payload, payload_length);
    Walk walk;
    if (tx.retransmit_list != nullptr) {
        const bool sack = layer->proto.selective_ack != 0;
        uint32_t budget = 2u * tx.window;
        vorna_data_retrans_entry* entry = nullptr;
        vorna_data_list_retrans_traverse_start(tx.retransmit_list, &entry);
        bool done = false;
        while (entry != nullptr && !done) {
            if (--budget == 0) {
                DATA_LOG(QUIL_EVENT_LEVEL_ERROR,
                         "update_received_acks: Seem to be stuck in traversing the retransmit "
                         "list (coding error)!");
                break;
            }
            if (examine(entry, &walk, &runs, tx.ack_base, ack, flags, sack, &done)) {
                vorna_data_list_retrans_traverse_next(tx.retransmit_list, &entry);
            }
        }
        vorna_data_list_retrans_traverse_stop(tx.retransmit_list);
    }
    rx.ack_floor = static_cast<uint16_t>(ack + 1);
    rx.last_ack_received = ack;
    const uint8_t handle = static_cast<uint8_t>(vorna_packet_layer_chan_handle(layer, channel));
    const bool queued = handle < layer->row_count &&
                        quil_mgmt_vorna_data_queue_count(&layer->rows[handle].tx_queue) > 0;
    if (walk.fast || (walk.newly_acked && queued)) vorna_data_post(layer, VORNA_TX_BIT_ACKED);
}
