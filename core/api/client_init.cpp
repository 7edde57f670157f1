// vorna_client_init and vorna_client_exit: the core library brought up and down for the
// application, in a fixed order.
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "core/api/client_library.h"
#include "core/api/display_topology_exports.h"
#include "core/api/manager_services.h"
#include "core/api/pointer_adapters.h"
#include "core/api/sdk_client.h"
#include "core/api/vorna_client.h"
#include "core/runtime/build_info.h"
#include "core/runtime/desc.h"
#include "core/runtime/event_log.h"
#include "core/runtime/export_guard.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos.h"

using vorna::api::ClientStartup;

namespace {

#define CLIENT_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, level, code, __VA_ARGS__)

constexpr char kDefaultAppName[] = "vorna_client_sdk";
constexpr uint32_t kDefaultFilterMode = 2;

// Set at the end of a successful first init, cleared by exit; init and exit are not safe
// against each other, as before.
bool gInitialized = false;

// The audio mode of the init flags: 2 wins over 1.
uint32_t audioMode(uint32_t flags) {
    if ((flags & VORNA_CLIENT_INIT_AUDIO_MODE_2) != 0) return 2;
    if ((flags & VORNA_CLIENT_INIT_AUDIO_MODE_1) != 0) return 1;
    return 0;
}

// A fixed-size path field of the block, read up to its terminator (or its end).
std::string pathField(const char (&field)[260]) {
    return std::string(field, strnlen(field, sizeof field));
}

ClientStartup startupFrom(const vorna_client_init_params& params) {
    ClientStartup startup;
    startup.usbDisabled = (params.flags & VORNA_CLIENT_INIT_USB_DISABLED) != 0;
    startup.audioMode = audioMode(params.flags);
    startup.audioOutputCount = params.audio_output_count;
    startup.audioInputCount = params.audio_input_count;
    if ((params.flags & VORNA_CLIENT_INIT_CERTIFICATE_PATHS) != 0) {
        startup.certificatePath = pathField(params.certificate_path);
        startup.keyPath = pathField(params.key_path);
    }
    return startup;
}

void openEventLog(const vorna_client_init_params& params) {
    quil_event_init_params log{};
    log.app_name = kDefaultAppName;
    uint32_t filterMode = kDefaultFilterMode;
    if ((params.flags & VORNA_CLIENT_INIT_LOG_FIELDS) != 0) {
        log.app_name = params.app_name;
        // 4 counts as 3; anything larger keeps the default.
        if (params.filter_mode <= QUIL_EVENT_FILTER_MODE_MAX + 1) {
            filterMode = std::min<uint32_t>(params.filter_mode, QUIL_EVENT_FILTER_MODE_MAX);
        }
        vorna::api::setApplicationLogCallback(params.log_callback, params.log_callback_context);
        // With no callback to hand the lines to, the log keeps its file rather than drop them.
        if (params.log_callback != nullptr) log.callback = vorna::api::logCallbackAdapter;
    }
    log.system_info = true;
    log.retention_days = vorna::api::kClientLogRetentionDays;
    log.reopen = true;
    if (const int32_t result = quil_event_init(&log); result != QUIL_OK) {
        throw std::runtime_error("Error " + std::to_string(result));
    }
    if (const int32_t result = quil_event_set_filter_mode(filterMode); result != QUIL_OK) {
        // The log stays open with its previous filter mode.
        CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, result, "Failed to set the log filter mode %u",
                   filterMode);
    }
}

void installCallbacks(vorna::api::SdkVornaClient& client) {
    vorna::api::ClientCallbacks* callbacks = &client.callbacks;
    client.mgmtSys()->setSessionEventCallback([callbacks](uint32_t events, uint32_t* value) {
        vorna::api::onSessionStatus(*callbacks, events, value);
    });
    client.mgmtSys()->setReconnectingCallback(
        [callbacks](uint32_t state) { vorna::api::onReconnectionState(*callbacks, state); });
    for (const auto& [kind, adapter] : vorna::api::pointerAdapters()) {
        if (quil_mgmt_kmp_register_callback(kind, adapter, nullptr) != QUIL_OK) {
            quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "vorna_client_init", __LINE__);
        }
    }
}

