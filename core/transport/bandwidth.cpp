// Bandwidth control of the packet layer: an active rate between a floor and a ceiling that
// drops on overrun, on growing latency and on loss, and climbs a recovery curve otherwise;
// the round-trip estimator and retransmission time-out; the receive-rate estimator and the
// transmit-rate history. Rates are kB/s (bytes per ms) as doubles; logs print kbit/s.
#include <algorithm>
#include <climits>
#include <cmath>

#include "core/transport/data_manager_internal.h"

namespace {

constexpr double kNoRtt = VORNA_NO_RTT_MS;
constexpr double kMinRate = 13;
constexpr double kMaxRate = 115200;
constexpr double kStartRate = 1152;
constexpr uint64_t kStepUs = 50000;

double clampCeiling(double limit8) {
    if (limit8 <= 0 || limit8 > kMaxRate) return kMaxRate;
    return std::max(limit8, kMinRate);
}

// A reported rate (kB/s) for the kbit/s field of a log line, an int: the peer reports up to
// 2^32 - 1 kB/s, which in kbit/s an int does not hold, so a larger rate shows as the largest.
int loggedKbit(double kbytes) {
    const double kbit = 8 * kbytes;
    if (!(kbit < static_cast<double>(INT_MAX))) return INT_MAX;
    return kbit > static_cast<double>(INT_MIN) ? static_cast<int>(kbit) : INT_MIN;
}

void setTxRate(vorna_packet_layer* layer) {
    const uint32_t r = static_cast<uint32_t>(layer->bw.active);
    layer->bw.tx_rate_short = 2 * r;
    layer->bw.tx_rate_long = r;
    if (layer->sender == &vorna_data_default_sender) {
        (void)quil_vgmac_set_tx_rate(2 * r, r);  // the transport takes any rate
    }
    // The transmit rate limit, kbit/s. The counter's receiver only stores it: no lock of the
    // layer is taken there, so it may be called under bw_mutex.
    if (const vorna_data_perf_counter report =
            layer->perf_counter.load(std::memory_order_acquire)) {
        report(layer->perf_counter_context.load(std::memory_order_relaxed),
               VORNA_PERF_CATEGORY_NETWORK, VORNA_PERF_TX_RATE_LIMIT, uint64_t{r} * 8);
    }
}

// Loss window: every 50 packets a slot of {lost, lost + packets}; the ratio over 20 slots.
void updateLossWindow(vorna_bandwidth& bw) {
    if (bw.loss_window_packets <= 50) return;
    bw.loss_window_lost[bw.loss_window_index] = bw.loss_window_pending_lost;
    bw.loss_window_sent[bw.loss_window_index] =
        bw.loss_window_pending_lost + bw.loss_window_packets;
    bw.loss_window_index = (bw.loss_window_index + 1) % VORNA_DATA_LOSS_SLOTS;
    double lost = 0, total = 0;
    for (uint32_t i = 0; i < VORNA_DATA_LOSS_SLOTS; ++i) {
        lost += bw.loss_window_lost[i];
        total += bw.loss_window_sent[i];
    }
    bw.loss_ratio = lost / (total == 0 ? 1 : total);
    bw.loss_window_pending_lost = 0;
    bw.loss_window_packets = 0;
}

double historyMinFrom(const vorna_tx_history& h, uint32_t index, uint32_t available) {
    double smallest = h.rate[index];
    for (uint32_t k = 1; k < 3; ++k) {
        if (k >= available) return 0;
        smallest =
            std::min(smallest, h.rate[(index + VORNA_DATA_HISTORY - k) % VORNA_DATA_HISTORY]);
    }
    return smallest;
}

}  // namespace

void vorna_bandwidth_clamp(vorna_bandwidth* bw) {
    if (bw->active > bw->ceiling) bw->active = bw->ceiling;
    if (bw->active < bw->floor) bw->active = bw->floor;
    if (bw->peer_limit > 0 && bw->active > bw->peer_limit) bw->active = bw->peer_limit;
}

