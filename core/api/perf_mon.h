// The performance monitor: session counters reported by the media, audio, USB and descriptor
// modules, written into the event log at the configured interval when switched on.
#pragma once

#include <cstdint>

int32_t quil_mgmt_perf_mon_start(const char* name);
int32_t quil_mgmt_perf_mon_stop();
// value points to a uint64_t for the 64-bit counters and to a uint32_t for the others.
int32_t quil_mgmt_perf_mon_value_set(int32_t category, int32_t counter, const void* value);

// Every counter back to 0, as at load, for tests: the counters otherwise keep their values for
// the life of the process.
void quil_mgmt_perf_mon_reset_for_test();
