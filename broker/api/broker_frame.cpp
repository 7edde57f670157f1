// The exported frame: handle creation and destruction, version, type and log hooks.
#include "broker/api/broker_frame.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "broker/api/broker_session.h"
#include "broker/api/vorna_broker.h"
#include "broker/runtime/broker_log.h"

namespace vorna::broker {
namespace {

constexpr const char* kModuleName = "Zo Solvane Vorna Client";

int32_t noSmartCardManager() {
    return 0;
}

std::atomic<SmartCardInitialiser> g_smartCardInitialiser{&noSmartCardManager};
std::mutex g_smartCardMutex;
bool g_smartCardInitialised = false;

void initialiseSmartCardManagerOnce() {
    const std::lock_guard lock(g_smartCardMutex);
    if (!g_smartCardInitialised) {
        g_smartCardInitialiser.load()();
        g_smartCardInitialised = true;
    }
}

BrokerSession* sessionOf(vorna_broker_handle_t handle) {
    return reinterpret_cast<BrokerSession*>(handle);
}

}  // namespace

void broker_set_smart_card_initialiser(SmartCardInitialiser initialiser) {
    g_smartCardInitialiser.store(initialiser != nullptr ? initialiser : &noSmartCardManager);
}

void broker_reset_smart_card_initialisation_for_tests() {
    const std::lock_guard lock(g_smartCardMutex);
    g_smartCardInitialised = false;
}

}  // namespace vorna::broker

using namespace vorna::broker;

int32_t vorna_broker_create(uint32_t type_tag, vorna_broker_handle_t* out) {
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_CRITICAL, 0,
                      "Quillmar Module Name = %s Broker, External Product Version = %s, Internal "
                      "Product Version = "
                      "%s, VORNA_BROKER_API Version = %d",
                      kModuleName, broker_product_version(), broker_build_version(),
                      VORNA_BROKER_API_VERSION);
    if (broker_log_function() == nullptr) {
        return VORNA_BROKER_ERROR_LOG_FUNCTION_NOT_SET;
    }
    if (out == nullptr) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    std::unique_ptr<BrokerSession> session;
    try {
        session = std::make_unique<BrokerSession>(type_tag);
    } catch (...) {  // nothing is thrown across the interface
        return VORNA_BROKER_ERROR_FAILED;
    }
    if (!session->hasProtocolClient()) {
        return VORNA_BROKER_ERROR_CREATE_BROKER_NOT_FOUND;
    }
    try {
        initialiseSmartCardManagerOnce();
    } catch (...) {  // a lock or the card layer failing: no handle, and nothing thrown across
        return VORNA_BROKER_ERROR_FAILED;
    }
    *out = reinterpret_cast<vorna_broker_handle_t>(session.release());
    return VORNA_BROKER_ERROR_NONE;
}

void vorna_broker_free(vorna_broker_handle_t handle) {
    std::unique_ptr<BrokerSession> owned(sessionOf(handle));
}

const char* vorna_broker_get_version(void) {
    return broker_build_version();
}

int32_t vorna_broker_get_type(vorna_broker_handle_t handle, uint32_t* type_tag) {
    if (handle == nullptr || type_tag == nullptr) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    const BrokerSession* session = sessionOf(handle);
    if (!session->hasProtocolClient()) {
        return VORNA_BROKER_ERROR_INVALID_STATE;
    }
    *type_tag = session->protocolTag();
    return VORNA_BROKER_ERROR_NONE;
}

void vorna_broker_set_log_function(vorna_broker_log_function_t function) {
    if (function != nullptr) {
        broker_set_log_function(function);
        return;
    }
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0,
                      "%s: Attempt to reset callback to NULL.  Action is ignored.",
                      "vorna_broker_set_log_function");
}

void vorna_broker_set_session_log_id_function(vorna_broker_session_log_id_function_t function) {
    if (function != nullptr) {
        broker_set_session_log_id_function(function);
    }
}
