// The data manager's packet layer: the media table of channels over which the media modules
// send and receive packets, the transmit path with windows, concatenation and retransmission,
// the receive path with duplicate, reorder and loss tracking and its acknowledgement state,
// the bandwidth control, and the transmit step that the transmit thread runs.
//
// Everything lives in one context, `vorna_packet_layer`, so that two layers can talk to each
// other over an in-memory link in tests. The process-wide data manager (quil_vorna_data_*)
// drives one of them. Times are the runtime clock's tick count (ms) unless said otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/runtime/desc.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "core/transport/media_packet.h"
#include "core/transport/packet_list.h"
#include "core/transport/packet_queue.h"

enum : uint32_t {
    VORNA_DATA_ROWS_MAX = 17,
    VORNA_DATA_ROWS = 11,
    VORNA_DATA_APP_QUEUE_DEPTH = 100,
    VORNA_DATA_APP_CHANNEL = 9,
    VORNA_DATA_IMAGING_CHANNEL = 2,
    VORNA_DATA_CONCAT_LIMIT = 1200,
    // Bounds of the media payload size. The largest leaves no AES-GCM pad, and its datagram
    // (56 bytes more: transport word, transport header, media header, trailer, tag) is the
    // largest the receive side takes into one large buffer. The smallest is the payload of the
    // smallest MTU the settings take (500): only a host's MTU goes below it, and slivers would
    // overrun the channels' queues.
    VORNA_DATA_PAYLOAD_MAX = 1500,
    VORNA_DATA_PAYLOAD_MIN = 396,
    VORNA_DATA_MAX_CONCAT = 5,
    VORNA_DATA_HISTORY = 200,
    VORNA_DATA_LOSS_SLOTS = 20,
    VORNA_DATA_LOSS_PENDING = 8,
    VORNA_NO_RTT_MS = 9999999,
    // The largest round-trip sample the estimator takes (about 74 hours): its estimate is kept
    // × 8 in a signed 32-bit value. A PONG echoing a value from longer ago counts as this.
    VORNA_MAX_RTT_MS = INT32_MAX / 8,
    // Transmit event group bits.
    VORNA_TX_BIT_APP = 0x2,  // an application message was queued
    VORNA_TX_BIT_QUEUE = 0x4,
    VORNA_TX_BIT_ACKED = 0x1000000,
    VORNA_TX_BIT_EARLY_ACK = 0x2000000,
    VORNA_TX_WAIT_BITS = 0x036F77F7,
    // Application packet types.
    VORNA_APP_TYPE_PING = 2,
    VORNA_APP_TYPE_PONG = 4,
    VORNA_APP_TYPE_LOSS = 8,
    VORNA_APP_TYPE_RATE = 64,
    VORNA_APP_TYPE_INVITE_OK = 0x200,
    VORNA_APP_TYPE_NO_ECN = 4096,
    // How long a consumer's send waits for room in a full transmit queue before it gives up.
    VORNA_DATA_SEND_WAIT_MS = 2000,
    // How long a connection reset waits for its last application packets to be sent.
    VORNA_DATA_APP_FLUSH_MS = 500,
};

// A result of the receive path: a packet of another type than INVITE_OK while waiting for it.
enum : int32_t { VORNA_DATA_ERR_WAITING_INVITE_OK = -519 };

// (argument, packet, out packet): may replace or drop the packet (null out ends the send).
typedef int32_t (*vorna_data_tx_service)(void* argument, quil_desc* packet, quil_desc** out);
// (argument, packet or null, out packet, scratch): one packet out per call, null when done.
typedef int32_t (*vorna_data_rx_service)(void* argument, quil_desc* packet, quil_desc** out,
                                         uint32_t* scratch);
typedef int32_t (*vorna_data_app_handler)(void* argument, uint32_t word_a, uint32_t word_b);
typedef void (*vorna_data_rx_callback)(void* argument, uint32_t queue_was_empty);
// Puts one built packet chain on the wire (the chain stays the caller's); *bytes: the bytes
// sent. The media transport's quil_vgmac_encrypt_and_send by default.
typedef int32_t (*vorna_data_sender)(void* argument, quil_desc* chain, uint32_t transport_word,
                                     uint32_t* bytes);
