#include "core/transport/data_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "core/runtime/event_log.h"
#include "core/transport/data_manager_internal.h"
#include "core/transport/data_manager_stats.h"

namespace {

struct RowSpec {
    uint8_t channel, reliable, concatenate, no_dup, out_of_order;
    uint32_t max_new, max_retx, priority, classification;
    int32_t rx_depth, tx_depth;
    uint32_t ack_interval, retx_bit, oos_bit, capacity, window;
};

// The rows in table order: the order fixes the handles and the service order.
constexpr RowSpec kRows[VORNA_DATA_ROWS] = {
    {13, 0, 0, 0, 0, 10, 10, 7, 7, 30, 25, 50, 0x10, 0x20, 30, 30},
    {2, 0, 0, 1, 1, 4, 4, 0, 3, 1000, 350, 0, 0, 0, 16000, 0},
    {16, 1, 0, 0, 0, 8, 4, 0, 8, 256, 512, 50, 0x80, 0x40, 128, 128},
    {4, 1, 1, 0, 0, 8, 8, 0, 1, 20, 20, 50, 0x200, 0x100, 5, 5},
    {12, 1, 0, 0, 0, 10, 10, 7, 2, 30, 25, 50, 0x10, 0x20, 30, 30},
    {10, 1, 0, 0, 0, 10, 10, 0, 4, 50, 40, 50, 0x4000, 0x2000, 30, 30},
    {11, 0, 0, 0, 0, 10, 10, 0, 10, 50, 40, 50, 0, 0, 30, 0},
    {6, 1, 0, 0, 0, 1, 1, 0, 6, 100, 40, 50, 0x400000, 0x200000, 30, 30},
    {7, 0, 0, 0, 0, 4, 4, 0, 9, 100, 80, 50, 0, 0, 16000, 16000},
    {8, 1, 0, 0, 0, 10, 10, 0, 0, 100, 40, 50, 0x10000, 0x20000, 30, 30},
    {9, 0, 0, 0, 0, 10, 10, 0, 5, 50, 80, 50, 0, 0, 16000, 0},
};

// A reliable row's receive queue takes a whole reorder window at once: the packets held for
// after a gap go to it together when the gap is filled.
constexpr bool queuesTakeTheirWindows() {
    for (const RowSpec& row : kRows) {
        if (row.reliable && static_cast<uint32_t>(row.rx_depth) < row.capacity) return false;
    }
    return true;
}
static_assert(queuesTakeTheirWindows());

uint8_t g_header_template[VORNA_HEADER_BUFFER_SIZE];

void fillRow(vorna_media_row* row, const RowSpec& spec) {
    row->channel = spec.channel;
    row->reliable = spec.reliable;
    row->concatenate = spec.concatenate;
    row->no_duplicate_check = spec.no_dup;
    row->accept_out_of_order = spec.out_of_order;
    row->max_new = spec.max_new;
    row->max_retransmit = spec.max_retx;
    row->priority = spec.priority;
    row->classification = spec.classification;
    row->rx_depth = spec.rx_depth;
    row->tx_depth = spec.tx_depth;
    row->ack_interval_ms = spec.ack_interval;
    row->retransmit_bit = spec.retx_bit;
    row->out_of_sequence_bit = spec.oos_bit;
    row->list_capacity = spec.capacity;
    row->window_parameter = spec.window;
}

int32_t releaseChain(quil_desc* packet) {
    for (quil_desc* d = packet; d != nullptr;) {
        d->pool_flags &= ~QUIL_DESC_POOL_HELD;
        d = (d->flags & QUIL_DESC_FLAG_LAST) != 0 ? nullptr : d->next;
    }
    return quil_desc_put(packet);
}

// Empties a queue, releasing every packet; how many there were. `operation` names the caller
// in the log.
uint32_t purgeQueue(quil_mgmt_vorna_data_queue* queue, const char* operation) {
    if (queue->slots == nullptr) return 0;
    uint32_t purged = 0;
    quil_desc* packet = nullptr;
    while (quil_mgmt_vorna_data_queue_get(queue, &packet) == QUIL_OK) {
        purged++;
        if (vorna_data_release(packet) != QUIL_OK) {
            DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "%s: failed to free large descriptor", operation);
        }
    }
    return purged;
}

void resetTx(vorna_packet_layer* layer, uint32_t row_index) {
    const vorna_media_row& row = layer->rows[row_index];
    vorna_tx_cb& tx = layer->tx[row.channel];
    if (tx.retransmit_list != nullptr) (void)vorna_data_list_retrans_flush(tx.retransmit_list);
    tx.next_seq = 0;
    tx.ack_base = 0;
    tx.last_ack_sent = 0xFFFF;
    tx.remaining = 0;
    tx.initial_window = static_cast<uint8_t>(row.window_parameter & 0xFF);
    tx.window = tx.initial_window;
    tx.concatenate = row.concatenate;
    tx.concat_limit = VORNA_DATA_CONCAT_LIMIT;
    tx.last_ack_time = quil_rtos_tick_count();
    tx.out_of_sequence_bit = row.out_of_sequence_bit;
    tx.timer_armed = 0;
}

