// State of the event log shared by its source files (private to core/runtime).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/runtime/event_entry_ring.h"
#include "core/runtime/event_log.h"
#include "core/runtime/event_pending_lines.h"
#include "core/runtime/utf_convert.h"
#include "platform/async_file.h"

namespace vorna::runtime {

inline constexpr char kDefaultSessionLogId[] = "00000000-0000-0000-0000-000000000000";
inline constexpr size_t kLogTextMax = 256;  // names and paths, terminator included
// The old-log clean-up pattern: a folder and a name within kLogTextMax, with each wildcard
// character of the name escaped.
inline constexpr size_t kCleanupPatternMax = 2 * kLogTextMax + sizeof "*.txt";
inline constexpr uint32_t kDefaultFilterMode = 2;
inline constexpr int32_t kFollowFilterMode = QUIL_EVENT_LEVEL_NONE;

struct EventLogState {
    // Serialises open, re-open, stop and the state reset; never taken on the write path.
    std::timed_mutex lifecycle;

    std::atomic<bool> open{false};
    std::atomic<bool> accepting{false};
    std::atomic<bool> enabled{false};
    std::atomic<uint32_t> filterMode{kDefaultFilterMode};
    std::atomic<int32_t> categoryLevels[QUIL_EVENT_CAT_MAX];
    std::atomic<uint32_t> language{0};
    std::atomic<uint8_t> clientFlag{0};

    std::mutex sessionIdLock;
    char sessionId[QUIL_EVENT_SESSION_LOG_ID_LEN + 1] = {};

    // Output, set while the writer thread is stopped.
    bool console = false;
    quil_event_log_callback callback = nullptr;
    void* callbackContext = nullptr;
    std::unique_ptr<platform::IAsyncFile> file;
    bool writeInFlight = false;
    char appName[kLogTextMax] = {};
    char logDir[kLogTextMax] = {};
    char logFilePath[kLogTextMax] = {};
    char cleanupPattern[kCleanupPatternMax] = {};

    EventEntryRing ring;
    EventPendingLines pending;
    std::thread writer;
    // The ring has one consumer: a writer thread takes entries only while it holds this lock
    // and is the latest one started. One left running by a stop from inside its own callback
    // thus finishes the entry in hand and leaves the rest to the writer of the next open.
    std::mutex consuming;
    std::atomic<uint64_t> writerGeneration{0};

    // Producers past the accepting test whose entry may not be in the ring yet: the writer
    // waits for them before its last pass, so an entry the log took is never left behind.
    std::atomic<uint32_t> producersInside{0};

    // Producers wake the writer early when the ring fills faster than it polls.
    std::atomic<uint32_t> queued{0};
    pthread_mutex_t wakeLock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake;  // timed on the real-time layer's clock
    bool wakeRequested = false;

    std::atomic<uint64_t> droppedEntries{0};
    std::atomic<uint64_t> drainPasses{0};  // completed passes of the writer over the ring

    EventLogState();
    ~EventLogState();
};

EventLogState& eventLogState();

// Wall-clock time of the real-time layer in 100-ns units since 1970-01-01 UTC.
int64_t eventLogNow();
// Asks the writer thread to look at the ring now.
void wakeWriter(EventLogState& log);

// Stops the log for an assertion; gives up after a while when the lifecycle lock stays
// taken (the assertion may come from inside an open).
void stopLogForAssert();

// Writer side (event_log_writer.cpp).
// True on a writer thread of the log (where the log callbacks run).
bool onWriterThread();
// False when the system cannot create the thread.
bool startWriterThread(EventLogState& log);
// Closes a log whose writer thread could not be started: its entries are dropped, its file
// closed.
void closeWithoutWriter(EventLogState& log);
void stopWriterThread(EventLogState& log);
// Writes every pending line, waiting for each write at most 2000 ms; then closes the file.
// A write still under way after its wait leaves the file open (closing would block on it),
// and the lines behind it are dropped.
void flushAndCloseFile(EventLogState& log);
void writeEntry(EventLogState& log, quil_event_entry& entry);
// Texts cut to a byte limit keep whole UTF-8 characters.
using vorna::utf::wholeCharactersLength;

// Log files (event_log_files.cpp).
int32_t resolveLogFolder(char* out, size_t size, const char* folder);
void deleteOldLogFiles(const char* pattern, uint32_t days);
std::unique_ptr<platform::IAsyncFile> createLogFile(char* path, size_t size, const char* folder,
                                                    const char* appName);
void writeSystemInfoLines();
int logProcessId();

// Banner (event_log_banner.cpp): queued as the first entries of a new file.
int32_t writeBanner(const char* appName, bool systemInfo);

// Resets the user-message tables (event_log_user_msg.cpp).
void clearUserMessages();

}  // namespace vorna::runtime