void vorna_bandwidth_set_ceiling(vorna_packet_layer* layer, uint32_t limit_kbit) {
    std::lock_guard lock(layer->bw_mutex);
    layer->bw.ceiling = clampCeiling(limit_kbit / 8);
    DATA_LOG(QUIL_EVENT_LEVEL_INFO,
             "Bandwidth Management for Client: Ceiling = %lf, Floor = %lf, Active = %lf",
             layer->bw.ceiling, layer->bw.floor, layer->bw.active);
}

void vorna_bandwidth_set_floor(vorna_packet_layer* layer, uint32_t floor_kbit) {
    const uint32_t floor8 = floor_kbit / 8;
    if (floor8 < 1 || floor8 > 115199) return;
    std::lock_guard lock(layer->bw_mutex);
    layer->bw.floor = floor8;
}

void vorna_bandwidth_init(vorna_packet_layer* layer, uint32_t limit_kbit, uint32_t floor_kbit) {
    vorna_bandwidth& bw = layer->bw;
    const double limit8 = limit_kbit / 8;
    const double floor8 = floor_kbit / 8;
    if (limit8 >= 1 && limit8 < 14) {
        bw.ceiling = floor8 >= kMinRate ? floor8 : kMinRate;
    } else {
        bw.ceiling = clampCeiling(limit8);
    }
    bw.floor = floor8 <= 0 ? kMinRate : std::clamp(floor8, kMinRate, kMaxRate);
    bw.peer_limit = 0;
    bw.active = bw.smoothed_active = kStartRate;
    bw.loss_score = bw.smoothed_loss = bw.smoothed_packets = bw.highest_rx = 0;
    bw.smoothed_highest_rx = bw.smoothed_send = 0;
    const uint32_t now = quil_rtos_tick_count();
    bw.last_decrease_time = bw.recovery_reference = bw.last_loss_update = now;
    for (uint32_t i = 0; i < VORNA_DATA_LOSS_SLOTS; ++i) {
        bw.loss_window_lost[i] = 0;
        bw.loss_window_sent[i] = 50;
    }
    bw.loss_window_index = bw.loss_window_packets = bw.loss_window_pending_lost = 0;
    bw.loss_ratio = 0;
    // Counted since the last loss update, which is now: a connection that ended with a silent
    // peer sent for seconds with no packet arriving to run one.
    bw.bytes_since_update = bw.packets_since_update = 0;
    bw.packet_accumulator = 0;
    bw.last_rtt = VORNA_NO_RTT_MS;
    bw.max_rtt = 0;
    bw.aged_min_rtt = kNoRtt;
    bw.srtt8 = bw.rttvar4 = 0;
    bw.rto = 1000;
    bw.sample_count = 0;
    // The layer outlives its connections: the last peer's overruns and unanswered pings
    // would otherwise steer the new connection's rate and its reported quality.
    bw.consecutive_overruns = 0;
    bw.mild_overrun = 0;
    bw.pings_without_reply = 0;
    bw.segment_size = 1200;
    vorna_bandwidth_tune(&bw, vorna_bandwidth_default_tuning());
    setTxRate(layer);
}

vorna_bandwidth_tuning vorna_bandwidth_default_tuning() {
    vorna_bandwidth_tuning tuning{};
    tuning.target_kbit = 0;
    tuning.increase_threshold_percent = 75;
    tuning.recovery_permille = 1000;
    tuning.latency_sensitivity_ms = 75;
    tuning.latency_overrun_ms = 150;
    tuning.loss_sensitivity_ppm = 2000;
    tuning.min_rtt_aging_slew_rate = 50;
    tuning.rtt_compensation = 1;
    return tuning;
}