void resetRx(vorna_packet_layer* layer, uint32_t row_index) {
    const vorna_media_row& row = layer->rows[row_index];
    vorna_rx_cb& rx = layer->rx[row.channel];
    const uint16_t window = static_cast<uint16_t>(row.list_capacity & 0xFFFF);
    rx.sequence_state = 0;
    rx.expected = 0;
    rx.reorder_window = window;
    rx.duplicate_window = window;
    rx.duplicate_start = static_cast<uint16_t>(0 - window);
    rx.duplicate_count = 0;
    rx.ack_floor = 0;
    rx.last_ack_received = 0xFFFF;
    rx.out_of_sequence_notice = 0;
    rx.out_of_sequence_count = 0;
    rx.prompt_ack = 0;
    rx.early_ack = 0;
    rx.early_count = 0;
    rx.loss = {};
}

}  // namespace

int32_t vorna_data_release(quil_desc* packet) {
    if (packet == nullptr) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "free_descriptors", __LINE__);
    return releaseChain(packet);
}

int32_t vorna_data_default_sender(void*, quil_desc* chain, uint32_t word, uint32_t* bytes) {
    return quil_vgmac_encrypt_and_send(chain, word, bytes);
}

int32_t vorna_packet_layer_create(vorna_packet_layer* layer) {
    vorna_data_list_init(&vorna_data_release);
    static const uint8_t kZero[6] = {};
    static const uint8_t kAddress[4] = {};
    if (set_header_template(g_header_template, 0, kZero, kZero, kAddress, kAddress) != QUIL_OK) {
        return QUIL_ERR_FAILURE;
    }
    layer->sender = &vorna_data_default_sender;
    layer->rx_rate.smoothed = -1;
    layer->tx_history.smoothed = -1;
    if (quil_rtos_event_create(&layer->tx_events, "mgmt_vorna_data_tx_event") != QUIL_OK) {
        return QUIL_ERR_FAILURE;
    }
    for (const RowSpec& spec : kRows) {
        vorna_media_row* row = &layer->rows[layer->row_count];
        fillRow(row, spec);
        if (quil_mgmt_vorna_data_queue_create(&row->tx_queue, row->tx_depth) != QUIL_OK) {
            DATA_LOG(QUIL_EVENT_LEVEL_CRITICAL,
                     "Unable to create transmit queue on media chennel %d", row->channel);
            return QUIL_ERR_FAILURE;
        }
        row->tx_queue.notify_group = layer->tx_events;
        row->tx_queue.notify_bit = VORNA_TX_BIT_QUEUE;
        // The destroy goes over the counted rows only: a row that fails half-way gives back
        // its queues here.
        if (quil_mgmt_vorna_data_queue_create(&row->rx_queue, row->rx_depth) != QUIL_OK) {
            DATA_LOG(QUIL_EVENT_LEVEL_CRITICAL,
                     "Unable to create receive queue on media channel %d", row->channel);
            quil_mgmt_vorna_data_queue_destroy(&row->tx_queue);
            return QUIL_ERR_FAILURE;
        }
        if (row->reliable &&
            vorna_data_list_retrans_create(&layer->tx[row->channel].retransmit_list,
                                           row->list_capacity) != QUIL_OK) {
            quil_mgmt_vorna_data_queue_destroy(&row->rx_queue);
            quil_mgmt_vorna_data_queue_destroy(&row->tx_queue);
            return QUIL_ERR_FAILURE;
        }
        layer->row_count++;
    }
    vorna_packet_layer_reset(layer);
    vorna_bandwidth_init(layer, 900000, 100);
    // The compiled defaults of the API statistics settings, until a connection reads them.
    layer->api.sampling_interval_ms = 1000;
    layer->api.figures.loss_threshold = 5000 / 1e6;
    layer->api.rtt_threshold_ms = layer->api.figures.rtt_threshold_ms = 150;
    layer->log_interval_s = 60;
    return QUIL_OK;
}

bool vorna_packet_layer_destroy(vorna_packet_layer* layer) {
    vorna_packet_layer_stop_thread(layer);
    if (!vorna_data_stats_stop(layer)) return false;
    for (uint32_t i = 0; i < layer->row_count; ++i) {
        vorna_media_row& row = layer->rows[i];
        (void)purgeQueue(&row.tx_queue, "mgmt_vorna_data_quil_exit_tx");  // nobody to tell
        (void)purgeQueue(&row.rx_queue, "mgmt_vorna_data_quil_exit_rx");
        quil_mgmt_vorna_data_queue_destroy(&row.tx_queue);
        quil_mgmt_vorna_data_queue_destroy(&row.rx_queue);
        vorna_tx_cb& tx = layer->tx[row.channel];
        if (tx.retransmit_list != nullptr) {
            (void)vorna_data_list_retrans_flush(tx.retransmit_list);
            vorna_data_list_retrans_destroy(tx.retransmit_list);
            tx.retransmit_list = nullptr;
        }
        std::lock_guard lists(layer->proto.reorder_mutex);
        vorna_data_list& reorder = layer->proto.reorder_lists[row.channel];
        if (reorder != nullptr) {
            (void)vorna_data_list_reorder_flush(reorder);
            vorna_data_list_reorder_destroy(reorder);
            reorder = nullptr;
        }
    }
    layer->row_count = 0;
    if (layer->tx_events != nullptr) (void)quil_rtos_event_delete(layer->tx_events);
    layer->tx_events = nullptr;
    return true;
}