// (context, category, counter, value): sets a performance-monitor counter of the session.
// The performance-monitor counters the data manager sets in the network category.
enum : int32_t {
    VORNA_PERF_CATEGORY_NETWORK = 1,
    VORNA_PERF_ROUND_TRIP = 0,
    VORNA_PERF_RX_RATE = 2,
    VORNA_PERF_TX_RATE_LIMIT = 6,
    VORNA_PERF_CEILING = 7,
};
typedef void (*vorna_data_perf_counter)(void* context, int32_t category, int32_t counter,
                                        uint64_t value);

struct vorna_media_row {
    uint8_t channel;
    uint8_t reliable;
    uint8_t concatenate;
    uint8_t no_duplicate_check;
    uint8_t accept_out_of_order;
    uint32_t max_new;
    uint32_t max_retransmit;
    uint32_t priority;
    uint32_t classification;
    int32_t rx_depth;
    int32_t tx_depth;
    uint32_t ack_interval_ms;
    uint32_t retransmit_bit;
    uint32_t out_of_sequence_bit;
    uint32_t list_capacity;
    uint32_t window_parameter;  // low byte: the transmit window in packets
    quil_mgmt_vorna_data_queue rx_queue;
    quil_mgmt_vorna_data_queue tx_queue;
    vorna_data_tx_service tx_service;
    void* tx_service_argument;
    vorna_data_rx_service rx_service;
    void* rx_service_argument;
    vorna_data_app_handler app_handler;
    void* app_handler_argument;
    // The receive callback and its argument, read and set together under rx_callback_mutex.
    // The calls under way (from the receive path's one thread) are counted, so that a
    // deregistration can wait for them to end.
    std::mutex rx_callback_mutex;
    std::condition_variable rx_callback_idle;
    vorna_data_rx_callback rx_callback;
    void* rx_callback_argument;
    uint32_t rx_callback_calls;
    std::thread::id rx_callback_caller;
};

struct vorna_app_message {
    uint32_t type;
    uint32_t value;
};

struct vorna_tx_cb {
    uint64_t packets_sent;
    uint64_t packets_retransmitted;
    uint64_t bytes_sent;
    vorna_data_list retransmit_list;
    uint8_t initial_window;
    uint8_t window;
    uint8_t remaining;
    std::atomic<uint16_t> ack_base;
    std::atomic<uint16_t> last_ack_sent;  // read by the receive path
    std::atomic<uint16_t> next_seq;
    std::atomic<uint8_t> active;
    uint32_t out_of_sequence_bit;
    uint32_t last_ack_time;
    uint8_t concatenate;
    uint32_t concat_limit;
    // The retransmit timer: a one-shot deadline the transmit step checks.
    uint8_t timer_armed;
    uint32_t timer_deadline;
    // The retransmission report of the selective cycles: since when, and the counts then.
    uint8_t report_started;
    uint32_t report_start;
    uint64_t report_sent;
    uint64_t report_retransmitted;
    std::mutex app_mutex;
    vorna_app_message app_queue[VORNA_DATA_APP_QUEUE_DEPTH];
    uint32_t app_head;
    uint32_t app_count;
    uint8_t app_sending;                // a message taken off the queue is being sent
    std::condition_variable app_taken;  // told whenever a taken message was sent (or dropped)
};

struct vorna_loss_tracker {
    uint16_t in_order;
    uint16_t pending[VORNA_DATA_LOSS_PENDING];
    uint32_t count;
    int32_t lost_total;
};

struct vorna_rx_cb {
    uint32_t sequence_state;  // 0 in sequence, 1 out of sequence
    uint16_t reorder_window;
    std::atomic<uint16_t> expected;  // X
    vorna_loss_tracker loss;
    uint16_t duplicate_start;
    uint16_t duplicate_window;
    uint32_t duplicate_count;
    uint32_t first_duplicate_time;
    std::atomic<uint16_t> ack_floor;
    std::atomic<uint16_t> last_ack_received;  // read by the transmit thread
    std::atomic<uint8_t> out_of_sequence_notice;
    uint8_t out_of_sequence_count;
    std::atomic<uint8_t> prompt_ack;
    std::atomic<uint8_t> early_ack;
    std::atomic<uint8_t> early_count;
    std::atomic<uint8_t> active;
    uint64_t packets_received;
    uint64_t packets_lost;
    uint64_t bytes_received;
    uint32_t packets_dropped;
    uint32_t packets_malformed;  // inconsistent lengths
    std::atomic<uint8_t> waiting_invite_ok;
};

