// The writer thread: turns entries into lines and hands them to the callback, standard output
// and the log file. The file is written behind the pending-line ring, one write in flight.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/runtime/event_log_internal.h"
#include "core/runtime/event_log_testing.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_wait.h"

namespace vorna::runtime {
namespace {

using namespace std::chrono_literals;
using platform::AsyncWriteStatus;

constexpr uint32_t kPollIntervalMs = 5;
constexpr auto kStopWriteWait = 2000ms;
constexpr size_t kLinesPerWrite = 256;
constexpr uint32_t kQueuedReportEvery = 64;
constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kTicksPerMillisecond = 10'000;

// Calendar fields of the last second formatted; entries mostly share their second.
struct UtcCache {
    int64_t second = INT64_MIN;
    struct tm fields {};
};

const struct tm& utcFields(UtcCache& cache, int64_t second) {
    if (second != cache.second) {
        time_t t = static_cast<time_t>(second);
        gmtime_r(&t, &cache.fields);
        cache.second = second;
    }
    return cache.fields;
}

int64_t floorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

bool isEscapedControl(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
}

// Texts come from peers, files and users. A line break becomes a blank, so that no text forges
// a line of its own; any other control character (a tab aside) becomes "\xNN", so that no
// text drives the terminal that shows the log. What the escapes push past the entry's room is
// cut at a whole character.
void neutralizeControls(quil_event_entry& entry) {
    char* text = entry.text;
    bool anyEscape = false;
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == '\n' || *p == '\r') {
            *p = ' ';
        } else if (isEscapedControl(static_cast<unsigned char>(*p))) {
            anyEscape = true;
        }
    }
    if (!anyEscape) {
        return;
    }
    constexpr size_t kRoom = QUIL_EVENT_TEXT_SIZE - 1;
    char out[QUIL_EVENT_TEXT_SIZE];
    size_t used = 0;
    bool cut = false;
    for (const char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (!isEscapedControl(c)) {
            if (used == kRoom) {
                cut = true;
                break;
            }
            out[used++] = *p;
            continue;
        }
        if (used + 4 > kRoom) {
            cut = true;
            break;
        }
        static constexpr char kHex[] = "0123456789abcdef";
        out[used++] = '\\';
        out[used++] = 'x';
        out[used++] = kHex[c >> 4];
        out[used++] = kHex[c & 0xF];
    }
    if (cut) {
        used = wholeCharactersLength(out, used);
        entry.text_length = -1;
    }
    std::memcpy(text, out, used);
    text[used] = '\0';
}

// Formats the text line, LF-terminated, cut to 510 bytes (less a split character) and LF
// when it does not fit.
size_t formatLine(char (&line)[QUIL_EVENT_TEXT_SIZE], const quil_event_entry& entry,
                  const char* sessionId, const char* categoryName) {
    static thread_local UtcCache cache;
    int64_t second = floorDiv(entry.time, kTicksPerSecond);
    long long millisecond = floorDiv(entry.time, kTicksPerMillisecond) % 1000;
    if (millisecond < 0) {
        millisecond += 1000;
    }
    const struct tm& utc = utcFields(cache, second);
    int n = std::snprintf(
        line, sizeof line, "%d-%02d-%02dT%02d:%02d:%02d.%03lldZ %s LVL:%d RC:%4d %15s :%s\n",
        utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
        millisecond, sessionId, entry.level, entry.code, categoryName, entry.text);
    if (n < 0) {
        line[0] = '\n';
        line[1] = '\0';
        return 1;
    }
    if (n >= QUIL_EVENT_TEXT_SIZE) {
        size_t kept = wholeCharactersLength(line, QUIL_EVENT_TEXT_SIZE - 2);
        line[kept] = '\n';
        line[kept + 1] = '\0';
        return kept + 1;
    }
    return static_cast<size_t>(n);
}