namespace {

// Empties one queue of every row, saying per channel how much the reset (`reset`) purged.
void purgeRows(vorna_packet_layer* layer, quil_mgmt_vorna_data_queue vorna_media_row::*queue,
               const char* reset, const char* side) {
    for (uint32_t i = 0; i < layer->row_count; ++i) {
        vorna_media_row& row = layer->rows[i];
        const uint32_t purged = purgeQueue(&(row.*queue), reset);
        if (purged == 0) continue;
        DATA_LOG(QUIL_EVENT_LEVEL_INFO,
                 "%s: Purged %d item(s) from the %s queue of media table for channel %d", reset,
                 purged, side, row.channel);
    }
}

// The transmit side of a connection's reset: control blocks, rate history, queued packets.
void resetTxSide(vorna_packet_layer* layer) {
    DATA_LOG(QUIL_EVENT_LEVEL_INFO, "Reset TX control block");
    for (uint32_t i = 0; i < layer->row_count; ++i) resetTx(layer, i);
    {
        std::lock_guard rates(layer->bw_mutex);
        layer->tx_history = {};
        layer->tx_history.smoothed = -1;
    }
    purgeRows(layer, &vorna_media_row::tx_queue, "mgmt_vorna_data_quil_reset_tx", "TX");
}

// Empties the reorder lists: what the last connection held behind a gap carries its sequence
// numbers, which the next connection's packets will use again from 0.
void flushReorderLists(vorna_packet_layer* layer) {
    std::lock_guard lists(layer->proto.reorder_mutex);
    for (uint32_t i = 0; i < layer->row_count; ++i) {
        const vorna_data_list list = layer->proto.reorder_lists[layer->rows[i].channel];
        if (list != nullptr) (void)vorna_data_list_reorder_flush(list);
    }
}

// The receive side: control blocks, rate estimator, packets held behind gaps and packets
// waiting for their consumers.
void resetRxSide(vorna_packet_layer* layer) {
    DATA_LOG(QUIL_EVENT_LEVEL_INFO, "Reset RX control block");
    for (uint32_t i = 0; i < layer->row_count; ++i) resetRx(layer, i);
    flushReorderLists(layer);
    {
        std::lock_guard rates(layer->bw_mutex);  // the receive path feeds the estimator
        layer->rx_rate = {};
        layer->rx_rate.smoothed = -1;
        // The rates it gave: the peak would otherwise go to the next peer in rate reports.
        layer->bw.peak_rx_rate = layer->bw.current_rx_rate = 0;
    }
    purgeRows(layer, &vorna_media_row::rx_queue, "mgmt_vorna_data_quil_reset_rx", "RX");
}

}  // namespace

void vorna_packet_layer_reset(vorna_packet_layer* layer) {
    std::lock_guard pass(layer->tx_mutex);  // the transmit thread's state is its own meanwhile
    resetTxSide(layer);
    resetRxSide(layer);
    layer->step = {};
    layer->step.last_report = layer->step.last_ping_tick = layer->step.last_rate_measure =
        layer->step.last_bw_log = layer->step.last_rtt_log = quil_rtos_tick_count();
}

void vorna_packet_layer_set_over_tcp(vorna_packet_layer* layer, bool over_tcp) {
    std::lock_guard pass(layer->tx_mutex);  // one pass sees one transport
    layer->over_tcp = over_tcp ? 1 : 0;
}

void vorna_packet_layer_set_sender(vorna_packet_layer* layer, vorna_data_sender sender,
                                   void* argument) {
    layer->sender = sender;
    layer->sender_argument = argument;
}

void vorna_packet_layer_set_perf_counter(vorna_packet_layer* layer, vorna_data_perf_counter counter,
                                         void* context) {
    layer->perf_counter_context.store(context, std::memory_order_relaxed);
    layer->perf_counter.store(counter, std::memory_order_release);
}

void vorna_packet_layer_set_mtu(vorna_packet_layer* layer, uint32_t payload) {
    for (uint32_t channel = 0; channel < layer->row_count; ++channel) {
        layer->tx[channel].concat_limit = payload;
    }
}

// ---- activation ---------------------------------------------------------------------

namespace {

void setActive(vorna_packet_layer* layer, uint32_t channel, bool active) {
    layer->tx[channel].active = active ? 1 : 0;
    layer->rx[channel].active = active ? 1 : 0;
}

}  // namespace

