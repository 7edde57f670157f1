// System start-up and shut-down: the management system's constructor starts the core
// library's modules in a fixed order; a step that fails stops what was started before it,
// in reverse, so the process can start the library again.
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/api/crypto_known_answers.h"
#include "core/api/mgmt_log_presets.h"
#include "core/api/mgmt_sys_impl.h"
#include "core/api/mgmt_sys_messages.h"
#include "core/api/perf_mon.h"
#include "core/api/pri.h"
#include "core/runtime/build_info.h"
#include "core/runtime/checksum.h"
#include "core/runtime/desc.h"
#include "core/runtime/event_log.h"
#include "core/runtime/mem_util.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/system_info.h"
#include "core/transport/endpoint_advert.h"
#include "core/transport/scp.h"
#include "core/transport/sig_stanzas.h"
#include "core/transport/vtimer.h"

namespace vorna::api {
namespace {

#define MGMT_SYS_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_SYS, level, code, __VA_ARGS__)
#define MGMT_SESS_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_SESS, level, code, __VA_ARGS__)

constexpr size_t kScratchBytes = 281600;
alignas(64) uint8_t gScratch[kScratchBytes];

// The build the banners name.
constexpr char kBuildDate[] = "04 Mar 2025";
constexpr char kBuildTime[] = "01:45:38";

struct CpuFeatureLine {
    uint32_t bit;
    const char* text;
};
constexpr CpuFeatureLine kCpuFeatureLines[] = {
    {0, "CPU supports SSE2 instructions"},
    {1, "CPU supports AES-NI instructions"},
    {2, "CPU supports VIA PADLOCK"},
    {3, "CPU supports SSE3 instructions"},
    {4, "CPU supports SSSE3 instructions"},
    {5, "CPU supports SSE4.1 instructions"},
    {6, "CPU supports SSE4.2 instructions"},
    {11, "CPU supports SSE/2/3/4 emulation (via sse2neon)"},
    {13, "CPU supports AES_NI emulation (via sse2neon)"},
    {8, "CPU supports ARM-WMMXT instructions"},
    {9, "CPU supports ARM-NEON instructions"},
};

int32_t startMemUtil(const ClientStartup&) {
    return quil_mem_util_init(gScratch, sizeof gScratch);
}
int32_t startCrc(const ClientStartup&) {
    return quil_crc_init();
}

int32_t registerUserMessages(const ClientStartup&) {
    return registerMgmtSysUserMessages();
}

int32_t startVtimer(const ClientStartup&) {
    return quil_vtimer_init();
}

int32_t reportCpu(const ClientStartup&) {
    cpu_arch_defines_report();
    const uint32_t id = quil_cpu_id.load();
    for (const CpuFeatureLine& line : kCpuFeatureLines) {
        if ((id & (1u << line.bit)) != 0)
            MGMT_SYS_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK, "%s", line.text);
    }
    return QUIL_OK;
}

int32_t reportBuild(const ClientStartup&) {
    // The banners are informational: a line the log could not take does not stop the start-up.
    (void)quil_event_log_user_msg(QUIL_EVENT_CAT_MGMT_SYS, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                                  MGMT_SYS_MSG_BUILD_ID, kVornaInternalVersion);
    (void)quil_event_log_user_msg(QUIL_EVENT_CAT_MGMT_SYS, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                                  MGMT_SYS_MSG_BUILD_DATE, kBuildDate, kBuildTime);
    return QUIL_OK;
}

int32_t runSelfTest(const ClientStartup&) {
    return runCryptoSelfTest();
}

int32_t startDesc(const ClientStartup&) {
    return quil_desc_init(&QUIL_DESC_SYSTEM_CONFIG);
}
int32_t startPri(const ClientStartup& startup) {
    const bool paths = startup.certificatePath && startup.keyPath;
    return quil_pri_init(paths ? startup.certificatePath->c_str() : nullptr,
                         paths ? startup.keyPath->c_str() : nullptr);
}

int32_t startEndpointAdvert(const ClientStartup&) {
    return quil_mgmt_vorna_ea_init();
}

int32_t startScp(const ClientStartup&) {
    return quil_scp_init();
}

int32_t startXml(const ClientStartup&) {
    return quil_xml_init(quil_xml_system_hooks());
}

int32_t startEnv(const ClientStartup&) {
    return quil_mgmt_env_init(0);
}

int32_t applySyslogSetting(const ClientStartup&) {
    uint8_t syslog = 0;
    if (const int32_t result =
            quil_mgmt_env_get_uint8_by_name("vorna.enable_syslog_output", &syslog);
        result != QUIL_OK) {
        // The redirection stays off, as when the variable says so.
        MGMT_SESS_LOG(QUIL_EVENT_LEVEL_ERROR, result, "Failed to get vorna.enable_syslog_output");
        syslog = 0;
    }
    MGMT_SESS_LOG(
        QUIL_EVENT_LEVEL_INFO, QUIL_OK, "%s",
        syslog != 0 ? "Permanently enabling sys log redirection" : "Disabling sys log redirection");
    quil_event_set_client_flag(syslog);
    return QUIL_OK;
}

// Two failures, two texts: the step reports its own.
int32_t applyLanguage(const ClientStartup&) {
    int32_t language = 0;
    if (quil_mgmt_env_get_enum_by_name("vorna.language", &language) != QUIL_OK) {
        throw std::runtime_error("failed to get language");
    }
    return quil_event_set_language(static_cast<uint32_t>(language));
}

int32_t listVariables(const ClientStartup&) {
    quil_mgmt_env_log_var_list();
    return QUIL_OK;
}

int32_t applyLogPresets(const ClientStartup&) {
    mgmt_sys_common_set_event_log_filters();
    return QUIL_OK;
}

int32_t reportUsbDisabled(const ClientStartup& startup) {
    if (startup.usbDisabled)
        MGMT_SESS_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK, "USB explicitly disabled");
    return QUIL_OK;
}

