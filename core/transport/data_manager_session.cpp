// The process-wide data manager: start-up and exit, configuration changes, connection
// preparation and open, and the operations the session manager calls on the state machine.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "core/runtime/admin_registry.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/rtos_clock.h"
#include "core/runtime/rtos_timer.h"
#include "core/runtime/secure_wipe.h"
#include "core/transport/data_manager_api.h"
#include "core/transport/data_manager_internal.h"
#include "core/transport/sock.h"

namespace {

enum : uint32_t {
    kStatsPeriodMs = 1000,
    kClassifierPort = 65330,
    kStage2Value = 0xC0000000,
    kNoEcnHoldMs = 250,
};

struct DataManager {
    quil_mgmt_vorna_data_session session{};
    uint16_t port_override = 0;
    uint16_t range_override = 0;
    bool initialised = false;
    bool transport_started = false;
    bool env_registered = false;
    uint8_t mac[6]{};
    vorna_data_conn* conn = nullptr;
    quil_rtos_timer stats_timer = nullptr;
    uint32_t peer_address = 0;  // network order
    char peer_text[QUIL_SOCK_PARAM_TEXT_SIZE]{};
    uint16_t family = QUIL_AF_INET;
    uint16_t socket_family = QUIL_AF_INET;  // the peer family the bound media socket was opened for
    vgmac_crypt_state* local_crypt = nullptr;
    vgmac_crypt_state* peer_crypt = nullptr;
    uint8_t header_cache[VORNA_HEADER_BUFFER_SIZE]{};
};

std::mutex g_mutex;  // guards start-up, exit and the connection operations' use of g
DataManager g;
// The bound media port: the state machine's reset forgets it while the session's calls read it.
std::atomic<uint16_t> g_local_port{0};
// When the connection was last prepared, on the monotonic millisecond clock: the session's age
// must not jump when the system clock is set. A reopen sets it while the statistics timer's
// thread reads it.
constexpr uint64_t kNoSessionStart = UINT64_MAX;
std::atomic<uint64_t> g_session_start{kNoSessionStart};
// The connection while initialised, for readers on other threads (the statistics). Cleared
// before the exit closes the layer: a reader holding the layer finds none, or one that lives
// until its hold ends.
std::atomic<vorna_data_conn*> g_published_conn{nullptr};
// Counts the starts (under g_mutex): a call that let go of g_mutex finds by it whether an exit,
// and maybe a new start, came meanwhile.
uint64_t g_starts = 0;

bool initialisedOrLog(const char* operation) {
    if (g.initialised) return true;
    DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "%s called before quil_mgmt_vorna_data_init!", operation);
    return false;
}

uint32_t toNetworkOrder(uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    uint32_t out = 0;
    std::memcpy(&out, bytes, 4);
    return out;
}

// Writes an unsigned setting whatever its width.
int32_t writeUint(const char* name, uint32_t value) {
    if (quil_mgmt_env_set_uint32_by_name(name, 1, value) == QUIL_OK) return QUIL_OK;
    if (quil_mgmt_env_set_uint16_by_name(name, 1, value) == QUIL_OK) return QUIL_OK;
    return quil_mgmt_env_set_uint8_by_name(name, 1, value);
}

uint32_t readUint(const char* name, uint32_t fallback) {
    uint32_t value = fallback;
    if (quil_mgmt_env_get_uint_by_name(name, &value) != QUIL_OK) return fallback;
    return value;
}

// ---- hooks of the state machine -------------------------------------------------------------

int32_t closeSocket(void*) {
    g_local_port = 0;
    return g.transport_started ? quil_vgmac_close_vorna_sock() : QUIL_OK;
}

void readCapabilities(void*, vorna_media_capabilities* caps) {
    if (g.session.read_capabilities != nullptr) {
        g.session.read_capabilities(g.session.context, caps);
    }
}

void perfCounter(void*, int32_t category, int32_t counter, uint64_t value) {
    if (g.session.perf_counter != nullptr) {
        g.session.perf_counter(g.session.context, category, counter, value);
    }
}

void audioReset(void*) {
    if (g.session.audio_reset != nullptr) g.session.audio_reset(g.session.context);
}

void statsExpired(void*) {
    vorna_data_stats_update();
}

// The media transport's reports. It clears this callback and waits for a call under way when
// the socket closes, which the exit does before the connection goes.
void socketError(void*, int32_t cause) {
    uint32_t event = 0;
    if (cause == VGMAC_CAUSE_SOCKET) {
        event = VORNA_CONN_EV_PEER_RESET;
    } else if (cause == VGMAC_CAUSE_KEY_EXHAUSTED) {
        // Nothing more goes out under these keys, not even a BYE; only a new session brings
        // new ones.
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR,
                 "mgmt_vorna_data_vgmac_cback(): transmit keys used up, ending the session");
        event = VORNA_CONN_EV_END_SESSION;
    } else {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "mgmt_vorna_data_vgmac_cback() unexpected event 0x%X!",
                 static_cast<uint32_t>(cause));
        return;
    }
    if (g.conn != nullptr) (void)quil_rtos_event_set(g.conn->events, event, QUIL_RTOS_EVENT_OR);
}

// ---- start-up steps -------------------------------------------------------------------------

// The administrator's "ForceTunnel": media goes over TCP to the local security server, which
// relays it, whatever the settings say.
bool forceTunnel() {
    return quil_util_read_registry_dword("ForceTunnel", 0) != 0;
}