void vorna_packet_layer_set_media_activation(vorna_packet_layer* layer,
                                             const vorna_media_capabilities* caps, bool on) {
    setActive(layer, 4, on && caps->usb && caps->usb_ohci);
    setActive(layer, 5, on && caps->usb && caps->usb_ehci);
    if (caps->usb && caps->usb_ohci && caps->usb_urb) {
        setActive(layer, 16, on);
        setActive(layer, 4, false);
        setActive(layer, 5, false);
        DATA_LOG(QUIL_EVENT_LEVEL_INFO,
                 "mgmt_vorna_data_set_media_activation: URBoIP is used. "
                 "OHCI & EHCI media channel is turned OFF");
    } else {
        setActive(layer, 16, false);
        DATA_LOG(QUIL_EVENT_LEVEL_INFO, "mgmt_vorna_data_set_media_activation: URBoIP is not used");
    }
    setActive(layer, 12, on && caps->audio && caps->legacy_audio_format);
    setActive(layer, 2, on && caps->imaging);
    setActive(layer, 13, on && caps->audio && caps->newer_audio_format);
    for (uint32_t channel : {8u, 9u, 10u, 11u}) setActive(layer, channel, on);
    setActive(layer, 6, on && caps->virtual_channels);
    setActive(layer, 7, on && caps->unreliable_virtual_channels);
    if (!layer->proto.selective_ack || layer->over_tcp) return;
    std::lock_guard lists(layer->proto.reorder_mutex);
    for (uint32_t i = 0; i < layer->row_count; ++i) {
        const vorna_media_row& row = layer->rows[i];
        if (!row.reliable) continue;
        vorna_data_list& list = layer->proto.reorder_lists[row.channel];
        if (layer->rx[row.channel].active) {
            if (vorna_data_list_reorder_create(&list, layer->rx[row.channel].reorder_window) !=
                QUIL_OK) {
                quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "mgmt_vorna_data_set_media_activation",
                            __LINE__);
            }
        } else if (list != nullptr) {
            (void)vorna_data_list_reorder_flush(list);
            vorna_data_list_reorder_destroy(list);
            list = nullptr;
        }
    }
}

// ---- registrations ------------------------------------------------------------------

namespace {

// The row of a media channel: QUIL_ERR_INVALID_ARG above 16, QUIL_ERR_NO_DEVICE without one.
int32_t rowOfChannel(vorna_packet_layer* layer, uint32_t channel, vorna_media_row** row,
                     const char* name) {
    if (channel >= VORNA_MEDIA_CHANNELS) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "%s: invalid protocol channel: %d >= %d!", name, channel,
                 VORNA_MEDIA_CHANNELS);
        return QUIL_ERR_INVALID_ARG;
    }
    const int32_t handle = vorna_packet_layer_chan_handle(layer, channel);
    if (handle < 0) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "%s: protocol channel not found (%d)!", name, channel);
        return QUIL_ERR_NO_DEVICE;
    }
    *row = &layer->rows[handle];
    return QUIL_OK;
}

template <typename Function>
int32_t registerSlot(vorna_packet_layer* layer, uint32_t channel, Function function, void* argument,
                     Function vorna_media_row::*slot, void* vorna_media_row::*argument_slot,
                     const char* name) {
    vorna_media_row* row = nullptr;
    const int32_t found = rowOfChannel(layer, channel, &row, name);
    if (found != QUIL_OK) return found;
    if (row->*slot != nullptr) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "%s: protocol channel already registered!", name);
        return QUIL_ERR_NO_ROOM;
    }
    row->*slot = function;
    row->*argument_slot = argument;
    return QUIL_OK;
}

}  // namespace

int32_t vorna_packet_layer_chan_handle(const vorna_packet_layer* layer, uint32_t channel) {
    for (uint32_t i = 0; i < layer->row_count; ++i) {
        if (layer->rows[i].channel == channel) return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t vorna_packet_layer_register_app_handler(vorna_packet_layer* layer, uint32_t channel,
                                                vorna_data_app_handler handler, void* argument) {
    return registerSlot(layer, channel, handler, argument, &vorna_media_row::app_handler,
                        &vorna_media_row::app_handler_argument, "register_app_handler");
}

int32_t vorna_packet_layer_register_rx_service(vorna_packet_layer* layer, uint32_t channel,
                                               vorna_data_rx_service service, void* argument) {
    return registerSlot(layer, channel, service, argument, &vorna_media_row::rx_service,
                        &vorna_media_row::rx_service_argument, "register_rx_service");
}

int32_t vorna_packet_layer_register_tx_service(vorna_packet_layer* layer, uint32_t channel,
                                               vorna_data_tx_service service, void* argument) {
    return registerSlot(layer, channel, service, argument, &vorna_media_row::tx_service,
                        &vorna_media_row::tx_service_argument, "register_tx_service");
}

int32_t vorna_packet_layer_deregister_rx_service(vorna_packet_layer* layer, uint32_t channel) {
    vorna_media_row* row = nullptr;
    const int32_t found = rowOfChannel(layer, channel, &row, "deregister_rx_service");
    if (found != QUIL_OK) return found;
    if (row->rx_service == nullptr) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR,
                 "deregister_rx_service: service hasn't been registered for protocol channel!");
        return QUIL_ERR_POOL_EMPTY;
    }
    row->rx_service = nullptr;
    row->rx_service_argument = nullptr;
    DATA_LOG(QUIL_EVENT_LEVEL_INFO, "deregister_rx_service: protocol channel %d deregistered",
             channel);
    return QUIL_OK;
}

// ---- handle operations ----------------------------------------------------------------