// The client's endpoint advertisement, built once into the PRI context: every offer carries it.
// Wirings without the advertisement module (tests) leave the context's empty.
void buildEndpointAdvert() {
    if (!quil_mgmt_vorna_ea_is_initialized() || !quil_pri_is_initialized()) return;
    quil_ea_record record{};
    quil_mgmt_vorna_ea_generate_protobuf_blob(&record);
    quil_pri_ctxt_lock();
    quil_pri_ctxt* context = quil_pri_ctxt_get();
    static_assert(sizeof record.data <= sizeof context->endpoint_ad);
    std::memcpy(context->endpoint_ad, record.data, record.length);
    context->endpoint_ad_size = record.length;
    quil_pri_ctxt_unlock();
}

std::string failureText(const StartupStep& step, int32_t code) {
    std::string text = step.failureText != nullptr ? step.failureText : step.name;
    if (const size_t at = text.find("{}"); at != std::string::npos)
        text.replace(at, 2, std::to_string(code));
    return text;
}

}  // namespace

MgmtSysWiring productionWiring() {
    // Steps without init name modules that are not linked into this build yet; they join
    // the table here, in this order, as they land.
    return MgmtSysWiring{
        {
            {"quil_mem_util_init", startMemUtil, quil_mem_util_exit, "quil_mem_util_init failed"},
            {"quil_crc_init", startCrc, quil_crc_exit, "quil_crc_init failed"},
            {"quil_event_register_user_msg_lut", registerUserMessages, nullptr,
             "quil_event_register_user_msg_lut failed"},
            {"quil_vtimer_init", startVtimer, quil_vtimer_exit, "quil_vtimer_init failed"},
            {"cpu_arch_defines_report", reportCpu, nullptr, nullptr},
            {"build id", reportBuild, nullptr, nullptr},
            {"quil_desc_init", startDesc, quil_desc_exit, "quil_desc_init failed"},
            {"quil_audio_cmprs_init", nullptr, nullptr, "quil_audio_cmprs_init failed"},
            {"cryptographic self-test", runSelfTest, nullptr, "cryptographic self-test failed"},
            {"quil_pri_init", startPri, quil_pri_deinit, "quil_pri_init failed"},
            {"quil_mgmt_vorna_ea_init", startEndpointAdvert, quil_mgmt_vorna_ea_deinit,
             "quil_mgmt_vorna_ea_init failed"},
            {"quil_scp_init", startScp, quil_scp_exit, "quil_scp_init failed"},
            {"quil_mgmt_env_init", startEnv, quil_mgmt_env_exit,
             "Cannot initialize environment manager"},
            {"vorna.enable_syslog_output", applySyslogSetting, nullptr, nullptr},
            {"quil_event_set_language", applyLanguage, nullptr, "quil_event_set_language failed"},
            {"quil_mgmt_env_log_var_list", listVariables, nullptr, nullptr},
            {"mgmt_sys_common_set_event_log_filters", applyLogPresets, nullptr, nullptr},
            {"quil_xml_init", startXml, quil_xml_exit, "quil_xml_init failed"},
            {"quil_mgmt_vh_init", nullptr, nullptr, nullptr},
            {"USB disabled flag", reportUsbDisabled, nullptr, nullptr},
            {"quil_mgmt_usb_init", nullptr, nullptr, "Unable to initialize USB: {}"},
            {"quil_iccrm_init", nullptr, nullptr, "quil_iccrm_init failed"},
        },
        makeLibrarySession,
        true,
    };
}