void vorna_bandwidth_tune(vorna_bandwidth* bw, const vorna_bandwidth_tuning& tuning) {
    bw->target = tuning.target_kbit * 0.125;
    bw->increase_threshold = tuning.increase_threshold_percent / 100.0;
    bw->recovery = tuning.recovery_permille / 1000.0;
    bw->latency_sensitivity_ms = tuning.latency_sensitivity_ms;
    bw->latency_overrun_ms = tuning.latency_overrun_ms;
    bw->loss_sensitivity = tuning.loss_sensitivity_ppm / 1e6;
    // The setting's range starts at 1: the aging divides by it.
    bw->min_rtt_aging_slew_rate = std::max<uint32_t>(1, tuning.min_rtt_aging_slew_rate);
    bw->rate_notifications_off = tuning.rtt_compensation == 0 ? 1 : 0;
}

uint32_t vorna_bandwidth_rtt_sample(vorna_packet_layer* layer, uint32_t ping_value) {
    std::lock_guard lock(layer->bw_mutex);
    vorna_bandwidth& bw = layer->bw;
    // Ping values are tick counts: the difference is right across the wrap.
    const uint32_t now = quil_rtos_tick_count();
    const int32_t difference = static_cast<int32_t>(now - ping_value);
    // Clamped so that the scaled estimates below stay within 32 bits.
    const uint32_t r =
        difference < 0 ? 0
                       : std::min<uint32_t>(static_cast<uint32_t>(difference), VORNA_MAX_RTT_MS);
    layer->bw.pings_without_reply = 0;
    if (bw.sample_count < 1000000) bw.sample_count++;
    bw.last_rtt = r;
    if (bw.aged_min_rtt == kNoRtt) {
        bw.aged_min_rtt = r;
    } else {
        const double since = std::max<int32_t>(0, static_cast<int32_t>(now - bw.last_sample_time));
        bw.aged_min_rtt += since / bw.min_rtt_aging_slew_rate;
        if (r <= bw.aged_min_rtt) bw.aged_min_rtt = r;
    }
    bw.last_sample_time = now;
    bw.max_rtt = std::max(bw.max_rtt, r);
    if (bw.srtt8 == 0) {
        bw.srtt8 = static_cast<int32_t>(8 * r);
        bw.rttvar4 = static_cast<int32_t>(2 * r);
    } else {
        const int32_t e = static_cast<int32_t>(r) - (bw.srtt8 >> 3);
        bw.srtt8 = std::max(1, bw.srtt8 + e - 1);
        bw.rttvar4 = std::max(1, bw.rttvar4 + std::abs(e - 1) - (bw.rttvar4 >> 2));
    }
    bw.rto = static_cast<uint32_t>((bw.srtt8 >> 3) + (bw.rttvar4 >> 2) + 100);
    return r;
}