int32_t vorna_data_check_handle(const vorna_packet_layer* layer, int32_t handle,
                                const char* operation) {
    if (handle >= 0 && handle < layer->row_count) return QUIL_OK;
    DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "%s: invalid protocol channel handle: %d >= %d!", operation,
             handle, layer->row_count);
    return QUIL_ERR_INVALID_ARG;
}

int32_t vorna_packet_layer_register_rx_callback(vorna_packet_layer* layer, int32_t handle,
                                                vorna_data_rx_callback callback, void* argument) {
    const int32_t checked = vorna_data_check_handle(layer, handle, "register_rx_callback");
    if (checked != QUIL_OK) return checked;
    if (callback == nullptr) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "Register Rx Callback: Callback function is NULL");
        return QUIL_ERR_INVALID_ARG;
    }
    vorna_media_row& row = layer->rows[handle];
    std::unique_lock lock(row.rx_callback_mutex);
    const bool replaced = row.rx_callback != nullptr;
    row.rx_callback = callback;
    row.rx_callback_argument = argument;
    lock.unlock();
    if (replaced) {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO,
                 "Register Rx Callback: protocol channel %d has been registered! Overwritting "
                 "previous callback and userarg",
                 row.channel);
    }
    return QUIL_OK;
}

int32_t vorna_packet_layer_deregister_rx_callback(vorna_packet_layer* layer, int32_t handle) {
    const int32_t checked = vorna_data_check_handle(layer, handle, "deregister_rx_callback");
    if (checked != QUIL_OK) return checked;
    vorna_media_row& row = layer->rows[handle];
    std::unique_lock lock(row.rx_callback_mutex);
    if (row.rx_callback == nullptr) return QUIL_OK;
    row.rx_callback = nullptr;
    row.rx_callback_argument = nullptr;
    // A call under way still uses the argument; the callback deregistering itself is one.
    row.rx_callback_idle.wait(lock, [&row] {
        return row.rx_callback_calls == 0 || row.rx_callback_caller == std::this_thread::get_id();
    });
    lock.unlock();
    DATA_LOG(QUIL_EVENT_LEVEL_INFO, "deregister_rx_callback: protocol channel %d deregistered",
             row.channel);
    return QUIL_OK;
}

namespace {

// The low 32 bits of a pointer, as the log lines show pointers.
uint32_t low32(const void* pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

}  // namespace

int32_t vorna_packet_layer_send(vorna_packet_layer* layer, int32_t handle, void* buffer,
                                uint64_t tag) {
    const int32_t checked = vorna_data_check_handle(layer, handle, "quil_vorna_data_send");
    quil_desc* desc = nullptr;
    if (buffer == nullptr || !quil_desc_owns(buffer) || quil_desc_find(&desc, buffer) != QUIL_OK ||
        desc == nullptr) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR,
                 "quil_vorna_data_send: Invalid buffer pointer (handle = %d, buffer = 0x%08x, "
                 "desc = 0x%08x)!",
                 handle, low32(buffer), low32(desc));
        return QUIL_ERR_NULL_PTR;
    }
    if (checked != QUIL_OK) {
        (void)vorna_data_release(desc);  // the caller handed it over
        return checked;
    }
    // A packet goes out as one buffer: the transmit path pads and ends the packet in it.
    if ((desc->flags & QUIL_DESC_FLAG_LAST) == 0) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR,
                 "quil_vorna_data_send: packet spans more than one buffer (handle = %d)", handle);
        (void)vorna_data_release(desc);
        return QUIL_ERR_INVALID_ARG;
    }
    vorna_media_row& row = layer->rows[handle];
    if (layer->tx[row.channel].active.load() != 1) {
        if (vorna_data_release(desc) != QUIL_OK) {
            DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "quil_vorna_data_send: failed to free descriptor");
        }
        return QUIL_ERR_NOT_INIT;
    }
    desc->flags = (desc->flags & 0xFF000000u) | static_cast<uint32_t>((tag >> 32) & 0xFFFFFF);
    desc->user_word = static_cast<uint32_t>(tag);
    const int32_t put =
        quil_mgmt_vorna_data_queue_put_timed(&row.tx_queue, desc, VORNA_DATA_SEND_WAIT_MS);
    if (put != QUIL_OK && put != QUIL_ERR_POOL_EMPTY) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR,
                 "quil_vorna_data_send: transmit queue of media channel %d stays full (%d)",
                 row.channel, put);
        (void)vorna_data_release(desc);  // nobody else holds it
        return put;
    }
    uint32_t threshold = layer->priority_threshold.load();
    while (row.priority > threshold &&
           !layer->priority_threshold.compare_exchange_weak(threshold, row.priority)) {
    }
    return QUIL_OK;
}

