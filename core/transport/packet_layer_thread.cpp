// The transmit thread of the packet layer: services every row in table order per wake-up,
// keeps the priority threshold, sends loss and rate reports and the periodic PING, and
// measures the transmit rate.
#include <algorithm>
#include <cmath>

#include "core/runtime/system_info.h"
#include "core/transport/data_manager_internal.h"
#include "core/transport/data_manager_stats.h"

namespace {

enum : uint32_t {
    kReportPeriodMs = 250,
    kPingPeriodMs = 250,
    kIdlePingTicks = 10,
    kRateMeasurePeriodMs = 50,
    kAckWaitMs = 16,
    kIdleWaitMs = 100,
};
constexpr double kBusyIndex = 8;
constexpr uint8_t kFccChannel = 8;

// The bits of the rows whose retransmit timers are due.
uint32_t dueTimerBits(vorna_packet_layer* layer) {
    const uint32_t now = quil_rtos_tick_count();
    uint32_t bits = 0;
    for (uint32_t i = 0; i < layer->row_count; ++i) {
        vorna_tx_cb& tx = layer->tx[layer->rows[i].channel];
        if (tx.timer_armed && static_cast<int32_t>(now - tx.timer_deadline) >= 0) {
            tx.timer_armed = 0;
            bits |= layer->rows[i].retransmit_bit;
            if (layer->rows[i].channel == kFccChannel) {
                DATA_LOG(QUIL_EVENT_LEVEL_DEBUG, "FCC TX retransmit timer");
            }
        }
    }
    return bits;
}

void serviceRows(vorna_packet_layer* layer, uint32_t bits) {
    bool keep = layer->priority_threshold.load() == 0;
    layer->step.pending = 0;
    layer->step.ack_pending = 0;
    for (uint32_t i = 0; i < layer->row_count; ++i) {
        const vorna_media_row& row = layer->rows[i];
        const bool trigger = (bits & (row.retransmit_bit | row.out_of_sequence_bit)) != 0 &&
                             (row.retransmit_bit | row.out_of_sequence_bit) != 0;
        uint32_t remaining = 0;
        uint8_t ack_pending = 0;
        if (const int32_t serviced =
                vorna_packet_layer_service_media(layer, i, trigger, &remaining, &ack_pending);
            serviced != QUIL_OK) {
            DATA_LOG_CODE(QUIL_EVENT_LEVEL_ERROR, serviced,
                          "Tx thread error: while servicing media channel");
        }
        if (vorna_packet_layer_service_app(layer, i) != QUIL_OK) {
            DATA_LOG(QUIL_EVENT_LEVEL_ERROR,
                     "Tx thread: error while servicing application channel");
        }
        if (remaining > 0) {
            layer->step.pending = 1;
            if (row.priority >= layer->priority_threshold.load()) keep = true;
        }
        if (ack_pending) layer->step.ack_pending = 1;
    }
    if (!keep) layer->priority_threshold = 0;
}

void measureTxRate(vorna_packet_layer* layer, uint32_t now) {
    vorna_tx_step_state& s = layer->step;
    const uint32_t elapsed = now - s.last_rate_measure;
    if (elapsed <= kRateMeasurePeriodMs) return;
    s.last_rate_measure = now;
    std::lock_guard lock(layer->bw_mutex);
    vorna_bandwidth& bw = layer->bw;
    if (layer->tx[VORNA_DATA_IMAGING_CHANNEL].active.load() != 1) {
        bw.fast_tx_rate = 0;
        return;
    }
    const uint64_t sent = layer->session_bytes_sent;
    const double w =
        static_cast<double>(sent - s.bytes_sent_snapshot) * 8 / (elapsed / 1000.0) / 1000000;
    bw.fast_tx_rate = 0.5 * bw.fast_tx_rate + 0.5 * w;
    bw.average_tx_rate = 0.95 * bw.average_tx_rate + 0.05 * w;
    bw.smoothed_active = 0.07 * bw.active + 0.93 * bw.smoothed_active;
    s.bytes_sent_snapshot = sent;
}

// The interval setting has no upper bound: in 32 bits its milliseconds would wrap to a short
// interval. Past the tick count's range the next log never comes, which is what was asked.
bool logDue(vorna_packet_layer* layer, uint32_t now, uint32_t* last) {
    if (!layer->periodic_logs.load()) return false;
    if (now - *last < uint64_t{layer->log_interval_s.load()} * 1000) return false;
    *last = now;
    return true;
}

void logBandwidth(vorna_packet_layer* layer, uint32_t now) {
    if (!logDue(layer, now, &layer->step.last_bw_log)) return;
    {
        std::lock_guard lock(layer->bw_mutex);
        const vorna_bandwidth& bw = layer->bw;
        DATA_LOG(QUIL_EVENT_LEVEL_INFO,
                 "Tx thread info: bw limit = %d, avg tx = %0.1f, avg rx = %0.1f (kbit/s)",
                 static_cast<int32_t>(bw.active * 8), bw.average_tx_rate * 1000,
                 bw.peak_rx_rate * 8);
    }
    vorna_data_totals totals{};
    vorna_data_get_totals(layer, &totals);  // takes bw_mutex itself
    quil_vgmac_log_stats(totals.packets_received, totals.packets_lost, 0, totals.packets_sent,
                         totals.peer_reported_lost);
    DATA_LOG(QUIL_EVENT_LEVEL_INFO, "Memory stat: available physical memory = %uMB/%uMB",
             quil_util_avail_phys_mem_mb(), quil_util_total_phys_mem_mb());
}

void logRoundTrip(vorna_packet_layer* layer, uint32_t now) {
    if (!logDue(layer, now, &layer->step.last_rtt_log)) return;
    std::lock_guard lock(layer->bw_mutex);
    vorna_bandwidth& bw = layer->bw;
    DATA_LOG(QUIL_EVENT_LEVEL_INFO,
             "Tx thread info: round trip time (ms) = %3d, variance = %3d, rto = %3d, last = %3d, "
             "max = %3d",
             bw.srtt8 >> 3, bw.rttvar4 >> 2, bw.rto.load(), bw.last_rtt, bw.max_rtt);
    bw.max_rtt = 0;
}

void report(vorna_packet_layer* layer, uint32_t now) {
    vorna_tx_step_state& s = layer->step;
    uint32_t lost = 0;
    double peak = 0;
    {
        std::lock_guard lock(layer->bw_mutex);
        lost = layer->bw.lost_since_report;
        if (now - s.last_report <= kReportPeriodMs && lost == 0) return;
        layer->bw.lost_since_report = 0;
        peak = layer->bw.peak_rx_rate;
    }
    if (peak > 8 || lost != 0) {
        (void)vorna_packet_layer_send_app_packet(layer, VORNA_DATA_APP_CHANNEL, VORNA_APP_TYPE_LOSS,
                                                 lost);  // full: next time
    }
    if (peak > 8) {
        (void)vorna_packet_layer_send_app_packet(layer, VORNA_DATA_APP_CHANNEL, VORNA_APP_TYPE_RATE,
                                                 static_cast<uint32_t>(std::lround(peak)));
    }
    logBandwidth(layer, now);
    measureTxRate(layer, now);
    s.last_report = now;
}

void ping(vorna_packet_layer* layer, uint32_t now) {
    vorna_tx_step_state& s = layer->step;
    // The ticks keep a 250 ms cadence whatever the wake-ups, so that ten make 2.5 s.
    const uint32_t since = now - s.last_ping_tick;
    if (since < kPingPeriodMs) return;
    s.tick_count++;
    s.last_ping_tick = since >= 2 * kPingPeriodMs ? now : s.last_ping_tick + kPingPeriodMs;
    double index = 0;
    {
        std::lock_guard lock(layer->bw_mutex);
        index = layer->bw.tx_rate_index;
    }
    if (index <= kBusyIndex && s.tick_count < kIdlePingTicks) return;
    s.tick_count = 0;
    (void)vorna_packet_layer_send_app_packet(layer, VORNA_DATA_APP_CHANNEL, VORNA_APP_TYPE_PING,
                                             quil_rtos_tick_count());  // full: the next ping goes
    {
        std::lock_guard lock(layer->bw_mutex);
        layer->bw.pings_without_reply++;
    }
    logRoundTrip(layer, now);
}

// The event wait: 16 ms while an acknowledgement is owed, else 100 ms, shorter when a
// retransmit timer falls due before.
uint32_t nextWait(vorna_packet_layer* layer) {
    uint32_t wait = layer->step.ack_pending ? kAckWaitMs : kIdleWaitMs;
    const uint32_t now = quil_rtos_tick_count();
    for (uint32_t i = 0; i < layer->row_count; ++i) {
        const vorna_tx_cb& tx = layer->tx[layer->rows[i].channel];
        if (!tx.timer_armed) continue;
        const int32_t left = static_cast<int32_t>(tx.timer_deadline - now);
        wait = std::min<uint32_t>(wait, left > 0 ? static_cast<uint32_t>(left) : 0);
    }
    return wait;
}

// A pass sends its datagrams as one transmit batch of the media transport, all of them gone
// when the pass ends (no batch without the transport: the sender then sends each at once).
void runStep(vorna_packet_layer* layer, uint32_t bits) {
    const bool batched = quil_vgmac_tx_batch_begin() == QUIL_OK;
    bits |= dueTimerBits(layer);
    serviceRows(layer, bits);
    const uint32_t now = quil_rtos_tick_count();
    report(layer, now);
    ping(layer, now);
    uint32_t unsent = 0;
    if (batched && quil_vgmac_tx_batch_end(&unsent) != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "Tx thread error: %u datagrams of the pass not sent",
                 unsent);
    }
}