void startLibrary(const vorna_client_init_params& params) {
    if (!quil_event_is_initialized()) openEventLog(params);
    vorna::api::ensureLibraryLogger();
    CLIENT_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK,
               " Quillmar Module Name = %s Core SDK, External product version = %s, Internal "
               "product version = %s",
               kVornaModuleName, kVornaProductVersion, kVornaInternalVersion);
    CLIENT_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK,
               "Quillmar Module Name = %s VORNA_CORE_API, Version Number = %d, Internal product "
               "version = %s",
               kVornaModuleName, kVornaCoreApiVersion, kVornaInternalVersion);
    vorna::api::registerVornaClientFactory();
    std::unique_ptr<vorna::api::SdkClient> made =
        vorna::api::createSdkClient("Vorna", startupFrom(params));
    auto* client = dynamic_cast<vorna::api::SdkVornaClient*>(made.get());
    if (client == nullptr) throw std::runtime_error("no client for the Vorna protocol");
    made.release();
    vorna::api::setGlobalClient(std::unique_ptr<vorna::api::SdkVornaClient>(client));
    installCallbacks(*client);
}

int32_t initialiseLibrary(const vorna_client_init_params* params) {
    if (params == nullptr) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "vorna_client_init", __LINE__);
    quil_event_set_client_flag(1);
    if (gInitialized) {
        CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_OK,
                   "Quillmar Module Name = %s unneeded initialization", kVornaModuleName);
        vorna::api::clearClientTopology();
        return QUIL_OK;
    }
    try {
        startLibrary(*params);
    } catch (const std::exception& error) {
        // A client made before the failure (its callbacks not installed) goes again.
        vorna::api::takeGlobalClient().reset();
        CLIENT_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE, "Failed to initialize: %s",
                   error.what());
        if (quil_crypto_self_test_status() != 0) return VORNA_CLIENT_INIT_CRYPTO_SELF_TEST_FAILED;
        return QUIL_ERR_FAILURE;
    }
    gInitialized = true;
    // Every init, first or repeated, leaves no requested layout behind.
    vorna::api::clearClientTopology();
    return QUIL_OK;
}

void exitLibrary() {
    // The shut-down joins the library's threads: run on one of them (from a callback), it
    // would wait for itself. The library stays up for an exit from the application's thread.
    if (quil_rtos_in_library_thread()) {
        CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_BUSY,
                   "vorna_client_exit refused: called on a thread of the library");
        return;
    }
    int32_t stopResult = QUIL_OK;
    if (!gInitialized) {
        CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_OK,
                   "Quillmar Module Name = %s unexpected uninitialization", kVornaModuleName);
    }
    if (vorna::api::SdkVornaClient* client = vorna::api::globalClient()) {
        client->exiting.store(true);
        if (vorna::api::sessionIsUp(client->callbacks.state.load())) {
            CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_OK,
                       "Quillmar Module Name = %s exiting without disconnecting", kVornaModuleName);
            vorna_client_disconnect();
        }
        if (std::unique_ptr<vorna::api::MgmtSys> mgmtSys = client->takeMgmtSys())
            stopResult = mgmtSys->shutDown();
        CLIENT_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK, "%s: Unregistering callbacks",
                   "vorna_client_exit");
        client->callbacks.clear();
    }
    vorna::api::clearPointerState();
    // The descriptor pools' allocation outlives their module for a restart; the library's exit
    // is the last chance to free it before an unload loses it. A module thread that did not
    // stop may still use it: then it is kept (lost at unload), and the failure is logged, the
    // only report this void export can give.
    if (stopResult == QUIL_OK) {
        quil_desc_release_memory();
    } else {
        CLIENT_LOG(QUIL_EVENT_LEVEL_CRITICAL, stopResult,
                   "Quillmar Module Name = %s exit failed: a module thread did not stop, its "
                   "memory is kept",
                   kVornaModuleName);
    }
    CLIENT_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK,
               "Quillmar Module Name = %s Core SDK, External product version = %s, Internal "
               "product version = %s exit",
               kVornaModuleName, kVornaProductVersion, kVornaInternalVersion);
    vorna::api::destroyLibraryLogger();
    quil_event_log_exit();
    vorna::api::setApplicationLogCallback(nullptr, nullptr);
    vorna::api::takeGlobalClient().reset();
    gInitialized = false;
}

}  // namespace

int32_t vorna_client_init(const vorna_client_init_params* params) {
    return vorna::runtime::guardExport(__func__, [&] { return initialiseLibrary(params); });
}

void vorna_client_exit() {
    vorna::runtime::guardExport(__func__, [] { exitLibrary(); });
}
