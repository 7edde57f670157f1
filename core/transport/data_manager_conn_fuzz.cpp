// libFuzzer target: the host's data manager application messages (PING, PONG, LOSS, RATE,
// peer notifications, INVITE_OK, BYE and the rest) handed to a connection's handler as the
// receive path hands them over, each followed by the state machine's pass over what it
// posted, with the clock moved on between messages so that the timers run too. Nothing may
// crash, and no value may overflow the bandwidth arithmetic.
// Input: [flags] then records of [operation][4-byte value]. Flags bit 0 begins the session
// (bit 1 picks data protocol version 2), bit 2 activates it. An operation with bit 7 set
// moves the clock on by the value (below 20 s); one with bit 6 set makes a call of the local
// side (activate, deactivate, reset with the value as cause, end the session, notify the
// peer, force a ping time-out); otherwise it picks the message type.
#include <cstddef>
#include <cstdint>

#include "core/runtime/desc.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "core/runtime/rtos_timer.h"
#include "core/transport/data_manager.h"
#include "core/transport/data_manager_conn.h"
#include "core/transport/packet_layer_fuzz_testing.h"

namespace {

constexpr uint32_t kTypes[] = {
    VORNA_APP_TYPE_PING,   VORNA_APP_TYPE_PONG,        VORNA_APP_TYPE_LOSS,
    VORNA_APP_TYPE_SLEEP,  VORNA_APP_TYPE_PEER_NOTIFY, VORNA_APP_TYPE_RATE,
    VORNA_APP_TYPE_INVITE, VORNA_APP_TYPE_INVITE_OK,   VORNA_APP_TYPE_BYE,
    VORNA_APP_TYPE_BYE_OK, VORNA_APP_TYPE_NO_ECN,
};

vorna_packet_layer* makeLayer() {
    if (!vorna::transport::fuzzing::startRuntime()) return nullptr;
    quil_rtos_test_clock_install(nullptr);  // timers run only when the input moves the clock
    return vorna::transport::fuzzing::makeDiscardingLayer();
}

void ignoreSession(void*, uint32_t, const void*) {}

vorna_data_conn_hooks hooks() {
    vorna_data_conn_hooks h{};
    h.close_socket = [](void*) { return int32_t{QUIL_OK}; };
    h.pause = [](void*, uint32_t ms) { quil_rtos_test_clock_advance(ms); };
    h.perf_counter = [](void*, int32_t, int32_t, uint64_t) {};
    return h;
}

// One call of the local side, picked by the operation's low bits.
void callLocal(vorna_data_conn* conn, uint8_t operation, uint32_t value) {
    switch ((operation & 0x3F) % 6) {
        case 0:
            (void)vorna_data_conn_activate(conn);
            break;
        case 1:
            (void)vorna_data_conn_deactivate(conn);
            break;
        case 2:
            (void)vorna_data_conn_reset(conn, value);
            break;
        case 3:
            (void)vorna_data_conn_end_session(conn);
            break;
        case 4:
            (void)vorna_data_conn_notify_peer(conn);
            break;
        default:
            (void)vorna_data_conn_force_ping_timeout(conn);
            break;
    }
}

// Runs what the message or the timers posted, and sends what the connection queued.
void settle(vorna_data_conn* conn, vorna_packet_layer* layer) {
    (void)quil_rtos_timer_test_settle();
    for (int i = 0; i < 16 && vorna_data_conn_poll(conn, 0) == QUIL_OK; ++i) {
    }
    vorna_packet_layer_tx_step(layer, 0);
}

uint32_t valueAt(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vorna_packet_layer* layer = makeLayer();
    if (layer == nullptr || size == 0) return 0;
    vorna_packet_layer_reset(layer);
    const vorna_data_conn_hooks h = hooks();
    vorna_data_conn conn{};
    if (vorna_data_conn_create(&conn, layer, &h) != QUIL_OK) return 0;
    const uint8_t flags = data[0];
    if ((flags & 1) != 0 &&
        vorna_data_conn_begin(&conn, ignoreSession, nullptr, (flags & 2) != 0 ? 2 : 1) == QUIL_OK &&
        (flags & 4) != 0) {
        (void)vorna_data_conn_activate(&conn);
    }
    settle(&conn, layer);
    for (size_t at = 1; at + 5 <= size; at += 5) {
        const uint8_t operation = data[at];
        const uint32_t value = valueAt(data + at + 1);
        if ((operation & 0x80) != 0) {
            quil_rtos_test_clock_advance(value % 20000);
        } else if ((operation & 0x40) != 0) {
            callLocal(&conn, operation, value);
        } else {
            const size_t pick = operation % (sizeof kTypes / sizeof kTypes[0] + 1);
            const uint32_t type =
                pick < sizeof kTypes / sizeof kTypes[0] ? kTypes[pick] : operation;
            (void)vorna_app_handler(&conn, type, value);
        }
        settle(&conn, layer);
    }
    vorna_data_conn_destroy(&conn);
    return 0;
}
