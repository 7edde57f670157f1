// The event log's state, its write path, the filter, the session log id and its life cycle.
#include "core/runtime/event_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/runtime/c_numbers.h"
#include "core/runtime/event_log_internal.h"
#include "core/runtime/event_log_testing.h"
#include "core/runtime/export_guard.h"
#include "core/runtime/log_files.h"
#include "core/runtime/rtos_clock.h"
#include "core/runtime/rtos_wait.h"

namespace vorna::runtime {
namespace {

// A producer that sees this many entries queued wakes the writer before its 5 ms poll ends,
// so a burst does not overrun the ring while the writer sleeps.
constexpr uint32_t kWakeThreshold = 128;
constexpr uint32_t kDefaultRetentionDays = 7;
constexpr char kMissingAppName[] = "vorna_missing_name";
constexpr size_t kAppNameMax = 254;

EventLogState gLog;

bool validCategory(int32_t category) {
    return category >= 0 && category < QUIL_EVENT_CAT_MAX;
}

bool passesFilter(const EventLogState& log, int32_t category, int32_t level) {
    int32_t mode = static_cast<int32_t>(log.filterMode.load(std::memory_order_relaxed));
    int32_t own = log.categoryLevels[category].load(std::memory_order_relaxed);
    int32_t effective = own == kFollowFilterMode ? mode : std::max(mode, own);
    return level <= effective;
}

void copyText(char (&out)[kLogTextMax], const char* text, size_t max = kLogTextMax - 1) {
    size_t length = text == nullptr ? 0 : strnlen(text, max);
    std::memcpy(out, text == nullptr ? "" : text, length);
    out[length] = '\0';
}

void setSessionId(EventLogState& log, const char* id) {
    std::lock_guard lock(log.sessionIdLock);
    std::memcpy(log.sessionId, id, QUIL_EVENT_SESSION_LOG_ID_LEN);
    log.sessionId[QUIL_EVENT_SESSION_LOG_ID_LEN] = '\0';
}

void resetLevels(EventLogState& log) {
    log.language.store(0, std::memory_order_relaxed);
    clearUserMessages();
    setSessionId(log, kDefaultSessionLogId);
    for (auto& level : log.categoryLevels) {
        level.store(kFollowFilterMode, std::memory_order_relaxed);
    }
}

// Counts a producer from before its accepting test until its entry is in the ring. Both
// sides are sequentially consistent: a producer that still saw the log accepting is counted
// by the time the writer, having seen it stop, looks at the count.
class ProducerInside {
public:
    explicit ProducerInside(EventLogState& log) : log_(log) {
        log_.producersInside.fetch_add(1, std::memory_order_seq_cst);
    }
    ~ProducerInside() { log_.producersInside.fetch_sub(1, std::memory_order_release); }
    ProducerInside(const ProducerInside&) = delete;
    ProducerInside& operator=(const ProducerInside&) = delete;

private:
    EventLogState& log_;
};

// Stops output: the writer drains the ring, then the pending lines go to the file.
void closeOutput(EventLogState& log) {
    log.accepting.store(false, std::memory_order_seq_cst);
    stopWriterThread(log);
    log.open.store(false, std::memory_order_release);
    flushAndCloseFile(log);
}

// The application name becomes part of a file name in the log folder: one that names a
// folder ("." or "..") or holds a separator would put the file somewhere else.
bool safeAppName(const char* name) {
    if (name == nullptr) return true;  // the stand-in name is used
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
           std::strpbrk(name, "/\\") == nullptr;
}

// Where a new log goes: every name is checked against the path limit before the log that is
// open now is closed.
struct LogPlace {
    char appName[kLogTextMax];
    char folder[kLogTextMax];
    char pattern[kCleanupPatternMax];
};

int32_t resolveLogPlace(const quil_event_init_params& params, LogPlace& place) {
    if (!safeAppName(params.app_name)) {
        return QUIL_ERR_INVALID_ARG;
    }
    copyText(place.appName,
             params.app_name == nullptr || params.app_name[0] == '\0' ? kMissingAppName
                                                                      : params.app_name,
             kAppNameMax);
    int32_t result = resolveLogFolder(place.folder, sizeof place.folder, params.log_folder);
    if (result != QUIL_OK) {
        return result;
    }
    // The plain pattern must fit the path limit; its escaped form (one character longer for
    // each wildcard of the name, which only keeps the matching literal) has room of its own.
    if (std::strlen(place.folder) + std::strlen(place.appName) + sizeof "*.txt" > kLogTextMax) {
        return QUIL_ERR_FAILURE;
    }
    // Likewise the log file's name: checked once the file is due, it could only leave the log
    // without a file while the caller is told that all went well.
    if (params.callback == nullptr &&
        quil_util_log_file_name_length(place.folder, place.appName) + 1 > kLogTextMax) {
        return QUIL_ERR_FAILURE;
    }
    result = quil_util_log_file_pattern(place.pattern, sizeof place.pattern, place.folder,
                                        place.appName);
    if (result != QUIL_OK) {
        return QUIL_ERR_FAILURE;
    }
    return QUIL_OK;
}

void startLog(EventLogState& log, const quil_event_init_params& params, const LogPlace& place) {
    copyText(log.appName, place.appName);
    std::snprintf(log.cleanupPattern, sizeof log.cleanupPattern, "%s", place.pattern);
    log.callback = params.callback;
    log.callbackContext = params.callback_context;
    log.writeInFlight = false;
    log.pending.clear();
    if (params.callback == nullptr) {
        copyText(log.logDir, place.folder);
        log.file =
            createLogFile(log.logFilePath, sizeof log.logFilePath, place.folder, place.appName);
    } else {
        copyText(log.logDir, params.log_folder);
    }

    log.enabled.store(true, std::memory_order_relaxed);
    log.console = params.console;
    log.filterMode.store(kDefaultFilterMode, std::memory_order_relaxed);
    resetLevels(log);

    log.open.store(true, std::memory_order_release);
    log.accepting.store(true, std::memory_order_release);
}

// Opens (or re-opens) the log; *opened tells whether a new log was started.
int32_t openLog(EventLogState& log, const quil_event_init_params& params, bool* opened) {
    *opened = false;
    if (log.open.load(std::memory_order_acquire) && !params.reopen) {
        return QUIL_OK;
    }
    LogPlace place;
    int32_t result = resolveLogPlace(params, place);
    if (result != QUIL_OK) {
        return result;
    }
    uint32_t retention = params.retention_days == 0 ? kDefaultRetentionDays : params.retention_days;

    if (log.open.load(std::memory_order_acquire)) {
        closeOutput(log);
    }
    deleteOldLogFiles(place.pattern, retention);
    startLog(log, params, place);
    *opened = true;
    return QUIL_OK;
}

}  // namespace

void wakeWriter(EventLogState& log) {
    pthread_mutex_lock(&log.wakeLock);
    log.wakeRequested = true;
    pthread_cond_signal(&log.wake);
    pthread_mutex_unlock(&log.wakeLock);
}

EventLogState::EventLogState() {
    quil_rtos_cond_init(&wake);
    // A child of fork() has only the thread that forked: producers counted in other threads
    // of the parent will never leave, and its writer must not wait for them.
    pthread_atfork(nullptr, nullptr,
                   [] { gLog.producersInside.store(0, std::memory_order_relaxed); });
    for (auto& level : categoryLevels) {
        level.store(kFollowFilterMode, std::memory_order_relaxed);
    }
    std::memcpy(sessionId, kDefaultSessionLogId, sizeof sessionId);
}

EventLogState::~EventLogState() {
    // A process that ends without stopping the log still gets its lines written.
    if (open.load(std::memory_order_acquire)) {
        std::lock_guard lock(lifecycle);
        closeOutput(*this);
    }
}

EventLogState& eventLogState() {
    return gLog;
}

// Tries the lock until `giveUp()` holds. A plain try_lock loop rather than try_lock_for, which
// goes through pthread_mutex_clocklock: ThreadSanitizer does not see that lock, and reports
// the unlock that follows as an unlock of a free mutex.
template <typename GiveUp>
static bool lockUnless(std::timed_mutex& mutex, GiveUp giveUp) {
    while (!mutex.try_lock()) {
        if (giveUp()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

static bool lockWithin(std::timed_mutex& mutex, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    return lockUnless(mutex, [&] { return std::chrono::steady_clock::now() >= until; });
}

// Takes the lifecycle lock for an open or a stop; false, without it, when the log is being
// stopped by another thread. An open or a stop from a log callback runs on the writer thread,
// and the lock may be held by another thread that stops (or re-opens) the log and waits for
// this very thread to end: once the log refuses entries that stop is under way, and this call
// gives way to it.
static bool lockLifecycle(EventLogState& log) {
    if (!onWriterThread()) {
        log.lifecycle.lock();
        return true;
    }
    return lockUnless(log.lifecycle,
                      [&] { return !log.accepting.load(std::memory_order_acquire); });
}

void stopLogForAssert() {
    if (!lockWithin(gLog.lifecycle, std::chrono::seconds(2))) return;
    std::unique_lock lock(gLog.lifecycle, std::adopt_lock);
    if (!gLog.open.load(std::memory_order_acquire)) return;
    closeOutput(gLog);
}

int64_t eventLogNow() {
    quil_rtos_timespec now;
    quil_rtos_wall_clock(&now);
    return now.sec * 10'000'000 + now.nsec / 100;
}

}  // namespace vorna::runtime

using vorna::runtime::gLog;

// ---- writing entries ---------------------------------------------------------------------

int32_t quil_event_log_enqueue(int32_t category, int32_t level, int32_t code, const char* format,
                               va_list args) {
    auto& log = gLog;
    // Tested before counting too, so that producers turned away after the stop never keep
    // the count above zero.
    if (!log.accepting.load(std::memory_order_acquire)) {
        return QUIL_ERR_NOT_INIT;
    }
    vorna::runtime::ProducerInside inside(log);
    if (!log.accepting.load(std::memory_order_seq_cst)) {
        return QUIL_ERR_NOT_INIT;
    }
    int64_t now = vorna::runtime::eventLogNow();
    quil_event_entry* entry = log.ring.reserve();
    if (entry == nullptr) {
        log.droppedEntries.fetch_add(1, std::memory_order_relaxed);
        return QUIL_OK;
    }
    entry->category = category;
    entry->level = level;
    entry->code = code;
    // The lines' numbers are written as the table of log texts has them, with a decimal point,
    // whatever locale the application took up.
    int length =
        format == nullptr ? 0 : quil_c_vsnprintf(entry->text, sizeof entry->text, format, args);
    if (length < 0) {
        length = 0;
    }
    if (format == nullptr || length == 0) {
        entry->text[0] = '\0';
    }
    if (length >= QUIL_EVENT_TEXT_SIZE) {
        entry->text[vorna::runtime::wholeCharactersLength(entry->text, QUIL_EVENT_TEXT_SIZE - 1)] =
            '\0';
    }
    entry->text_length = length >= QUIL_EVENT_TEXT_SIZE ? -1 : length;
    entry->time = now;
    log.ring.publish(entry);
    if (log.queued.fetch_add(1, std::memory_order_relaxed) + 1 == vorna::runtime::kWakeThreshold) {
        vorna::runtime::wakeWriter(log);
    }
    return QUIL_OK;
}

int32_t quil_event_log_message_va_unchecked(int32_t category, int32_t level, int32_t code,
                                            const char* format, va_list args) {
    if (!vorna::runtime::validCategory(category) || level > QUIL_EVENT_LEVEL_NONE) {
        return QUIL_ERR_INVALID_ARG;
    }
    if (level < 0 || level == QUIL_EVENT_LEVEL_NONE ||
        !vorna::runtime::passesFilter(gLog, category, level)) {
        return QUIL_OK;
    }
    return quil_event_log_enqueue(category, level, code, format, args);
}

int32_t quil_event_log_message_va(int32_t category, int32_t level, int32_t code, const char* format,
                                  va_list args) {
    if (!gLog.open.load(std::memory_order_relaxed)) {
        return QUIL_OK;
    }
    return quil_event_log_message_va_unchecked(category, level, code, format, args);
}

int32_t mQUIL_EVENT_LOG_MESSAGE(int32_t category, int32_t level, int32_t code, const char* format,
                                ...) {
    if (!gLog.open.load(std::memory_order_relaxed)) {
        return QUIL_OK;
    }
    va_list args;
    va_start(args, format);
    const int32_t result = vorna::runtime::guardExport(__func__, [&] {
        return quil_event_log_message_va_unchecked(category, level, code, format, args);
    });
    va_end(args);
    return result;
}

// ---- filter and levels -------------------------------------------------------------------

int32_t quil_event_set_filter_mode(uint32_t mode) {
    if (mode > QUIL_EVENT_FILTER_MODE_MAX + 1) {
        return QUIL_ERR_INVALID_ARG;
    }
    if (mode > QUIL_EVENT_FILTER_MODE_MAX) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_CRITICAL, 0,
                                "vorna.event_filter_mode cannot be set equal to %d",
                                static_cast<int>(mode));
        mode = QUIL_EVENT_FILTER_MODE_MAX;
    }
    gLog.filterMode.store(mode, std::memory_order_relaxed);
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_CRITICAL, 0,
                            "Setting vorna.event_filter_mode to %d", static_cast<int>(mode));
    return QUIL_OK;
}