void vorna_bandwidth_on_rate_notification(vorna_packet_layer* layer, double rx_rate) {
    std::lock_guard lock(layer->bw_mutex);  // the transmit thread reads the rates
    vorna_bandwidth& bw = layer->bw;
    const uint32_t now = quil_rtos_tick_count();
    updateLossWindow(bw);
    if (8 * rx_rate > bw.highest_rx) bw.highest_rx = 8 * rx_rate;
    if (bw.rate_notifications_off) return;
    const double t = bw.last_rtt;
    const double m = bw.aged_min_rtt;
    const uint32_t count = bw.sample_count;
    const double tx_index = bw.tx_rate_index;
    const bool no_rtt = t == kNoRtt;
    const double d = t - m;
    const double o = bw.latency_overrun_ms;
    const bool large = !no_rtt && (count == 0 ? d > 3 * o : d > o * (2.0 / count + 1));
    const double earlier = vorna_bandwidth_tx_index_at_age(layer, static_cast<uint32_t>(t));
    const bool above = earlier > bw.floor && rx_rate > bw.floor;
    const double g = std::min({bw.active, tx_index, earlier});
    const double s = bw.latency_sensitivity_ms;
    const bool h = !no_rtt && !(s != 0 && d < s && bw.consecutive_overruns == 0);
    const bool high_latency = !no_rtt && (t > m + 1000 || t > 3000);
    const bool overrun = above && (large || (g > 1.2 * rx_rate && h));
    const bool mild = above && g > 1.25 * rx_rate;
    bw.mild_overrun = mild && !overrun;
    const double old = bw.active;
    double lowered = old;
    if (overrun) {  // noted even when high latency then takes precedence
        bw.sample_count = 0;
        lowered = std::min(bw.active, std::max(0.5 * bw.active, 0.7 * rx_rate));
        DATA_LOG(QUIL_EVENT_LEVEL_INFO,
                 "BW: Overrun act: %8.3f[kbit/s] tx/rx[kbit/s]: %8.3f/%d est[kbit/s]: %8.3f "
                 "consec: %d rtt: %8.3f min: %8.3f large_rtt: %d",
                 old * 8, tx_index * 8, loggedKbit(rx_rate), g * 8, bw.consecutive_overruns, t, m,
                 large ? 1 : 0);
    }
    const char* reason = nullptr;
    if (high_latency) {
        reason = "high latency";
        bw.consecutive_overruns = 0;
        bw.active = std::min(bw.ceiling, bw.floor);
    } else if (overrun) {
        reason = large ? "latency" : "overrun";
        bw.consecutive_overruns++;
        bw.active = std::min(bw.ceiling, std::max(bw.floor, lowered));
    } else {
        return;
    }
    vorna_bandwidth_clamp(&bw);
    bw.last_decrease_time = bw.recovery_reference = now;
    setTxRate(layer);
    DATA_LOG(QUIL_EVENT_LEVEL_INFO,
             "BW: Decrease (%s) loss %5.3f active[kbit/s] %8.4f -> %8.4f, tx/rx rate[kbit/s] "
             "%8.4f / %d floor[kbit/s] %8.4f cons %d",
             reason, bw.loss_ratio, old * 8, bw.active * 8, tx_index * 8, loggedKbit(rx_rate),
             bw.floor * 8, bw.consecutive_overruns);
    bw.last_logged_tx_rate = tx_index;
}