struct vorna_rate_estimator {
    uint64_t last_update_us;
    uint64_t accumulator;
    double smoothed;  // -1: none yet
    double previous;
    double previous2;
    double instantaneous;
};

struct vorna_tx_history {
    uint8_t started;
    uint64_t last_update_us;
    uint64_t accumulator;
    double smoothed;
    uint32_t count;
    uint32_t newest;
    double rate[VORNA_DATA_HISTORY];
    uint64_t time_us[VORNA_DATA_HISTORY];
};

struct vorna_bandwidth {
    uint32_t max_rtt;
    uint32_t last_rtt;
    double aged_min_rtt;
    int32_t srtt8;
    int32_t rttvar4;
    std::atomic<uint32_t> rto;  // read by both packet threads
    uint32_t last_sample_time;
    uint32_t sample_count;
    double loss_score;
    uint32_t last_decrease_time;
    uint32_t recovery_reference;
    uint32_t last_loss_update;
    uint32_t lost_since_report;
    uint32_t bytes_since_update;    // sent since the last loss update (wire bytes)
    uint32_t packets_since_update;  // datagrams sent since the last loss update
    uint64_t packet_accumulator;
    int32_t consecutive_overruns;
    uint32_t mild_overrun;
    uint8_t rate_notifications_off;
    double increase_threshold;
    double floor;
    double ceiling;
    double peer_limit;
    double active;
    double last_logged_active;
    double target;
    double smoothed_send;
    double highest_rx;
    double smoothed_highest_rx;
    double smoothed_loss;
    double smoothed_packets;
    double recovery;
    double segment_size;
    double latency_sensitivity_ms;
    double latency_overrun_ms;
    double loss_sensitivity;
    double min_rtt_aging_slew_rate;
    double fast_tx_rate;  // Mbit/s
    double average_tx_rate;
    double smoothed_active;
    double tx_rate_index;  // kB/s
    uint32_t loss_window_lost[VORNA_DATA_LOSS_SLOTS];
    uint32_t loss_window_sent[VORNA_DATA_LOSS_SLOTS];
    uint32_t loss_window_index;
    uint32_t loss_window_packets;
    uint32_t loss_window_pending_lost;
    double loss_ratio;
    double last_logged_tx_rate;
    uint32_t pings_without_reply;
    double current_rx_rate;
    double peak_rx_rate;
    // The media transport's transmit rate as last set (bytes per ms): short and long term.
    uint32_t tx_rate_short;
    uint32_t tx_rate_long;
};

// The transmit step's state between iterations.
struct vorna_tx_step_state {
    uint8_t pending;
    uint8_t ack_pending;
    uint32_t last_report;
    uint32_t last_ping_tick;
    uint32_t tick_count;
    uint32_t last_rate_measure;
    uint32_t last_bw_log;
    uint32_t last_rtt_log;
    uint64_t bytes_sent_snapshot;
};

// A statistics sink: (figure, argument), called at most once per sampling interval.
typedef void (*vorna_data_stat_sink)(uint32_t value, uint32_t argument);

struct vorna_data_api_stats {
    double previous_loss_ratio;
    double current_loss_ratio;
    double loss_threshold;
    uint32_t previous_rtt_ms;
    uint32_t current_rtt_ms;
    uint32_t rtt_threshold_ms;
};
typedef void (*vorna_data_api_stats_cback)(const vorna_data_api_stats* stats, void* argument);

enum vorna_data_sink_kind : uint32_t {
    VORNA_SINK_RTT = 0,
    VORNA_SINK_BYTES_RECEIVED = 1,
    VORNA_SINK_PACKETS_LOST = 2,
    VORNA_SINK_PACKETS_RECEIVED = 3,
    VORNA_SINK_COUNT = 4,
};