// Media over TCP: asked for by the setting or forced by the administrator.
bool mediaOverTcp() {
    return readUint("vorna.enable_vorna_over_tcp", 0) != 0 || forceTunnel();
}

int32_t startTransport() {
    uint32_t over_tcp = readUint("vorna.enable_vorna_over_tcp", 0);
    if (forceTunnel()) {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO,
                 "Force tunnelling for security server connection (Vorna over TCP)");
        over_tcp = 1;
    }
    const uint32_t protocol = over_tcp ? VGMAC_PROTOCOL_TCP : VGMAC_PROTOCOL_UDP;
    if (quil_gmac_init(g.mac, over_tcp, protocol, &quil_mgmt_vorna_data_rx_handler) != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_CRITICAL, "Failed quil_gmac_init call!");
        return QUIL_ERR_FAILURE;
    }
    g.transport_started = true;
    if (quil_vgmac_open() != QUIL_OK) return QUIL_ERR_FAILURE;
    DATA_LOG(QUIL_EVENT_LEVEL_INFO, over_tcp ? "Vorna over TCP Mode" : "Vorna over UDP Mode");
    vgmac_classifier_stage stage0{};
    vgmac_classifier_stage stage1{};
    stage1.values[0] = quil_sock_inet_addr("127.0.0.0");
    stage1.values[1] = 0xFFFFFFFFu;
    stage1.values[2] = kClassifierPort;
    vgmac_classifier_stage stage2{};
    for (uint32_t i = 0; i < 3; ++i) stage2.values[i] = kStage2Value;
    if (quil_gmac_classifier_stage0_config(&stage0) != QUIL_OK ||
        quil_gmac_classifier_stage1_config(&stage1) != QUIL_OK ||
        quil_gmac_classifier_stage2_config(&stage2) != QUIL_OK) {
        return QUIL_ERR_FAILURE;
    }
    return QUIL_OK;
}

int32_t startConnection() {
    g.conn = new vorna_data_conn();
    vorna_data_conn_hooks hooks{};
    hooks.close_socket = &closeSocket;
    hooks.read_capabilities = &readCapabilities;
    hooks.perf_counter = &perfCounter;
    hooks.audio_reset = &audioReset;
    if (vorna_data_conn_create(g.conn, quil_mgmt_vorna_data_layer(), &hooks) != QUIL_OK) {
        return QUIL_ERR_FAILURE;
    }
    vorna_packet_layer_set_perf_counter(quil_mgmt_vorna_data_layer(), &perfCounter, nullptr);
    return vorna_data_conn_start_thread(g.conn);
}

int32_t startStatsTimer() {
    quil_rtos_timer_attr attr{
        "vorna_data_stats_timer", &statsExpired, nullptr, kStatsPeriodMs, kStatsPeriodMs, 0, 1, 0};
    return quil_rtos_timer_create(&g.stats_timer, &attr);
}

int32_t initSteps() {
    if (g.port_override != 0 && g.range_override != 0) {
        (void)writeUint("vorna.udpport", g.port_override);  // logged by the store
        (void)writeUint("vorna.udpport_range", g.range_override);
    }
    const int32_t mac = quil_mgmt_env_get_enet_addr_by_name("vorna.mac_addr", g.mac);
    if (mac != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "Failed to obtain mac address");
        return mac;
    }
    if (startTransport() != QUIL_OK || quil_mgmt_vorna_data_init_layer() != QUIL_OK ||
        vorna_packet_layer_start_thread(quil_mgmt_vorna_data_layer()) != QUIL_OK ||
        vorna_data_stats_start(quil_mgmt_vorna_data_layer()) != QUIL_OK ||
        startConnection() != QUIL_OK || startStatsTimer() != QUIL_OK) {
        return QUIL_ERR_FAILURE;
    }
    if (quil_mgmt_env_register_cback(&mgmt_vorna_data_env_cback, nullptr) != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "Cannot register callback with environment manager!");
        return QUIL_ERR_FAILURE;
    }
    g.env_registered = true;
    g.initialised = true;
    g_published_conn = g.conn;
    return QUIL_OK;
}

// Tears down whatever the start-up reached, in reverse.
void exitSteps() {
    g.initialised = false;
    g_published_conn = nullptr;
    // The media transport's packet thread still runs until the end: from here on it finds no
    // layer (and so no connection handler), and calls under way have finished.
    quil_mgmt_vorna_data_close_layer();
    if (g.transport_started) (void)quil_vgmac_close_vorna_sock();  // none open is fine
    if (g.stats_timer != nullptr) (void)quil_rtos_timer_delete(g.stats_timer);
    g.stats_timer = nullptr;
    if (g.conn != nullptr) {
        vorna_data_conn_destroy(g.conn);
        delete g.conn;
        g.conn = nullptr;
    }
    quil_mgmt_vorna_data_exit_layer();
    if (g.transport_started) {
        (void)quil_vgmac_close();  // not open is fine
        quil_gmac_exit();
    }
    delete_vgmac_crypt_state(g.local_crypt);
    delete_vgmac_crypt_state(g.peer_crypt);
    const quil_mgmt_vorna_data_session session = g.session;
    g = DataManager{};
    g_local_port = 0;
    g_session_start = kNoSessionStart;
    g.session = session;  // the session's table outlives a restart
}

}  // namespace

void quil_mgmt_vorna_data_set_session(const quil_mgmt_vorna_data_session* session) {
    std::lock_guard lock(g_mutex);
    g.session = session != nullptr ? *session : quil_mgmt_vorna_data_session{};
}

