// The compiled variable table, row by row, against a copy of every row kept here: row
// numbers, identifiers and clamping bounds are what stored settings, peers and change
// notifications rely on, and a slip in one row would otherwise pass the other tests, which
// read their expectations from the table itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/runtime/mgmt_env.h"

namespace {

// The default of the rows the manager fixes at start; the table text only says so.
constexpr const char kFixed[] = "special case: set in init routine";

struct Row {
    int32_t row;
    const char* name;
    uint32_t id;
    uint32_t type;
    int32_t attrA, attrB;
    bool configurable;
    uint32_t storeKind;
    bool clamped;             // store integers are clamped to [min, max]
    uint32_t min, max;        // recorded also where they are not enforced
    const char* defaultText;  // null: checked by the environment tests (a computed digest)
};

// clang-format off
constexpr Row kRows[] = {
    {1, "vorna.enable_ipv4", 1, MGMT_ENV_TYPE_UINT8, -1, -1, false, 0, false, 0u, 0u, "1"},
    {2, "vorna.enable_ipv6", 2, MGMT_ENV_TYPE_UINT8, -1, -1, false, 0, false, 0u, 0u, "0"},
    {3, "vorna.mac_addr", 3, MGMT_ENV_TYPE_ENET_ADDR, -1, -1, false, 0, false, 0u, 0u, kFixed},
    {4, "vorna.ip_address", 4, MGMT_ENV_TYPE_STRING, -1, 9, true, 2, false, 0u, 0u, "0.0.0.0"},
    {5, "vorna.address_given", 5, MGMT_ENV_TYPE_UINT32, -1, -1, false, 0, false, 0u, 0u, "0"},
    {6, "vorna.subnet_mask", 6, MGMT_ENV_TYPE_STRING, -1, -1, false, 0, false, 0u, 0u, "255.255.255.0"},
    {7, "vorna.gateway", 190, MGMT_ENV_TYPE_STRING, -1, -1, false, 2, false, 0u, 0u, "0.0.0.0"},
    {8, "vorna.network_connection_status", 191, MGMT_ENV_TYPE_STRING, -1, 9, false, 2, false, 0u, 0u, "none"},
    {9, "vorna.tcp_port", 7, MGMT_ENV_TYPE_UINT32, -1, -1, false, 0, false, 0u, 0u, "4172"},
    {10, "vorna.udp_port", 8, MGMT_ENV_TYPE_UINT32, -1, -1, false, 0, false, 0u, 0u, kFixed},
    {11, "vorna.external_udp_address", 9, MGMT_ENV_TYPE_STRING, -1, -1, false, 0, false, 0u, 0u, ""},
    {12, "vorna.external_udp_port", 10, MGMT_ENV_TYPE_UINT32, -1, -1, false, 0, false, 0u, 0u, "0"},
    {13, "vorna.language", 11, MGMT_ENV_TYPE_ENUM, -1, -1, false, 0, false, 0u, 0u, kFixed},
    {14, "vorna.session_timeout", 12, MGMT_ENV_TYPE_UINT32, -1, -1, true, 1, false, 0u, 0u, "60"},
    {15, "vorna.session_retry_timeout", 13, MGMT_ENV_TYPE_UINT32, 3, 1, true, 1, true, 0u, 120u, kFixed},
    {16, "vorna.session_type", 14, MGMT_ENV_TYPE_ENUM, -1, -1, false, 0, false, 0u, 0u, kFixed},
    {17, "vorna.connection_type", 15, MGMT_ENV_TYPE_ENUM, -1, -1, false, 0, false, 0u, 0u, kFixed},
    {18, "vorna.enable_quil2800", 16, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "1"},
    {19, "vorna.priority_level", 17, MGMT_ENV_TYPE_UINT32, 1, 2, true, 1, true, 0u, 4u, "2"},
    {20, "vorna.enable_usb", 18, MGMT_ENV_TYPE_UINT8, 2, 2, true, 1, true, 0u, 1u, "1"},
    {21, "vorna.max_link_rate", 19, MGMT_ENV_TYPE_UINT32, 1, 2, true, 1, false, 0u, 1000u, "1000000"},
    {22, "vorna.device_bandwidth_target", 20, MGMT_ENV_TYPE_UINT32, 1, 10, true, 1, false, 0u, 1000u, "0"},
    {23, "vorna.device_bandwidth_limit", 21, MGMT_ENV_TYPE_UINT32, 1, 10, true, 1, false, 0u, 1000u, "900000"},
    {24, "vorna.device_bandwidth_floor", 22, MGMT_ENV_TYPE_UINT32, 1, 10, true, 1, false, 0u, 1000u, "100"},
    {25, "vorna.latency_sensitivity_threshold_ms", 23, MGMT_ENV_TYPE_UINT32, 1, 2, true, 1, false, 0u, 5000u, "75"},
    {26, "vorna.latency_overrun_threshold_ms", 24, MGMT_ENV_TYPE_UINT32, 1, 2, true, 1, false, 0u, 5000u, "150"},
    {27, "vorna.loss_sensitivity_ppm", 25, MGMT_ENV_TYPE_UINT32, 1, 2, true, 1, false, 0u, 1000000u, "2000"},
    {28, "vorna.bw_recovery", 26, MGMT_ENV_TYPE_UINT32, 1, 2, true, 1, false, 0u, 1000000u, "1000"},
    {29, "vorna.bw_rtt_compensation", 27, MGMT_ENV_TYPE_UINT32, 1, 2, true, 1, true, 0u, 1u, "1"},
    {30, "vorna.min_rtt_aging_slew_rate", 28, MGMT_ENV_TYPE_UINT32, 3, 2, true, 1, true, 1u, 1000000u, "50"},
    {31, "vorna.device_bandwidth_increase_threshold", 29, MGMT_ENV_TYPE_UINT32, 1, 2, true, 1, false, 0u, 1000u, "75"},
    {32, "vorna.device_bandwidth_active_max_threshold", 30, MGMT_ENV_TYPE_UINT32, 1, 2, true, 1, false, 0u, 1000u, "110"},
    {33, "vorna.bandwidth_log_interval_sec", 31, MGMT_ENV_TYPE_UINT32, 1, 2, true, 1, false, 0u, 10000u, "60"},
    {34, "vorna.api_stats_log_updates", 32, MGMT_ENV_TYPE_UINT32, 2, 2, true, 1, false, 0u, 1u, "0"},
    {35, "vorna.api_stats_sampling_interval_ms", 33, MGMT_ENV_TYPE_UINT32, 2, 2, true, 1, false, 0u, 10000u, "1000"},
    {36, "vorna.api_stats_rtt_signal_threshold_ms", 34, MGMT_ENV_TYPE_UINT32, 2, 2, true, 1, false, 0u, 10000u, "150"},
    {37, "vorna.api_stats_packet_loss_signal_threshold_ppm", 35, MGMT_ENV_TYPE_UINT32, 2, 2, true, 1, false, 0u, 1000000u, "5000"},
    {38, "vorna.enable_set_topology", 36, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "1"},
    {39, "vorna.minimum_image_quality", 37, MGMT_ENV_TYPE_UINT8, 1, 10, true, 1, true, 20u, 100u, "40"},
    {40, "vorna.maximum_initial_image_quality", 38, MGMT_ENV_TYPE_UINT8, 1, 10, true, 1, true, 30u, 100u, "80"},
    {41, "vorna.maximum_frame_rate", 39, MGMT_ENV_TYPE_UINT8, 1, 10, true, 1, true, 0u, 120u, "60"},
    {42, "vorna.decoder_rate_estimate_gain", 40, MGMT_ENV_TYPE_UINT32, 1, 2, true, 1, true, 0u, 200u, "100"},
    {43, "vorna.decoder_rate_estimate_coeff_short_que_short_rtt", 241, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 20u, "9"},
    {44, "vorna.decoder_rate_estimate_coeff_short_que_long_rtt", 242, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 20u, "16"},
    {45, "vorna.decoder_rate_estimate_coeff_mid_que", 243, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 20u, "11"},
    {46, "vorna.decoder_rate_estimate_coeff_long_que", 244, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 20u, "7"},
    {47, "vorna.decoder_rate_estimate_speed_control", 245, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "1"},
    {48, "vorna.decoder_rate_estimate_speed_control_outstanding_datatag_num", 246, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 1u, 100u, "8"},
    {49, "vorna.decoder_rate_estimate_speed_control_down_step", 247, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 100u, "20"},
    {50, "vorna.decoder_rate_estimate_speed_control_up_step", 248, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 100u, "5"},
    {51, "vorna.decoder_watermark_size", 249, MGMT_ENV_TYPE_UINT8, 1, 1, true, 1, true, 0u, 100u, "5"},
    {52, "vorna.enable_progressive_build", 41, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "1"},
    {53, "vorna.enable_build_to_lossless", 42, MGMT_ENV_TYPE_UINT8, 1, 10, true, 1, true, 0u, 1u, "0"},
    {54, "vorna.build_to_lossless_target_sec", 43, MGMT_ENV_TYPE_UINT32, 1, 2, true, 1, true, 0u, 3600u, "30"},
    {55, "vorna.fast_change_threshold_ms", 44, MGMT_ENV_TYPE_UINT32, 1, 2, true, 1, true, 0u, 100000u, "150"},
    {56, "vorna.movie_detect_block_threshold", 45, MGMT_ENV_TYPE_UINT32, 1, 2, true, 1, true, 0u, 100000u, "32"},
    {57, "vorna.early_movie_detect_block_threshold", 46, MGMT_ENV_TYPE_UINT32, 1, 2, true, 1, true, 0u, 100000u, "100"},
    {58, "vorna.fast_change_decomp_delta", 47, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 100000u, "10"},
    {59, "vorna.max_lossy_bpp_per_mb", 48, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 100000u, "11"},
    {60, "vorna.enable_ly_text", 49, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "1"},
    {61, "vorna.enable_selective_img_pkt_retransmit", 50, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "1"},
    {62, "vorna.enable_new_color_coding", 51, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "1"},
    {63, "vorna.new_color_coding_codec_support", 52, MGMT_ENV_TYPE_UINT32, 3, 1, true, 1, false, 0u, 3u, "1"},
    {64, "vorna.new_color_coding_level", 53, MGMT_ENV_TYPE_UINT8, 3, 1, true, 1, true, 0u, 9u, "4"},
    {65, "vorna.enable_color_prefilter", 54, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "1"},
    {66, "vorna.enable_color_uncompressed", 55, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "0"},
    {67, "vorna.force_lossy_encoding", 56, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "0"},
    {68, "vorna.force_solid_text_blocks", 57, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "0"},
    {69, "vorna.enable_tile_based_image_caching", 58, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "1"},
    {70, "vorna.enforce_maximum_initial_image_quality", 59, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "0"},
    {71, "vorna.enable_video_quality_table", 60, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "1"},
    {72, "vorna.enable_decimation", 61, MGMT_ENV_TYPE_UINT8, 3, 2, true, 1, true, 0u, 1u, "1"},
    {73, "vorna.decimate_all", 62, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "0"},
    {74, "vorna.enable_tile_vertical_offset_caching", 63, MGMT_ENV_TYPE_UINT8, 3, 2, true, 1, true, 0u, 1u, "1"},
    {75, "vorna.image_cache_size", 64, MGMT_ENV_TYPE_UINT32, 1, 2, true, 1, true, 0u, 10000000u, "24000"},
    {76, "vorna.image_cache_size_mb", 65, MGMT_ENV_TYPE_UINT32, 2, 2, true, 1, true, 50u, 1024u, "105"},
    {77, "vorna.enable_temporal_image_caching", 66, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "1"},
    {78, "vorna.enable_client_temporal_image_caching", 67, MGMT_ENV_TYPE_UINT8, 2, 2, true, 1, true, 0u, 1u, "1"},
    {79, "vorna.frame_rate_vs_quality_factor", 68, MGMT_ENV_TYPE_UINT8, 3, 10, false, 1, true, 0u, 100u, "50"},
    {80, "vorna.frame_rate_vs_quality_factor_client", 69, MGMT_ENV_TYPE_UINT8, 3, 2, false, 1, true, 0u, 100u, "50"},
    {81, "vorna.use_client_img_settings", 70, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "0"},
    {82, "vorna.linux_frame_buffer", 71, MGMT_ENV_TYPE_STRING, 2, 2, true, 2, false, 0u, 1u, "/dev/fb0"},
    {83, "vorna.enable_direct_fb", 72, MGMT_ENV_TYPE_UINT8, 2, 2, true, 1, true, 0u, 1u, "1"},
    {84, "vorna.enable_vorna_video_1", 73, MGMT_ENV_TYPE_UINT8, 3, 2, true, 1, true, 0u, 1u, "1"},
    {85, "vorna.enable_vorna_video_2", 74, MGMT_ENV_TYPE_UINT8, 3, 2, true, 1, true, 0u, 1u, "1"},
    {86, "vorna.enable_vorna_video_3", 75, MGMT_ENV_TYPE_UINT8, 3, 2, true, 1, true, 0u, 1u, "1"},
    {87, "vorna.enable_hw_h264", 76, MGMT_ENV_TYPE_UINT8, 3, 2, true, 1, true, 0u, 1u, "1"},
    {88, "vorna.enable_sw_h264", 77, MGMT_ENV_TYPE_UINT8, 3, 2, true, 1, true, 0u, 1u, "0"},
    {89, "vorna.feature_flag_enable_codec_negotiation", 238, MGMT_ENV_TYPE_UINT8, 3, 2, true, 1, true, 0u, 1u, "1"},
    {90, "vorna.enable_h264", 239, MGMT_ENV_TYPE_UINT8, 3, 2, true, 1, true, 0u, 1u, "1"},
    {91, "vorna.enable_performance_manager", 240, MGMT_ENV_TYPE_UINT8, 2, 2, true, 1, false, 0u, 0u, "0"},
    {92, "vorna.show_image_cache_hits", 78, MGMT_ENV_TYPE_UINT8, 2, 2, true, 1, true, 0u, 1u, "0"},
    {93, "vorna.show_decimated", 79, MGMT_ENV_TYPE_UINT32, 2, 2, true, 1, true, 0u, 1u, "0"},
    {94, "vorna.invert_lossy_image", 80, MGMT_ENV_TYPE_UINT8, 2, 2, true, 1, true, 0u, 1u, "0"},
    {95, "vorna.fb_snapshot_interval_secs", 81, MGMT_ENV_TYPE_UINT32, 1, 2, true, 1, false, 0u, 1u, "0"},
    {96, "vorna.enable_dsp", 82, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "0"},
    {97, "vorna.max_pixel_decode_rate", 83, MGMT_ENV_TYPE_UINT32, 2, 1, true, 1, false, 0u, 0u, "50000"},
    {98, "vorna.enable_vorna_over_udp", 84, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "1"},
    {99, "vorna.enable_vorna_over_ip", 85, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "0"},
    {100, "vorna.enable_vorna_over_tcp", 86, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "0"},
    {101, "vorna.mtu_size", 87, MGMT_ENV_TYPE_UINT32, 1, 2, true, 1, true, 500u, 1500u, "1200"},
    {102, "vorna.netcongestion_detect_msec", 88, MGMT_ENV_TYPE_UINT32, 2, 10, true, 1, true, 3000u, 60000u, "6000"},
    {103, "vorna.usb_auth_table", 89, MGMT_ENV_TYPE_STRING, 2, 4, true, 2, false, 0u, 0u, "NOT_CONFIGURED"},
    {104, "vorna.usb_unauth_table", 90, MGMT_ENV_TYPE_STRING, 2, 4, true, 2, false, 0u, 0u, "NOT_CONFIGURED"},
    {105, "vorna.enable_aes_128_gcm", 91, MGMT_ENV_TYPE_UINT8, 1, 2, false, 1, true, 1u, 1u, "1"},
    {106, "vorna.enable_aes_256_gcm", 92, MGMT_ENV_TYPE_UINT8, 1, 2, false, 1, true, 1u, 1u, "1"},
    {107, "vorna.enable_null_encryption", 93, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "1"},
    {108, "vorna.enable_fips_mode", 94, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "0"},
    {109, "vorna.ssig_xml_output_to_xml_transfer_log", 97, MGMT_ENV_TYPE_UINT8, 3, 1, true, 1, true, 0u, 1u, "0"},
    {110, "vorna.ssl_cert_type", 98, MGMT_ENV_TYPE_UINT8, 1, 1, true, 1, true, 0u, 3u, "0"},
    {111, "vorna.ssl_cert_min_key_length", 99, MGMT_ENV_TYPE_UINT32, 1, 1, true, 1, true, 1024u, 4096u, "1024"},
    {112, "vorna.ssl_disable_aes_128", 100, MGMT_ENV_TYPE_UINT8, 3, 1, true, 1, true, 0u, 1u, "0"},
    {113, "vorna.view_security_setting", 101, MGMT_ENV_TYPE_UINT8, 2, 1, true, 1, true, 0u, 2u, "1"},
    {114, "vorna.ssl_cert_deny_legacy_connections", 102, MGMT_ENV_TYPE_UINT8, 1, 1, true, 1, true, 0u, 1u, "0"},
    {115, "vorna.ssl_cert_force_suite_b", 104, MGMT_ENV_TYPE_UINT8, 1, 1, true, 1, true, 0u, 1u, "0"},
    {116, "vorna.default_target_sni", 105, MGMT_ENV_TYPE_STRING, 3, 1, true, 2, false, 0u, 0u, "vorna-default-sni"},
    {117, "vorna.default_vcs_sni", 106, MGMT_ENV_TYPE_STRING, 3, 1, true, 2, false, 0u, 0u, "vorna-default-vcs-sni"},
    {118, "vorna.ask_clients_to_use_vcs_sni", 107, MGMT_ENV_TYPE_UINT8, 1, 1, true, 1, true, 0u, 1u, "0"},
    {119, "vorna.cert_store_name", 108, MGMT_ENV_TYPE_STRING, 3, 1, true, 2, false, 0u, 0u, "MY"},
    {120, "vorna.ca_cert_store_name", 109, MGMT_ENV_TYPE_STRING, 3, 1, true, 2, false, 0u, 0u, "ROOT"},
    {121, "vorna.ca_cert_folder_path", 110, MGMT_ENV_TYPE_STRING, 3, 1, true, 2, false, 0u, 0u, "Windows default value to be defined"},
    {122, "vorna.cert_subject_substring", 111, MGMT_ENV_TYPE_STRING, 3, 1, true, 2, false, 0u, 0u, ""},
    {123, "vorna.cert_friendly_name", 112, MGMT_ENV_TYPE_STRING, 3, 1, true, 2, false, 0u, 0u, ""},
    {124, "vorna.enable_transport_hdr", 113, MGMT_ENV_TYPE_UINT8, 3, 2, true, 1, true, 0u, 1u, "1"},
    {125, "vorna.transport_session_priority", 114, MGMT_ENV_TYPE_UINT8, 3, 2, true, 1, true, 1u, 4u, "4"},
    {126, "vorna.enable_verify_transport_hdr", 115, MGMT_ENV_TYPE_UINT8, 3, 2, true, 1, true, 0u, 1u, "0"},
    {127, "vorna.enable_uvchan", 116, MGMT_ENV_TYPE_UINT8, 3, 2, true, 1, true, 0u, 1u, "1"},
    {128, "vorna.enable_audio", 117, MGMT_ENV_TYPE_UINT8, 2, 2, true, 1, true, 0u, 1u, "1"},
    {129, "vorna.enable_opus", 118, MGMT_ENV_TYPE_UINT32, 3, 10, true, 1, false, 0u, 1u, "1"},
    {130, "vorna.enable_opus_in", 252, MGMT_ENV_TYPE_UINT32, 3, 1, true, 1, false, 0u, 1u, "1"},
    {131, "vorna.audio_bandwidth_limit", 119, MGMT_ENV_TYPE_UINT32, 1, 10, true, 1, false, 0u, 0u, "500"},
    {132, "vorna.enable_console_access", 120, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 2u, "2"},
    {133, "vorna.disable_console_input", 121, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 2u, "2"},
    {134, "vorna.enable_input_language_sync", 122, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "0"},
    {135, "vorna.CAD_insert_substitution_scan_code", 123, MGMT_ENV_TYPE_UINT32, 1, 2, true, 1, false, 0u, 1u, "338"},
    {136, "vorna.disable_cad", 124, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "0"},
    {137, "vorna.disable_cursor_jumping", 125, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "0"},
    {138, "vorna.num_cursor_jumping_historical_points", 126, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 10u, 60u, "60"},
    {139, "vorna.enable_legacy_relative_mouse", 127, MGMT_ENV_TYPE_UINT8, 2, 1, true, 1, true, 0u, 1u, "0"},
    {140, "vorna.enable_relative_mouse", 128, MGMT_ENV_TYPE_UINT8, 2, 1, true, 1, true, 0u, 1u, "0"},
    {141, "vorna.disable_runtime_desktop_detection", 129, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 1u, "0"},
    {142, "vorna.enable_touch_input", 130, MGMT_ENV_TYPE_UINT8, 1, 2, true, 1, true, 0u, 2u, "2"},
    {143, "vorna.enable_console_disconnect", 131, MGMT_ENV_TYPE_UINT8, 1, 1, true, 1, true, 0u, 1u, "0"},
    {144, "vorna.soft_server_path", 132, MGMT_ENV_TYPE_STRING, 1, 1, true, 2, false, 0u, 0u, ""},
    {145, "vorna.quil2_server_path", 133, MGMT_ENV_TYPE_STRING, 1, 1, true, 2, false, 0u, 0u, ""},
    {146, "AgentDLL", 134, MGMT_ENV_TYPE_STRING, 1, 1, true, 2, false, 0u, 0u, ""},
    {147, "vorna.linux_lib_path", 135, MGMT_ENV_TYPE_STRING, 1, 1, true, 2, false, 0u, 0u, ""},
    {148, "vorna.tcpport", 136, MGMT_ENV_TYPE_UINT32, 1, 4, true, 1, false, 0u, 0u, "4172"},
    {149, "vorna.tcpport_range", 137, MGMT_ENV_TYPE_UINT32, 1, 4, true, 1, true, 0u, 10000u, "10000"},
    {150, "vorna.udpport", 138, MGMT_ENV_TYPE_UINT32, 1, 4, true, 1, false, 0u, 0u, "4172"},
    {151, "vorna.udpport_range", 139, MGMT_ENV_TYPE_UINT32, 1, 4, true, 1, true, 0u, 10000u, "10000"},
    {152, "vorna.client_udpport", 140, MGMT_ENV_TYPE_UINT32, 2, 4, true, 1, false, 0u, 0u, "50002"},
    {153, "vorna.client_udpport_range", 141, MGMT_ENV_TYPE_UINT32, 2, 4, true, 1, true, 0u, 4096u, "4096"},
    {154, "vorna.client_use_os_udpport", 142, MGMT_ENV_TYPE_UINT8, 2, 4, true, 1, true, 0u, 1u, "0"},
    {155, "vorna.enable_vchan", 143, MGMT_ENV_TYPE_UINT8, 3, 1, true, 1, true, 0u, 3u, "1"},
    {156, "vorna.vchan_auth_list", 144, MGMT_ENV_TYPE_STRING, 3, 1, true, 2, false, 0u, 0u, ""},
    {157, "vorna.vchan_unauth_list", 145, MGMT_ENV_TYPE_STRING, 3, 1, true, 2, false, 0u, 0u, ""},
    {158, "vorna.vchan_datagram_log_enable", 146, MGMT_ENV_TYPE_UINT8, 3, 1, true, 1, true, 0u, 1u, "0"},
    {159, "vorna.vchan_datagram_log_num_bytes", 147, MGMT_ENV_TYPE_UINT32, 3, 1, true, 1, false, 0u, 0u, "32"},
    {160, "vorna.vchan_datagram_log_name", 148, MGMT_ENV_TYPE_STRING, 3, 1, true, 2, false, 0u, 0u, ""},
    {161, "vorna.vchan_callback_log_timeout", 149, MGMT_ENV_TYPE_UINT32, 3, 1, true, 1, false, 0u, 0u, "20"},
    {162, "vorna.vchan_plugin_signature_verification", 257, MGMT_ENV_TYPE_UINT8, 3, 1, true, 1, true, 0u, 1u, "0"},
    {163, "vorna.vchan_plugin_signature_verification_exception_list", 258, MGMT_ENV_TYPE_STRING, 3, 1, true, 2, false, 0u, 0u, ""},
    {164, "vorna.enable_vchan_compression", 150, MGMT_ENV_TYPE_UINT8, 3, 1, true, 1, true, 0u, 1u, "1"},
    {165, "vorna.vchan_default_compression_level", 151, MGMT_ENV_TYPE_UINT8, 3, 1, true, 1, true, 0u, 9u, "3"},
    {166, "vorna.quil2800_debug_flags", 153, MGMT_ENV_TYPE_UINT32, 3, 4, true, 1, false, 0u, 0u, "0"},
    {167, "vorna.quil2800_update_complete_timeout", 154, MGMT_ENV_TYPE_UINT32, 1, 4, true, 1, false, 0u, 0u, "5"},
    {168, "vorna.quil2800_log_level", 155, MGMT_ENV_TYPE_UINT32, 1, 4, true, 1, false, 0u, 0u, "1"},
    {169, "vorna.enable_perf_mon", 156, MGMT_ENV_TYPE_UINT8, 3, 2, true, 1, true, 0u, 1u, "0"},
    {170, "vorna.enable_perf_mon_internal", 157, MGMT_ENV_TYPE_UINT8, 3, 2, true, 1, true, 0u, 1u, "0"},
    {171, "vorna.enable_selective_ack", 158, MGMT_ENV_TYPE_UINT8, 3, 1, true, 1, true, 0u, 1u, "1"},
    {172, "vorna.periodic_traceroute_interval", 159, MGMT_ENV_TYPE_UINT32, 3, 1, true, 1, false, 0u, 0u, "0"},
    {173, "vorna.server_statistics_interval_seconds", 160, MGMT_ENV_TYPE_UINT32, 1, 2, true, 1, false, 0u, 0u, "5"},
    {174, "vorna.temporal_caching_debug_flags", 161, MGMT_ENV_TYPE_UINT32, 3, 4, true, 1, false, 0u, 0u, "0"},
    {175, "vorna.desc_snapshot_period", 162, MGMT_ENV_TYPE_UINT32, 3, 1, true, 1, true, 10u, 999u, "60"},
    {176, "vorna.desc_snapshot_over_age", 163, MGMT_ENV_TYPE_UINT32, 3, 1, true, 1, true, 2u, 20u, "5"},
    {177, "vorna.codec_indicator", 251, MGMT_ENV_TYPE_UINT8, 2, 2, true, 1, true, 0u, 2u, "2"},
    {178, "vorna.maximum_avsync_latency", 253, MGMT_ENV_TYPE_UINT32, 2, 2, true, 1, true, 0u, 500u, "300"},
    {179, "vorna.maximum_avsync_fps", 254, MGMT_ENV_TYPE_UINT32, 2, 1, false, 1, true, 1u, 120u, "60"},
    {180, "vorna.enable_syslog_output", 164, MGMT_ENV_TYPE_UINT8, 2, 1, true, 1, true, 0u, 1u, "0"},
    {181, "vorna.enable_stdio_output", 165, MGMT_ENV_TYPE_UINT8, 2, 1, true, 1, true, 0u, 1u, "0"},
    {182, "vorna.enable_log_file_output", 166, MGMT_ENV_TYPE_UINT8, 2, 1, true, 1, true, 0u, 1u, "1"},
    {183, "vorna.enable_standalone_arbiter_log", 167, MGMT_ENV_TYPE_UINT8, 1, 1, true, 1, true, 0u, 1u, "1"},
    {184, "vorna.standalone_arbiter_log_path", 168, MGMT_ENV_TYPE_STRING, 1, 1, true, 2, false, 0u, 0u, "ZAzezu\\VDM\\logs\\"},
    {185, "vorna.usb_allow_hid_redirect", 176, MGMT_ENV_TYPE_UINT8, 2, 1, true, 1, true, 0u, 1u, "0"},
    {186, "vorna.usb_allow_unsupported_device", 177, MGMT_ENV_TYPE_UINT8, 2, 1, true, 1, true, 0u, 1u, "1"},
    {187, "vorna.enable_zazezu", 255, MGMT_ENV_TYPE_UINT32, 2, 1, true, 1, true, 0u, 1u, "0"},
    {188, "vorna.part_number", 181, MGMT_ENV_TYPE_STRING, 2, 1, false, 0, false, 0u, 0u, ""},
    {189, "vorna.broker_address", 182, MGMT_ENV_TYPE_STRING, 2, 9, false, 0, false, 0u, 0u, ""},
    {190, "vorna.auto_logon_username", 183, MGMT_ENV_TYPE_STRING, 2, 9, false, 0, false, 0u, 0u, ""},
    {191, "vorna.auto_logon_password", 184, MGMT_ENV_TYPE_STRING, 2, 9, false, 0, false, 0u, 0u, ""},
    {192, "vorna.auto_logon_domain", 185, MGMT_ENV_TYPE_STRING, 2, 9, false, 0, false, 0u, 0u, ""},
    {193, "vorna.desktop_name_to_select", 186, MGMT_ENV_TYPE_STRING, 2, 9, false, 0, false, 0u, 0u, ""},
    {194, "vorna.event_enhanced_log_cat", 188, MGMT_ENV_TYPE_ENUM, 2, 9, false, 0, false, 0u, 0u, "0"},
    {195, "vorna.enable_dhcp", 192, MGMT_ENV_TYPE_UINT8, 2, 9, false, 0, false, 0u, 0u, "1"},
    {196, "vorna.primary_dns", 193, MGMT_ENV_TYPE_STRING, 2, 9, false, 0, false, 0u, 0u, "255.255.255.0"},
    {197, "vorna.secondary_dns", 194, MGMT_ENV_TYPE_STRING, 2, 9, false, 0, false, 0u, 0u, "255.255.255.0"},
    {198, "vorna.domain_name", 195, MGMT_ENV_TYPE_STRING, 2, 9, false, 0, false, 0u, 0u, ""},
    {199, "vorna.organization_id", 197, MGMT_ENV_TYPE_STRING, 2, 9, false, 0, false, 0u, 0u, ""},
    {200, "vorna.session_disconnect_hotkey_mode", 198, MGMT_ENV_TYPE_ENUM, 2, 9, false, 0, false, 0u, 0u, "0"},
    {201, "vorna.osd_mouse_scale", 200, MGMT_ENV_TYPE_UINT32, 2, 9, false, 0, false, 0u, 0u, "75"},
    {202, "vorna.osd_kbd_repeat_delay", 201, MGMT_ENV_TYPE_UINT32, 2, 9, false, 0, false, 0u, 0u, "30"},
    {203, "vorna.osd_kbd_repeat_rate", 202, MGMT_ENV_TYPE_UINT32, 2, 9, false, 0, false, 0u, 0u, "35"},
    {204, "vorna.visible_cursor", 203, MGMT_ENV_TYPE_ENUM, 2, 9, false, 0, false, 0u, 0u, "0"},
    {205, "vorna.serial_number", 204, MGMT_ENV_TYPE_STRING, 2, 9, false, 0, false, 0u, 0u, ""},
    {206, "vorna.keyboard_layout", 205, MGMT_ENV_TYPE_ENUM, 2, 9, false, 0, false, 0u, 0u, "0"},
    {207, "vorna.osd_screen_saver_timeout", 207, MGMT_ENV_TYPE_UINT32, 2, 9, false, 0, false, 0u, 0u, "300"},
    {208, "vorna.ntp_host", 209, MGMT_ENV_TYPE_STRING, 2, 9, false, 0, false, 0u, 0u, ""},
    {209, "vorna.ntp_port", 210, MGMT_ENV_TYPE_UINT16, 2, 9, false, 0, false, 0u, 0u, "123"},
    {210, "vorna.ntp_query_interval", 211, MGMT_ENV_TYPE_UINT32, 2, 9, false, 0, false, 0u, 0u, "86400"},
    {211, "vorna.time_zone_name", 212, MGMT_ENV_TYPE_STRING, 2, 9, false, 0, false, 0u, 0u, "Europe/London"},
    {212, "vorna.enable_dst", 213, MGMT_ENV_TYPE_UINT8, 2, 9, false, 0, false, 0u, 0u, "0"},
    {213, "vorna.enable_web_interface", 215, MGMT_ENV_TYPE_UINT8, 2, 9, false, 0, false, 0u, 0u, "1"},
    {214, "vorna.enable_password_protection", 216, MGMT_ENV_TYPE_UINT8, 2, 9, false, 0, false, 0u, 0u, "1"},
    {215, "vorna.vorna_device_name", 217, MGMT_ENV_TYPE_STRING, 2, 9, false, 0, false, 0u, 0u, ""},
    {216, "vorna.vorna_device_description", 218, MGMT_ENV_TYPE_STRING, 2, 9, false, 0, false, 0u, 0u, ""},
    {217, "vorna.hardware_version", 220, MGMT_ENV_TYPE_STRING, 2, 9, false, 0, false, 0u, 0u, ""},
    {218, "vorna.unique_id", 221, MGMT_ENV_TYPE_STRING, 2, 9, false, 0, false, 0u, 0u, ""},
    {219, "vorna.peer_address", 222, MGMT_ENV_TYPE_STRING, 2, 9, false, 0, false, 0u, 0u, ""},
    {220, "vorna.generic_tag", 223, MGMT_ENV_TYPE_STRING, 2, 9, false, 0, false, 0u, 0u, ""},
    {221, "vorna.fqdn", 224, MGMT_ENV_TYPE_STRING, 2, 9, false, 0, false, 0u, 0u, ""},
    {222, "vorna.wifi_master_setting", 227, MGMT_ENV_TYPE_ENUM, 2, 9, false, 0, false, 0u, 0u, "0"},
    {223, "vorna.vdm_server_address_cache_mode", 231, MGMT_ENV_TYPE_ENUM, 2, 9, false, 0, false, 0u, 0u, "0"},
    {224, "vorna.banner_mode", 236, MGMT_ENV_TYPE_ENUM, 2, 9, false, 0, false, 0u, 0u, "0"},
    {225, "vorna.banner_hash", 237, MGMT_ENV_TYPE_STRING, 2, 9, false, 0, false, 0u, 0u, nullptr},
    {226, "vorna.image_codec_settings", 250, MGMT_ENV_TYPE_STRING, 2, 1, true, 2, false, 0u, 0u, "{}"},
};
// clang-format on

TEST(EnvTable, EveryRowIsTheOnePublished) {
    static_assert(sizeof kRows / sizeof kRows[0] == 226);
    const mgmt_env_lookup_entry* table = mgmt_env_lookup_table();
    for (const Row& expected : kRows) {
        const mgmt_env_lookup_entry& row = table[expected.row];
        SCOPED_TRACE(std::to_string(expected.row) + " " + expected.name);
        EXPECT_STREQ(row.name, expected.name);
        EXPECT_EQ(row.id, expected.id);
        EXPECT_EQ(row.type, expected.type);
        EXPECT_EQ(row.attr_a, expected.attrA);
        EXPECT_EQ(row.attr_b, expected.attrB);
        EXPECT_EQ(row.configurable, expected.configurable ? 2u : 1u);
        EXPECT_EQ(row.store_kind, expected.storeKind);
        EXPECT_EQ(row.range_check == 2, expected.clamped);
        EXPECT_EQ(row.min, expected.min);
        EXPECT_EQ(row.max, expected.max);
        if (expected.defaultText != nullptr) {
            EXPECT_STREQ(row.default_text, expected.defaultText);
        }
    }
}

}  // namespace
