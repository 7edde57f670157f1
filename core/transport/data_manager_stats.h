// The data manager's reporting side: the statistics records of a packet layer, the API
// statistics update with its sinks and the statistics thread, the connection quality, and
// the auxiliary frames (Wake-on-LAN) and the legacy audio receive service.
#pragma once

#include <cstdint>

#include "core/transport/data_manager.h"

struct vorna_data_stats {
    uint64_t packets_sent[VORNA_MEDIA_CHANNELS];
    uint64_t bytes_sent[VORNA_MEDIA_CHANNELS];
    uint64_t packets_received[VORNA_MEDIA_CHANNELS];
    uint64_t packets_lost[VORNA_MEDIA_CHANNELS];
    uint32_t packets_dropped[VORNA_MEDIA_CHANNELS];
    uint64_t bytes_received[VORNA_MEDIA_CHANNELS];
    double active_bandwidth;  // kB/s / 128
    double smoothed_active_bandwidth;
    double fast_tx_rate;  // Mbit/s
    double average_tx_rate;
    uint32_t smoothed_rtt_ms;
    uint32_t last_rtt_ms;
};

struct vorna_data_totals {
    uint64_t packets_sent;
    uint64_t peer_reported_lost;
    uint64_t bytes_sent;
    uint64_t packets_received;
    uint64_t packets_lost;
    uint64_t bytes_received;
    double active_bandwidth;  // kB/s / 128
    double fast_tx_rate;
    double average_tx_rate;
    uint32_t smoothed_rtt_ms;
};

struct vorna_data_channel_stats {
    uint32_t last_rtt_ms;
    int32_t aged_min_rtt_ms;
    uint32_t max_rtt_ms;
    uint32_t smoothed_rtt_ms;
    uint64_t packets_sent;
    uint64_t bytes_sent;
    uint64_t packets_received;
    uint64_t packets_lost;
    uint64_t bytes_received;
};

// ---- records of a layer (copied under bw_mutex) ------------------------------------------
void vorna_data_get_stats(vorna_packet_layer* layer, vorna_data_stats* stats);
// The sums over the 17 media channels plus the running totals.
void vorna_data_get_totals(vorna_packet_layer* layer, vorna_data_totals* totals);
// Keeps the six counters of a totals record as the running totals.
void vorna_data_set_totals(vorna_packet_layer* layer, const vorna_data_totals* totals);
// QUIL_ERR_INVALID_ARG for a channel above 16.
QUIL_NODISCARD int32_t vorna_data_get_channel_stats(vorna_packet_layer* layer,
                                                    vorna_data_channel_stats* stats,
                                                    uint32_t channel);
void vorna_data_get_api_stats(vorna_packet_layer* layer, vorna_data_api_stats* stats);
// 0 to 100 from the smoothed round-trip time and the pings without reply.
uint32_t vorna_data_connection_quality(vorna_packet_layer* layer);

// ---- API statistics ---------------------------------------------------------------------
// Reads the sampling interval, the thresholds and the log switch from the settings and
// starts a new sampling.
void vorna_data_api_stats_configure(vorna_packet_layer* layer);
// Called with bw_mutex held for every received packet: at most once per sampling interval
// feeds the sinks and signals the statistics thread when a threshold was crossed.
void vorna_data_update_api_stats(vorna_packet_layer* layer);
// The statistics thread "Vorna-MgmtStats" and its event; the callback runs on that thread.
QUIL_NODISCARD int32_t vorna_data_stats_start(vorna_packet_layer* layer);
// False when the thread did not end within the stop grace (the application's callback holds
// it): the thread comes back to the layer's stop flag, so its handle and event stay, the layer
// must outlive it, and a later stop tries again.
bool vorna_data_stats_stop(vorna_packet_layer* layer);
// One pass of the statistics thread: waits up to wait_ms for the signal and calls the API
// statistics callback unless suppressed. QUIL_ERR_TIMEOUT when no signal came.
int32_t vorna_data_stats_poll(vorna_packet_layer* layer, uint32_t wait_ms);
void vorna_data_set_sink(vorna_packet_layer* layer, vorna_data_sink_kind kind,
                         vorna_data_stat_sink sink, uint32_t argument);
void vorna_data_set_api_stats_cback(vorna_packet_layer* layer, vorna_data_api_stats_cback callback,
                                    void* argument);

// ---- Wake-on-LAN ------------------------------------------------------------------------
enum : uint32_t { VORNA_MAGIC_PAYLOAD_SIZE = 102 };
// Six bytes 0xFF followed by sixteen copies of the MAC address.
void vorna_data_magic_payload(const uint8_t mac[6], uint8_t payload[VORNA_MAGIC_PAYLOAD_SIZE]);
// Sends the two Wake-on-LAN frames (directed broadcast, then the address) through `sender`;
// addresses in network order. QUIL_ERR_POOL_EMPTY without descriptors, else the sender's code.
QUIL_NODISCARD int32_t vorna_data_send_magic_frames(vorna_data_sender sender, void* argument,
                                                    const uint8_t source_mac[6],
                                                    const uint8_t target_mac[6], uint32_t local,
                                                    uint32_t subnet_mask, uint32_t target);

// ---- legacy audio receive service ---------------------------------------------------------
// The legacy audio decompression (the audio module's): decodes `length` bytes of stream
// `stream` into `out` (room for `capacity` bytes) and gives the sample bytes made, 0 when the
// codec is absent or the data holds none. A negative result is a failure.
typedef int32_t (*vorna_audio_decompress)(uint8_t stream, const uint8_t* data, uint32_t length,
                                          uint8_t* out, uint32_t capacity);
// Extracts the stream's raw data when the decompression made no samples; same contract.
typedef int32_t (*vorna_audio_extract)(uint8_t stream, const uint8_t* data, uint32_t length,
                                       uint8_t* out, uint32_t capacity);
struct vorna_audio_codec {
    vorna_audio_decompress decompress;  // null: no codec, 0 samples
    vorna_audio_extract extract;        // null: 0 samples
};
// Installs the audio module's codec (null: none).
void vorna_data_set_audio_codec(const vorna_audio_codec* codec);
enum : uint32_t { VORNA_AUDIO_HEADER_SIZE = 12, VORNA_AUDIO_SAMPLES_MAX = 1500 };
// The receive service of media channel 12 (vorna_data_rx_service): rewrites the received
// packet in place as {u16 2880, u16 sequence, 8 zero bytes} and the samples. A packet whose
// lengths do not add up, or whose samples would not fit its buffer, is delivered empty.
int32_t mgmt_vorna_data_rx_service_audio(void* argument, quil_desc* packet, quil_desc** out,
                                         uint32_t* scratch);