int32_t quil_mgmt_vorna_data_init() {
    std::lock_guard lock(g_mutex);
    if (g.initialised) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "ERROR: Vorna data manager already initialized!");
        return QUIL_ERR_NOT_INIT;
    }
    const uint16_t port = g.port_override;
    const uint16_t range = g.range_override;
    const quil_mgmt_vorna_data_session session = g.session;
    g = DataManager{};
    g_local_port = 0;
    g_session_start = kNoSessionStart;
    vorna_data_external_reset();  // nothing of an earlier session's context survives
    g.port_override = port;
    g.range_override = range;
    g.session = session;
    g_starts++;
    const int32_t started = initSteps();
    if (started != QUIL_OK) exitSteps();
    return started;
}

void quil_mgmt_vorna_data_exit() {
    std::lock_guard lock(g_mutex);
    exitSteps();
}

void quil_mgmt_vorna_data_set_udp_port(uint16_t port, uint16_t range) {
    std::lock_guard lock(g_mutex);
    g.port_override = port;
    g.range_override = range;
}

vorna_data_conn* quil_mgmt_vorna_data_conn() {
    return g_published_conn.load();
}

void mgmt_vorna_data_env_cback(void*, uint32_t event, const uint32_t* argument) {
    DATA_LOG(QUIL_EVENT_LEVEL_DEBUG, "(mgmt_vorna_data_env_cback): event mask: 0x%x", event);
    if (event & ~0xFu) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "(mgmt_vorna_data_env_cback): UNPROCESSED EVENTS: 0x%x!",
                 event & ~0xFu);
    }
    if ((event & MGMT_ENV_EVENT_VAR_CHANGED) == 0 || argument == nullptr) return;
    // The store's notification thread: the exit must not take the layer away meanwhile.
    std::lock_guard lock(g_mutex);
    vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
    if (!g.initialised || layer == nullptr) return;
    const int32_t index = static_cast<int32_t>(*argument);
    const auto is = [index](const char* name) {
        return quil_mgmt_env_lookup_index_by_name(name) == index;
    };
    if (is("vorna.device_bandwidth_target")) {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO, "Data manager received new bw target: %d kByte/s",
                 readUint("vorna.device_bandwidth_target", 0) / 8);
    } else if (is("vorna.device_bandwidth_floor")) {
        const uint32_t floor = readUint("vorna.device_bandwidth_floor", 100);
        DATA_LOG(QUIL_EVENT_LEVEL_INFO, "Data manager received new bw floor: %d kByte/s",
                 floor / 8);
        vorna_bandwidth_set_floor(layer, floor);
    } else if (is("vorna.device_bandwidth_limit")) {
        const uint32_t limit = readUint("vorna.device_bandwidth_limit", 900000);
        DATA_LOG(QUIL_EVENT_LEVEL_INFO, "Data manager received new client bw ceiling: %d kByte/s",
                 limit / 8);
        vorna_bandwidth_set_ceiling(layer, limit);
    } else if (is("vorna.audio_bandwidth_limit")) {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO,
                 "Bandwidth Management : Change in audio_bandwidth_limit = %d",
                 readUint("vorna.audio_bandwidth_limit", 500));
    } else if (is("vorna.netcongestion_detect_msec") && g.conn != nullptr) {
        vorna_data_conn_read_dropout_period(g.conn);
        DATA_LOG(QUIL_EVENT_LEVEL_INFO, "%s: Changed network congestion detection to %d msec",
                 "mgmt_vorna_data_env_cback", g.conn->dropout_ms.load());
    }
}

// ---- connection ------------------------------------------------------------------------------

int32_t quil_mgmt_vorna_data_register_session_cback(quil_mgmt_vorna_data_session_cback callback,
                                                    void* argument) {
    if (g.conn == nullptr || !g.initialised) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "ERROR: Vorna data manager not initialized!");
        return QUIL_ERR_NOT_INIT;
    }
    return vorna_data_conn_register_session_cback(g.conn, callback, argument);
}

static_assert(VORNA_DATA_PAYLOAD_MAX % 16 == 12, "a full payload needs no AES-GCM pad");
static_assert(VORNA_DATA_PAYLOAD_MAX + 4 + VGMAC_HEADER_SIZE + 16 + 4 + VGMAC_TAG_SIZE <=
                  VGMAC_RX_DATAGRAM_MAX,
              "a full payload's datagram fits one large buffer");

uint32_t vorna_data_payload_for_mtu(uint32_t mtu) {
    // Signed and wide: the host's MTU is any 32-bit value, and one near the headers' size
    // gives a negative payload.
    const int64_t x = int64_t{mtu} - 79;
    const int64_t r = (x % 16 + 16) % 16;
    const int64_t payload = (r > 12 ? x - r - 4 : x - r - 20) & ~int64_t{3};
    const int64_t bounded =
        std::clamp<int64_t>(payload, VORNA_DATA_PAYLOAD_MIN, VORNA_DATA_PAYLOAD_MAX);
    if (bounded != payload) {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO,
                 "MTU %u gives a media payload of %lld bytes, outside %d..%d; using %lld", mtu,
                 static_cast<long long>(payload), VORNA_DATA_PAYLOAD_MIN, VORNA_DATA_PAYLOAD_MAX,
                 static_cast<long long>(bounded));
    }
    return static_cast<uint32_t>(bounded);
}