// The API statistics state (under bw_mutex unless atomic) and the statistics thread.
struct vorna_api_stats_state {
    uint32_t last_update_ms;
    uint32_t sampling_interval_ms;
    uint32_t rtt_threshold_ms;
    uint8_t log_updates;
    vorna_data_api_stats figures;  // the loss threshold as a fraction
    uint64_t received_at_update;
    uint64_t lost_at_update;
    vorna_data_stat_sink sinks[VORNA_SINK_COUNT];
    uint32_t sink_arguments[VORNA_SINK_COUNT];
    vorna_data_api_stats_cback callback;
    void* callback_argument;
    std::atomic<uint8_t> suppressed;
    quil_rtos_event event;  // bit 1: a threshold was crossed
    std::atomic<uint8_t> running;
    quil_rtos_thread thread;
};

struct vorna_packet_layer {
    vorna_protocol_cblk proto;  // the negotiated switches and reorder lists
    // Media over TCP: no acknowledgements and no reorder lists. Read by both packet threads.
    std::atomic<uint8_t> over_tcp;
    vorna_media_row rows[VORNA_DATA_ROWS_MAX];
    uint8_t row_count;
    vorna_tx_cb tx[VORNA_MEDIA_CHANNELS];
    vorna_rx_cb rx[VORNA_MEDIA_CHANNELS];
    std::atomic<uint32_t> priority_threshold;
    std::atomic<uint32_t> control_seq;
    uint64_t session_packets_sent;
    uint64_t session_bytes_sent;
    std::mutex bw_mutex;
    vorna_bandwidth bw;
    vorna_rate_estimator rx_rate;
    vorna_tx_history tx_history;
    vorna_tx_step_state step;
    uint32_t last_no_ecn_time;
    quil_rtos_event tx_events;
    vorna_data_sender sender;
    void* sender_argument;
    std::atomic<uint8_t> running;
    quil_rtos_thread tx_thread;
    // Held by the transmit thread while it plans its wait and while it runs a pass, never
    // while it waits. A reset and a change of the transport switch take it, so they never
    // meet a pass half way. Taken before bw_mutex.
    std::mutex tx_mutex;
    vorna_api_stats_state api;
    uint64_t running_totals[6];  // added to the session totals; under bw_mutex
    std::atomic<uint64_t> peer_reported_lost;
    // The transmit thread's periodic bandwidth and round-trip logs: switched on when a
    // connection is prepared and off at its reset, every log_interval_s seconds.
    std::atomic<uint8_t> periodic_logs;
    std::atomic<uint32_t> log_interval_s;
    // The session's performance-monitor counters, which the receive path feeds (the receive
    // rate); null: nobody is told.
    std::atomic<vorna_data_perf_counter> perf_counter;
    std::atomic<void*> perf_counter_context;
};

// ---- the layer ----------------------------------------------------------------------
// Creates the eleven rows, their queues and lists and the transmit event group; every
// channel inactive. QUIL_ERR_FAILURE when a queue or kernel object cannot be made.
QUIL_NODISCARD int32_t vorna_packet_layer_create(vorna_packet_layer* layer);
// Stops the transmit thread when started, releases every queued and held packet. False, with
// nothing released, when the statistics thread outlived its stop's grace: the layer must then
// stay until a later destroy finds that thread ended.
bool vorna_packet_layer_destroy(vorna_packet_layer* layer);
// Resets the control blocks for a new connection and purges the queues; waits for a pass of
// the transmit thread under way to end first.
void vorna_packet_layer_reset(vorna_packet_layer* layer);
// Switches the media between UDP and TCP between two passes of the transmit thread.
void vorna_packet_layer_set_over_tcp(vorna_packet_layer* layer, bool over_tcp);
void vorna_packet_layer_set_sender(vorna_packet_layer* layer, vorna_data_sender sender,
                                   void* argument);
// Where the layer reports its performance-monitor counters (null: nowhere). May be set while
// packets arrive when it had none: a reader that finds the function finds its context too.
void vorna_packet_layer_set_perf_counter(vorna_packet_layer* layer, vorna_data_perf_counter counter,
                                         void* context);

// Negotiated capabilities (local and peer flag both set) that decide which channels run.
struct vorna_media_capabilities {
    bool usb;
    bool usb_ohci;
    bool usb_ehci;
    bool usb_urb;  // both URB-transport flags set and transport version at least 1
    bool audio;
    bool legacy_audio_format;
    bool newer_audio_format;
    bool imaging;
    bool virtual_channels;
    bool unreliable_virtual_channels;
};
// Sets the transmit and receive active bytes of every channel; with selective
// acknowledgement over UDP gives active reliable rows a reorder list and frees the others'.
void vorna_packet_layer_set_media_activation(vorna_packet_layer* layer,
                                             const vorna_media_capabilities* caps, bool on);