namespace {

// A smoothed rate below 20 starts again from the value; otherwise the value has half the
// weight when `quick`, a fifth when not.
double smoothTowards(double smoothed, double value, bool quick) {
    if (smoothed < 20) return value;
    return quick ? 0.5 * smoothed + 0.5 * value : 0.8 * smoothed + 0.2 * value;
}

void lossDecrease(vorna_packet_layer* layer, uint32_t now) {
    vorna_bandwidth& bw = layer->bw;
    const double c = bw.fast_tx_rate;
    // The highest receive rate is followed quickly upwards, the send rate quickly downwards.
    bw.smoothed_highest_rx = smoothTowards(bw.smoothed_highest_rx, bw.highest_rx,
                                           bw.highest_rx > bw.smoothed_highest_rx);
    bw.highest_rx = 0;
    bw.smoothed_send = smoothTowards(bw.smoothed_send, 1000 * c, bw.smoothed_send > 1000 * c);
    const double w = (bw.loss_score - 2.5) * 0.1;
    double adjust = 0.2 * w / std::sqrt(w * w + 1);
    if (bw.active < bw.target) adjust *= 0.25;
    bw.loss_score = 0;
    double f = (1 - adjust) * 125 * c;
    const double packets = bw.smoothed_packets;
    const double p = bw.smoothed_loss / (packets <= 1 ? packets + 1 : packets);
    DATA_LOG(QUIL_EVENT_LEVEL_DEBUG, "ubs-BW-tcp1:  ----->  lost/xmit=%.2f/%.2f, rate=%4.4f",
             bw.smoothed_loss, packets, p);
    const double excess = p - bw.loss_sensitivity;
    if (p > bw.loss_sensitivity && excess > 0.0001 && excess < 0.5 && bw.aged_min_rtt != kNoRtt) {
        const double fair = bw.segment_size / (bw.aged_min_rtt + 2) * std::sqrt(1 / excess);
        DATA_LOG(QUIL_EVENT_LEVEL_DEBUG,
                 "ubs-BW-tcp2:  ----->  active[kbit/s]=%8.4f, TCP fair bw[kbit/s]=%8.4f, "
                 "MSS=%4.2f, RTT(aged)=%4.1f, loss=%4.4f",
                 bw.active * 8, fair * 8, bw.segment_size, bw.aged_min_rtt, excess);
        if (fair * 1.5 > f)
            f = fair * 1.5 > bw.active ? std::min(fair * 1.5, bw.active * 1.03) : fair * 1.5;
    }
    const double old = bw.active;
    bw.active = std::min(bw.ceiling, std::max(bw.floor, f));
    bw.last_decrease_time = bw.recovery_reference = now;
    const bool moved = std::fabs(bw.active - bw.last_logged_active) > 0.001;
    if (moved) bw.last_logged_active = bw.active;
    DATA_LOG(moved ? QUIL_EVENT_LEVEL_ERROR : QUIL_EVENT_LEVEL_DEBUG,
             "ubs-BW-decr: Decrease (%s) loss=%5.3f current[kbit/s]=%8.4f, active[kbit/s]=%8.4f "
             "-> %8.4f, adjust factor=%.2f%%, floor[kbit/s]=%8.4f",
             "loss", bw.loss_ratio, 1000 * c, old * 8, bw.active * 8, adjust * 100, bw.floor * 8);
}

void increase(vorna_bandwidth& bw, double age, uint32_t dt) {
    double u = bw.recovery;
    if (bw.aged_min_rtt >= 0) {
        const double x = bw.aged_min_rtt * 0.1;
        u *= 8 - 7 * x / std::sqrt(x * x + 1);
    }
    const double c = bw.fast_tx_rate;
    if (1000 * c > 0.8 * bw.smoothed_highest_rx) u *= 0.25;
    if (1000 * c > 0.8 * bw.smoothed_send) u *= 0.75;
    const double a = age > 0 ? std::min(30.0, age) : 0.01;
    bw.active += (0.15 + 0.02 * a * a * a) * (dt / 1000.0) * 125 * u / std::sqrt(a);
}

}  // namespace

void vorna_bandwidth_on_loss(vorna_packet_layer* layer, uint32_t lost) {
    std::lock_guard lock(layer->bw_mutex);  // the transmit thread reads the rates
    vorna_bandwidth& bw = layer->bw;
    const uint32_t now = quil_rtos_tick_count();
    uint32_t dt = now - bw.last_loss_update;
    if (dt < 100 && lost == 0) return;
    const uint32_t packets = bw.packets_since_update;
    const uint32_t bytes = bw.bytes_since_update;
    bw.loss_window_pending_lost += lost;
    bw.loss_window_packets += packets;
    const double acc = static_cast<double>(bw.packet_accumulator + packets);
    bw.loss_score *= std::pow(0.98, acc);
    if (lost > 0) {
        bw.loss_score = std::sqrt(lost) + 1 + bw.loss_score;
        DATA_LOG(QUIL_EVENT_LEVEL_DEBUG, "ubs-BW-loss:  ----->  lost=%d", lost);
    }
    bw.smoothed_loss = 0.09999999999999998 * lost + 0.9 * bw.smoothed_loss;
    bw.smoothed_packets = 0.09999999999999998 * acc + 0.9 * bw.smoothed_packets;
    if (dt > 300) {
        bw.recovery_reference += dt - 300;
        dt = 300;
    }
    const double age = static_cast<int32_t>(now - bw.recovery_reference) / 1000.0;
    const double utilisation = (bytes / 1024.0) / std::max<uint32_t>(dt, 100) * 1000 / bw.active;
    if (bw.loss_score > 3 && now - bw.last_decrease_time > 100 &&
        bw.fast_tx_rate * 125 >= bw.floor) {
        lossDecrease(layer, now);
    } else if (dt > 0 && lost == 0 && (utilisation > bw.increase_threshold || bw.active < 175) &&
               bw.ceiling > bw.active && bw.loss_score < 0.25 && bw.mild_overrun == 0) {
        increase(bw, age, dt);
    } else {
        // A decrease on a rate report can put the reference less than dt before now: the
        // remaining distance is then negative, and must shrink, not wrap.
        const uint32_t base = age > 30 ? now - 30000 : bw.recovery_reference;
        const int32_t behind = static_cast<int32_t>(now - base - dt);
        bw.recovery_reference = (base + dt) + static_cast<uint32_t>(behind >> 7);
    }
    vorna_bandwidth_clamp(&bw);
    bw.last_loss_update = now;
    bw.bytes_since_update = 0;
    bw.packets_since_update = 0;
    bw.packet_accumulator = 0;
    setTxRate(layer);
}

