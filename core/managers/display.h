// Fixed facts about the four display ports.
#pragma once

#include <cstdint>

uint32_t quil_display_get_num_ports();  // 4
bool quil_display_is_valid_port(uint32_t port);
uint32_t quil_display_get_max_width();   // 4096
uint32_t quil_display_get_max_height();  // 2560
// The video-head mode of a port (0 to 3): 11 for ports 0, 1 and 3, 0 for port 2.
void quil_display_vh_mode_get(uint32_t port, uint32_t* mode);
// "DP", "DVI", "DL-DVI", "DL-DVI Slave", "VGA", "DVO", "PVI", "Disabled" for 0 to 7.
const char* quil_display_vh_mode_name(uint32_t mode);
// Dual-link pairs are (0, 1) and (2, 3): the master of an odd port, the slave of an even one;
// any other port is an invariant break.
uint32_t quil_display_get_duallink_master(uint32_t port);
uint32_t quil_display_get_duallink_slave(uint32_t port);
void quil_display_log_out_of_memory();