// Turns the final LF into CR LF within the 512 bytes (a full line gives up its last character).
size_t toFileLine(char (&line)[QUIL_EVENT_TEXT_SIZE], size_t length) {
    constexpr size_t kMaxText = QUIL_EVENT_TEXT_SIZE - 3;  // room left for CR, LF, terminator
    size_t cr = length - 1;
    if (cr > kMaxText) {
        cr = wholeCharactersLength(line, kMaxText);
    }
    line[cr] = '\r';
    line[cr + 1] = '\n';
    line[cr + 2] = '\0';
    return cr + 2;
}

// Starts writes of pending lines until one goes pending or none is left. A line whose write
// fails at once is lost.
void pumpWrites(EventLogState& log) {
    if (!log.file) {
        return;
    }
    if (log.writeInFlight) {
        if (log.file->status() == AsyncWriteStatus::Pending) {
            return;
        }
        log.writeInFlight = false;
    }
    std::array<std::span<const char>, kLinesPerWrite> pieces;
    while (!log.pending.empty()) {
        size_t n = log.pending.peek(pieces);
        AsyncWriteStatus status = log.file->startAppend({pieces.data(), n});
        log.pending.pop(n);
        if (status == AsyncWriteStatus::Pending &&
            log.file->status() == AsyncWriteStatus::Pending) {
            log.writeInFlight = true;
            return;
        }
    }
}

bool isLatestWriter(const EventLogState& log, uint64_t generation) {
    return log.writerGeneration.load(std::memory_order_acquire) == generation;
}

void drainRing(EventLogState& log, uint64_t generation) {
    std::lock_guard lock(log.consuming);
    uint32_t taken = 0;
    while (isLatestWriter(log, generation) &&
           log.ring.consume([&](quil_event_entry& entry) { writeEntry(log, entry); })) {
        if (++taken == kQueuedReportEvery) {
            log.queued.fetch_sub(taken, std::memory_order_relaxed);
            taken = 0;
        }
    }
    log.queued.fetch_sub(taken, std::memory_order_relaxed);
    if (!isLatestWriter(log, generation)) {
        return;  // the output belongs to the writer of a later open now
    }
    // A writer stopped from its own callback closed the output itself and runs on beside the
    // next open, which sets the output up while the log is closed: only an open log's output
    // is this thread's to touch.
    if (log.open.load(std::memory_order_acquire)) {
        pumpWrites(log);
    }
    log.drainPasses.fetch_add(1, std::memory_order_release);
}

// Waits the poll interval on the real-time layer's clock, or until a producer wakes it.
void waitForWork(EventLogState& log) {
    pthread_mutex_lock(&log.wakeLock);
    quil_rtos_wait_deadline deadline = quil_rtos_wait_begin(kPollIntervalMs);
    while (!log.wakeRequested && log.accepting.load(std::memory_order_acquire)) {
        if (quil_rtos_wait(&log.wake, &log.wakeLock, &deadline) != QUIL_OK) {
            break;
        }
    }
    log.wakeRequested = false;
    pthread_mutex_unlock(&log.wakeLock);
}

// A producer that passed the accepting test before the stop publishes its entry in a moment
// (formatting is all it still does); the last pass must come after it, or the entry would
// stay in the ring past the stop and turn up at the head of the next open's output. Once a
// later open has its own writer, the producers counted are that log's.
void waitForProducersInside(const EventLogState& log, uint64_t generation) {
    while (log.producersInside.load(std::memory_order_seq_cst) != 0 &&
           isLatestWriter(log, generation)) {
        std::this_thread::yield();
    }
}

thread_local bool tWriterThread = false;

std::atomic<void (*)()> gWriterStartHook{nullptr};

void writerLoop(EventLogState& log, uint64_t generation) {
    tWriterThread = true;
    // Not one of the waits a test counts when it drives the test clock.
    quil_rtos_wait_mark_service_thread();
    // The application's log callback runs here: a shut-down asked for from it must be refused
    // like one from any other thread of the library, or this thread, left detached, could
    // still be in the library's code when the application unloads it.
    quil_rtos_mark_library_thread();
    while (log.accepting.load(std::memory_order_seq_cst) && isLatestWriter(log, generation)) {
        // Also starts the writes of lines that waited behind a slow one, so they go out as
        // soon as the disk catches up, new entries or not.
        drainRing(log, generation);
        waitForWork(log);
    }
    waitForProducersInside(log, generation);
    drainRing(log, generation);
}

}  // namespace