// ---- handles and registrations (on a layer) -----------------------------------------
int32_t vorna_packet_layer_chan_handle(const vorna_packet_layer* layer, uint32_t channel);
QUIL_NODISCARD int32_t vorna_packet_layer_register_app_handler(vorna_packet_layer* layer,
                                                               uint32_t channel,
                                                               vorna_data_app_handler handler,
                                                               void* argument);
QUIL_NODISCARD int32_t vorna_packet_layer_register_rx_service(vorna_packet_layer* layer,
                                                              uint32_t channel,
                                                              vorna_data_rx_service service,
                                                              void* argument);
QUIL_NODISCARD int32_t vorna_packet_layer_register_tx_service(vorna_packet_layer* layer,
                                                              uint32_t channel,
                                                              vorna_data_tx_service service,
                                                              void* argument);
QUIL_NODISCARD int32_t vorna_packet_layer_deregister_rx_service(vorna_packet_layer* layer,
                                                                uint32_t channel);
QUIL_NODISCARD int32_t vorna_packet_layer_register_rx_callback(vorna_packet_layer* layer,
                                                               int32_t handle,
                                                               vorna_data_rx_callback callback,
                                                               void* argument);
// Returns once no call of the callback is under way, unless called from that call: the
// callback's argument may then be freed. A callback must not wait for a thread that
// deregisters it.
QUIL_NODISCARD int32_t vorna_packet_layer_deregister_rx_callback(vorna_packet_layer* layer,
                                                                 int32_t handle);
// Queues the descriptor that owns `buffer` for sending with a 56-bit tag. A buffer no
// descriptor owns is QUIL_ERR_NULL_PTR. Every other refusal releases the descriptor: a handle
// outside the table or a packet of more than one buffer QUIL_ERR_INVALID_ARG, an inactive
// channel QUIL_ERR_NOT_INIT, a queue that stays full QUIL_ERR_TIMEOUT.
QUIL_NODISCARD int32_t vorna_packet_layer_send(vorna_packet_layer* layer, int32_t handle,
                                               void* buffer, uint64_t tag);
// The next received payload: its data, length and tag; the caller frees the buffer with
// quil_desc_buffer_free. QUIL_ERR_POOL_EMPTY when nothing waits.
QUIL_NODISCARD int32_t vorna_packet_layer_recv(vorna_packet_layer* layer, int32_t handle,
                                               uint8_t** data, uint32_t* length, uint64_t* tag);
QUIL_NODISCARD int32_t vorna_packet_layer_peek(vorna_packet_layer* layer, int32_t handle,
                                               uint8_t** data, uint32_t* length, uint64_t* tag);
QUIL_NODISCARD int32_t vorna_packet_layer_queue_info(vorna_packet_layer* layer, int32_t handle,
                                                     int32_t* tx_free, int32_t* tx_used,
                                                     int32_t* rx_free, int32_t* rx_used);
// Queues an application packet {type, value} for media channel `channel`.
QUIL_NODISCARD int32_t vorna_packet_layer_send_app_packet(vorna_packet_layer* layer,
                                                          uint32_t channel, uint32_t type,
                                                          uint32_t value);
// Waits until the transmit thread has taken every application packet queued for `channel` and
// its send has ended (a channel switched off drops them), at most timeout_ms (steady clock: a
// bound for a stuck thread, not a protocol time).
// QUIL_OK at once when the thread is not running: whoever drives the passes takes the queue.
// QUIL_ERR_TIMEOUT when packets were still waiting at the bound.
QUIL_NODISCARD int32_t vorna_packet_layer_flush_app_queue(vorna_packet_layer* layer,
                                                          uint32_t channel, uint32_t timeout_ms);
// Stores the payload size as every channel's concatenation limit.
void vorna_packet_layer_set_mtu(vorna_packet_layer* layer, uint32_t payload);