uint32_t quil_event_get_filter_mode() {
    return gLog.filterMode.load(std::memory_order_relaxed);
}

int32_t quil_event_set_category_log_level(uint32_t category, uint32_t level) {
    if (category >= QUIL_EVENT_CAT_MAX || level > QUIL_EVENT_LEVEL_NONE) {
        return QUIL_ERR_INVALID_ARG;
    }
    if (category == QUIL_EVENT_CAT_UNKNOWN) {
        for (auto& each : gLog.categoryLevels) {
            each.store(static_cast<int32_t>(level), std::memory_order_relaxed);
        }
    } else {
        gLog.categoryLevels[category].store(static_cast<int32_t>(level), std::memory_order_relaxed);
    }
    return QUIL_OK;
}

int32_t quil_event_get_category_log_level(uint32_t category) {
    if (category >= QUIL_EVENT_CAT_MAX) {
        return QUIL_ERR_INVALID_ARG;
    }
    return gLog.categoryLevels[category].load(std::memory_order_relaxed);
}

// ---- session log id ----------------------------------------------------------------------

namespace {

// A session log id is a UUID's text: hexadecimal digits and hyphens.
bool isSessionLogIdCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// A rejected id as a log line may show it: at most 64 characters, each one that is not an
// id character as '?', so the caller's text can neither break the line nor forge another.
std::string shownSessionLogId(const char* id) {
    std::string shown(id, strnlen(id, 64));
    for (char& c : shown) {
        if (!isSessionLogIdCharacter(c)) c = '?';
    }
    return shown;
}

}  // namespace