namespace {

void lockSession() {
    if (g.session.lock != nullptr) g.session.lock(g.session.context);
}
void unlockSession() {
    if (g.session.unlock != nullptr) g.session.unlock(g.session.context);
}

int32_t openSocket() {
    uint32_t use_os = 0;
    uint32_t base = 0;
    if (quil_mgmt_env_get_uint_by_name("vorna.client_use_os_udpport", &use_os) != QUIL_OK ||
        use_os == 0) {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO, "Client is configured to choose its own UDP port");
        const int32_t got = quil_mgmt_env_get_uint_by_name("vorna.client_udpport", &base);
        if (got != QUIL_OK) {
            DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "ERROR: Failed to obtain udp port base");
            return got;
        }
    } else {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO,
                 "Client is configured to let the Operating System choose the UDP port, setting "
                 "udp port base to 0");
    }
    uint32_t range = 64;
    if (quil_mgmt_env_get_uint_by_name("vorna.client_udpport_range", &range) != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "ERROR: Failed to obtain udp port range");
        range = 64;
    }
    char local[MGMT_ENV_TEXT_SIZE] = {};
    const int32_t address =
        quil_mgmt_env_get_string_by_name("vorna.ip_address", local, sizeof local);
    if (address != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "ERROR: Failed to obtain ip address");
        return address;
    }
    const bool over_tcp = mediaOverTcp();
    if (forceTunnel()) {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO,
                 "Original IP adress (%s) replaced to 127.0.0.1 for security server connection",
                 local);
        std::strcpy(local, "127.0.0.1");
    }
    vorna_packet_layer_set_over_tcp(quil_mgmt_vorna_data_layer(), over_tcp);  // no reorder lists
    if (over_tcp) {
        uint32_t tcp_port = 0;
        const int32_t got = quil_mgmt_env_get_uint_by_name("vorna.tcp_port", &tcp_port);
        if (got != QUIL_OK) {
            DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "ERROR: Failed to obtain tcp port");
            return got;
        }
        if (base == tcp_port) {
            DATA_LOG(QUIL_EVENT_LEVEL_INFO,
                     "scnet tcp port is same as vorna tcp port. Offsetting vorna tcp port");
            base++;
        }
    }
    // The setting has no range check: a number past 16 bits is no port, where cut to 16 bits
    // 70000 would bind port 4464.
    if (base > 0xFFFF) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "ERROR: udp port base %u is no port number", base);
        return QUIL_ERR_INVALID_ARG;
    }
    uint16_t port = 0;
    const int32_t opened =
        quil_vgmac_open_vorna_sock(static_cast<uint16_t>(base), static_cast<uint16_t>(range), &port,
                                   g.family, local, &socketError, nullptr);
    if (opened != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, over_tcp ? "ERROR: Failed to open Vorna TCP socket"
                                                  : "ERROR: Failed to open UDP socket");
        return opened;
    }
    DATA_LOG(QUIL_EVENT_LEVEL_INFO, "%s port selected is base=%d, range=%d, set=%d",
             over_tcp ? "TCP" : "UDP", base, range, port);
    g_local_port = port;
    g.socket_family = g.family;
    (void)writeUint("vorna.udp_port", port);  // a report only
    return QUIL_OK;
}

// Opens the media socket unless one is bound (a reopen closes it first). A socket bound for a
// peer of the other address family is closed too: it cannot reach this peer. A pass of the state
// machine resetting the connection before (a reset that crossed its loss) closes the socket:
// it ends first, or it would close the one bound here for the next connection. Lock order:
// g_mutex, then the connection's pass lock. A pass takes no lock held around a call into the
// data manager: its hooks here take none, the session callbacks only queue the events.
int32_t bindSocket(uint8_t reopen) {
    std::lock_guard pass(g.conn->pass_mutex);
    if (reopen) (void)closeSocket(nullptr);  // none open is fine
    if (g_local_port.load() != 0 && g.socket_family != g.family) {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO,
                 "%s: Vorna Data socket (port %d) was bound for another address family. Closing "
                 "it...",
                 "quil_mgmt_vorna_data_prep_connection", static_cast<int>(g_local_port.load()));
        (void)closeSocket(nullptr);  // as a reopen: a failed close still forgets the port
    }
    if (g_local_port.load() != 0) {
        DATA_LOG(QUIL_EVENT_LEVEL_INFO,
                 "%s: Vorna Data socket (port %d) has been defined.  Skipping socket "
                 "initialization...",
                 "quil_mgmt_vorna_data_prep_connection", static_cast<int>(g_local_port.load()));
        return QUIL_OK;
    }
    DATA_LOG(QUIL_EVENT_LEVEL_INFO, "%s: initializing socket",
             "quil_mgmt_vorna_data_prep_connection");
    quil_sock_reinit();
    if (quil_vgmac_select_interface_for_peer(g.peer_text) != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "Warning: Failed to find the client network interface!");
    }
    return openSocket();
}

