// A soak of the shipped core library through its exported C functions, as an application runs
// it for a long while, against any host (the loopback test host by hand): what the process uses
// is printed as it goes, so growth over a long session or over many sessions shows.
// Usage: vorna_session_soak <libvorna_core.so> <host address> <signalling port> <session tag>
//        <long|idle|many> <count> [every]
//   long  one session for <count> seconds, an APDU over the control channel every <every> ms
//         (default 20), figures every 30 s
//   idle  one session for <count> seconds with nothing sent by the application, figures
//         every 30 s
//   many  <count> sessions one after the other in one init, each from its connect to its end
//         with one APDU, figures every <every> sessions (default 25)
// Each figures line reads:
//   figures <label> rss_kb <n> hwm_kb <n> fds <n> sockets <n> threads <n> cpu_ms <n>
//           log_lines <n> log_bytes <n> apdus <n> failed <n>
// and "soak done <0|1>" ends the output (1: a session did not come up, or an APDU failed).
// SOAK_APDU_BYTES=<10 to 4000> sets the APDU's length (default 10); the test host echoes it, so
// a long one is cut into several packets each way. SOAK_LOG=<file> writes the library's log
// lines (every level) there as they come. With SOAK_FILE_LOG=1 the library gets no log callback
// and keeps its default level: it writes its own log files, as an application's that does not
// take the lines (the figures then count none).
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "testing/e2e/core_library.h"

enum { WAIT_SECONDS = 60 };

static CoreLibrary lib;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int session_active = 0; /* the library logged the session active */
static int reports = 0;        /* connection-state reports so far */
static uint32_t last_state = VORNA_CLIENT_UNCONNECTED;
static int connected_reports = 0;   /* CONNECTED reports so far */
static int unconnected_reports = 0; /* UNCONNECTED reports so far */
static unsigned long log_lines = 0; /* the library's log, as far as it came */
static unsigned long log_bytes = 0; /* its messages' bytes */
static unsigned long apdus = 0;     /* APDUs answered with the same bytes */
static unsigned long failed = 0;    /* APDUs not answered so */
static FILE* log_file = NULL;       /* SOAK_LOG: where the library's lines go */
static int log_taken = 1;           /* the log's lines come here (not SOAK_FILE_LOG) */