MgmtSysImpl::MgmtSysImpl(const ClientStartup& startup, MgmtSysWiring wiring)
    : wiring_(std::move(wiring)) {
    try {
        startUp(startup);
    } catch (...) {
        stopModules();
        throw;
    }
}

MgmtSysImpl::~MgmtSysImpl() {
    stopModules();
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_ERROR, QUIL_OK, "Vorna exit");
}

void MgmtSysImpl::startRtos() {
    if (const int32_t result = quil_rtos_init(); result != QUIL_OK) {
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_CRITICAL, result, "quil_rtos_init failed");
        throw std::runtime_error("quil_rtos_init failed");
    }
    rtosStarted_ = true;
    if (const int32_t result =
            quil_rtos_event_create(&sessionClosedEvent_, "mgmt_sys_session_closed");
        result != QUIL_OK) {
        sessionClosedEvent_ = nullptr;
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_CRITICAL, result, "quil_rtos_event_create failed");
        throw std::runtime_error("quil_rtos_event_create failed");
    }
    // No session is open, and no claim is there to wait for.
    if (const int32_t result =
            quil_rtos_event_set(sessionClosedEvent_, 1 | kClaimWaitOverBit, QUIL_RTOS_EVENT_OR);
        result != QUIL_OK) {
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_CRITICAL, result, "quil_rtos_event_set failed");
        throw std::runtime_error("quil_rtos_event_set failed");
    }
}

void MgmtSysImpl::runStartupSteps(const ClientStartup& startup) {
    for (const StartupStep& step : wiring_.steps) {
        if (step.init == nullptr) {
            MGMT_SYS_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK, "%s: module not in this build",
                         step.name);
        } else if (const int32_t result = step.init(startup); result != QUIL_OK) {
            MGMT_SYS_LOG(QUIL_EVENT_LEVEL_CRITICAL, result, "%s",
                         failureText(step, result).c_str());
            throw std::runtime_error(failureText(step, result));
        }
        ++stepsStarted_;
    }
}