int32_t quil_event_set_session_log_id(const char* id) {
    static constexpr char kFunction[] = "quil_event_set_session_log_id";
    if (id == nullptr) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                                "%s: session_log_id is NULL. ignoring", kFunction);
        return QUIL_ERR_INVALID_ARG;
    }
    size_t length = strlen(id);
    if (length != QUIL_EVENT_SESSION_LOG_ID_LEN) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                                "%s: length session_log_id string (%s) %d != %d.", kFunction,
                                shownSessionLogId(id).c_str(), static_cast<int>(length),
                                QUIL_EVENT_SESSION_LOG_ID_LEN);
        return QUIL_ERR_INVALID_ARG;
    }
    if (!std::all_of(id, id + length, isSessionLogIdCharacter)) {
        mQUIL_EVENT_LOG_MESSAGE(
            QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
            "%s: session_log_id string (%s) holds characters other than hexadecimal "
            "digits and hyphens.",
            kFunction, shownSessionLogId(id).c_str());
        return QUIL_ERR_INVALID_ARG;
    }
    if (std::strcmp(id, vorna::runtime::kDefaultSessionLogId) == 0) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                                "%s: attempt to set default value (%s).", kFunction, id);
        return QUIL_ERR_INVALID_ARG;
    }
    char old[QUIL_EVENT_SESSION_LOG_ID_LEN + 1];
    quil_event_get_session_log_id(old);
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_CRITICAL, 0,
                            "%s: old %s new %s", kFunction, old, id);
    vorna::runtime::setSessionId(gLog, id);
    return QUIL_OK;
}