// ---- rate estimators (called under bw_mutex) ------------------------------------------

void vorna_bandwidth_update_rx_rate(vorna_packet_layer* layer, uint32_t bytes) {
    vorna_rate_estimator& e = layer->rx_rate;
    const uint64_t now = quil_rtos_clock_get_us();
    if (e.last_update_us == 0) e.last_update_us = now;
    e.accumulator += bytes;
    const uint64_t dt = now - e.last_update_us;
    if (dt > kStepUs) {
        const double w = std::pow(0.94, static_cast<double>(dt) / kStepUs);
        e.instantaneous = static_cast<double>(e.accumulator) / static_cast<double>(dt) * 1000;
        e.previous2 = e.previous;
        e.previous = e.smoothed;
        e.smoothed =
            w * (e.smoothed < 0 ? e.instantaneous : e.smoothed) + (1 - w) * e.instantaneous;
        e.accumulator = 0;
        e.last_update_us += dt;
    }
    layer->bw.peak_rx_rate = e.smoothed < 0 ? 0 : std::max({e.smoothed, e.previous, e.previous2});
    layer->bw.current_rx_rate = std::max(e.smoothed, e.instantaneous);
}

void vorna_bandwidth_update_tx_history(vorna_packet_layer* layer, uint32_t bytes) {
    vorna_tx_history& h = layer->tx_history;
    const uint64_t now = quil_rtos_clock_get_us();
    if (!h.started) {
        h.started = 1;
        h.last_update_us = now;
    }
    h.accumulator += bytes;
    const uint64_t dt = now - h.last_update_us;
    if (dt > kStepUs) {
        const double w = std::pow(0.94, static_cast<double>(dt) / kStepUs);
        const double instantaneous = static_cast<double>(h.accumulator) / dt * 1000;
        h.smoothed = (1 - w) * instantaneous + w * (h.smoothed < 0 ? instantaneous : h.smoothed);
        h.accumulator = 0;
        h.last_update_us += dt;
        if (h.count < VORNA_DATA_HISTORY) {
            h.newest = h.count++;
        } else {
            h.newest = (h.newest + 1) % VORNA_DATA_HISTORY;
        }
        h.rate[h.newest] = h.smoothed;
        h.time_us[h.newest] = h.last_update_us;
    }
    layer->bw.tx_rate_index = h.count == 0 ? 0 : historyMinFrom(h, h.newest, h.count);
}

double vorna_bandwidth_tx_index_at_age(const vorna_packet_layer* layer, uint32_t age_ms) {
    const vorna_tx_history& h = layer->tx_history;
    if (h.count == 0) return 0;
    const uint64_t now = quil_rtos_clock_get_us();
    const uint64_t age_us = static_cast<uint64_t>(age_ms) * 1000;
    const uint64_t target = now > age_us ? now - age_us : 0;
    for (uint32_t back = 0; back < h.count; ++back) {
        const uint32_t index = (h.newest + VORNA_DATA_HISTORY - back) % VORNA_DATA_HISTORY;
        if (h.time_us[index] <= target) return historyMinFrom(h, index, h.count - back);
    }
    const uint32_t oldest = h.count < VORNA_DATA_HISTORY ? 0 : (h.newest + 1) % VORNA_DATA_HISTORY;
    return h.rate[oldest];
}
