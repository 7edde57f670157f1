// Statistics records, the API statistics update and thread, the connection quality.
#include "core/transport/data_manager_stats.h"

#include "core/runtime/mgmt_env.h"
#include "core/transport/data_manager_internal.h"

namespace {

enum : uint32_t {
    kStatsSignalBit = 0x2,
    kStatsWaitMs = 50,
    kDefaultSamplingMs = 1000,
    kDefaultLossPpm = 5000,
    kDefaultRttThresholdMs = 150,
};

// Both crossing directions of a threshold signal.
bool crossed(double previous, double current, double threshold) {
    return (current >= threshold && previous < threshold) ||
           (previous >= threshold && current < threshold);
}

void statsThread(void* argument) {
    auto* layer = static_cast<vorna_packet_layer*>(argument);
    quil_rtos_thread_set_name("Vorna-MgmtStats");
    while (layer->api.running.load() && !quil_rtos_thread_stop_requested()) {
        (void)vorna_data_stats_poll(layer, kStatsWaitMs);
    }
}

// A count below the one last sampled started again with a new connection: all of it is new.
uint64_t countSince(uint64_t count, uint64_t sampled) {
    return count >= sampled ? count - sampled : count;
}

uint32_t readSetting(const char* name, uint32_t fallback) {
    uint32_t value = fallback;
    if (quil_mgmt_env_get_uint_by_name(name, &value) != QUIL_OK) return fallback;
    return value;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------

void vorna_data_get_stats(vorna_packet_layer* layer, vorna_data_stats* stats) {
    std::lock_guard lock(layer->bw_mutex);
    for (uint32_t c = 0; c < VORNA_MEDIA_CHANNELS; ++c) {
        stats->packets_sent[c] = layer->tx[c].packets_sent;
        stats->bytes_sent[c] = layer->tx[c].bytes_sent;
        stats->packets_received[c] = layer->rx[c].packets_received;
        stats->packets_lost[c] = layer->rx[c].packets_lost;
        stats->packets_dropped[c] = layer->rx[c].packets_dropped;
        stats->bytes_received[c] = layer->rx[c].bytes_received;
    }
    const vorna_bandwidth& bw = layer->bw;
    stats->active_bandwidth = bw.active / 128;
    stats->smoothed_active_bandwidth = bw.smoothed_active / 128;
    stats->fast_tx_rate = bw.fast_tx_rate;
    stats->average_tx_rate = bw.average_tx_rate;
    stats->smoothed_rtt_ms = static_cast<uint32_t>(bw.srtt8 >> 3);
    stats->last_rtt_ms = bw.last_rtt;
}

void vorna_data_get_totals(vorna_packet_layer* layer, vorna_data_totals* totals) {
    vorna_data_stats stats{};
    vorna_data_get_stats(layer, &stats);
    *totals = {};
    for (uint32_t c = 0; c < VORNA_MEDIA_CHANNELS; ++c) {
        totals->packets_sent += stats.packets_sent[c];
        totals->bytes_sent += stats.bytes_sent[c];
        totals->packets_received += stats.packets_received[c];
        totals->packets_lost += stats.packets_lost[c];
        totals->bytes_received += stats.bytes_received[c];
    }
    totals->peer_reported_lost = layer->peer_reported_lost.load();
    totals->active_bandwidth = stats.active_bandwidth;
    totals->fast_tx_rate = stats.fast_tx_rate;
    totals->average_tx_rate = stats.average_tx_rate;
    totals->smoothed_rtt_ms = stats.smoothed_rtt_ms;
    std::lock_guard lock(layer->bw_mutex);
    const uint64_t* running = layer->running_totals;
    totals->packets_sent += running[0];
    totals->peer_reported_lost += running[1];
    totals->bytes_sent += running[2];
    totals->packets_received += running[3];
    totals->packets_lost += running[4];
    totals->bytes_received += running[5];
}

void vorna_data_set_totals(vorna_packet_layer* layer, const vorna_data_totals* totals) {
    std::lock_guard lock(layer->bw_mutex);
    uint64_t* running = layer->running_totals;
    running[0] = totals->packets_sent;
    running[1] = totals->peer_reported_lost;
    running[2] = totals->bytes_sent;
    running[3] = totals->packets_received;
    running[4] = totals->packets_lost;
    running[5] = totals->bytes_received;
}

int32_t vorna_data_get_channel_stats(vorna_packet_layer* layer, vorna_data_channel_stats* stats,
                                     uint32_t channel) {
    if (channel >= VORNA_MEDIA_CHANNELS) return QUIL_ERR_INVALID_ARG;
    std::lock_guard lock(layer->bw_mutex);
    const vorna_bandwidth& bw = layer->bw;
    stats->last_rtt_ms = bw.last_rtt;
    stats->aged_min_rtt_ms = static_cast<int32_t>(bw.aged_min_rtt);
    stats->max_rtt_ms = bw.max_rtt;
    stats->smoothed_rtt_ms = static_cast<uint32_t>(bw.srtt8 >> 3);
    stats->packets_sent = layer->tx[channel].packets_sent;
    stats->bytes_sent = layer->tx[channel].bytes_sent;
    stats->packets_received = layer->rx[channel].packets_received;
    stats->packets_lost = layer->rx[channel].packets_lost;
    stats->bytes_received = layer->rx[channel].bytes_received;
    return QUIL_OK;
}

void vorna_data_get_api_stats(vorna_packet_layer* layer, vorna_data_api_stats* stats) {
    std::lock_guard lock(layer->bw_mutex);
    *stats = layer->api.figures;
}

uint32_t vorna_data_connection_quality(vorna_packet_layer* layer) {
    uint32_t s = 0;
    uint32_t m = 0;
    {
        std::lock_guard lock(layer->bw_mutex);
        s = static_cast<uint32_t>(layer->bw.srtt8 >> 3);
        m = layer->bw.pings_without_reply;
    }
    if (m > 4) return 0;
    const uint32_t q = s <= 200 ? (200 - s) * 100 / 200 : 0;
    return (4 - m) * q / 4;
}

// ---- API statistics -----------------------------------------------------------------------

void vorna_data_api_stats_configure(vorna_packet_layer* layer) {
    const uint32_t log = readSetting("vorna.api_stats_log_updates", 0);
    DATA_LOG(QUIL_EVENT_LEVEL_INFO, "%s: We %s log stats updates.",
             "quil_mgmt_vorna_data_prep_connection", log ? "DO" : "DON'T");
    const uint32_t interval =
        readSetting("vorna.api_stats_sampling_interval_ms", kDefaultSamplingMs);
    const uint32_t loss_ppm =
        readSetting("vorna.api_stats_packet_loss_signal_threshold_ppm", kDefaultLossPpm);
    const uint32_t rtt =
        readSetting("vorna.api_stats_rtt_signal_threshold_ms", kDefaultRttThresholdMs);
    std::lock_guard lock(layer->bw_mutex);
    vorna_api_stats_state& api = layer->api;
    api.log_updates = log != 0;
    api.sampling_interval_ms = interval;
    api.rtt_threshold_ms = rtt;
    api.figures = {};
    api.figures.loss_threshold = loss_ppm / 1e6;
    api.figures.rtt_threshold_ms = rtt;
    api.last_update_ms = 0;
    // The counts sampled last stay: until the open clears the counters they are still those of
    // the last connection, and a sample taken meanwhile counts only what came since.
}

void vorna_data_update_api_stats(vorna_packet_layer* layer) {
    vorna_api_stats_state& api = layer->api;
    const uint32_t now = quil_rtos_tick_count();
    if (api.last_update_ms == 0) api.last_update_ms = now;
    const int32_t since = static_cast<int32_t>(now - api.last_update_ms);
    if (since >= 0 && static_cast<uint32_t>(since) < api.sampling_interval_ms) return;
    api.last_update_ms = now;
    uint64_t received = 0;
    uint64_t lost = 0;
    uint64_t bytes = 0;
    for (uint32_t c = 0; c < VORNA_MEDIA_CHANNELS; ++c) {
        received += layer->rx[c].packets_received;
        lost += layer->rx[c].packets_lost;
        bytes += layer->rx[c].bytes_received;
    }
    vorna_data_api_stats& f = api.figures;
    f.previous_loss_ratio = f.current_loss_ratio;
    const double new_lost = static_cast<double>(countSince(lost, api.lost_at_update));
    const double new_received = static_cast<double>(countSince(received, api.received_at_update));
    f.current_loss_ratio = new_lost + new_received == 0 ? 0 : new_lost / (new_lost + new_received);
    bool signal = crossed(f.previous_loss_ratio, f.current_loss_ratio, f.loss_threshold);
    api.received_at_update = received;
    api.lost_at_update = lost;
    const auto feed = [&api](vorna_data_sink_kind kind, uint64_t value) {
        if (api.sinks[kind] != nullptr) {
            api.sinks[kind](static_cast<uint32_t>(value), api.sink_arguments[kind]);
        }
    };
    feed(VORNA_SINK_PACKETS_RECEIVED, received);
    feed(VORNA_SINK_PACKETS_LOST, lost);
    feed(VORNA_SINK_BYTES_RECEIVED, bytes);
    f.previous_rtt_ms = f.current_rtt_ms;
    // No answered ping yet: the estimator's placeholder is no round trip, and would cross the
    // threshold as one of hours.
    f.current_rtt_ms = layer->bw.last_rtt == VORNA_NO_RTT_MS ? 0 : layer->bw.last_rtt;
    signal = crossed(f.previous_rtt_ms, f.current_rtt_ms, f.rtt_threshold_ms) || signal;
    feed(VORNA_SINK_RTT, f.current_rtt_ms);
    if (api.log_updates) {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO,
                 "API stats update: rtt: %dms->%dms, loss: %f->%f, signal_to_api: %d",
                 f.previous_rtt_ms, f.current_rtt_ms, f.previous_loss_ratio, f.current_loss_ratio,
                 signal ? 1 : 0);
    }
    if (signal && (api.event == nullptr || quil_rtos_event_set(api.event, kStatsSignalBit,
                                                               QUIL_RTOS_EVENT_OR) != QUIL_OK)) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "Error signalling stats update callback");
    }
}

