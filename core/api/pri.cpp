// The PRI module: the single context, its lock and the broker session key.
#include "core/api/pri.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos.h"
#include "core/runtime/secure_wipe.h"

#define PRI_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_PRI, (level), (code), __VA_ARGS__)

namespace {

// Holds the broker's session key for the life of the session; wiped when released.
class BrokerSessionKey {
public:
    explicit BrokerSessionKey(const uint8_t* key) { std::memcpy(key_, key, sizeof key_); }
    ~BrokerSessionKey() { quil_secure_wipe(key_, sizeof key_); }
    BrokerSessionKey(const BrokerSessionKey&) = delete;
    BrokerSessionKey& operator=(const BrokerSessionKey&) = delete;
    void copyTo(uint8_t* out) const { std::memcpy(out, key_, sizeof key_); }

private:
    uint8_t key_[QUIL_PRI_BROKER_SESSION_KEY_SIZE];
};

struct PriModule {
    quil_rtos_mutex lock = nullptr;
    bool allocated = false;
    quil_pri_ctxt ctxt{};
    std::shared_ptr<BrokerSessionKey> brokerSessionKey;
};

PriModule g_pri;
std::atomic<bool> g_initialized{false};

void requireInitialized(const char* function, int line) {
    if (!g_initialized.load()) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, function, line);
}
#define PRI_REQUIRE_INIT() requireInitialized(__func__, __LINE__)

void copyPath(char (&destination)[QUIL_PRI_PATH_SIZE], const char* path) {
    const size_t length = strnlen(path, QUIL_PRI_PATH_SIZE - 1);
    std::memcpy(destination, path, length);
    destination[length] = '\0';
}

void wipeContext(quil_pri_ctxt& ctxt) {
    quil_secure_wipe(&ctxt, sizeof ctxt);
}

// Runs `body` under the PRI lock.
template <typename Body>
auto underLock(Body body) {
    quil_pri_ctxt_lock();
    struct Unlock {
        ~Unlock() { quil_pri_ctxt_unlock(); }
    } unlock;
    return body();
}

}  // namespace

int32_t quil_pri_init(const char* startup_path_1, const char* startup_path_2) {
    if (g_initialized.load()) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__);
    wipeContext(g_pri.ctxt);
    g_pri.allocated = false;
    g_pri.brokerSessionKey.reset();
    if (quil_rtos_mutex_create(&g_pri.lock, "pri", 0) != QUIL_OK) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__);
    }
    PRI_LOG(QUIL_EVENT_LEVEL_INFO, 0, "Quil device family: SOFT_VORNA_CLIENT");
    g_pri.ctxt.ssig_port = QUIL_PRI_DEFAULT_SSIG_PORT;
    if (startup_path_1 != nullptr && startup_path_2 != nullptr) {
        copyPath(g_pri.ctxt.startup_path_1, startup_path_1);
        copyPath(g_pri.ctxt.startup_path_2, startup_path_2);
    }
    g_initialized.store(true);
    return QUIL_OK;
}

void quil_pri_deinit() {
    if (!g_initialized.exchange(false)) return;
    if (quil_rtos_mutex_delete(g_pri.lock) != QUIL_OK)
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__);
    g_pri.lock = nullptr;
    g_pri.brokerSessionKey.reset();
    wipeContext(g_pri.ctxt);
    g_pri.allocated = false;
}

bool quil_pri_is_initialized() {
    return g_initialized.load();
}

uint32_t quil_pri_get_num_pri() {
    return QUIL_PRI_NUM_CONTEXTS;
}

int32_t quil_pri_client_allocate() {
    PRI_REQUIRE_INIT();
    PRI_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(quil_pri_client_allocate)");
    return underLock([] {
        if (g_pri.allocated) {
            PRI_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NOT_INIT,
                    "(quil_pri_client_allocate): cannot allocate PRI (already allocated)!");
            return static_cast<int32_t>(QUIL_ERR_NO_DEVICE);
        }
        g_pri.allocated = true;
        PRI_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(quil_pri_client_allocate): allocate complete");
        return static_cast<int32_t>(QUIL_OK);
    });
}

int32_t quil_pri_free() {
    PRI_REQUIRE_INIT();
    PRI_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(quil_pri_free)");
    return underLock([] {
        if (!g_pri.allocated) {
            PRI_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NOT_INIT,
                    "(quil_pri_free): cannot free PRI (already free)!");
            return static_cast<int32_t>(QUIL_ERR_NO_DEVICE);
        }
        g_pri.allocated = false;
        return static_cast<int32_t>(QUIL_OK);
    });
}

quil_pri_ctxt* quil_pri_ctxt_get() {
    PRI_REQUIRE_INIT();
    return &g_pri.ctxt;
}

void quil_pri_ctxt_lock() {
    PRI_REQUIRE_INIT();
    if (quil_rtos_mutex_get(g_pri.lock, QUIL_WAIT_FOREVER) != QUIL_OK) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__);
    }
}

void quil_pri_ctxt_unlock() {
    PRI_REQUIRE_INIT();
    if (quil_rtos_mutex_put(g_pri.lock) != QUIL_OK) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__);
    }
}

int32_t quil_pri_client_set_tag_wrap(const char* tag, bool brokered) {
    PRI_REQUIRE_INIT();
    PRI_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(quil_pri_client_set_tag)");
    return underLock([&] { return quil_pri_client_set_tag(&g_pri.ctxt, tag, brokered); });
}

void quil_pri_disable_udp_key_scrambling() {
    PRI_REQUIRE_INIT();
    PRI_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(quil_pri_disable_udp_key_scrambling)");
    underLock([] {
        g_pri.ctxt.scramble_values_valid = 0;
        g_pri.ctxt.scrambling_on = 0;
    });
}

int32_t quil_pri_client_set_broker_session_key(const uint8_t* key, size_t length) {
    PRI_REQUIRE_INIT();
    if (key != nullptr && length != QUIL_PRI_BROKER_SESSION_KEY_SIZE) {
        PRI_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                "Invalid client session key size: %d (expected %d)", static_cast<int>(length),
                static_cast<int>(QUIL_PRI_BROKER_SESSION_KEY_SIZE));
        return QUIL_ERR_INVALID_ARG;
    }
    auto replacement = key != nullptr ? std::make_shared<BrokerSessionKey>(key) : nullptr;
    underLock([&] { g_pri.brokerSessionKey.swap(replacement); });
    return QUIL_OK;  // the previous key, now in `replacement`, is wiped outside the lock
}

bool quil_pri_copy_broker_session_key(uint8_t out[QUIL_PRI_BROKER_SESSION_KEY_SIZE]) {
    PRI_REQUIRE_INIT();
    return underLock([out] {
        if (g_pri.brokerSessionKey == nullptr) return false;
        g_pri.brokerSessionKey->copyTo(out);
        return true;
    });
}

bool quil_pri_has_broker_session_key() {
    PRI_REQUIRE_INIT();
    return underLock([] { return g_pri.brokerSessionKey != nullptr; });
}