void fillLocalOffer(const uint8_t* session_tag) {
    quil_vsdp_session* vsdp =
        g.session.vsdp != nullptr ? g.session.vsdp(g.session.context) : nullptr;
    if (vsdp == nullptr) return;
    uint32_t mtu = 0;
    uint32_t aes = 0;
    if (quil_mgmt_env_get_uint_by_name("vorna.mtu_size", &mtu) != QUIL_OK ||
        quil_mgmt_env_get_uint_by_name("vorna.enable_aes_256_gcm", &aes) != QUIL_OK) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "init_interop_ctxt", __LINE__);
    }
    const bool over_tcp = mediaOverTcp();
    lockSession();
    quil_interop_ctxt& local = vsdp->local;
    local.encodings_present = 1;
    local.data_1 = 1;
    local.data_2_supported = local.data_2_enabled = 1;
    local.mtu_present = 1;
    local.mtu = mtu;
    local.encapsulations_present = 1;
    local.encap_ip = 0;
    local.encap_tcp = over_tcp ? 1 : 0;
    local.encap_udp =
        over_tcp ? 0 : static_cast<uint8_t>(readUint("vorna.enable_vorna_over_udp", 1) != 0);
    local.link_rate_present = 1;
    local.link_rate = readUint("vorna.max_link_rate", 1000000);
    local.transport_header_present = 1;
    local.transport_header = static_cast<uint8_t>(readUint("vorna.enable_transport_hdr", 1));
    local.priority_present = 1;
    local.priority = static_cast<uint8_t>(readUint("vorna.transport_session_priority", 4));
    local.selective_ack_present = 1;
    local.selective_ack = static_cast<uint8_t>(readUint("vorna.enable_selective_ack", 1));
    local.retry_timeout_present = 1;
    local.retry_timeout = readUint("vorna.session_retry_timeout", 0) * 60;
    local.stag_present = 1;
    std::memcpy(local.stag, session_tag, QUIL_VSDP_STAG_SIZE);
    local.udp_port_present = 1;
    local.udp_port = g_local_port.load();
    local.encryption_present = 1;
    local.null_cipher = 0;
    local.aes128 = {};
    local.salsa20 = {};
    local.aes256 = {};
    local.aes256.enabled = aes != 0;
    std::memcpy(local.aes256.key, g.local_crypt->b.key, QUIL_VSDP_KEY_SIZE);
    local.aes256.salt = g.local_crypt->b.salt;
    local.aes256.spi = g.local_crypt->b.spi;
    unlockSession();
}

}  // namespace

int32_t quil_mgmt_vorna_data_prep_connection(const char* peer_address, uint8_t reopen,
                                             const uint8_t* session_tag) {
    std::lock_guard lock(g_mutex);
    if (!initialisedOrLog("quil_mgmt_vorna_data_prep_connection")) return QUIL_ERR_NOT_INIT;
    vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
    g_session_start = quil_rtos_clock_get_ms();
    vorna_packet_layer_reset(layer);
    uint8_t is_pair = 0;
    char second[QUIL_SOCK_PARAM_TEXT_SIZE] = {};
    quil_sockaddr address{};
    quil_sockaddr address2{};
    const int32_t parsed = quil_sock_parse_addr_paramter(peer_address, &is_pair, g.peer_text,
                                                         second, &address, &address2);
    if (parsed != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR,
                 "%s(): quil_sock_parse_addr_paramter was not able to find any IP addresses in "
                 "the string, %s",
                 "quil_mgmt_vorna_data_prep_connection", peer_address);
        return parsed;
    }
    g.family = address.family == QUIL_AF_INET6 ? QUIL_AF_INET6 : QUIL_AF_INET;
    g.peer_address = g.family == QUIL_AF_INET ? quil_sock_inet_addr(g.peer_text) : 0;
    {
        std::lock_guard bw_lock(layer->bw_mutex);
        for (uint32_t i = 0; i < VORNA_DATA_LOSS_SLOTS; ++i) {
            layer->bw.loss_window_lost[i] = 0;
            layer->bw.loss_window_sent[i] = 50;
        }
    }
    vorna_data_api_stats_configure(layer);
    layer->log_interval_s = readUint("vorna.bandwidth_log_interval_sec", 60);
    layer->periodic_logs = 1;
    const int32_t bound = bindSocket(reopen);
    if (bound != QUIL_OK) return bound;
    DATA_LOG(QUIL_EVENT_LEVEL_INFO,
             "init_crypto_cipher: vorna crypto library supports AES-256-GCM encryption");
    // Out of the transport's use before they go: its packet thread may be decrypting with them.
    (void)quil_gmac_crypt_release();  // started with the data manager
    delete_vgmac_crypt_state(g.local_crypt);
    delete_vgmac_crypt_state(g.peer_crypt);
    g.local_crypt = new_vgmac_crypt_state();
    g.peer_crypt = new_vgmac_crypt_state();
    if (g.local_crypt == nullptr || g.peer_crypt == nullptr) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "init_crypto_cipher", __LINE__);
    }
    fillLocalOffer(session_tag);
    return QUIL_OK;
}

namespace {

// What the session description agreed. It holds the host's key: wiped when it goes.
struct Negotiated {
    Negotiated() = default;
    Negotiated(const Negotiated&) = delete;
    Negotiated& operator=(const Negotiated&) = delete;
    ~Negotiated() { quil_secure_wipe(&peer_cipher, sizeof peer_cipher); }