int32_t vorna_data_stats_start(vorna_packet_layer* layer) {
    vorna_api_stats_state& api = layer->api;
    if (api.event == nullptr &&
        quil_rtos_event_create(&api.event, "vorna_data_rx_cb_event") != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_CRITICAL, "Unable to create receive callback control variable");
        return QUIL_ERR_FAILURE;
    }
    if (api.running.exchange(1) != 0) return QUIL_OK;
    quil_rtos_thread_attr attr{"vorna_data_cb", 15, 8192, &statsThread, layer, 0, 1};
    if (quil_rtos_thread_create(&api.thread, &attr) != QUIL_OK) {
        api.thread = nullptr;
        api.running = 0;
        DATA_LOG(QUIL_EVENT_LEVEL_CRITICAL, "Unable to create receive callback thread");
        return QUIL_ERR_FAILURE;
    }
    return QUIL_OK;
}

bool vorna_data_stats_stop(vorna_packet_layer* layer) {
    vorna_api_stats_state& api = layer->api;
    api.running = 0;
    if (api.thread != nullptr) {
        if (quil_rtos_thread_delete(api.thread) != QUIL_OK) {
            DATA_LOG(QUIL_EVENT_LEVEL_CRITICAL, "Statistics thread did not end");
            return false;
        }
        api.thread = nullptr;
    }
    if (api.event != nullptr) (void)quil_rtos_event_delete(api.event);
    api.event = nullptr;
    return true;
}

