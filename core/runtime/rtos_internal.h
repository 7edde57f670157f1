// Links between the files of the real-time layer (private to core/runtime).
#pragma once

#include <pthread.h>

// Timer thread and time-change monitor, started by quil_rtos_init and stopped by
// quil_rtos_exit.
void quil_rtos_timer_service_start();
void quil_rtos_timer_service_stop();

// Creates a thread outside the registry (the layer's own service threads); fails the
// process when the platform refuses.
pthread_t quil_rtos_start_service_thread(void* (*body)(void*), void* argument);

// Prints a lifecycle misuse on standard output and stops the process.
[[noreturn]] void quil_rtos_lifecycle_misuse(const char* message, const char* function);

// Takes one count of a semaphore used as a lock; a stop request does not end this wait.
typedef struct quil_rtos_sem_s* quil_rtos_sem;
void quil_rtos_sem_lock(quil_rtos_sem sem);