    uint8_t version;
    uint8_t uvchan;
    uint8_t selective_ack;
    uint16_t peer_port;
    uint32_t mtu;  // 0: none given
    bool aes256;
    bool unencrypted;
    quil_vsdp_cipher peer_cipher;
    uint8_t transport_header;
    uint8_t priority;
    uint32_t peer_limit_kbit;  // the peer's link rate; 0: none given
};

void readNegotiated(Negotiated& n) {
    quil_vsdp_session* vsdp =
        g.session.vsdp != nullptr ? g.session.vsdp(g.session.context) : nullptr;
    if (vsdp == nullptr) return;
    lockSession();
    const quil_interop_ctxt& agreed = vsdp->negotiated;
    n.version = agreed.data_2_supported && agreed.data_2_enabled ? 2 : 1;
    n.uvchan = agreed.media[QUIL_VSDP_MEDIA_UVCHAN].enable;
    n.selective_ack = agreed.selective_ack_present && agreed.selective_ack;
    n.peer_port = vsdp->peer.udp_port;
    n.mtu = agreed.mtu_present ? agreed.mtu : 0;
    n.peer_limit_kbit = agreed.link_rate_present ? agreed.link_rate : 0;
    n.aes256 = agreed.aes256.enabled != 0;
    n.unencrypted = agreed.null_cipher != 0;
    n.peer_cipher = vsdp->peer.aes256;
    n.transport_header = agreed.transport_header_present && agreed.transport_header;
    // PING/PONG and data words carry the negotiated (the answer's) session priority.
    n.priority = agreed.priority_present ? agreed.priority : 0;
    unlockSession();
}

int32_t configureEncryption(vorna_packet_layer* layer, const Negotiated& n) {
    vgmac_crypt_config config{};
    if (n.aes256 && g.local_crypt != nullptr && g.peer_crypt != nullptr) {
        vgmac_crypt_state* peer = g.peer_crypt;
        peer->b.spi = n.peer_cipher.spi & 0x7FFFFFFFu;
        peer->b.salt = n.peer_cipher.salt;
        std::memcpy(peer->b.key, n.peer_cipher.key, sizeof peer->b.key);
        // The transmit nonce counter was seeded when its keys were drawn and is not seeded
        // again: an open under keys an earlier open sent under would repeat its nonces. The
        // receive side takes each nonce from its datagram.
        for (vgmac_crypt_state* state : {g.local_crypt, g.peer_crypt}) {
            state->key_selector = 0;
            state->header_spi = state->b.spi;
        }
        layer->proto.encrypt = 1;
        config.algorithm = VGMAC_ALGORITHM_AES_256_GCM;
        config.tx_state = g.local_crypt;
        config.rx_state = g.peer_crypt;
        // Received packets are checked against the peer's SPI (the SPI of the host's answer):
        // each side sends under its own key, salt and SPI.
        config.expected_spi = toNetworkOrder(peer->b.spi);
    } else if (n.unencrypted) {
        (void)quil_gmac_crypt_release();  // as in the preparation
        delete_vgmac_crypt_state(g.local_crypt);
        delete_vgmac_crypt_state(g.peer_crypt);
        g.local_crypt = g.peer_crypt = nullptr;
        layer->proto.encrypt = 0;
        config.algorithm = 0;
    } else {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR,
                 "vorna_data_open: Failed to negotiate a Vorna encryption algorithms! Enable at "
                 "least AES-GCM-256.");
        return QUIL_ERR_ABORT;
    }
    if (quil_gmac_crypt_config(&config) != QUIL_OK) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "vorna_data_open", __LINE__);
    }
    return QUIL_OK;
}

// The client's own address and subnet mask from the settings; false (logged) without them.
bool localAddressAndMask(char (&local)[MGMT_ENV_TEXT_SIZE], char (&mask)[MGMT_ENV_TEXT_SIZE]) {
    if (quil_mgmt_env_get_string_by_name("vorna.ip_address", local, sizeof local) != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "ERROR: Failed to obtain ip address");
        return false;
    }
    if (quil_mgmt_env_get_string_by_name("vorna.subnet_mask", mask, sizeof mask) != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "ERROR: Failed to obtain subnet mask");
        return false;
    }
    return true;
}

int32_t connectPeer(uint16_t peer_port) {
    char local[MGMT_ENV_TEXT_SIZE] = {};
    char mask[MGMT_ENV_TEXT_SIZE] = {};
    if (!localAddressAndMask(local, mask)) return QUIL_ERR_FAILURE;
    // A forced tunnel reaches the peer through the local security server.
    const char* target =
        !forceTunnel() ? g.peer_text : (g.family == QUIL_AF_INET6 ? "::1" : "127.0.0.1");
    const int32_t connected = quil_vgmac_connect_vorna_sock(peer_port, g.family, target);
    if (connected != QUIL_OK) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "ERROR: Failed to connect Vorna socket to %s", target);
        return connected;
    }
    static const uint8_t kZeroMac[6] = {};
    const uint32_t source = quil_sock_inet_addr(local);
    (void)set_header_template(g.header_cache, 0, kZeroMac, g.mac,
                              reinterpret_cast<const uint8_t*>(&g.peer_address),
                              reinterpret_cast<const uint8_t*>(&source));  // template 0 exists
    vgmac_classifier_stage stage1{};
    stage1.values[0] = g.peer_address;
    stage1.values[1] = 0xFFFFFFFFu;
    stage1.values[2] = kClassifierPort;
    (void)quil_gmac_classifier_stage1_config(&stage1);  // the transport is started
    return QUIL_OK;
}

// Every count of the statistics starts again with the connection.
void clearCounters(vorna_packet_layer* layer) {
    std::lock_guard lock(layer->bw_mutex);
    for (uint32_t c = 0; c < VORNA_MEDIA_CHANNELS; ++c) {
        vorna_tx_cb& tx = layer->tx[c];
        tx.packets_sent = tx.packets_retransmitted = tx.bytes_sent = 0;
        vorna_rx_cb& rx = layer->rx[c];
        rx.packets_received = rx.packets_lost = rx.bytes_received = 0;
        rx.packets_dropped = rx.packets_malformed = 0;
        rx.loss.in_order = 0;
    }
    layer->session_bytes_sent = 0;  // the transmit-rate measurement starts from here
    // The peer reports the loss of packets of this connection, set against those sent above.
    layer->peer_reported_lost = 0;
    // A sample taken since the preparation noted the last connection's counts: the next one
    // counts from zero with the counters.
    layer->api.received_at_update = layer->api.lost_at_update = 0;
}