// ---- transmit path ------------------------------------------------------------------
// One service pass of a row. *remaining: packets left queued (0 when the window is full);
// *ack_pending: the channel still owes the peer an acknowledgement.
QUIL_NODISCARD int32_t vorna_packet_layer_service_media(vorna_packet_layer* layer, uint32_t row,
                                                        bool retransmit_trigger,
                                                        uint32_t* remaining, uint8_t* ack_pending);
QUIL_NODISCARD int32_t vorna_packet_layer_service_app(vorna_packet_layer* layer, uint32_t row);
// Applies an acknowledgement received on `channel` (flags and selective byte of the packet,
// its payload for a stand-alone acknowledgement).
void vorna_packet_layer_update_received_acks(vorna_packet_layer* layer, uint8_t channel,
                                             uint16_t ack, uint8_t flags, uint8_t selective,
                                             const uint8_t* payload, uint32_t payload_length);

// ---- receive path -------------------------------------------------------------------
// Takes a received chain (header buffer at the first descriptor's buffer, data from offset
// 2) with its transport word, classification and bytes on the wire. The chain is always
// taken: queued, delivered or released.
int32_t vorna_packet_layer_rx_handler(vorna_packet_layer* layer, quil_desc* packet,
                                      uint32_t transport_word, uint32_t classification,
                                      uint32_t wire_bytes);
uint32_t vorna_loss_tracker_update(vorna_loss_tracker* tracker, uint16_t seq);
void vorna_sort_seq_nums_circular(uint16_t* slots, uint32_t count, uint16_t reference);

// ---- bandwidth control --------------------------------------------------------------
// The settings that tune the control, in their configured units; read when a connection opens.
struct vorna_bandwidth_tuning {
    uint32_t target_kbit;                 // vorna.device_bandwidth_target
    uint32_t increase_threshold_percent;  // vorna.device_bandwidth_increase_threshold
    uint32_t recovery_permille;           // vorna.bw_recovery
    uint32_t latency_sensitivity_ms;      // vorna.latency_sensitivity_threshold_ms
    uint32_t latency_overrun_ms;          // vorna.latency_overrun_threshold_ms
    uint32_t loss_sensitivity_ppm;        // vorna.loss_sensitivity_ppm
    uint32_t min_rtt_aging_slew_rate;     // vorna.min_rtt_aging_slew_rate (ms of age per ms)
    uint32_t rtt_compensation;            // vorna.bw_rtt_compensation: 0 ignores rate reports
};
// The compiled defaults of the settings above.
vorna_bandwidth_tuning vorna_bandwidth_default_tuning();
// Initial state for a connection; the tuning starts at the compiled defaults.
void vorna_bandwidth_init(vorna_packet_layer* layer, uint32_t limit_kbit, uint32_t floor_kbit);
void vorna_bandwidth_tune(vorna_bandwidth* bw, const vorna_bandwidth_tuning& tuning);
// Takes a PONG's echoed value; returns the round-trip time it gives (ms).
uint32_t vorna_bandwidth_rtt_sample(vorna_packet_layer* layer, uint32_t ping_value);
void vorna_bandwidth_on_rate_notification(vorna_packet_layer* layer, double rx_rate);
void vorna_bandwidth_on_loss(vorna_packet_layer* layer, uint32_t lost);
void vorna_bandwidth_clamp(vorna_bandwidth* bw);
// Ceiling from a configured limit in kbit/s: value / 8 clamped to 13..115200, 0 = 115200.
void vorna_bandwidth_set_ceiling(vorna_packet_layer* layer, uint32_t limit_kbit);
// A configured floor in kbit/s: value / 8 of 1 to 115199 replaces the floor, others are ignored.
void vorna_bandwidth_set_floor(vorna_packet_layer* layer, uint32_t floor_kbit);
void vorna_bandwidth_update_rx_rate(vorna_packet_layer* layer, uint32_t bytes);
void vorna_bandwidth_update_tx_history(vorna_packet_layer* layer, uint32_t bytes);
double vorna_bandwidth_tx_index_at_age(const vorna_packet_layer* layer, uint32_t age_ms);

// ---- transmit thread ----------------------------------------------------------------
// One iteration of the transmit thread after its wait, with the event bits it took (under
// tx_mutex).
void vorna_packet_layer_tx_step(vorna_packet_layer* layer, uint32_t bits);
// Starts / stops the thread that waits for events and runs the step.
QUIL_NODISCARD int32_t vorna_packet_layer_start_thread(vorna_packet_layer* layer);
void vorna_packet_layer_stop_thread(vorna_packet_layer* layer);