namespace {

int32_t takeOrPeek(vorna_packet_layer* layer, int32_t handle, uint8_t** data, uint32_t* length,
                   uint64_t* tag, bool take) {
    const char* operation = take ? "quil_vorna_data_recv" : "quil_vorna_data_peek";
    *data = nullptr;
    const int32_t checked = vorna_data_check_handle(layer, handle, operation);
    if (checked != QUIL_OK) return checked;
    quil_desc* desc = nullptr;
    quil_mgmt_vorna_data_queue* queue = &layer->rows[handle].rx_queue;
    const int32_t result = take ? quil_mgmt_vorna_data_queue_get(queue, &desc)
                                : quil_mgmt_vorna_data_queue_peek(queue, &desc, 1);
    if (result == QUIL_ERR_POOL_EMPTY) return result;
    if (result != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "%s: error %d on chan handle %d!", operation, result,
                 handle);
        return result;
    }
    if (desc == nullptr) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "%s: NULL descriptor %s (chan handle=%d)!", operation,
                 take ? "received" : "peeked", handle);
        return QUIL_OK;
    }
    *data = desc->data_start;
    *length = static_cast<uint32_t>(desc->data_end - desc->data_start);
    *tag = static_cast<uint64_t>(desc->flags & 0xFFFFFF) << 32 | desc->user_word;
    return QUIL_OK;
}

}  // namespace

int32_t vorna_packet_layer_recv(vorna_packet_layer* layer, int32_t handle, uint8_t** data,
                                uint32_t* length, uint64_t* tag) {
    return takeOrPeek(layer, handle, data, length, tag, true);
}

int32_t vorna_packet_layer_peek(vorna_packet_layer* layer, int32_t handle, uint8_t** data,
                                uint32_t* length, uint64_t* tag) {
    return takeOrPeek(layer, handle, data, length, tag, false);
}

int32_t vorna_packet_layer_queue_info(vorna_packet_layer* layer, int32_t handle, int32_t* tx_free,
                                      int32_t* tx_used, int32_t* rx_free, int32_t* rx_used) {
    const int32_t checked =
        vorna_data_check_handle(layer, handle, "quil_vorna_data_get_queue_info");
    if (checked != QUIL_OK) return checked;
    vorna_media_row& row = layer->rows[handle];
    if (tx_free != nullptr) *tx_free = quil_mgmt_vorna_data_queue_free_slots(&row.tx_queue);
    if (tx_used != nullptr) *tx_used = quil_mgmt_vorna_data_queue_count(&row.tx_queue);
    if (rx_free != nullptr) *rx_free = quil_mgmt_vorna_data_queue_free_slots(&row.rx_queue);
    if (rx_used != nullptr) *rx_used = quil_mgmt_vorna_data_queue_count(&row.rx_queue);
    return QUIL_OK;
}

int32_t vorna_packet_layer_send_app_packet(vorna_packet_layer* layer, uint32_t channel,
                                           uint32_t type, uint32_t value) {
    if (channel >= VORNA_MEDIA_CHANNELS) return QUIL_ERR_INVALID_ARG;
    vorna_tx_cb& tx = layer->tx[channel];
    {
        std::lock_guard lock(tx.app_mutex);
        if (tx.app_count == VORNA_DATA_APP_QUEUE_DEPTH) return QUIL_ERR_NO_ROOM;
        tx.app_queue[(tx.app_head + tx.app_count) % VORNA_DATA_APP_QUEUE_DEPTH] = {type, value};
        tx.app_count++;
    }
    (void)quil_rtos_event_set(layer->tx_events, VORNA_TX_BIT_APP, QUIL_RTOS_EVENT_OR);
    return QUIL_OK;
}

int32_t vorna_packet_layer_flush_app_queue(vorna_packet_layer* layer, uint32_t channel,
                                           uint32_t timeout_ms) {
    if (channel >= VORNA_MEDIA_CHANNELS) return QUIL_ERR_INVALID_ARG;
    if (layer->running.load() == 0) return QUIL_OK;
    vorna_tx_cb& tx = layer->tx[channel];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const auto waiting = [&tx] { return tx.app_count != 0 || tx.app_sending != 0; };
    std::unique_lock lock(tx.app_mutex);
    while (waiting()) {
        // A pass takes the messages queued when it starts: each wake-up asks for another, for
        // those queued since. Posted under the lock, so the pass it starts takes nothing
        // before this waits and the end of its last message wakes it; posted outside, a whole
        // pass could run before the wait and leave the rest to the thread's idle wake-up.
        vorna_data_post(layer, VORNA_TX_BIT_APP);
        if (tx.app_taken.wait_until(lock, deadline) == std::cv_status::timeout) {
            return waiting() ? QUIL_ERR_TIMEOUT : QUIL_OK;
        }
    }
    return QUIL_OK;
}

// ---- the process-wide data manager --------------------------------------------------