void quil_event_reset_session_log_id() {
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_CRITICAL, 0, "%s",
                            "quil_event_reset_session_log_id");
    vorna::runtime::setSessionId(gLog, vorna::runtime::kDefaultSessionLogId);
}

void quil_event_get_session_log_id(char (&out)[QUIL_EVENT_SESSION_LOG_ID_LEN + 1]) {
    std::lock_guard lock(gLog.sessionIdLock);
    std::memcpy(out, gLog.sessionId, sizeof out);
}

// ---- life cycle --------------------------------------------------------------------------

int32_t quil_event_init(const quil_event_init_params* params) {
    if (params == nullptr) {
        return QUIL_ERR_NULL_PTR;
    }
    auto& log = gLog;
    if (!vorna::runtime::lockLifecycle(log)) {
        return QUIL_ERR_BUSY;  // opened from a log callback while another thread stops the log
    }
    std::lock_guard lock(log.lifecycle, std::adopt_lock);
    bool opened = false;
    int32_t result = vorna::runtime::openLog(log, *params, &opened);
    if (result != QUIL_OK || !opened) {
        return result;
    }
    result = vorna::runtime::writeBanner(log.appName, params->system_info);
    if (result != QUIL_OK) {
        log.accepting.store(false, std::memory_order_release);
        return result;
    }
    if (!vorna::runtime::startWriterThread(log)) {
        // Left open, the log would take entries that nobody ever writes, and a caller that
        // opens it only when it is closed would never try again.
        vorna::runtime::closeWithoutWriter(log);
        return QUIL_ERR_FAILURE;
    }
    return QUIL_OK;
}