vorna_bandwidth_tuning readBandwidthTuning() {
    vorna_bandwidth_tuning t = vorna_bandwidth_default_tuning();
    t.target_kbit = readUint("vorna.device_bandwidth_target", t.target_kbit);
    t.increase_threshold_percent =
        readUint("vorna.device_bandwidth_increase_threshold", t.increase_threshold_percent);
    t.recovery_permille = readUint("vorna.bw_recovery", t.recovery_permille);
    t.latency_sensitivity_ms =
        readUint("vorna.latency_sensitivity_threshold_ms", t.latency_sensitivity_ms);
    t.latency_overrun_ms = readUint("vorna.latency_overrun_threshold_ms", t.latency_overrun_ms);
    t.loss_sensitivity_ppm = readUint("vorna.loss_sensitivity_ppm", t.loss_sensitivity_ppm);
    t.min_rtt_aging_slew_rate =
        readUint("vorna.min_rtt_aging_slew_rate", t.min_rtt_aging_slew_rate);
    t.rtt_compensation = readUint("vorna.bw_rtt_compensation", t.rtt_compensation);
    return t;
}

// The configured limit gives way to the peer's when that is smaller.
void startBandwidth(vorna_packet_layer* layer, uint32_t payload, uint32_t peer_limit_kbit) {
    uint32_t limit = readUint("vorna.device_bandwidth_limit", 900000);
    if (peer_limit_kbit != 0 && peer_limit_kbit < limit) limit = peer_limit_kbit;
    const uint32_t floor = readUint("vorna.device_bandwidth_floor", 100);
    const vorna_bandwidth_tuning tuning = readBandwidthTuning();
    {
        std::lock_guard lock(layer->bw_mutex);
        vorna_bandwidth_init(layer, limit, floor);
        vorna_bandwidth_tune(&layer->bw, tuning);
        layer->bw.segment_size = payload;
    }
    const uint32_t link_rate = readUint("vorna.max_link_rate", 1000000);
    double ceiling = 0;
    {
        std::lock_guard lock(layer->bw_mutex);
        ceiling = layer->bw.ceiling;
    }
    DATA_LOG(QUIL_EVENT_LEVEL_INFO,
             "env_bandwidth=%d, env_bandwidth/8=%d, cblk.protocol_cblk.bw_ceiling=%g, "
             "temp_perf_bw_limit=%d",
             link_rate, link_rate / 8, ceiling, static_cast<uint32_t>(ceiling * 8));
    perfCounter(nullptr, 1, 7,
                link_rate / 8 == static_cast<uint32_t>(ceiling)
                    ? link_rate
                    : static_cast<uint64_t>(ceiling * 8));
}

}  // namespace

int32_t quil_mgmt_vorna_data_open(quil_mgmt_vorna_data_session_cback callback, void* argument) {
    std::lock_guard lock(g_mutex);
    if (!g.initialised) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "ERROR: Vorna data manager must be initialized!");
        return QUIL_ERR_NOT_INIT;
    }
    if (g.conn->state.load() != VORNA_CONN_INIT) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "ERROR: cannot open when vorna data channel state: %d!",
                 g.conn->state.load());
        return QUIL_ERR_NOT_INIT;
    }
    vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
    Negotiated n{};
    readNegotiated(n);
    DATA_LOG(QUIL_EVENT_LEVEL_INFO, "Negotiated Vorna data protocol version = %d", n.version);
    DATA_LOG(QUIL_EVENT_LEVEL_INFO, "UVChan media channel enabled = %d", n.uvchan);
    DATA_LOG(QUIL_EVENT_LEVEL_INFO, "Vorna Selective ACK protocol enabled = %d", n.selective_ack);
    layer->proto.selective_ack = n.selective_ack;
    g.conn->peer_address = g.peer_address;
    g.conn->peer_port = n.peer_port;
    const int32_t connected = connectPeer(n.peer_port);
    if (connected != QUIL_OK) return connected;
    clearCounters(layer);
    const uint32_t mtu = n.mtu != 0 ? n.mtu : readUint("vorna.mtu_size", 1200);
    const uint32_t payload = vorna_data_payload_for_mtu(mtu);
    startBandwidth(layer, payload, n.peer_limit_kbit);
    const uint64_t start = g_starts;
    g_mutex.unlock();  // the MTU callbacks may call back into the data manager
    const int32_t mtu_set = quil_mgmt_vorna_data_set_mtu(payload);
    g_mutex.lock();
    // An exit meanwhile freed the layer and the connection read above.
    if (!g.initialised || g_starts != start) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "ERROR: Vorna data manager must be initialized!");
        return QUIL_ERR_NOT_INIT;
    }
    if (mtu_set != QUIL_OK) return mtu_set;
    const int32_t encrypted = configureEncryption(layer, n);
    if (encrypted != QUIL_OK) return encrypted;
    layer->proto.transport_header = n.transport_header;
    layer->proto.session_priority = n.priority;
    if (quil_gmac_enable_transport_header(n.transport_header) != QUIL_OK) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "vorna_data_open", __LINE__);
    }
    layer->proto.verify_transport_header =
        n.transport_header ? static_cast<uint8_t>(readUint("vorna.enable_verify_transport_hdr", 0))
                           : 0;
    layer->proto.ecn = 1;
    layer->proto.peer_ecn = 1;
    layer->last_no_ecn_time = quil_rtos_tick_count() - kNoEcnHoldMs;
    if (quil_gmac_enable_rx(1) != QUIL_OK || quil_gmac_enable_tx(1) != QUIL_OK) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "vorna_data_open", __LINE__);
    }
    return vorna_data_conn_begin(g.conn, callback, argument, n.version);
}