int32_t vorna_data_stats_poll(vorna_packet_layer* layer, uint32_t wait_ms) {
    vorna_api_stats_state& api = layer->api;
    uint32_t bits = 0;
    const int32_t got =
        quil_rtos_event_get(api.event, 0xFFFFFFFFu, QUIL_RTOS_EVENT_OR_CLEAR, &bits, wait_ms);
    if (got == QUIL_ERR_TIMEOUT || got == QUIL_ERR_ABORT) return got;
    if (got != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_CRITICAL, "Error waiting on event.");
        return got;
    }
    vorna_data_api_stats_cback callback = nullptr;
    void* argument = nullptr;
    vorna_data_api_stats figures{};
    {
        std::lock_guard lock(layer->bw_mutex);
        callback = api.callback;
        argument = api.callback_argument;
        figures = api.figures;
    }
    if (callback != nullptr && api.suppressed.load() == 0) callback(&figures, argument);
    return QUIL_OK;
}

void vorna_data_set_sink(vorna_packet_layer* layer, vorna_data_sink_kind kind,
                         vorna_data_stat_sink sink, uint32_t argument) {
    std::lock_guard lock(layer->bw_mutex);
    layer->api.sinks[kind] = sink;
    layer->api.sink_arguments[kind] = argument;
}

void vorna_data_set_api_stats_cback(vorna_packet_layer* layer, vorna_data_api_stats_cback callback,
                                    void* argument) {
    std::lock_guard lock(layer->bw_mutex);
    layer->api.callback = callback;
    layer->api.callback_argument = argument;
}
