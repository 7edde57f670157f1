// The process-wide data manager's statistics and auxiliary operations.
#include <cstring>
#include <mutex>

#include "core/runtime/mgmt_env.h"
#include "core/transport/data_manager_api.h"
#include "core/transport/data_manager_internal.h"

namespace {

std::mutex g_external_mutex;
char g_external_address[QUIL_VSDP_ADDRESS_SIZE] = {};
uint16_t g_external_port = 0;
uint8_t g_external_port_present = 0;

// The layer of a hold the caller keeps for the whole call: the application reads statistics
// from its own threads, also while the data manager exits and frees the layer.
vorna_packet_layer* layerOrLog(const vorna_data_layer_use& use, const char* operation) {
    if (use.layer == nullptr || quil_mgmt_vorna_data_conn() == nullptr) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "%s called before quil_mgmt_vorna_data_init!", operation);
        return nullptr;
    }
    return use.layer;
}

int32_t registerSink(vorna_data_sink_kind kind, vorna_data_stat_sink sink, uint32_t argument,
                     const char* operation) {
    const vorna_data_layer_use use;
    vorna_packet_layer* layer = layerOrLog(use, operation);
    if (layer == nullptr) return QUIL_ERR_NOT_INIT;
    vorna_data_set_sink(layer, kind, sink, argument);
    return QUIL_OK;
}

}  // namespace

int32_t quil_mgmt_vorna_data_register_api_statistics_cback(vorna_data_api_stats_cback callback,
                                                           void* argument) {
    const vorna_data_layer_use use;
    vorna_packet_layer* layer =
        layerOrLog(use, "quil_mgmt_vorna_data_register_api_statistics_cback");
    if (layer == nullptr) return QUIL_ERR_NOT_INIT;
    vorna_data_set_api_stats_cback(layer, callback, argument);
    return QUIL_OK;
}

int32_t quil_mgmt_vorna_data_register_rtt_cback(vorna_data_stat_sink callback, uint32_t argument) {
    return registerSink(VORNA_SINK_RTT, callback, argument,
                        "quil_mgmt_vorna_data_register_rtt_cback");
}

int32_t quil_mgmt_vorna_data_register_bytes_received_cback(vorna_data_stat_sink callback,
                                                           uint32_t argument) {
    return registerSink(VORNA_SINK_BYTES_RECEIVED, callback, argument,
                        "quil_mgmt_vorna_data_register_bytes_received_cback");
}

int32_t quil_mgmt_vorna_data_register_pkt_loss_cback(vorna_data_stat_sink callback,
                                                     uint32_t argument) {
    return registerSink(VORNA_SINK_PACKETS_LOST, callback, argument,
                        "quil_mgmt_vorna_data_register_pkt_loss_cback");
}

int32_t quil_mgmt_vorna_data_register_pkt_received_cback(vorna_data_stat_sink callback,
                                                         uint32_t argument) {
    return registerSink(VORNA_SINK_PACKETS_RECEIVED, callback, argument,
                        "quil_mgmt_vorna_data_register_pkt_loss_cback");
}

int32_t quil_mgmt_vorna_data_suppress_api_stats() {
    const vorna_data_layer_use use;
    vorna_packet_layer* layer = layerOrLog(use, "quil_mgmt_vorna_data_suppress_api_stats");
    if (layer == nullptr) return QUIL_ERR_NOT_INIT;
    layer->api.suppressed = 1;
    return QUIL_OK;
}

void quil_mgmt_vorna_data_set_session_teardown() {
    const vorna_data_layer_use use;
    vorna_packet_layer* layer = layerOrLog(use, "quil_mgmt_vorna_data_set_session_teardown");
    if (layer != nullptr) layer->api.suppressed = 1;
}

int32_t quil_mgmt_vorna_data_get_api_stats(vorna_data_api_stats* stats) {
    const vorna_data_layer_use use;
    vorna_packet_layer* layer = layerOrLog(use, "quil_mgmt_vorna_data_get_api_stats");
    if (layer == nullptr) return QUIL_ERR_NOT_INIT;
    vorna_data_get_api_stats(layer, stats);
    return QUIL_OK;
}

int32_t quil_mgmt_vorna_data_get_stats(vorna_data_stats* stats) {
    const vorna_data_layer_use use;
    vorna_packet_layer* layer = layerOrLog(use, "quil_mgmt_vorna_data_get_stats");
    if (layer == nullptr) return QUIL_ERR_NOT_INIT;
    vorna_data_get_stats(layer, stats);
    return QUIL_OK;
}

int32_t quil_mgmt_vorna_data_get_totals(vorna_data_totals* totals) {
    const vorna_data_layer_use use;
    vorna_packet_layer* layer = layerOrLog(use, "quil_mgmt_vorna_data_get_totals");
    if (layer == nullptr) return QUIL_ERR_NOT_INIT;
    vorna_data_get_totals(layer, totals);
    return QUIL_OK;
}