namespace {

// The process-wide layer, published only once it is whole. The media transport's packet
// thread and the consumers' threads reach it through a LayerUse; the close unpublishes it and
// waits until every use that found it has ended, and only then may the exit free it.
std::atomic<vorna_packet_layer*> g_layer{nullptr};
std::atomic<uint32_t> g_layer_uses{0};
vorna_packet_layer* g_owned_layer = nullptr;  // made by the init, freed by the exit
// A layer an exit could not free: its statistics thread still ran in the application's
// callback. The next exit frees it once that thread has ended.
vorna_packet_layer* g_kept_layer = nullptr;

// Counted before the layer is read (both sequentially consistent), so the close that swaps the
// layer out either sees the count or this use sees no layer.
vorna_packet_layer* enterLayer() {
    g_layer_uses.fetch_add(1);
    return g_layer.load();
}

using LayerUse = vorna_data_layer_use;

struct MtuCallback {
    quil_mgmt_vorna_data_mtu_cback callback;
    void* argument;
};
// Registered at start-up by the channel managers; read when the payload size changes.
std::mutex g_mtu_mutex;
MtuCallback g_mtu_callbacks[VORNA_DATA_CALLBACKS_MAX];
uint32_t g_mtu_count = 0;

bool initialisedOrLog(const LayerUse& use, const char* operation) {
    if (use.layer != nullptr) return true;
    DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "%s called before quil_mgmt_vorna_data_init!", operation);
    return false;
}

}  // namespace

vorna_data_layer_use::vorna_data_layer_use() : layer(enterLayer()) {}

vorna_data_layer_use::~vorna_data_layer_use() {
    if (g_layer_uses.fetch_sub(1) == 1) g_layer_uses.notify_all();
}

int32_t quil_mgmt_vorna_data_init_layer() {
    if (g_owned_layer != nullptr) return QUIL_OK;
    auto* layer = new vorna_packet_layer();
    const int32_t created = vorna_packet_layer_create(layer);
    if (created != QUIL_OK) {
        vorna_packet_layer_destroy(layer);
        delete layer;
        return created;
    }
    g_owned_layer = layer;
    g_layer.store(layer);  // the media transport may hand packets over from now on
    return QUIL_OK;
}

void quil_mgmt_vorna_data_close_layer() {
    if (g_layer.exchange(nullptr) == nullptr) return;
    // A call under way may wait for queue room, at most VORNA_DATA_SEND_WAIT_MS; the transmit
    // thread still drains meanwhile.
    for (uint32_t uses = g_layer_uses.load(); uses != 0; uses = g_layer_uses.load()) {
        g_layer_uses.wait(uses);
    }
}

namespace {

// Frees a layer unless a thread of it still runs; then it is kept for the next exit (an older
// one still kept stays allocated for good).
void freeOrKeep(vorna_packet_layer* layer) {
    if (vorna_packet_layer_destroy(layer)) {
        delete layer;
        return;
    }
    DATA_LOG(QUIL_EVENT_LEVEL_CRITICAL, "Keeping the packet layer for its statistics thread");
    g_kept_layer = layer;
}

}  // namespace

void quil_mgmt_vorna_data_exit_layer() {
    quil_mgmt_vorna_data_close_layer();
    if (g_kept_layer != nullptr) freeOrKeep(std::exchange(g_kept_layer, nullptr));
    if (g_owned_layer == nullptr) return;
    freeOrKeep(std::exchange(g_owned_layer, nullptr));
    std::lock_guard lock(g_mtu_mutex);
    g_mtu_count = 0;
}

vorna_packet_layer* quil_mgmt_vorna_data_layer() {
    return g_layer.load();
}

int32_t quil_vorna_data_get_chan_handle(uint32_t channel) {
    const LayerUse use;
    return use.layer == nullptr ? -1 : vorna_packet_layer_chan_handle(use.layer, channel);
}

int32_t quil_mgmt_vorna_data_rx_handler(quil_desc* chain, uint32_t transport_word,
                                        uint32_t classification, uint32_t length) {
    const LayerUse use;
    if (use.layer == nullptr) return vorna_data_release(chain);  // not started, or exiting
    return vorna_packet_layer_rx_handler(use.layer, chain, transport_word, classification, length);
}

int32_t quil_vorna_data_send(int32_t handle, void* buffer, uint64_t tag) {
    const LayerUse use;
    if (use.layer != nullptr) return vorna_packet_layer_send(use.layer, handle, buffer, tag);
    // The caller handed the packet over: released though nothing sends it.
    quil_desc* desc = nullptr;
    if (buffer != nullptr && quil_desc_owns(buffer) && quil_desc_find(&desc, buffer) == QUIL_OK &&
        desc != nullptr) {
        (void)vorna_data_release(desc);  // a misused descriptor stops the process
    }
    return QUIL_ERR_NOT_INIT;
}

int32_t quil_vorna_data_recv(int32_t handle, uint8_t** data, uint32_t* length, uint64_t* tag) {
    const LayerUse use;
    if (use.layer == nullptr) return QUIL_ERR_NOT_INIT;
    return vorna_packet_layer_recv(use.layer, handle, data, length, tag);
}

int32_t quil_vorna_data_peek(int32_t handle, uint8_t** data, uint32_t* length, uint64_t* tag) {
    const LayerUse use;
    if (use.layer == nullptr) return QUIL_ERR_NOT_INIT;
    return vorna_packet_layer_peek(use.layer, handle, data, length, tag);
}

quil_desc* quil_vorna_data_get_rx_queue_head(int32_t handle) {
    const LayerUse use;
    if (use.layer == nullptr ||
        vorna_data_check_handle(use.layer, handle, "quil_vorna_data_get_rx_queue_head") !=
            QUIL_OK) {
        return nullptr;
    }
    quil_desc* desc = nullptr;
    if (quil_mgmt_vorna_data_queue_get(&use.layer->rows[handle].rx_queue, &desc) != QUIL_OK) {
        return nullptr;
    }
    return desc;
}

