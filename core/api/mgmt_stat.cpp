#include "core/api/mgmt_stat.h"

#include <atomic>

#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/util_time.h"

#define STAT_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_STAT, (level), (code), __VA_ARGS__)

namespace {

// A millisecond tick and whether it was taken.
struct Tick {
    std::atomic<uint32_t> value{0};
    std::atomic<bool> valid{false};

    void mark() {
        value.store(quil_util_get_tick_count());
        valid.store(true);
    }
    void clear() {
        valid.store(false);
        value.store(0);
    }
};

struct Stats {
    std::atomic<bool> initialised{false};
    quil_utc_time_record startTime{};  // written by init only
    Tick init;
    // The session block: zeroed as a whole.
    Tick connect;
    Tick active;
    Tick firstImage;
    std::atomic<uint32_t> rttMs{0};
    std::atomic<uint32_t> packetsReceived{0};
    std::atomic<uint32_t> packetsLost{0};
    std::atomic<uint64_t> bytesReceived{0};
    std::atomic<bool> reconnecting{false};
    std::atomic<uint32_t> resumesSuccessful{0};
    std::atomic<uint32_t> resumesFailed{0};

    void clearSessionBlock() {
        connect.clear();
        active.clear();
        firstImage.clear();
    }
    void clearTransportFigures() {
        rttMs = 0;
        packetsReceived = 0;
        packetsLost = 0;
        bytesReceived = 0;
    }
    void zero() {
        init.clear();
        clearSessionBlock();
        clearTransportFigures();
        reconnecting = false;
        resumesSuccessful = 0;
        resumesFailed = 0;
    }
};

Stats g_stats;

bool checkInitialised(const char* function) {
    if (g_stats.initialised.load()) return true;
    STAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "%s: MGMT_STAT not yet initialized",
             function);
    return false;
}

}  // namespace

int32_t quil_mgmt_stat_init() {
    STAT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): Invoked.", "quil_mgmt_stat_init");
    g_stats.zero();
    const quil_result clock = quil_util_get_utc_time_record(&g_stats.startTime);
    if (clock != QUIL_OK)
        STAT_LOG(QUIL_EVENT_LEVEL_ERROR, clock, "(%s): cannot read the start time",
                 "quil_mgmt_stat_init");
    g_stats.init.mark();
    g_stats.initialised = true;
    return QUIL_OK;
}

// The figures stay readable with their last values after the session object is gone.
void quil_mgmt_stat_exit() {}

int32_t quil_mgmt_stat_restart_session() {
    if (!checkInitialised("quil_mgmt_stat_restart_session")) return QUIL_ERR_FAILURE;
    g_stats.clearSessionBlock();
    g_stats.connect.mark();
    if (!g_stats.reconnecting.load()) {
        g_stats.resumesSuccessful = 0;
        g_stats.resumesFailed = 0;
        // The transport feeds its figures only once media flows: until then a new session has
        // none, not the last session's.
        g_stats.clearTransportFigures();
    }
    return QUIL_OK;
}

int32_t quil_mgmt_stat_session_active() {
    if (!checkInitialised("quil_mgmt_stat_session_active")) return QUIL_ERR_FAILURE;
    g_stats.active.mark();
    if (g_stats.reconnecting.exchange(false)) {
        ++g_stats.resumesSuccessful;
    }
    return QUIL_OK;
}

int32_t quil_mgmt_stat_session_reconnecting() {
    if (!checkInitialised("quil_mgmt_stat_session_reconnecting")) return QUIL_ERR_FAILURE;
    g_stats.clearSessionBlock();
    g_stats.init.valid = false;
    g_stats.reconnecting = true;
    return QUIL_OK;
}

int32_t quil_mgmt_stat_session_ended() {
    if (!checkInitialised("quil_mgmt_stat_session_ended")) return QUIL_ERR_FAILURE;
    g_stats.init.valid = false;
    if (g_stats.reconnecting.exchange(false)) {
        ++g_stats.resumesFailed;
    }
    STAT_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "%s: Session Resume Counts:  successful=%u  failed=%u",
             "quil_mgmt_stat_session_ended", g_stats.resumesSuccessful.load(),
             g_stats.resumesFailed.load());
    g_stats.clearSessionBlock();
    return QUIL_OK;
}