bool quil_event_is_initialized() {
    return gLog.open.load(std::memory_order_acquire);
}

void quil_event_log_exit() {
    auto& log = gLog;
    if (!vorna::runtime::lockLifecycle(log)) {
        return;
    }
    std::lock_guard lock(log.lifecycle, std::adopt_lock);
    if (!log.open.load(std::memory_order_acquire)) {
        return;
    }
    vorna::runtime::closeOutput(log);
}

void quil_event_set_client_flag(uint8_t flag) {
    gLog.clientFlag.store(flag, std::memory_order_relaxed);
}

uint8_t quil_event_get_client_flag() {
    return gLog.clientFlag.load(std::memory_order_relaxed);
}

const char* quil_event_get_log_dir() {
    return gLog.logDir;
}

const char* quil_event_get_log_file_path() {
    return gLog.logFilePath;
}

// ---- seams -------------------------------------------------------------------------------

uint64_t quil_event_log_dropped_entries() {
    return gLog.droppedEntries.load(std::memory_order_relaxed);
}

bool quil_event_log_wait_ring_empty(uint32_t timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto waitFor = [&](auto done) {
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            vorna::runtime::wakeWriter(gLog);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        return true;
    };
    if (!waitFor([] { return gLog.ring.empty(); })) {
        return false;
    }
    if (!gLog.writer.joinable() || !gLog.accepting.load(std::memory_order_acquire)) {
        return true;
    }
    // Two more passes: the one under way may have begun before the last entry came.
    uint64_t target = gLog.drainPasses.load(std::memory_order_acquire) + 2;
    return waitFor([&] { return gLog.drainPasses.load(std::memory_order_acquire) >= target; });
}