int32_t quil_mgmt_vorna_data_set_totals(const vorna_data_totals* totals) {
    const vorna_data_layer_use use;
    vorna_packet_layer* layer = layerOrLog(use, "quil_mgmt_vorna_data_set_totals");
    if (layer == nullptr) return QUIL_ERR_NOT_INIT;
    vorna_data_set_totals(layer, totals);
    return QUIL_OK;
}

int32_t quil_mgmt_vorna_data_get_channel_stats(vorna_data_channel_stats* stats, uint32_t channel) {
    const vorna_data_layer_use use;
    vorna_packet_layer* layer = layerOrLog(use, "quil_mgmt_vorna_data_get_channel_stats");
    if (layer == nullptr) return QUIL_ERR_NOT_INIT;
    return vorna_data_get_channel_stats(layer, stats, channel);
}

uint32_t quil_mgmt_vorna_data_get_rtt(uint32_t which) {
    const vorna_data_layer_use use;
    vorna_packet_layer* layer = use.layer;
    if (layer == nullptr) return 0;
    std::lock_guard lock(layer->bw_mutex);  // the estimator writes both under it
    return which != 0 ? layer->bw.last_rtt : static_cast<uint32_t>(layer->bw.srtt8 >> 3);
}

int32_t quil_vorna_data_get_connection_quality(uint32_t* quality) {
    if (quality == nullptr) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "quil_vorna_data_get_connection_quality", __LINE__);
    }
    const vorna_data_layer_use use;
    vorna_packet_layer* layer = layerOrLog(use, "quil_vorna_data_get_connection_quality");
    if (layer == nullptr) return QUIL_ERR_NOT_INIT;
    *quality = vorna_data_connection_quality(layer);
    return QUIL_OK;
}

void vorna_data_stats_update() {
    vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
    vorna_data_conn* conn = quil_mgmt_vorna_data_conn();
    if (layer == nullptr || conn == nullptr || conn->hooks.perf_counter == nullptr) return;
    vorna_data_totals totals{};
    vorna_data_get_totals(layer, &totals);
    const auto set = [conn](int32_t category, int32_t counter, uint64_t value) {
        conn->hooks.perf_counter(conn->hooks.context, category, counter, value);
    };
    set(0, 0, vorna_data_session_age_seconds());
    set(0, 1, totals.bytes_received);
    set(0, 2, totals.bytes_sent);
    set(0, 3, totals.packets_received);
    set(0, 4, totals.packets_sent);
    set(0, 5, totals.packets_lost);
    set(0, 6, totals.peer_reported_lost);
    vorna_data_stats stats{};
    vorna_data_get_stats(layer, &stats);
    uint64_t usb_sent = 0;
    uint64_t usb_received = 0;
    for (uint32_t channel : {4u, 5u, 16u}) {
        usb_sent += stats.bytes_sent[channel];
        usb_received += stats.bytes_received[channel];
    }
    set(4, 1, usb_sent);
    set(4, 0, usb_received);
}

void quil_mgmt_vorna_data_set_external_udp_address(const char* address) {
    const vorna_data_layer_use use;
    if (layerOrLog(use, "quil_mgmt_vorna_data_set_external_udp_address") == nullptr) return;
    std::lock_guard lock(g_external_mutex);
    std::memset(g_external_address, 0, sizeof g_external_address);
    if (address != nullptr)
        std::strncpy(g_external_address, address, sizeof g_external_address - 1);
}

void quil_mgmt_vorna_data_set_external_udp_port(uint16_t port) {
    const vorna_data_layer_use use;
    if (layerOrLog(use, "quil_mgmt_vorna_data_set_external_udp_port") == nullptr) return;
    std::lock_guard lock(g_external_mutex);
    g_external_port = port;
    g_external_port_present = 1;
}

void quil_mgmt_vorna_data_get_external_udp(char* address, uint32_t size, uint16_t* port,
                                           uint8_t* port_present) {
    std::lock_guard lock(g_external_mutex);
    if (address != nullptr && size > 0) {
        std::strncpy(address, g_external_address, size - 1);
        address[size - 1] = 0;
    }
    if (port != nullptr) *port = g_external_port;
    if (port_present != nullptr) *port_present = g_external_port_present;
}

void vorna_data_external_reset() {
    std::lock_guard lock(g_external_mutex);
    std::memset(g_external_address, 0, sizeof g_external_address);
    g_external_port = 0;
    g_external_port_present = 0;
}

int32_t quil_mgmt_vorna_data_force_ping_timeout() {
    const vorna_data_layer_use use;  // the exit destroys the connection only after the close
    vorna_data_conn* conn = use.layer != nullptr ? quil_mgmt_vorna_data_conn() : nullptr;
    if (conn == nullptr) return QUIL_ERR_NOT_INIT;
    return vorna_data_conn_force_ping_timeout(conn);
}
