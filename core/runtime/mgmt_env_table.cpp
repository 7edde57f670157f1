// The compiled table of configuration variables. Row order is fixed: rows are the indexes
// that lookups return, that address the value slots and that change notifications carry.
#include "core/runtime/mgmt_env.h"

#include "platform/code_signature.h"

namespace {

// Columns: name, id, type, attribute A, attribute B, configurable (2 yes, 1 no), store kind
// (1 integer, 2 text, 0 none), range check (2 clamp), min, max, reserved, default text.
// One row per line, as the rows are numbered.
// clang-format off
constexpr mgmt_env_lookup_entry kTable[] = {
    {"???", 0, MGMT_ENV_TYPE_UNDEFINED, 0, 0, 0, 0, 0, 0u, 0u, 0, "undefined"},  // 0
    {"vorna.enable_ipv4", 1, MGMT_ENV_TYPE_UINT8, -1, -1, 1, 0, 1, 0u, 0u, 0, "1"},  // 1
    {"vorna.enable_ipv6", 2, MGMT_ENV_TYPE_UINT8, -1, -1, 1, 0, 1, 0u, 0u, 0, "0"},  // 2
    {"vorna.mac_addr", 3, MGMT_ENV_TYPE_ENET_ADDR, -1, -1, 1, 0, 1, 0u, 0u, 0, "special case: set in init routine"},  // 3
    {"vorna.ip_address", 4, MGMT_ENV_TYPE_STRING, -1, 9, 2, 2, 1, 0u, 0u, 0, "0.0.0.0"},  // 4
    {"vorna.address_given", 5, MGMT_ENV_TYPE_UINT32, -1, -1, 1, 0, 1, 0u, 0u, 0, "0"},  // 5
    {"vorna.subnet_mask", 6, MGMT_ENV_TYPE_STRING, -1, -1, 1, 0, 1, 0u, 0u, 0, "255.255.255.0"},  // 6
    {"vorna.gateway", 190, MGMT_ENV_TYPE_STRING, -1, -1, 1, 2, 1, 0u, 0u, 0, "0.0.0.0"},  // 7
    {"vorna.network_connection_status", 191, MGMT_ENV_TYPE_STRING, -1, 9, 1, 2, 1, 0u, 0u, 0, "none"},  // 8
    {"vorna.tcp_port", 7, MGMT_ENV_TYPE_UINT32, -1, -1, 1, 0, 1, 0u, 0u, 0, "4172"},  // 9
    {"vorna.udp_port", 8, MGMT_ENV_TYPE_UINT32, -1, -1, 1, 0, 1, 0u, 0u, 0, "special case: set in init routine"},  // 10
    {"vorna.external_udp_address", 9, MGMT_ENV_TYPE_STRING, -1, -1, 1, 0, 1, 0u, 0u, 0, ""},  // 11
    {"vorna.external_udp_port", 10, MGMT_ENV_TYPE_UINT32, -1, -1, 1, 0, 1, 0u, 0u, 0, "0"},  // 12
    {"vorna.language", 11, MGMT_ENV_TYPE_ENUM, -1, -1, 1, 0, 1, 0u, 0u, 0, "special case: set in init routine"},  // 13
    {"vorna.session_timeout", 12, MGMT_ENV_TYPE_UINT32, -1, -1, 2, 1, 1, 0u, 0u, 0, "60"},  // 14
    {"vorna.session_retry_timeout", 13, MGMT_ENV_TYPE_UINT32, 3, 1, 2, 1, 2, 0u, 120u, 0, "special case: set in init routine"},  // 15
    {"vorna.session_type", 14, MGMT_ENV_TYPE_ENUM, -1, -1, 1, 0, 1, 0u, 0u, 0, "special case: set in init routine"},  // 16
    {"vorna.connection_type", 15, MGMT_ENV_TYPE_ENUM, -1, -1, 1, 0, 1, 0u, 0u, 0, "special case: set in init routine"},  // 17
    {"vorna.enable_quil2800", 16, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 18
    {"vorna.priority_level", 17, MGMT_ENV_TYPE_UINT32, 1, 2, 2, 1, 2, 0u, 4u, 0, "2"},  // 19
    {"vorna.enable_usb", 18, MGMT_ENV_TYPE_UINT8, 2, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 20
    {"vorna.max_link_rate", 19, MGMT_ENV_TYPE_UINT32, 1, 2, 2, 1, 1, 0u, 1000u, 0, "1000000"},  // 21
    {"vorna.device_bandwidth_target", 20, MGMT_ENV_TYPE_UINT32, 1, 10, 2, 1, 1, 0u, 1000u, 0, "0"},  // 22
    {"vorna.device_bandwidth_limit", 21, MGMT_ENV_TYPE_UINT32, 1, 10, 2, 1, 1, 0u, 1000u, 0, "900000"},  // 23
    {"vorna.device_bandwidth_floor", 22, MGMT_ENV_TYPE_UINT32, 1, 10, 2, 1, 1, 0u, 1000u, 0, "100"},  // 24
    {"vorna.latency_sensitivity_threshold_ms", 23, MGMT_ENV_TYPE_UINT32, 1, 2, 2, 1, 1, 0u, 5000u, 0, "75"},  // 25
    {"vorna.latency_overrun_threshold_ms", 24, MGMT_ENV_TYPE_UINT32, 1, 2, 2, 1, 1, 0u, 5000u, 0, "150"},  // 26
    {"vorna.loss_sensitivity_ppm", 25, MGMT_ENV_TYPE_UINT32, 1, 2, 2, 1, 1, 0u, 1000000u, 0, "2000"},  // 27
    {"vorna.bw_recovery", 26, MGMT_ENV_TYPE_UINT32, 1, 2, 2, 1, 1, 0u, 1000000u, 0, "1000"},  // 28
    {"vorna.bw_rtt_compensation", 27, MGMT_ENV_TYPE_UINT32, 1, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 29
    {"vorna.min_rtt_aging_slew_rate", 28, MGMT_ENV_TYPE_UINT32, 3, 2, 2, 1, 2, 1u, 1000000u, 0, "50"},  // 30
    {"vorna.device_bandwidth_increase_threshold", 29, MGMT_ENV_TYPE_UINT32, 1, 2, 2, 1, 1, 0u, 1000u, 0, "75"},  // 31
    {"vorna.device_bandwidth_active_max_threshold", 30, MGMT_ENV_TYPE_UINT32, 1, 2, 2, 1, 1, 0u, 1000u, 0, "110"},  // 32
    {"vorna.bandwidth_log_interval_sec", 31, MGMT_ENV_TYPE_UINT32, 1, 2, 2, 1, 1, 0u, 10000u, 0, "60"},  // 33
    {"vorna.api_stats_log_updates", 32, MGMT_ENV_TYPE_UINT32, 2, 2, 2, 1, 1, 0u, 1u, 0, "0"},  // 34
    {"vorna.api_stats_sampling_interval_ms", 33, MGMT_ENV_TYPE_UINT32, 2, 2, 2, 1, 1, 0u, 10000u, 0, "1000"},  // 35
    {"vorna.api_stats_rtt_signal_threshold_ms", 34, MGMT_ENV_TYPE_UINT32, 2, 2, 2, 1, 1, 0u, 10000u, 0, "150"},  // 36
    {"vorna.api_stats_packet_loss_signal_threshold_ppm", 35, MGMT_ENV_TYPE_UINT32, 2, 2, 2, 1, 1, 0u, 1000000u, 0, "5000"},  // 37
    {"vorna.enable_set_topology", 36, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 38
    {"vorna.minimum_image_quality", 37, MGMT_ENV_TYPE_UINT8, 1, 10, 2, 1, 2, 20u, 100u, 0, "40"},  // 39
    {"vorna.maximum_initial_image_quality", 38, MGMT_ENV_TYPE_UINT8, 1, 10, 2, 1, 2, 30u, 100u, 0, "80"},  // 40
    {"vorna.maximum_frame_rate", 39, MGMT_ENV_TYPE_UINT8, 1, 10, 2, 1, 2, 0u, 120u, 0, "60"},  // 41
    {"vorna.decoder_rate_estimate_gain", 40, MGMT_ENV_TYPE_UINT32, 1, 2, 2, 1, 2, 0u, 200u, 0, "100"},  // 42
    {"vorna.decoder_rate_estimate_coeff_short_que_short_rtt", 241, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 20u, 0, "9"},  // 43
    {"vorna.decoder_rate_estimate_coeff_short_que_long_rtt", 242, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 20u, 0, "16"},  // 44
    {"vorna.decoder_rate_estimate_coeff_mid_que", 243, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 20u, 0, "11"},  // 45
    {"vorna.decoder_rate_estimate_coeff_long_que", 244, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 20u, 0, "7"},  // 46
    {"vorna.decoder_rate_estimate_speed_control", 245, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 47
    {"vorna.decoder_rate_estimate_speed_control_outstanding_datatag_num", 246, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 1u, 100u, 0, "8"},  // 48
    {"vorna.decoder_rate_estimate_speed_control_down_step", 247, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 100u, 0, "20"},  // 49
    {"vorna.decoder_rate_estimate_speed_control_up_step", 248, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 100u, 0, "5"},  // 50
    {"vorna.decoder_watermark_size", 249, MGMT_ENV_TYPE_UINT8, 1, 1, 2, 1, 2, 0u, 100u, 0, "5"},  // 51
    {"vorna.enable_progressive_build", 41, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 52
    {"vorna.enable_build_to_lossless", 42, MGMT_ENV_TYPE_UINT8, 1, 10, 2, 1, 2, 0u, 1u, 0, "0"},  // 53
    {"vorna.build_to_lossless_target_sec", 43, MGMT_ENV_TYPE_UINT32, 1, 2, 2, 1, 2, 0u, 3600u, 0, "30"},  // 54
    {"vorna.fast_change_threshold_ms", 44, MGMT_ENV_TYPE_UINT32, 1, 2, 2, 1, 2, 0u, 100000u, 0, "150"},  // 55
    {"vorna.movie_detect_block_threshold", 45, MGMT_ENV_TYPE_UINT32, 1, 2, 2, 1, 2, 0u, 100000u, 0, "32"},  // 56
    {"vorna.early_movie_detect_block_threshold", 46, MGMT_ENV_TYPE_UINT32, 1, 2, 2, 1, 2, 0u, 100000u, 0, "100"},  // 57
    {"vorna.fast_change_decomp_delta", 47, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 100000u, 0, "10"},  // 58
    {"vorna.max_lossy_bpp_per_mb", 48, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 100000u, 0, "11"},  // 59
    {"vorna.enable_ly_text", 49, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 60
    {"vorna.enable_selective_img_pkt_retransmit", 50, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 61
    {"vorna.enable_new_color_coding", 51, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 62
    {"vorna.new_color_coding_codec_support", 52, MGMT_ENV_TYPE_UINT32, 3, 1, 2, 1, 1, 0u, 3u, 0, "1"},  // 63
    {"vorna.new_color_coding_level", 53, MGMT_ENV_TYPE_UINT8, 3, 1, 2, 1, 2, 0u, 9u, 0, "4"},  // 64
    {"vorna.enable_color_prefilter", 54, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 65
    {"vorna.enable_color_uncompressed", 55, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "0"},  // 66
    {"vorna.force_lossy_encoding", 56, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "0"},  // 67
    {"vorna.force_solid_text_blocks", 57, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "0"},  // 68
    {"vorna.enable_tile_based_image_caching", 58, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 69
    {"vorna.enforce_maximum_initial_image_quality", 59, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "0"},  // 70
    {"vorna.enable_video_quality_table", 60, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 71
    {"vorna.enable_decimation", 61, MGMT_ENV_TYPE_UINT8, 3, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 72
    {"vorna.decimate_all", 62, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "0"},  // 73
    {"vorna.enable_tile_vertical_offset_caching", 63, MGMT_ENV_TYPE_UINT8, 3, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 74
    {"vorna.image_cache_size", 64, MGMT_ENV_TYPE_UINT32, 1, 2, 2, 1, 2, 0u, 10000000u, 0, "24000"},  // 75
    {"vorna.image_cache_size_mb", 65, MGMT_ENV_TYPE_UINT32, 2, 2, 2, 1, 2, 50u, 1024u, 0, "105"},  // 76
    {"vorna.enable_temporal_image_caching", 66, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 77
    {"vorna.enable_client_temporal_image_caching", 67, MGMT_ENV_TYPE_UINT8, 2, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 78
    {"vorna.frame_rate_vs_quality_factor", 68, MGMT_ENV_TYPE_UINT8, 3, 10, 1, 1, 2, 0u, 100u, 0, "50"},  // 79
    {"vorna.frame_rate_vs_quality_factor_client", 69, MGMT_ENV_TYPE_UINT8, 3, 2, 1, 1, 2, 0u, 100u, 0, "50"},  // 80
    {"vorna.use_client_img_settings", 70, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "0"},  // 81
    {"vorna.linux_frame_buffer", 71, MGMT_ENV_TYPE_STRING, 2, 2, 2, 2, 1, 0u, 1u, 0, "/dev/fb0"},  // 82
    {"vorna.enable_direct_fb", 72, MGMT_ENV_TYPE_UINT8, 2, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 83
    {"vorna.enable_vorna_video_1", 73, MGMT_ENV_TYPE_UINT8, 3, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 84
    {"vorna.enable_vorna_video_2", 74, MGMT_ENV_TYPE_UINT8, 3, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 85
    {"vorna.enable_vorna_video_3", 75, MGMT_ENV_TYPE_UINT8, 3, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 86
    {"vorna.enable_hw_h264", 76, MGMT_ENV_TYPE_UINT8, 3, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 87
    {"vorna.enable_sw_h264", 77, MGMT_ENV_TYPE_UINT8, 3, 2, 2, 1, 2, 0u, 1u, 0, "0"},  // 88
    {"vorna.feature_flag_enable_codec_negotiation", 238, MGMT_ENV_TYPE_UINT8, 3, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 89
    {"vorna.enable_h264", 239, MGMT_ENV_TYPE_UINT8, 3, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 90
    {"vorna.enable_performance_manager", 240, MGMT_ENV_TYPE_UINT8, 2, 2, 2, 1, 1, 0u, 0u, 0, "0"},  // 91
    {"vorna.show_image_cache_hits", 78, MGMT_ENV_TYPE_UINT8, 2, 2, 2, 1, 2, 0u, 1u, 0, "0"},  // 92
    {"vorna.show_decimated", 79, MGMT_ENV_TYPE_UINT32, 2, 2, 2, 1, 2, 0u, 1u, 0, "0"},  // 93
    {"vorna.invert_lossy_image", 80, MGMT_ENV_TYPE_UINT8, 2, 2, 2, 1, 2, 0u, 1u, 0, "0"},  // 94
    {"vorna.fb_snapshot_interval_secs", 81, MGMT_ENV_TYPE_UINT32, 1, 2, 2, 1, 1, 0u, 1u, 0, "0"},  // 95
    {"vorna.enable_dsp", 82, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "0"},  // 96
    {"vorna.max_pixel_decode_rate", 83, MGMT_ENV_TYPE_UINT32, 2, 1, 2, 1, 1, 0u, 0u, 0, "50000"},  // 97
    {"vorna.enable_vorna_over_udp", 84, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 98
    {"vorna.enable_vorna_over_ip", 85, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "0"},  // 99
    {"vorna.enable_vorna_over_tcp", 86, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "0"},  // 100
    {"vorna.mtu_size", 87, MGMT_ENV_TYPE_UINT32, 1, 2, 2, 1, 2, 500u, 1500u, 0, "1200"},  // 101
    {"vorna.netcongestion_detect_msec", 88, MGMT_ENV_TYPE_UINT32, 2, 10, 2, 1, 2, 3000u, 60000u, 0, "6000"},  // 102
    {"vorna.usb_auth_table", 89, MGMT_ENV_TYPE_STRING, 2, 4, 2, 2, 1, 0u, 0u, 0, "NOT_CONFIGURED"},  // 103
    {"vorna.usb_unauth_table", 90, MGMT_ENV_TYPE_STRING, 2, 4, 2, 2, 1, 0u, 0u, 0, "NOT_CONFIGURED"},  // 104
    {"vorna.enable_aes_128_gcm", 91, MGMT_ENV_TYPE_UINT8, 1, 2, 1, 1, 2, 1u, 1u, 0, "1"},  // 105
    {"vorna.enable_aes_256_gcm", 92, MGMT_ENV_TYPE_UINT8, 1, 2, 1, 1, 2, 1u, 1u, 0, "1"},  // 106
    {"vorna.enable_null_encryption", 93, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 107
    {"vorna.enable_fips_mode", 94, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "0"},  // 108
    {"vorna.ssig_xml_output_to_xml_transfer_log", 97, MGMT_ENV_TYPE_UINT8, 3, 1, 2, 1, 2, 0u, 1u, 0, "0"},  // 109
    {"vorna.ssl_cert_type", 98, MGMT_ENV_TYPE_UINT8, 1, 1, 2, 1, 2, 0u, 3u, 0, "0"},  // 110
    {"vorna.ssl_cert_min_key_length", 99, MGMT_ENV_TYPE_UINT32, 1, 1, 2, 1, 2, 1024u, 4096u, 0, "1024"},  // 111
    {"vorna.ssl_disable_aes_128", 100, MGMT_ENV_TYPE_UINT8, 3, 1, 2, 1, 2, 0u, 1u, 0, "0"},  // 112
    {"vorna.view_security_setting", 101, MGMT_ENV_TYPE_UINT8, 2, 1, 2, 1, 2, 0u, 2u, 0, "1"},  // 113
    {"vorna.ssl_cert_deny_legacy_connections", 102, MGMT_ENV_TYPE_UINT8, 1, 1, 2, 1, 2, 0u, 1u, 0, "0"},  // 114
    {"vorna.ssl_cert_force_suite_b", 104, MGMT_ENV_TYPE_UINT8, 1, 1, 2, 1, 2, 0u, 1u, 0, "0"},  // 115
    {"vorna.default_target_sni", 105, MGMT_ENV_TYPE_STRING, 3, 1, 2, 2, 1, 0u, 0u, 0, "vorna-default-sni"},  // 116
    {"vorna.default_vcs_sni", 106, MGMT_ENV_TYPE_STRING, 3, 1, 2, 2, 1, 0u, 0u, 0, "vorna-default-vcs-sni"},  // 117
    {"vorna.ask_clients_to_use_vcs_sni", 107, MGMT_ENV_TYPE_UINT8, 1, 1, 2, 1, 2, 0u, 1u, 0, "0"},  // 118
    {"vorna.cert_store_name", 108, MGMT_ENV_TYPE_STRING, 3, 1, 2, 2, 1, 0u, 0u, 0, "MY"},  // 119
    {"vorna.ca_cert_store_name", 109, MGMT_ENV_TYPE_STRING, 3, 1, 2, 2, 1, 0u, 0u, 0, "ROOT"},  // 120
    {"vorna.ca_cert_folder_path", 110, MGMT_ENV_TYPE_STRING, 3, 1, 2, 2, 1, 0u, 0u, 0, "Windows default value to be defined"},  // 121
    {"vorna.cert_subject_substring", 111, MGMT_ENV_TYPE_STRING, 3, 1, 2, 2, 1, 0u, 0u, 0, ""},  // 122
    {"vorna.cert_friendly_name", 112, MGMT_ENV_TYPE_STRING, 3, 1, 2, 2, 1, 0u, 0u, 0, ""},  // 123
    {"vorna.enable_transport_hdr", 113, MGMT_ENV_TYPE_UINT8, 3, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 124
    {"vorna.transport_session_priority", 114, MGMT_ENV_TYPE_UINT8, 3, 2, 2, 1, 2, 1u, 4u, 0, "4"},  // 125
    {"vorna.enable_verify_transport_hdr", 115, MGMT_ENV_TYPE_UINT8, 3, 2, 2, 1, 2, 0u, 1u, 0, "0"},  // 126
    {"vorna.enable_uvchan", 116, MGMT_ENV_TYPE_UINT8, 3, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 127
    {"vorna.enable_audio", 117, MGMT_ENV_TYPE_UINT8, 2, 2, 2, 1, 2, 0u, 1u, 0, "1"},  // 128
    {"vorna.enable_opus", 118, MGMT_ENV_TYPE_UINT32, 3, 10, 2, 1, 1, 0u, 1u, 0, "1"},  // 129
    {"vorna.enable_opus_in", 252, MGMT_ENV_TYPE_UINT32, 3, 1, 2, 1, 1, 0u, 1u, 0, "1"},  // 130
    {"vorna.audio_bandwidth_limit", 119, MGMT_ENV_TYPE_UINT32, 1, 10, 2, 1, 1, 0u, 0u, 0, "500"},  // 131
    {"vorna.enable_console_access", 120, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 2u, 0, "2"},  // 132
    {"vorna.disable_console_input", 121, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 2u, 0, "2"},  // 133
    {"vorna.enable_input_language_sync", 122, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "0"},  // 134
    {"vorna.CAD_insert_substitution_scan_code", 123, MGMT_ENV_TYPE_UINT32, 1, 2, 2, 1, 1, 0u, 1u, 0, "338"},  // 135
    {"vorna.disable_cad", 124, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "0"},  // 136
    {"vorna.disable_cursor_jumping", 125, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "0"},  // 137
    {"vorna.num_cursor_jumping_historical_points", 126, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 10u, 60u, 0, "60"},  // 138
    {"vorna.enable_legacy_relative_mouse", 127, MGMT_ENV_TYPE_UINT8, 2, 1, 2, 1, 2, 0u, 1u, 0, "0"},  // 139
    {"vorna.enable_relative_mouse", 128, MGMT_ENV_TYPE_UINT8, 2, 1, 2, 1, 2, 0u, 1u, 0, "0"},  // 140
    {"vorna.disable_runtime_desktop_detection", 129, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 1u, 0, "0"},  // 141
    {"vorna.enable_touch_input", 130, MGMT_ENV_TYPE_UINT8, 1, 2, 2, 1, 2, 0u, 2u, 0, "2"},  // 142
    {"vorna.enable_console_disconnect", 131, MGMT_ENV_TYPE_UINT8, 1, 1, 2, 1, 2, 0u, 1u, 0, "0"},  // 143
    {"vorna.soft_server_path", 132, MGMT_ENV_TYPE_STRING, 1, 1, 2, 2, 1, 0u, 0u, 0, ""},  // 144
    {"vorna.quil2_server_path", 133, MGMT_ENV_TYPE_STRING, 1, 1, 2, 2, 1, 0u, 0u, 0, ""},  // 145
    {"AgentDLL", 134, MGMT_ENV_TYPE_STRING, 1, 1, 2, 2, 1, 0u, 0u, 0, ""},  // 146
    {"vorna.linux_lib_path", 135, MGMT_ENV_TYPE_STRING, 1, 1, 2, 2, 1, 0u, 0u, 0, ""},  // 147
    {"vorna.tcpport", 136, MGMT_ENV_TYPE_UINT32, 1, 4, 2, 1, 1, 0u, 0u, 0, "4172"},  // 148
    {"vorna.tcpport_range", 137, MGMT_ENV_TYPE_UINT32, 1, 4, 2, 1, 2, 0u, 10000u, 0, "10000"},  // 149
    {"vorna.udpport", 138, MGMT_ENV_TYPE_UINT32, 1, 4, 2, 1, 1, 0u, 0u, 0, "4172"},  // 150
    {"vorna.udpport_range", 139, MGMT_ENV_TYPE_UINT32, 1, 4, 2, 1, 2, 0u, 10000u, 0, "10000"},  // 151
    {"vorna.client_udpport", 140, MGMT_ENV_TYPE_UINT32, 2, 4, 2, 1, 1, 0u, 0u, 0, "50002"},  // 152
    {"vorna.client_udpport_range", 141, MGMT_ENV_TYPE_UINT32, 2, 4, 2, 1, 2, 0u, 4096u, 0, "4096"},  // 153
    {"vorna.client_use_os_udpport", 142, MGMT_ENV_TYPE_UINT8, 2, 4, 2, 1, 2, 0u, 1u, 0, "0"},  // 154
    {"vorna.enable_vchan", 143, MGMT_ENV_TYPE_UINT8, 3, 1, 2, 1, 2, 0u, 3u, 0, "1"},  // 155
    {"vorna.vchan_auth_list", 144, MGMT_ENV_TYPE_STRING, 3, 1, 2, 2, 1, 0u, 0u, 0, ""},  // 156
    {"vorna.vchan_unauth_list", 145, MGMT_ENV_TYPE_STRING, 3, 1, 2, 2, 1, 0u, 0u, 0, ""},  // 157
    {"vorna.vchan_datagram_log_enable", 146, MGMT_ENV_TYPE_UINT8, 3, 1, 2, 1, 2, 0u, 1u, 0, "0"},  // 158
    {"vorna.vchan_datagram_log_num_bytes", 147, MGMT_ENV_TYPE_UINT32, 3, 1, 2, 1, 1, 0u, 0u, 0, "32"},  // 159
    {"vorna.vchan_datagram_log_name", 148, MGMT_ENV_TYPE_STRING, 3, 1, 2, 2, 1, 0u, 0u, 0, ""},  // 160
    {"vorna.vchan_callback_log_timeout", 149, MGMT_ENV_TYPE_UINT32, 3, 1, 2, 1, 1, 0u, 0u, 0, "20"},  // 161
    {"vorna.vchan_plugin_signature_verification", 257, MGMT_ENV_TYPE_UINT8, 3, 1, 2, 1, 2, 0u, 1u, 0, "0"},  // 162
    {"vorna.vchan_plugin_signature_verification_exception_list", 258, MGMT_ENV_TYPE_STRING, 3, 1, 2, 2, 1, 0u, 0u, 0, ""},  // 163
    {"vorna.enable_vchan_compression", 150, MGMT_ENV_TYPE_UINT8, 3, 1, 2, 1, 2, 0u, 1u, 0, "1"},  // 164
    {"vorna.vchan_default_compression_level", 151, MGMT_ENV_TYPE_UINT8, 3, 1, 2, 1, 2, 0u, 9u, 0, "3"},  // 165
    {"vorna.quil2800_debug_flags", 153, MGMT_ENV_TYPE_UINT32, 3, 4, 2, 1, 1, 0u, 0u, 0, "0"},  // 166
    {"vorna.quil2800_update_complete_timeout", 154, MGMT_ENV_TYPE_UINT32, 1, 4, 2, 1, 1, 0u, 0u, 0, "5"},  // 167
    {"vorna.quil2800_log_level", 155, MGMT_ENV_TYPE_UINT32, 1, 4, 2, 1, 1, 0u, 0u, 0, "1"},  // 168
    {"vorna.enable_perf_mon", 156, MGMT_ENV_TYPE_UINT8, 3, 2, 2, 1, 2, 0u, 1u, 0, "0"},  // 169
    {"vorna.enable_perf_mon_internal", 157, MGMT_ENV_TYPE_UINT8, 3, 2, 2, 1, 2, 0u, 1u, 0, "0"},  // 170
    {"vorna.enable_selective_ack", 158, MGMT_ENV_TYPE_UINT8, 3, 1, 2, 1, 2, 0u, 1u, 0, "1"},  // 171
    {"vorna.periodic_traceroute_interval", 159, MGMT_ENV_TYPE_UINT32, 3, 1, 2, 1, 1, 0u, 0u, 0, "0"},  // 172
    {"vorna.server_statistics_interval_seconds", 160, MGMT_ENV_TYPE_UINT32, 1, 2, 2, 1, 1, 0u, 0u, 0, "5"},  // 173
    {"vorna.temporal_caching_debug_flags", 161, MGMT_ENV_TYPE_UINT32, 3, 4, 2, 1, 1, 0u, 0u, 0, "0"},  // 174
    {"vorna.desc_snapshot_period", 162, MGMT_ENV_TYPE_UINT32, 3, 1, 2, 1, 2, 10u, 999u, 0, "60"},  // 175
    {"vorna.desc_snapshot_over_age", 163, MGMT_ENV_TYPE_UINT32, 3, 1, 2, 1, 2, 2u, 20u, 0, "5"},  // 176
    {"vorna.codec_indicator", 251, MGMT_ENV_TYPE_UINT8, 2, 2, 2, 1, 2, 0u, 2u, 0, "2"},  // 177
    {"vorna.maximum_avsync_latency", 253, MGMT_ENV_TYPE_UINT32, 2, 2, 2, 1, 2, 0u, 500u, 0, "300"},  // 178
    {"vorna.maximum_avsync_fps", 254, MGMT_ENV_TYPE_UINT32, 2, 1, 1, 1, 2, 1u, 120u, 0, "60"},  // 179
    {"vorna.enable_syslog_output", 164, MGMT_ENV_TYPE_UINT8, 2, 1, 2, 1, 2, 0u, 1u, 0, "0"},  // 180
    {"vorna.enable_stdio_output", 165, MGMT_ENV_TYPE_UINT8, 2, 1, 2, 1, 2, 0u, 1u, 0, "0"},  // 181
    {"vorna.enable_log_file_output", 166, MGMT_ENV_TYPE_UINT8, 2, 1, 2, 1, 2, 0u, 1u, 0, "1"},  // 182
    {"vorna.enable_standalone_arbiter_log", 167, MGMT_ENV_TYPE_UINT8, 1, 1, 2, 1, 2, 0u, 1u, 0, "1"},  // 183
    {"vorna.standalone_arbiter_log_path", 168, MGMT_ENV_TYPE_STRING, 1, 1, 2, 2, 1, 0u, 0u, 0, "ZAzezu\\VDM\\logs\\"},  // 184
    {"vorna.usb_allow_hid_redirect", 176, MGMT_ENV_TYPE_UINT8, 2, 1, 2, 1, 2, 0u, 1u, 0, "0"},  // 185
    {"vorna.usb_allow_unsupported_device", 177, MGMT_ENV_TYPE_UINT8, 2, 1, 2, 1, 2, 0u, 1u, 0, "1"},  // 186
    {"vorna.enable_zazezu", 255, MGMT_ENV_TYPE_UINT32, 2, 1, 2, 1, 2, 0u, 1u, 0, "0"},  // 187
    {"vorna.part_number", 181, MGMT_ENV_TYPE_STRING, 2, 1, 1, 0, 1, 0u, 0u, 0, ""},  // 188
    {"vorna.broker_address", 182, MGMT_ENV_TYPE_STRING, 2, 9, 1, 0, 1, 0u, 0u, 0, ""},  // 189
    {"vorna.auto_logon_username", 183, MGMT_ENV_TYPE_STRING, 2, 9, 1, 0, 1, 0u, 0u, 0, ""},  // 190
    {"vorna.auto_logon_password", 184, MGMT_ENV_TYPE_STRING, 2, 9, 1, 0, 1, 0u, 0u, 0, ""},  // 191
    {"vorna.auto_logon_domain", 185, MGMT_ENV_TYPE_STRING, 2, 9, 1, 0, 1, 0u, 0u, 0, ""},  // 192
    {"vorna.desktop_name_to_select", 186, MGMT_ENV_TYPE_STRING, 2, 9, 1, 0, 1, 0u, 0u, 0, ""},  // 193
    {"vorna.event_enhanced_log_cat", 188, MGMT_ENV_TYPE_ENUM, 2, 9, 1, 0, 1, 0u, 0u, 0, "0"},  // 194
    {"vorna.enable_dhcp", 192, MGMT_ENV_TYPE_UINT8, 2, 9, 1, 0, 1, 0u, 0u, 0, "1"},  // 195
    {"vorna.primary_dns", 193, MGMT_ENV_TYPE_STRING, 2, 9, 1, 0, 1, 0u, 0u, 0, "255.255.255.0"},  // 196
    {"vorna.secondary_dns", 194, MGMT_ENV_TYPE_STRING, 2, 9, 1, 0, 1, 0u, 0u, 0, "255.255.255.0"},  // 197
    {"vorna.domain_name", 195, MGMT_ENV_TYPE_STRING, 2, 9, 1, 0, 1, 0u, 0u, 0, ""},  // 198
    {"vorna.organization_id", 197, MGMT_ENV_TYPE_STRING, 2, 9, 1, 0, 1, 0u, 0u, 0, ""},  // 199
    {"vorna.session_disconnect_hotkey_mode", 198, MGMT_ENV_TYPE_ENUM, 2, 9, 1, 0, 1, 0u, 0u, 0, "0"},  // 200
    {"vorna.osd_mouse_scale", 200, MGMT_ENV_TYPE_UINT32, 2, 9, 1, 0, 1, 0u, 0u, 0, "75"},  // 201
    {"vorna.osd_kbd_repeat_delay", 201, MGMT_ENV_TYPE_UINT32, 2, 9, 1, 0, 1, 0u, 0u, 0, "30"},  // 202
    {"vorna.osd_kbd_repeat_rate", 202, MGMT_ENV_TYPE_UINT32, 2, 9, 1, 0, 1, 0u, 0u, 0, "35"},  // 203
    {"vorna.visible_cursor", 203, MGMT_ENV_TYPE_ENUM, 2, 9, 1, 0, 1, 0u, 0u, 0, "0"},  // 204
    {"vorna.serial_number", 204, MGMT_ENV_TYPE_STRING, 2, 9, 1, 0, 1, 0u, 0u, 0, ""},  // 205
    {"vorna.keyboard_layout", 205, MGMT_ENV_TYPE_ENUM, 2, 9, 1, 0, 1, 0u, 0u, 0, "0"},  // 206
    {"vorna.osd_screen_saver_timeout", 207, MGMT_ENV_TYPE_UINT32, 2, 9, 1, 0, 1, 0u, 0u, 0, "300"},  // 207
    {"vorna.ntp_host", 209, MGMT_ENV_TYPE_STRING, 2, 9, 1, 0, 1, 0u, 0u, 0, ""},  // 208
    {"vorna.ntp_port", 210, MGMT_ENV_TYPE_UINT16, 2, 9, 1, 0, 1, 0u, 0u, 0, "123"},  // 209
    {"vorna.ntp_query_interval", 211, MGMT_ENV_TYPE_UINT32, 2, 9, 1, 0, 1, 0u, 0u, 0, "86400"},  // 210
    {"vorna.time_zone_name", 212, MGMT_ENV_TYPE_STRING, 2, 9, 1, 0, 1, 0u, 0u, 0, "Europe/London"},  // 211
    {"vorna.enable_dst", 213, MGMT_ENV_TYPE_UINT8, 2, 9, 1, 0, 1, 0u, 0u, 0, "0"},  // 212
    {"vorna.enable_web_interface", 215, MGMT_ENV_TYPE_UINT8, 2, 9, 1, 0, 1, 0u, 0u, 0, "1"},  // 213
    {"vorna.enable_password_protection", 216, MGMT_ENV_TYPE_UINT8, 2, 9, 1, 0, 1, 0u, 0u, 0, "1"},  // 214
    {"vorna.vorna_device_name", 217, MGMT_ENV_TYPE_STRING, 2, 9, 1, 0, 1, 0u, 0u, 0, ""},  // 215
    {"vorna.vorna_device_description", 218, MGMT_ENV_TYPE_STRING, 2, 9, 1, 0, 1, 0u, 0u, 0, ""},  // 216
    {"vorna.hardware_version", 220, MGMT_ENV_TYPE_STRING, 2, 9, 1, 0, 1, 0u, 0u, 0, ""},  // 217
    {"vorna.unique_id", 221, MGMT_ENV_TYPE_STRING, 2, 9, 1, 0, 1, 0u, 0u, 0, ""},  // 218
    {"vorna.peer_address", 222, MGMT_ENV_TYPE_STRING, 2, 9, 1, 0, 1, 0u, 0u, 0, ""},  // 219
    {"vorna.generic_tag", 223, MGMT_ENV_TYPE_STRING, 2, 9, 1, 0, 1, 0u, 0u, 0, ""},  // 220
    {"vorna.fqdn", 224, MGMT_ENV_TYPE_STRING, 2, 9, 1, 0, 1, 0u, 0u, 0, ""},  // 221
    {"vorna.wifi_master_setting", 227, MGMT_ENV_TYPE_ENUM, 2, 9, 1, 0, 1, 0u, 0u, 0, "0"},  // 222
    {"vorna.vdm_server_address_cache_mode", 231, MGMT_ENV_TYPE_ENUM, 2, 9, 1, 0, 1, 0u, 0u, 0, "0"},  // 223
    {"vorna.banner_mode", 236, MGMT_ENV_TYPE_ENUM, 2, 9, 1, 0, 1, 0u, 0u, 0, "0"},  // 224
    {"vorna.banner_hash", 237, MGMT_ENV_TYPE_STRING, 2, 9, 1, 0, 1, 0u, 0u, 0, "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},  // 225
    {"vorna.image_codec_settings", 250, MGMT_ENV_TYPE_STRING, 2, 1, 2, 2, 1, 0u, 0u, 0, "{}"},  // 226
    // The PEM bundle whose authorities may sign the libraries loaded at run time.
    {"vorna.code_signing_trust_bundle", 260, MGMT_ENV_TYPE_STRING, 3, 1, 2, 2, 1, 0u, 0u, 0, vorna::platform::kDefaultCodeSigningTrustBundle},  // 227
    // The folder of the shipped default client certificate and key; empty: the shipped folder.
    {"vorna.ozv_client_files_folder", 261, MGMT_ENV_TYPE_STRING, 3, 1, 2, 2, 1, 0u, 0u, 0, ""},  // 228
    {"end_of_lookup_table_marker", 259, MGMT_ENV_TYPE_UNDEFINED, 0, 0, 0, 0, 0, 0u, 0u, 0, "undefined"},
};
// clang-format on

static_assert(sizeof(kTable) / sizeof(kTable[0]) == 230);

}  // namespace

const mgmt_env_lookup_entry* mgmt_env_lookup_table() {
    return kTable;
}