void writeEntry(EventLogState& log, quil_event_entry& entry) {
    if (!log.open.load(std::memory_order_acquire)) {
        return;
    }
    entry.text[QUIL_EVENT_TEXT_SIZE - 1] = '\0';
    neutralizeControls(entry);

    char sessionId[QUIL_EVENT_SESSION_LOG_ID_LEN + 1];
    quil_event_get_session_log_id(sessionId);
    const char* categoryName = quil_event_category_name(entry.category);

    if (log.callback != nullptr) {
        quil_event_log_record record{entry.time, categoryName, entry.level,
                                     entry.code, sessionId,    entry.text};
        log.callback(&record, log.callbackContext);
        return;
    }

    char line[QUIL_EVENT_TEXT_SIZE];
    size_t length = formatLine(line, entry, sessionId, categoryName);
    if (log.console) {
        std::fputs(line, stdout);
        std::fflush(stdout);
    }
    if (!log.file) {
        return;
    }
    length = toFileLine(line, length);
    log.pending.put({line, length});
    // Lines go out in batches: one write per batch, not one hand-over to the disk per line.
    if (log.pending.count() >= kLinesPerWrite) {
        pumpWrites(log);
    }
}

bool onWriterThread() {
    return tWriterThread;
}

bool startWriterThread(EventLogState& log) {
    uint64_t generation = log.writerGeneration.fetch_add(1, std::memory_order_acq_rel) + 1;
    try {
        if (auto hook = gWriterStartHook.load()) hook();
        log.writer = std::thread([&log, generation] { writerLoop(log, generation); });
    } catch (const std::system_error&) {
        return false;  // no thread left for the system to give
    } catch (const std::bad_alloc&) {
        return false;  // no memory for the thread's state
    }
    return true;
}

void closeWithoutWriter(EventLogState& log) {
    log.accepting.store(false, std::memory_order_seq_cst);
    const uint64_t generation = log.writerGeneration.load(std::memory_order_acquire);
    waitForProducersInside(log, generation);
    {
        // Nobody will write these (the banner among them); left in the ring they would head
        // the next open's output.
        std::lock_guard lock(log.consuming);
        uint32_t taken = 0;
        while (log.ring.consume([](quil_event_entry&) {})) {
            ++taken;
        }
        log.queued.fetch_sub(taken, std::memory_order_relaxed);
    }
    log.open.store(false, std::memory_order_release);
    flushAndCloseFile(log);
}

void stopWriterThread(EventLogState& log) {
    wakeWriter(log);
    if (!log.writer.joinable()) {
        return;
    }
    if (log.writer.get_id() == std::this_thread::get_id()) {
        log.writer.detach();  // stopped from a log callback: the loop ends on its own
        return;
    }
    log.writer.join();
}

void flushAndCloseFile(EventLogState& log) {
    if (!log.file) {
        return;
    }
    if (log.writeInFlight && log.file->status() == AsyncWriteStatus::Pending) {
        log.file->waitFor(kStopWriteWait);
    }
    log.writeInFlight = false;
    std::array<std::span<const char>, kLinesPerWrite> pieces;
    while (!log.pending.empty()) {
        size_t n = log.pending.peek(pieces);
        AsyncWriteStatus status = log.file->startAppend({pieces.data(), n});
        if (status == AsyncWriteStatus::Failed && log.file->status() == AsyncWriteStatus::Pending) {
            break;  // the earlier write never finished: the disk is gone
        }
        log.pending.pop(n);
        if (status == AsyncWriteStatus::Pending) {
            log.file->waitFor(kStopWriteWait);
        }
    }
    log.pending.clear();
    if (log.file->status() == AsyncWriteStatus::Pending) {
        // A write that outlived its wait keeps its file object; closing would block on it.
        (void)log.file.release();
        return;
    }
    log.file.reset();
}

}  // namespace vorna::runtime

void quil_event_log_set_writer_start_hook(void (*hook)()) {
    vorna::runtime::gWriterStartHook.store(hook);
}
