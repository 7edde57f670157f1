// Seams of the event log for tests and benchmarks (not part of the exported interface).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/async_file.h"

// Replaces each log file the log creates: the hook receives the real file and returns the
// one to write to (a fake, for instance). An empty hook restores the real files.
void quil_event_log_set_file_hook(std::function<std::unique_ptr<vorna::platform::IAsyncFile>(
                                      std::unique_ptr<vorna::platform::IAsyncFile>)>
                                      hook);

// Runs just before each writer thread is created; a hook that throws std::system_error stands
// for a thread the system refuses. Null removes it.
void quil_event_log_set_writer_start_hook(void (*hook)());

// Replaces the waits of quil_assert (milliseconds); null restores the real ones.
void quil_event_log_set_assert_sleep(void (*sleep)(uint32_t ms));

// Entries dropped because every ring node was in flight, since the process started.
uint64_t quil_event_log_dropped_entries();

// Waits, in real time, at most timeout_ms until the writer thread has taken every queued
// entry and started the writes of their lines. True when it has.
bool quil_event_log_wait_ring_empty(uint32_t timeout_ms);