void mgmt_stat_quil_sess_cback(uint32_t mask) {
    STAT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): event mask: 0x%x", "mgmt_stat_quil_sess_cback", mask);
}

void mgmt_stat_image_cback(void* /*context*/, uint32_t event) {
    if ((event & 0x20) != 0 && g_stats.initialised.load()) {
        g_stats.firstImage.mark();
    }
}

bool mgmt_stat_counter_cback(uint32_t value, uint32_t kind) {
    if (!g_stats.initialised.load()) return false;
    switch (kind) {
        case QUIL_MGMT_STAT_RTT_MS:
            g_stats.rttMs = value;
            break;
        case QUIL_MGMT_STAT_PACKETS_RECEIVED:
            g_stats.packetsReceived = value;
            break;
        case QUIL_MGMT_STAT_PACKETS_LOST:
            g_stats.packetsLost = value;
            break;
        default:
            break;
    }
    return true;
}

bool mgmt_stat_bytes_received_cback(uint64_t value, uint32_t flag) {
    if (!g_stats.initialised.load()) return false;
    if (flag == 0) {
        g_stats.bytesReceived = value;
    }
    return true;
}

namespace {

int32_t establishmentTime(uint32_t* out) {
    if (!g_stats.active.valid.load()) return QUIL_ERR_FAILURE;
    const uint32_t active = g_stats.active.value.load();
    if (g_stats.init.valid.load()) {
        const uint32_t init = g_stats.init.value.load();
        *out = active - init;
        STAT_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "STAT (Sess Active): %u - init %u = %u", active, init,
                 *out);
        return QUIL_OK;
    }
    if (g_stats.connect.valid.load()) {
        const uint32_t connect = g_stats.connect.value.load();
        *out = active - connect;
        STAT_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "STAT (Sess Active): %u - conn %u = %u", active,
                 connect, *out);
        return QUIL_OK;
    }
    return QUIL_ERR_FAILURE;
}

int32_t firstImageTime(uint32_t* out) {
    if (!g_stats.firstImage.valid.load()) return QUIL_ERR_FAILURE;
    const uint32_t image = g_stats.firstImage.value.load();
    const uint32_t active = g_stats.active.value.load();
    *out = image - active;
    STAT_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "STAT (First Image): %u - active %u = %u", image, active,
             *out);
    return QUIL_OK;
}

}  // namespace

int32_t quil_mgmt_stat_get_uint32(uint32_t kind, uint32_t* out) {
    if (out == nullptr) return QUIL_ERR_NULL_PTR;
    *out = 0;
    if (!checkInitialised("quil_mgmt_stat_get_uint32")) return QUIL_ERR_FAILURE;
    uint32_t value = 0;
    switch (kind) {
        case QUIL_MGMT_STAT_SESS_ESTABLISHMENT_MS: {
            int32_t result = establishmentTime(&value);
            if (result != QUIL_OK) return result;
            break;
        }
        case QUIL_MGMT_STAT_FIRST_IMAGE_MS: {
            int32_t result = firstImageTime(&value);
            if (result != QUIL_OK) return result;
            break;
        }
        case QUIL_MGMT_STAT_RTT_MS:
            value = g_stats.rttMs;
            break;
        case QUIL_MGMT_STAT_PACKETS_RECEIVED:
            value = g_stats.packetsReceived;
            break;
        case QUIL_MGMT_STAT_PACKETS_LOST:
            value = g_stats.packetsLost;
            break;
        case QUIL_MGMT_STAT_RESUMES_SUCCESSFUL:
            value = g_stats.resumesSuccessful;
            break;
        case QUIL_MGMT_STAT_RESUMES_FAILED:
            value = g_stats.resumesFailed;
            break;
        default:
            return QUIL_ERR_INVALID_ARG;
    }
    *out = value;
    return QUIL_OK;
}

int32_t quil_mgmt_stat_ex_get_uint64(uint32_t kind, uint64_t* out) {
    if (out == nullptr) return 3;
    if (!checkInitialised("quil_mgmt_stat_ex_get_uint64")) return QUIL_ERR_FAILURE;
    if (kind != QUIL_MGMT_STAT_BYTES_RECEIVED) return QUIL_ERR_FAILURE;
    *out = g_stats.bytesReceived;
    return QUIL_OK;
}

void quil_mgmt_stat_reset_for_test() {
    g_stats.initialised = false;
    g_stats.zero();
}