int32_t quil_mgmt_vorna_data_activate() {
    if (!g.initialised) return QUIL_ERR_NOT_INIT;
    if (g.conn->state.load() != VORNA_CONN_OPEN) {
        (void)vorna_data_conn_activate(g.conn);  // logs the state
        // The connection's copy of the peer address: a connection reset clears it.
        if (g.conn->peer_address.load() == 0 && g_local_port.load() == 0) {
            DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "%s: chan not yet setup yet. Returning QUIL_ERR_ABORT",
                     "quil_mgmt_vorna_data_activate");
            return QUIL_ERR_ABORT;
        }
        return QUIL_ERR_NOT_INIT;
    }
    const int32_t timer = quil_rtos_timer_activate(g.stats_timer);
    if (timer != QUIL_OK) return timer;
    return vorna_data_conn_activate(g.conn);
}

int32_t quil_mgmt_vorna_data_deactivate() {
    if (!g.initialised) return QUIL_ERR_NOT_INIT;
    return vorna_data_conn_deactivate(g.conn);
}

int32_t quil_mgmt_vorna_data_reset(uint32_t cause) {
    if (!g.initialised) return QUIL_ERR_NOT_INIT;
    (void)vorna_data_conn_reset(g.conn, cause);  // a failure to post stops the process
    DATA_LOG(QUIL_EVENT_LEVEL_INFO,
             "quil_mgmt_vorna_data_reset: Deactivating statistic updater timer");
    const int32_t stopped = quil_rtos_timer_deactivate(g.stats_timer);
    return stopped == QUIL_OK || stopped == QUIL_ERR_NOT_INIT ? QUIL_OK : stopped;
}

int32_t quil_mgmt_vorna_data_end_session() {
    if (!g.initialised) return QUIL_ERR_NOT_INIT;
    return vorna_data_conn_end_session(g.conn);
}

int32_t quil_mgmt_vorna_data_notify_peer() {
    if (!g.initialised) return QUIL_ERR_NOT_INIT;
    return vorna_data_conn_notify_peer(g.conn);
}

int32_t quil_mgmt_vorna_data_send_app_packet(uint32_t channel, uint32_t type, uint32_t value) {
    vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
    if (!g.initialised || layer == nullptr) return QUIL_ERR_NOT_INIT;
    if (channel >= VORNA_MEDIA_CHANNELS) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "send_app_packet: invalid protocol channel: %d >= %d!",
                 channel, VORNA_MEDIA_CHANNELS);
        return QUIL_ERR_INVALID_ARG;
    }
    const int32_t handle = vorna_packet_layer_chan_handle(layer, channel);
    if (handle < 0) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "send_app_packet: protocol channel not found (%d)!",
                 channel);
        return QUIL_ERR_NO_DEVICE;
    }
    if (layer->rows[handle].app_handler == nullptr) {
        DATA_LOG(QUIL_EVENT_LEVEL_ERROR, "send_app_packet: no handler registered (%d)!", channel);
        return QUIL_ERR_NO_DEVICE;
    }
    return vorna_packet_layer_send_app_packet(layer, channel, type, value);
}

// ---- auxiliary operations of the session context ------------------------------------------

void quil_mgmt_vorna_data_set_external_aes_spi(uint32_t spi) {
    std::lock_guard lock(g_mutex);
    if (!g.initialised) {
        DATA_LOG(
            QUIL_EVENT_LEVEL_ERROR,
            "quil_mgmt_vorna_data_set_external_aes_spi called before quil_mgmt_vorna_data_init!");
        return;
    }
    quil_vsdp_session* vsdp =
        g.session.vsdp != nullptr ? g.session.vsdp(g.session.context) : nullptr;
    if (vsdp != nullptr) {
        lockSession();
        vsdp->local.aes256.spi = spi;
        vsdp->local.aes128.spi = spi;
        unlockSession();
    }
    if (g.local_crypt != nullptr) {
        g.local_crypt->b.spi = spi & 0x7FFFFFFFu;
        g.local_crypt->header_spi = g.local_crypt->b.spi;
    }
}

int32_t quil_mgmt_vorna_data_send_magic_packet(const uint8_t mac[6], const char* address) {
    // Any thread may ask: an exit meanwhile must not take the layer and the MAC away.
    std::lock_guard lock(g_mutex);
    if (!initialisedOrLog("quil_mgmt_vorna_data_send_magic_packet")) return QUIL_ERR_NOT_INIT;
    char local[MGMT_ENV_TEXT_SIZE] = {};
    char mask[MGMT_ENV_TEXT_SIZE] = {};
    if (!localAddressAndMask(local, mask)) return QUIL_ERR_FAILURE;
    vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
    return vorna_data_send_magic_frames(layer->sender, layer->sender_argument, g.mac, mac,
                                        quil_sock_inet_addr(local), quil_sock_inet_addr(mask),
                                        quil_sock_inet_addr(address));
}

uint64_t vorna_data_session_age_seconds() {
    const uint64_t start = g_session_start.load();
    if (start == kNoSessionStart) return 0;
    const uint64_t now = quil_rtos_clock_get_ms();
    return now >= start ? (now - start) / 1000 : 0;
}