void MgmtSysImpl::startUp(const ClientStartup& startup) {
    startRtos();
    runStartupSteps(startup);
    session_ = wiring_.makeSession(startup);
    if (wiring_.watchConfiguration) {
        if (const int32_t result = quil_mgmt_env_register_cback(mgmt_sys_quil_mgmt_env_cback, this);
            result != QUIL_OK) {
            // The presets applied at start-up stay; later configuration changes do not re-apply
            // them.
            MGMT_SYS_LOG(QUIL_EVENT_LEVEL_ERROR, result, "quil_mgmt_env_register_cback failed");
        }
    }

    buildEndpointAdvert();

    // Informational: a line the log could not take does not stop the start-up.
    (void)quil_event_log_user_msg(QUIL_EVENT_CAT_MGMT_SYS, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                                  MGMT_SYS_MSG_BOOT_COMPLETE);
    if (const int32_t result = quil_mgmt_perf_mon_start(nullptr); result != QUIL_OK) {
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_ERROR, result, "quil_mgmt_perf_mon_start() failed");
    } else {
        perfMonStarted_ = true;
    }
    thread_ = std::thread([this] { run(); });
    if (const int32_t result = quil_rtos_open(); result != QUIL_OK) {
        throw std::runtime_error("quil_rtos_open failed");
    }
    MGMT_SYS_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK, "TOP-LEVEL INITIALIZATION: PASSED!");
}

int32_t MgmtSysImpl::shutDown() {
    return stopModules();
}

void MgmtSysImpl::stopPerfMon() {
    if (const int32_t result = quil_mgmt_perf_mon_stop(); result != QUIL_OK) {
        MGMT_SYS_LOG(QUIL_EVENT_LEVEL_ERROR, result, "Failed to stop performance monitor");
    }
}

// A call that began to use the session object (from a callback on a library thread, say) may
// still be inside it: the object goes only after that call. No new use can begin once the
// pointer is cleared, so a report made while the object stops, and a call from there, find
// none and are not waited for; and no lock is held while waiting, so the session thread's
// reports, which a call inside the object may wait for, go on.
std::unique_ptr<ISessionControl> MgmtSysImpl::takeSession() {
    std::unique_lock lock(sessionPointerLock_);
    std::unique_ptr<ISessionControl> session = std::move(session_);
    if (sessionUses_ != 0 && wiring_.onShutDownWaitsForSessionUses) {
        lock.unlock();
        wiring_.onShutDownWaitsForSessionUses();
        lock.lock();
    }
    sessionUsesEnded_.wait(lock, [this] { return sessionUses_ == 0; });
    return session;
}

int32_t MgmtSysImpl::stopModules() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(queueLock_);
            stop_ = true;
        }
        queueSignal_.notify_all();
        {
            std::lock_guard lock(claimLock_);
            claimWaitsStopped_ = true;
            publishClaimWait();
        }
        thread_.join();
        stopPerfMon();
    } else if (perfMonStarted_) {
        stopPerfMon();  // a start-up that could not make the thread had started the monitor
    }
    perfMonStarted_ = false;
    // The session thread may still report while the session object stops: it must find the
    // pointer cleared, not half reset.
    takeSession().reset();
    for (size_t i = stepsStarted_; i-- > 0;) {
        if (wiring_.steps[i].exit != nullptr) wiring_.steps[i].exit();
    }
    stepsStarted_ = 0;
    if (sessionClosedEvent_ != nullptr) {
        if (const int32_t result = quil_rtos_event_delete(sessionClosedEvent_); result != QUIL_OK) {
            // Shut-down goes on; only the event's block is lost.
            MGMT_SYS_LOG(QUIL_EVENT_LEVEL_ERROR, result, "quil_rtos_event_delete failed");
        }
        sessionClosedEvent_ = nullptr;
    }
    if (rtosStarted_) {
        rtosStarted_ = false;
        if (const int32_t result = quil_rtos_exit(); result != QUIL_OK) {
            // A thread that did not end is still registered with the layer (its next exit joins
            // it); what it may still use must outlive this shut-down.
            MGMT_SYS_LOG(QUIL_EVENT_LEVEL_CRITICAL, result,
                         "quil_rtos_exit failed: a module thread did not stop");
            stopResult_ = result;
        }
    }
    return stopResult_;
}

}  // namespace vorna::api
