// The core library's exported functions as the programs that load it (the walk and the soak)
// find them, by name, as an application does. Plain C style: the programs read like an
// application written in C.
#pragma once

#include <dlfcn.h>
#include <stdint.h>
#include <time.h>

#include "core/api/vorna_client.h"
#include "core/api/vorna_client_log.h"

struct CoreLibrary {
    __typeof__(vorna_client_log_init)* log_init;
    __typeof__(vorna_client_log_exit)* log_exit;
    __typeof__(vorna_client_init)* init;
    __typeof__(vorna_client_exit)* exit;
    __typeof__(vorna_client_connection_state_callback_register)* register_state;
    __typeof__(vorna_client_connect_v2)* connect;
    __typeof__(vorna_client_disconnect)* disconnect;
    __typeof__(vorna_client_control_channel_check)* control_check;
    int32_t (*local_address)(char* address);                 /* vorna_client_local_ip_address_get */
    void (*reconnection_cancel)(void);                       /* vorna_client_reconnection_cancel */
    int32_t (*stats_get)(uint32_t kind, uint32_t* value);    /* vorna_client_session_stats_get */
    int32_t (*stats_ex_get)(uint32_t kind, uint64_t* value); /* ..._session_stats_ex_get */
    int32_t (*info_get)(uint32_t kind, char* text, uint32_t* length);    /* ..._session_info_get */
    int32_t (*performance_get)(vorna_client_performance_status* status); /* ..._status_get */
};

/* Looks every function up in the loaded library `handle`; 1 when all are there. */
static inline int bind_core_library(void* handle, CoreLibrary* lib) {
#define VORNA_BIND(field, name) \
    (lib->field = reinterpret_cast<__typeof__(lib->field)>(dlsym(handle, name)))
    return VORNA_BIND(log_init, "vorna_client_log_init") &&
           VORNA_BIND(log_exit, "vorna_client_log_exit") && VORNA_BIND(init, "vorna_client_init") &&
           VORNA_BIND(exit, "vorna_client_exit") &&
           VORNA_BIND(register_state, "vorna_client_connection_state_callback_register") &&
           VORNA_BIND(connect, "vorna_client_connect_v2") &&
           VORNA_BIND(disconnect, "vorna_client_disconnect") &&
           VORNA_BIND(control_check, "vorna_client_control_channel_check") &&
           VORNA_BIND(local_address, "vorna_client_local_ip_address_get") &&
           VORNA_BIND(reconnection_cancel, "vorna_client_reconnection_cancel") &&
           VORNA_BIND(stats_get, "vorna_client_session_stats_get") &&
           VORNA_BIND(stats_ex_get, "vorna_client_session_stats_ex_get") &&
           VORNA_BIND(info_get, "vorna_client_session_info_get") &&
           VORNA_BIND(performance_get, "vorna_client_performance_status_get");
#undef VORNA_BIND
}

/* The realtime clock `seconds` from now: the deadline of a pthread_cond_timedwait. */
static inline struct timespec deadline_in(int seconds) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += seconds;
    return until;
}