int32_t quil_vorna_data_get_tx_queue(int32_t handle, quil_mgmt_vorna_data_queue** queue) {
    const LayerUse use;
    if (use.layer == nullptr) return QUIL_ERR_NOT_INIT;
    if (queue == nullptr) return QUIL_ERR_INVALID_ARG;
    const int32_t checked =
        vorna_data_check_handle(use.layer, handle, "quil_vorna_data_get_tx_queue");
    if (checked != QUIL_OK) return checked;
    *queue = &use.layer->rows[handle].tx_queue;
    return QUIL_OK;
}

int32_t quil_mgmt_vorna_data_register_event_mtu_cback(quil_mgmt_vorna_data_mtu_cback callback,
                                                      void* argument) {
    const LayerUse use;
    if (!initialisedOrLog(use, "quil_mgmt_vorna_data_register_event_mtu_cback")) {
        return QUIL_ERR_NOT_INIT;
    }
    if (callback == nullptr) return QUIL_ERR_NULL_PTR;
    std::lock_guard lock(g_mtu_mutex);
    if (g_mtu_count >= VORNA_DATA_CALLBACKS_MAX) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "ERROR: num_callbacks is: %d!", g_mtu_count);
        return QUIL_ERR_NO_ROOM;
    }
    g_mtu_callbacks[g_mtu_count++] = {callback, argument};
    return QUIL_OK;
}

int32_t quil_mgmt_vorna_data_set_mtu(uint32_t payload) {
    const LayerUse use;
    if (!initialisedOrLog(use, "quil_mgmt_vorna_data_set_mtu")) return QUIL_ERR_NOT_INIT;
    if (payload > VORNA_DATA_PAYLOAD_MAX) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "quil_mgmt_vorna_data_set_mtu: payload %u above %d",
                 payload, VORNA_DATA_PAYLOAD_MAX);
        return QUIL_ERR_INVALID_ARG;
    }
    vorna_packet_layer_set_mtu(use.layer, payload);
    MtuCallback callbacks[VORNA_DATA_CALLBACKS_MAX];
    uint32_t count = 0;
    {
        std::lock_guard lock(g_mtu_mutex);  // call outside the lock: a callback may register
        count = g_mtu_count;
        std::copy_n(g_mtu_callbacks, count, callbacks);
    }
    for (uint32_t i = 0; i < count; ++i) callbacks[i].callback(callbacks[i].argument, &payload);
    return QUIL_OK;
}

namespace {

bool layerOrNotInit(const LayerUse& use) {
    if (use.layer != nullptr) return true;
    DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "Vorna data manager not initialized!");
    return false;
}

}  // namespace

int32_t quil_vorna_data_get_queue_info(int32_t handle, int32_t* tx_free, int32_t* tx_used,
                                       int32_t* rx_free, int32_t* rx_used) {
    const LayerUse use;
    if (use.layer == nullptr) return QUIL_ERR_NOT_INIT;
    return vorna_packet_layer_queue_info(use.layer, handle, tx_free, tx_used, rx_free, rx_used);
}

int32_t quil_mgmt_vorna_data_register_rx_callback(int32_t handle, vorna_data_rx_callback callback,
                                                  void* argument) {
    const LayerUse use;
    if (!layerOrNotInit(use)) return QUIL_ERR_NOT_INIT;
    return vorna_packet_layer_register_rx_callback(use.layer, handle, callback, argument);
}

int32_t quil_mgmt_vorna_data_deregister_rx_callback(int32_t handle) {
    const LayerUse use;
    if (!layerOrNotInit(use)) return QUIL_ERR_NOT_INIT;
    return vorna_packet_layer_deregister_rx_callback(use.layer, handle);
}

int32_t quil_mgmt_vorna_data_register_app_handler(uint32_t channel, vorna_data_app_handler handler,
                                                  void* argument) {
    const LayerUse use;
    if (!layerOrNotInit(use)) return QUIL_ERR_NOT_INIT;
    return vorna_packet_layer_register_app_handler(use.layer, channel, handler, argument);
}

int32_t quil_mgmt_vorna_data_register_rx_service(uint32_t channel, vorna_data_rx_service service,
                                                 void* argument) {
    const LayerUse use;
    if (!layerOrNotInit(use)) return QUIL_ERR_NOT_INIT;
    return vorna_packet_layer_register_rx_service(use.layer, channel, service, argument);
}

int32_t quil_mgmt_vorna_data_register_tx_service(uint32_t channel, vorna_data_tx_service service,
                                                 void* argument) {
    const LayerUse use;
    if (!layerOrNotInit(use)) return QUIL_ERR_NOT_INIT;
    return vorna_packet_layer_register_tx_service(use.layer, channel, service, argument);
}

int32_t quil_mgmt_vorna_data_deregister_rx_service(uint32_t channel) {
    const LayerUse use;
    if (!layerOrNotInit(use)) return QUIL_ERR_NOT_INIT;
    return vorna_packet_layer_deregister_rx_service(use.layer, channel);
}