// Whether the thread waits for events before its next pass (not while rows left packets
// queued), and for how long.
bool planWait(vorna_packet_layer* layer, uint32_t* wait) {
    std::lock_guard pass(layer->tx_mutex);
    if (layer->step.pending) return false;
    *wait = nextWait(layer);
    return true;
}

void txThread(void* argument) {
    auto* layer = static_cast<vorna_packet_layer*>(argument);
    quil_rtos_thread_set_name("Vorna-DataTx");
    while (layer->running.load() && !quil_rtos_thread_stop_requested()) {
        uint32_t bits = 0;
        uint32_t wait = 0;
        bool idle = false;
        if (planWait(layer, &wait)) {
            const int32_t got = quil_rtos_event_get(layer->tx_events, VORNA_TX_WAIT_BITS,
                                                    QUIL_RTOS_EVENT_OR_CLEAR, &bits, wait);
            if (got == QUIL_ERR_ABORT) break;
            idle = got == QUIL_ERR_TIMEOUT;
            bits = idle ? 0 : bits & VORNA_TX_WAIT_BITS;
        }
        std::lock_guard pass(layer->tx_mutex);  // a reset waits for the pass to end
        if (idle) {
            std::lock_guard lock(layer->bw_mutex);
            vorna_bandwidth_update_tx_history(layer, 0);
        }
        runStep(layer, bits);
    }
}

}  // namespace

void vorna_packet_layer_tx_step(vorna_packet_layer* layer, uint32_t bits) {
    std::lock_guard pass(layer->tx_mutex);
    runStep(layer, bits);
}

int32_t vorna_packet_layer_start_thread(vorna_packet_layer* layer) {
    if (layer->running.exchange(1) != 0) return QUIL_OK;
    quil_rtos_thread_attr attr{"vorna_data_tx", 0, 2048, &txThread, layer, 0, 1};
    if (quil_rtos_thread_create(&layer->tx_thread, &attr) != QUIL_OK) {
        layer->running = 0;
        return QUIL_ERR_FAILURE;
    }
    return QUIL_OK;
}

void vorna_packet_layer_stop_thread(vorna_packet_layer* layer) {
    if (layer->running.exchange(0) == 0) return;
    vorna_data_post(layer, VORNA_TX_BIT_QUEUE);
    if (quil_rtos_thread_delete(layer->tx_thread) != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_CRITICAL, "Tx thread did not end");
    }
    layer->tx_thread = nullptr;
}