static void on_log(const vorna_client_log_record* record, void* context) {
    (void)context;
    const char* message = record->message != NULL ? record->message : "";
    pthread_mutex_lock(&lock);
    ++log_lines;
    log_bytes += strlen(message);
    if (log_file != NULL) {
        fprintf(log_file, "%s %u %d %s\n", record->category != NULL ? record->category : "-",
                (unsigned)record->level, (int)record->code, message);
        fflush(log_file);
    }
    if (strcmp(message, "SESSION ACTIVE") == 0) session_active = 1;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

static void on_connection_state(uint32_t state, uint32_t cause, uint32_t reserved, void* context) {
    (void)cause;
    (void)reserved;
    (void)context;
    pthread_mutex_lock(&lock);
    last_state = state;
    ++reports;
    if (state == VORNA_CLIENT_CONNECTED) ++connected_reports;
    if (state == VORNA_CLIENT_UNCONNECTED) ++unconnected_reports;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

static struct timespec deadline() {
    return deadline_in(WAIT_SECONDS);
}

/* Waits for the session to be active and reported connected, or to end; 1 when up. */
static int wait_up(int connected_before, int unconnected_before) {
    struct timespec until = deadline();
    pthread_mutex_lock(&lock);
    /* Without the log's lines the CONNECTED report alone tells the session is up. */
    while (!((session_active || !log_taken) && connected_reports > connected_before) &&
           unconnected_reports == unconnected_before) {
        if (pthread_cond_timedwait(&changed, &lock, &until) == ETIMEDOUT) break;
    }
    const int up = (session_active || !log_taken) && connected_reports > connected_before;
    pthread_mutex_unlock(&lock);
    return up;
}

/* Waits for an UNCONNECTED report after `before` of them; 1 when it came. */
static int wait_down(int before) {
    struct timespec until = deadline();
    pthread_mutex_lock(&lock);
    while (unconnected_reports == before) {
        if (pthread_cond_timedwait(&changed, &lock, &until) == ETIMEDOUT) break;
    }
    const int down = unconnected_reports > before;
    pthread_mutex_unlock(&lock);
    return down;
}

/* The APDU's length: 10 bytes, or SOAK_APDU_BYTES (up to 4000) for one the control channel
   cuts into several packets each way. */
static uint32_t apdu_length = 10;

static void exchange_apdu() {
    static uint8_t apdu[4000] = {0x00, 0xa4, 0x04, 0x00, 0x05, 's', 'o', 'a', 'k', '!'};
    static uint8_t answer[4000];
    for (uint32_t i = 10; i < apdu_length; ++i) apdu[i] = (uint8_t)i;
    uint32_t answer_length = 0;
    const int32_t result = lib.control_check(apdu, apdu_length, answer, sizeof answer,
                                             &answer_length, WAIT_SECONDS * 1000);
    const int same =
        result == 0 && answer_length == apdu_length && memcmp(answer, apdu, apdu_length) == 0;
    pthread_mutex_lock(&lock);
    if (same)
        ++apdus;
    else
        ++failed;
    pthread_mutex_unlock(&lock);
}

static long status_field(const char* name) {
    FILE* file = fopen("/proc/self/status", "r");
    if (file == NULL) return -1;
    char line[256];
    long value = -1;
    const size_t length = strlen(name);
    while (fgets(line, sizeof line, file) != NULL) {
        if (strncmp(line, name, length) == 0 && line[length] == ':') {
            value = strtol(line + length + 1, NULL, 10);
            break;
        }
    }
    fclose(file);
    return value;
}

/* The open descriptors, and how many of them are sockets. */
static void count_descriptors(int* fds, int* sockets) {
    *fds = 0;
    *sockets = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == NULL) return;
    for (struct dirent* entry; (entry = readdir(dir)) != NULL;) {
        if (entry->d_name[0] == '.') continue;
        ++*fds;
        char path[300], target[256];
        snprintf(path, sizeof path, "/proc/self/fd/%s", entry->d_name);
        const ssize_t length = readlink(path, target, sizeof target - 1);
        if (length > 0) {
            target[length] = '\0';
            if (strncmp(target, "socket:", 7) == 0) ++*sockets;
        }
    }
    closedir(dir);
    --*fds; /* the listing's own */
}

static void print_figures(const char* label) {
    int fds = 0, sockets = 0;
    count_descriptors(&fds, &sockets);
    struct timespec cpu;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    pthread_mutex_lock(&lock);
    printf(
        "figures %s rss_kb %ld hwm_kb %ld fds %d sockets %d threads %ld cpu_ms %ld "
        "log_lines %lu log_bytes %lu apdus %lu failed %lu\n",
        label, status_field("VmRSS"), status_field("VmHWM"), fds, sockets, status_field("Threads"),
        (long)(cpu.tv_sec * 1000 + cpu.tv_nsec / 1000000), log_lines, log_bytes, apdus, failed);
    fflush(stdout);
    pthread_mutex_unlock(&lock);
}

static double seconds_now() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void pause_ms(long ms) {
    const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&pause, NULL);
}

/* Connects and waits for the session to be up; 1 when it is. */
static int open_session(const char* text) {
    pthread_mutex_lock(&lock);
    session_active = 0;
    const int connected_before = connected_reports;
    const int unconnected_before = unconnected_reports;
    pthread_mutex_unlock(&lock);
    lib.connect(text, (uint32_t)strlen(text), 0);
    return wait_up(connected_before, unconnected_before);
}

/* Disconnects and waits for the session's end; 1 when it ended. */
static int close_session() {
    pthread_mutex_lock(&lock);
    const int before = unconnected_reports;
    const int ended = last_state == VORNA_CLIENT_UNCONNECTED;
    pthread_mutex_unlock(&lock);
    if (ended) return 0;
    lib.disconnect();
    return wait_down(before);
}