// ---- the process-wide data manager --------------------------------------------------
// Makes the process-wide layer and publishes it whole (the media transport's packet thread may
// already hand packets over).
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_init_layer();
// Unpublishes the layer: calls from now on act as before init (the receive handler releases
// the packet), and the close returns when every call that found the layer has ended, which a
// wait for queue room bounds. The layer stays alive for the exit. Not from a receive callback
// or handler: it would wait for itself.
void quil_mgmt_vorna_data_close_layer();
// Closes the layer as above, then frees it. A layer whose statistics thread outlives its stop
// (the application's callback holds it) is kept instead, and the next exit tries again.
void quil_mgmt_vorna_data_exit_layer();
// The published layer; null before init and from the close on.
vorna_packet_layer* quil_mgmt_vorna_data_layer();
int32_t quil_vorna_data_get_chan_handle(uint32_t channel);
// The media transport's receive callback (vgmac_rx_callback): hands the packet to the layer,
// or releases it when the data manager is not initialised.
int32_t quil_mgmt_vorna_data_rx_handler(quil_desc* chain, uint32_t transport_word,
                                        uint32_t classification, uint32_t length);
QUIL_NODISCARD int32_t quil_vorna_data_send(int32_t handle, void* buffer, uint64_t tag);
QUIL_NODISCARD int32_t quil_vorna_data_recv(int32_t handle, uint8_t** data, uint32_t* length,
                                            uint64_t* tag);
QUIL_NODISCARD int32_t quil_vorna_data_peek(int32_t handle, uint8_t** data, uint32_t* length,
                                            uint64_t* tag);
// The next received descriptor of a handle, taken off its receive queue; null when the queue
// is empty, the handle is outside the table or the data manager is not initialised.
quil_desc* quil_vorna_data_get_rx_queue_head(int32_t handle);
// The transmit queue of a handle (for a consumer that drops its oldest queued packet).
// QUIL_ERR_NOT_INIT before init, QUIL_ERR_INVALID_ARG for a handle outside the table or a
// null out-pointer.
QUIL_NODISCARD int32_t quil_vorna_data_get_tx_queue(int32_t handle,
                                                    quil_mgmt_vorna_data_queue** queue);

// Called with its argument and the new payload size (bytes) whenever the payload size changes.
typedef void (*quil_mgmt_vorna_data_mtu_cback)(void* argument, const uint32_t* payload);
enum : uint32_t { VORNA_DATA_CALLBACKS_MAX = 16 };
// Appends to the MTU-change list: QUIL_ERR_NOT_INIT before init, QUIL_ERR_NO_ROOM when 16
// are registered, QUIL_ERR_NULL_PTR for a null callback.
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_register_event_mtu_cback(
    quil_mgmt_vorna_data_mtu_cback callback, void* argument);
// Stores the payload size as every channel's concatenation limit and calls every MTU-change
// callback with it. QUIL_ERR_NOT_INIT before init, QUIL_ERR_INVALID_ARG (nothing changed) for
// a payload above VORNA_DATA_PAYLOAD_MAX.
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_set_mtu(uint32_t payload);

// The handle and registration operations of the process-wide data manager: QUIL_ERR_NOT_INIT
// before init, otherwise as the layer's own.
QUIL_NODISCARD int32_t quil_vorna_data_get_queue_info(int32_t handle, int32_t* tx_free,
                                                      int32_t* tx_used, int32_t* rx_free,
                                                      int32_t* rx_used);
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_register_rx_callback(int32_t handle,
                                                                 vorna_data_rx_callback callback,
                                                                 void* argument);
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_deregister_rx_callback(int32_t handle);
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_register_app_handler(uint32_t channel,
                                                                 vorna_data_app_handler handler,
                                                                 void* argument);
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_register_rx_service(uint32_t channel,
                                                                vorna_data_rx_service service,
                                                                void* argument);
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_register_tx_service(uint32_t channel,
                                                                vorna_data_tx_service service,
                                                                void* argument);
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_deregister_rx_service(uint32_t channel);