/* One session for `seconds`, an APDU every `every_ms` (none when 0), figures every 30 s. */
static int timed_session(const char* text, long seconds, long every_ms) {
    print_figures("start");
    if (!open_session(text)) return 0;
    print_figures("up");
    const double start = seconds_now();
    double next_figures = start + 30;
    for (;;) {
        const double now = seconds_now();
        if (now >= next_figures) {
            char label[32];
            snprintf(label, sizeof label, "t=%lds", (long)(now - start + 0.5));
            print_figures(label);
            next_figures += 30;
        }
        if (now - start >= (double)seconds) break;
        pthread_mutex_lock(&lock);
        const int ended = last_state == VORNA_CLIENT_UNCONNECTED;
        pthread_mutex_unlock(&lock);
        if (ended) {
            printf("soak session ended early\n");
            return 0;
        }
        if (every_ms > 0) {
            exchange_apdu();
            pause_ms(every_ms);
        } else {
            pause_ms(200);
        }
    }
    const int closed = close_session();
    print_figures("closed");
    return closed;
}

static int many_sessions(const char* text, long count, long every) {
    print_figures("start");
    for (long i = 1; i <= count; ++i) {
        if (!open_session(text)) {
            printf("soak session %ld did not come up\n", i);
            return 0;
        }
        exchange_apdu();
        if (!close_session()) {
            printf("soak session %ld did not end\n", i);
            return 0;
        }
        if (i % every == 0) {
            char label[32];
            snprintf(label, sizeof label, "n=%ld", i);
            print_figures(label);
        }
    }
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 7) {
        fprintf(stderr,
                "usage: %s <libvorna_core.so> <address> <port> <tag> <long|idle|many> <count> "
                "[every]\n",
                argv[0]);
        return 2;
    }
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL || !bind_core_library(handle, &lib)) {
        fprintf(stderr, "%s\n", handle == NULL ? dlerror() : "the library lacks an export");
        return 2;
    }
    char text[1024];
    snprintf(text, sizeof text,
             "<target><ip-address>%s</ip-address><port>%s</port><sni>localhost</sni>"
             "<connect-tag>%s</connect-tag></target>",
             argv[2], argv[3], argv[4]);
    const char* mode = argv[5];
    const long count = strtol(argv[6], NULL, 10);
    const long every = argc > 7 ? strtol(argv[7], NULL, 10) : strcmp(mode, "many") == 0 ? 25 : 20;
    const char* bytes = getenv("SOAK_APDU_BYTES");
    if (bytes != NULL) {
        const long wanted = strtol(bytes, NULL, 10);
        apdu_length = wanted < 10 ? 10 : wanted > 4000 ? 4000 : (uint32_t)wanted;
    }
    const char* log_path = getenv("SOAK_LOG");
    if (log_path != NULL) log_file = fopen(log_path, "w");

    vorna_client_init_params params;
    memset(&params, 0, sizeof params);
    params.flags = VORNA_CLIENT_INIT_LOG_FIELDS;
    params.app_name = "vorna_session_soak";
    const char* file_log = getenv("SOAK_FILE_LOG");
    if (file_log != NULL && strcmp(file_log, "1") == 0) {
        params.filter_mode = 5; /* the default level, and the library's own log files */
        log_taken = 0;
    } else {
        params.filter_mode = 3; /* every level */
        params.log_callback = on_log;
    }
    if (lib.init(&params) != 0) return 2;
    lib.register_state(on_connection_state, NULL);
    int ok = 0;
    if (strcmp(mode, "many") == 0)
        ok = many_sessions(text, count, every > 0 ? every : 25);
    else
        ok = timed_session(text, count, strcmp(mode, "idle") == 0 ? 0 : every);
    lib.exit();
    print_figures("exit");
    pthread_mutex_lock(&lock);
    const int clean = ok && failed == 0;
    pthread_mutex_unlock(&lock);
    printf("soak done %d\n", clean ? 0 : 1);
    if (log_file != NULL) fclose(log_file);
    return clean ? 0 : 1;
}
