// A session through the core library as an application runs one, through its exported C
// functions only, loading the built shared library by name: init, a connect whose connect text
// names the host (or is read whole from a file, to name gateways instead), the wait for the session
// to become active (on the library's callbacks), one APDU over the session's control channel, a
// disconnect and exit. What happens is printed as it passes, one line each:
//   state <a transition of the session, as the library logs it>
//   connection <UNCONNECTED|CONNECTED|...> cause <n>
//   walk <active|ended|timeout>, then local address <the session's local address>
//   fcc sent <hex>, then fcc answer <hex> or fcc failed <code>
// Usage: vorna_session_walk <libvorna_core.so> <host address> <signalling port> <session tag>
//        [server name]
//        vorna_session_walk <libvorna_core.so> --connect-file <file holding the connect text>
// Exit code 0 when the session became active, the host answered the APDU with the same bytes
// and the session ended after the disconnect. With VORNA_WALK_EXIT_ACTIVE=1 in the environment
// the walk calls the exit straight after the APDU, the session still up (the exit ends it).
// With VORNA_WALK_RESUME the walk, after the APDU, waits for the session to report
// RECONNECTING (the media must stop meanwhile: the host's doing) and prints "walk
// reconnecting"; with "cancel" it then cancels the reconnection and waits for the session's end
// ("walk cancelled"), with "await" it waits for CONNECTED ("walk resumed"), repeats the APDU
// and disconnects, with "exit" it calls the exit straight away, and with "leave" it prints
// "walk leaving" and ends the process while the session reconnects, never calling the exit.
// With VORNA_WALK_POLL=1 a thread of the walk's own calls the statistics, session information,
// performance and local address exports over and over from the init to the exit, as an
// application's status display does beside its UI thread, and prints "poll <calls>" at the end.
// With VORNA_WALK_CONNECTS=<n> (1 to 9) a round runs n sessions one after the other, each from
// its connect to its end, printing "walk connects again" before each one after the first; with
// VORNA_WALK_NEXT=<connect text> those after the first connect there instead, as an application
// that goes on to another host does; with
// VORNA_WALK_REFUSED=<connect text naming where nothing answers> a round first connects there
// and waits for that session's end ("walk refused"), as an application whose first try fails.
// With VORNA_WALK_ROUNDS=<n> (1 to 9) the walk runs n times in the one process, each round from
// init to exit, as an application that signs out and in again does; each round begins with
// "round <i>" and, straight after its init, what the library's statistics and session
// information exports answer before any session of the round:
//   stats <kind> <answer> <value>, stats bytes <answer> <value>, info <kind> <answer> <text>
// and, straight after its exit, what the process holds once the library has stopped:
//   resources fds <open descriptors> threads <threads>
// With VORNA_WALK_RELOAD=1 as well, each round loads the library anew and unloads it after its
// exit, as an application that loads the library only while it needs it does; after the unload
// the round prints whether the library went and what the process holds that it did not hold
// before the first load:
//   unloaded <yes|no>, then left behind <none|a thread, descriptor, timer or handler> (a line each)
// With VORNA_WALK_HOLD=<text> a round waits, in place of the session's activation, for a log
// line of the library holding that text (the host holds the session there), prints "walk held"
// (or "walk ended" when the session ended first) and stops as VORNA_WALK_STOP says: "exit"
// calls the exit at once, "disconnect" waits for the CONNECTED report, disconnects and waits for
// the session's end, then exits, "wait" prints "walk holding" and waits for the session's end (the
// test makes the host go away meanwhile), then exits, and "leave" prints "walk leaving" and
// ends the process with the session still up, as an application that never calls the exit
// does. After the exit it prints "finals <n>", the number of UNCONNECTED reports of the round.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "testing/e2e/core_library.h"
#include "testing/support/process_snapshot.h"

enum { WAIT_SECONDS = 60, CONNECT_TEXT_MAX = 64 * 1024 };

static CoreLibrary lib;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int session_active = 0; /* the library logged the session active */
static int reports = 0;        /* connection-state reports so far */
static uint32_t last_state = VORNA_CLIENT_UNCONNECTED;
enum { KEPT_REPORTS = 256 };
static uint32_t report_states[KEPT_REPORTS]; /* the state of each report, as far as kept */
static const char* hold_text = NULL;         /* VORNA_WALK_HOLD */
static int held = 0;                         /* the library logged a line holding hold_text */
static int finals = 0;                       /* UNCONNECTED reports */

static const char* connection_name(uint32_t state) {
    static const char* const names[] = {"UNCONNECTED", "CONNECTED", "CONGESTED", "RECONNECTING",
                                        "DISCONNECTING"};
    return state < sizeof names / sizeof names[0] ? names[state] : "UNKNOWN";
}

/* The session's and the management system's transitions are the states the session passes. */
static int is_state_line(const vorna_client_log_record* record) {
    if (record->message == NULL || record->category == NULL) return 0;
    if (strcmp(record->category, "MGMT_SESS") != 0 && strcmp(record->category, "MGMT_SYS") != 0)
        return 0;
    return strstr(record->message, "transition") != NULL ||
           strcmp(record->message, "SESSION ACTIVE") == 0;
}

// Every line of the library's log goes to standard error; the states also to the output.
static void on_log(const vorna_client_log_record* record, void* context) {
    (void)context;
    fprintf(stderr, "%s %u %d %s\n", record->category != NULL ? record->category : "-",
            (unsigned)record->level, (int)record->code,
            record->message != NULL ? record->message : "");
    if (hold_text != NULL && record->message != NULL && strstr(record->message, hold_text)) {
        pthread_mutex_lock(&lock);
        held = 1;
        pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&lock);
    }
    if (!is_state_line(record)) return;
    pthread_mutex_lock(&lock);
    printf("state %s\n", record->message);
    fflush(stdout);
    if (strcmp(record->message, "SESSION ACTIVE") == 0) session_active = 1;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

static void on_connection_state(uint32_t state, uint32_t cause, uint32_t reserved, void* context) {
    (void)reserved;
    (void)context;
    pthread_mutex_lock(&lock);
    printf("connection %s cause %u\n", connection_name(state), (unsigned)cause);
    fflush(stdout);
    last_state = state;
    if (state == VORNA_CLIENT_UNCONNECTED) ++finals;
    if (reports < KEPT_REPORTS) report_states[reports] = state;
    ++reports;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

/* Waits until the session is active, or a report after `seen` reports says it ended; 1 when
   active. */
static int wait_active_or_ended(int seen, const struct timespec* until) {
    int result = 0;
    pthread_mutex_lock(&lock);
    while (!session_active && !(reports > seen && last_state == VORNA_CLIENT_UNCONNECTED)) {
        if (pthread_cond_timedwait(&changed, &lock, until) == ETIMEDOUT) break;
    }
    result = session_active;
    pthread_mutex_unlock(&lock);
    return result;
}

/* Waits until the library logged the hold text, or a report says the session ended; 1 when
   held, 0 when ended, -1 when neither came. */
static int wait_held_or_ended(const struct timespec* until) {
    int result = -1;
    pthread_mutex_lock(&lock);
    for (;;) {
        if (held) {
            result = 1;
            break;
        }
        if (reports > 0 && last_state == VORNA_CLIENT_UNCONNECTED) {
            result = 0;
            break;
        }
        if (pthread_cond_timedwait(&changed, &lock, until) == ETIMEDOUT) break;
    }
    pthread_mutex_unlock(&lock);
    return result;
}

/* The number of reports up to the first report of `state` after `seen` reports, or -1 when
   none came (or an UNCONNECTED one came first); the lock is held. */
static int first_report_after(int seen, uint32_t state) {
    for (int i = seen; i < reports && i < KEPT_REPORTS; ++i) {
        if (report_states[i] == state) return i + 1;
        if (report_states[i] == VORNA_CLIENT_UNCONNECTED) return -1;
    }
    return -1;
}

/* Waits for a report of `state` after `seen` reports; the number of reports up to it, or -1
   when it did not come. An UNCONNECTED report ends the wait for any other state. */
static int wait_state_after(int seen, uint32_t state, const struct timespec* until) {
    pthread_mutex_lock(&lock);
    int result = first_report_after(seen, state);
    while (result < 0 && !(reports > seen && last_state == VORNA_CLIENT_UNCONNECTED)) {
        if (pthread_cond_timedwait(&changed, &lock, until) == ETIMEDOUT) break;
        result = first_report_after(seen, state);
    }
    pthread_mutex_unlock(&lock);
    return result;
}

/* Waits for a CONNECTED report after `seen` reports; 1 when it came. The library's disconnect
   acts only on a session reported connected, and that report comes from the session's thread,
   which may run later than the log line saying the session is active: the walk goes on, as an
   application does, once it has heard of the connection. */
static int wait_reported_connected(int seen, const struct timespec* until) {
    return wait_state_after(seen, VORNA_CLIENT_CONNECTED, until) >= 0;
}

/* Waits for an UNCONNECTED report after `seen` reports; 1 when it came. */
static int wait_unconnected_after(int seen, const struct timespec* until) {
    return wait_state_after(seen, VORNA_CLIENT_UNCONNECTED, until) >= 0;
}

static struct timespec deadline() {
    return deadline_in(WAIT_SECONDS);
}

/* The connect text: the host by address, its signalling port, server name and tag. */
static int connect_text(char* out, size_t size, const char* address, const char* port,
                        const char* tag, const char* sni) {
    const int length = snprintf(out, size,
                                "<target><ip-address>%s</ip-address><port>%s</port><sni>%s</sni>"
                                "<connect-tag>%s</connect-tag></target>",
                                address, port, sni, tag);
    return length > 0 && (size_t)length < size ? length : -1;
}

// One line of several writes: the stream stays locked for all of them, or the log thread's
// line (and its flush) could land inside this one.
static void print_hex(const char* label, const uint8_t* bytes, uint32_t length) {
    flockfile(stdout);
    printf("%s ", label);
    for (uint32_t i = 0; i < length; ++i) printf("%02x", bytes[i]);
    printf("\n");
    fflush(stdout);
    funlockfile(stdout);
}

// One APDU over the session's control channel; the test host answers with the same bytes.
static int exchange_apdu() {
    static const uint8_t apdu[] = {0x00, 0xa4, 0x04, 0x00, 0x05, 'v', 'o', 'r', 'n', 'a'};
    uint8_t answer[4000];
    uint32_t answer_length = 0;
    print_hex("fcc sent", apdu, sizeof apdu);
    const int32_t result = lib.control_check(apdu, sizeof apdu, answer, sizeof answer,
                                             &answer_length, WAIT_SECONDS * 1000);
    if (result != 0) {
        printf("fcc failed %d\n", (int)result);
        fflush(stdout);
        return 0;
    }
    print_hex("fcc answer", answer, answer_length);
    return answer_length == sizeof apdu && memcmp(answer, apdu, sizeof apdu) == 0;
}

/* The whole connect text from a file; its length, or -1 when it cannot be read or is too long. */
static int connect_text_from_file(char* out, size_t size, const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) return -1;
    const size_t length = fread(out, 1, size, file);
    const int failed = ferror(file) || length == size;
    fclose(file);
    return failed ? -1 : (int)length;
}

static void say(const char* line) {
    printf("%s\n", line);
    fflush(stdout);
}

/* The resume step of VORNA_WALK_RESUME after the first APDU; 1 when it went as asked, with
   *ended set when the session is over. The wait for RECONNECTING is as long as the loss takes
   to be noticed, so it has no deadline of its own beyond the walk's. It looks at the reports
   after `seen`, the number there was at the session's activation: one that came during the
   APDU (the host may end the session straight after its answer) counts too. */
static int resume_step(const char* mode, int seen, int* ended) {
    struct timespec until = deadline();
    until.tv_sec += 2 * WAIT_SECONDS;
    const int reconnecting = wait_state_after(seen, VORNA_CLIENT_RECONNECTING, &until);
    if (reconnecting < 0) {
        say("walk not reconnecting");
        *ended = 1;
        return 0;
    }
    say("walk reconnecting");
    if (strcmp(mode, "leave") == 0) {
        say("walk leaving");
        exit(0);  // the library's own end-of-process clean-up stops the session
    }
    if (strcmp(mode, "exit") == 0) {
        *ended = 1; /* the exit ends the session itself */
        return 1;
    }
    if (strcmp(mode, "cancel") == 0) {
        lib.reconnection_cancel();
        until = deadline();
        *ended = wait_unconnected_after(reconnecting, &until);
        say(*ended ? "walk cancelled" : "walk still reconnecting");
        return *ended;
    }
    until = deadline();
    until.tv_sec += 2 * WAIT_SECONDS;
    if (wait_state_after(reconnecting, VORNA_CLIENT_CONNECTED, &until) < 0) {
        say("walk not resumed");
        *ended = 1;
        return 0;
    }
    say("walk resumed");
    return exchange_apdu();
}

/* What the statistics and session information exports answer, one line each. */
static void print_figures() {
    for (uint32_t kind = 0; kind < 7; ++kind) {
        uint32_t value = 0;
        const int32_t answer = lib.stats_get(kind, &value);
        printf("stats %u %d %u\n", (unsigned)kind, (int)answer, (unsigned)value);
    }
    uint64_t bytes = 0;
    const int32_t answer = lib.stats_ex_get(0, &bytes);
    printf("stats bytes %d %llu\n", (int)answer, (unsigned long long)bytes);
    for (uint32_t kind = 0; kind < 4; ++kind) {
        char info[512] = "";
        uint32_t length = sizeof info - 1;
        const int32_t got = lib.info_get(kind, info, &length);
        printf("info %u %d %.511s\n", (unsigned)kind, (int)got, info);
    }
    fflush(stdout);
}

/* The poller of VORNA_WALK_POLL: every figure export once a pass, until told to stop. */
static struct {
    pthread_t thread;
    int running;
    int stop; /* under `lock` */
    unsigned long calls;
} poller;

static int poller_stopped() {
    pthread_mutex_lock(&lock);
    const int stop = poller.stop;
    pthread_mutex_unlock(&lock);
    return stop;
}

static void* poll_figures(void*) {
    unsigned long calls = 0;
    while (!poller_stopped()) {
        for (uint32_t kind = 0; kind < 8; ++kind) {
            uint32_t value = 0;
            lib.stats_get(kind, &value);
        }
        uint64_t bytes = 0;
        lib.stats_ex_get(0, &bytes);
        for (uint32_t kind = 0; kind < 4; ++kind) {
            char info[256];
            uint32_t length = sizeof info;
            lib.info_get(kind, info, &length);
        }
        vorna_client_performance_status status;
        memset(&status, 0, sizeof status);
        lib.performance_get(&status);
        char local[256];
        lib.local_address(local);
        calls += 15;
        /* A pass a millisecond, as an application's timer would poll: a loop without a pause
           only measures how fast the getters' lock can be taken. */
        const struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL);
    }
    poller.calls = calls;
    return NULL;
}

static void start_poller() {
    const char* poll = getenv("VORNA_WALK_POLL");
    if (poll == NULL || strcmp(poll, "1") != 0) return;
    poller.stop = 0;
    poller.calls = 0;
    poller.running = pthread_create(&poller.thread, NULL, poll_figures, NULL) == 0;
}

static void stop_poller() {
    if (!poller.running) return;
    pthread_mutex_lock(&lock);
    poller.stop = 1;
    pthread_mutex_unlock(&lock);
    pthread_join(poller.thread, NULL);
    poller.running = 0;
    printf("poll %lu\n", poller.calls);
    fflush(stdout);
}

/* The process's descriptors and threads. */
static void print_resources() {
    const vorna::testing::ProcessSnapshot now = vorna::testing::ProcessSnapshot::take();
    /* A process has a thread at least: none listed means /proc could not be read. */
    const int unread = now.threads.empty();
    printf("resources fds %d threads %d\n", unread ? -1 : (int)now.descriptors.size(),
           unread ? -1 : (int)now.threads.size());
    fflush(stdout);
}

/* A round starts with nothing seen of the library. */
static void forget_reports() {
    pthread_mutex_lock(&lock);
    session_active = 0;
    reports = 0;
    held = 0;
    finals = 0;
    last_state = VORNA_CLIENT_UNCONNECTED;
    pthread_mutex_unlock(&lock);
}

/* The finals of the round, then its resources when rounds were asked for. */
static void print_finals() {
    pthread_mutex_lock(&lock);
    printf("finals %d\n", finals);
    fflush(stdout);
    pthread_mutex_unlock(&lock);
    if (getenv("VORNA_WALK_ROUNDS") != NULL) print_resources();
}

/* A round of VORNA_WALK_HOLD: connect, wait to be held, stop as VORNA_WALK_STOP says; 0 unless
   a wait ran out. */
static int hold_round(const char* text, int length) {
    const char* stop = getenv("VORNA_WALK_STOP");
    if (stop == NULL) stop = "exit";
    struct timespec until = deadline();
    lib.connect(text, (uint32_t)length, 0);
    const int state = wait_held_or_ended(&until);
    say(state > 0 ? "walk held" : state == 0 ? "walk ended" : "walk timeout");
    int result = state < 0;
    if (strcmp(stop, "disconnect") == 0) {
        until = deadline();
        if (state > 0) (void)wait_reported_connected(0, &until);
        lib.disconnect();
        until = deadline();
        const int ended = wait_unconnected_after(0, &until);
        say(ended ? "walk disconnected" : "walk still up");
        result |= !ended;
    } else if (strcmp(stop, "leave") == 0) {
        say("walk leaving");
        exit(result);  // the library's own end-of-process clean-up stops the session
    } else if (strcmp(stop, "wait") == 0) {
        say("walk holding");
        until = deadline();
        const int ended = wait_unconnected_after(0, &until);
        say(ended ? "walk ended" : "walk still up");
        result |= !ended;
    }
    lib.exit();
    say("exit");
    print_finals();
    return result;
}

/* VORNA_WALK_CONNECTS: the sessions a round runs one after the other, 1 to 9. */
static int connections() {
    const char* text = getenv("VORNA_WALK_CONNECTS");
    return text != NULL && text[0] >= '1' && text[0] <= '9' && text[1] == '\0' ? text[0] - '0' : 1;
}

/* One session of a round: connect, the wait for its activation, the APDU, the resume step
   and the disconnect; 1 when it became active, echoed the APDU and ended. */
static int connection_walk(const char* text, int length) {
    pthread_mutex_lock(&lock);
    const int before = reports;
    pthread_mutex_unlock(&lock);
    struct timespec until = deadline();
    lib.connect(text, (uint32_t)length, 0);
    const int active =
        wait_active_or_ended(before, &until) && wait_reported_connected(before, &until);
    pthread_mutex_lock(&lock);
    const int seen = reports;
    const int ended = reports > before && last_state == VORNA_CLIENT_UNCONNECTED;
    pthread_mutex_unlock(&lock);
    printf("walk %s\n", active ? "active" : ended ? "ended" : "timeout");
    char local[256] = "";
    if (active && lib.local_address(local) == 0) printf("local address %.255s\n", local);
    fflush(stdout);
    int echoed = active && exchange_apdu();

    int ended_now = ended;
    const char* resume = getenv("VORNA_WALK_RESUME");
    if (echoed && resume != NULL) echoed = resume_step(resume, seen, &ended_now);

    const char* exit_active = getenv("VORNA_WALK_EXIT_ACTIVE");
    const int leave_up = exit_active != NULL && strcmp(exit_active, "1") == 0;
    int closed = ended_now || leave_up;
    if (!ended_now && !leave_up) {
        lib.disconnect();
        until = deadline();
        closed = wait_unconnected_after(seen, &until);
    }
    return active && echoed && closed;
}

/* VORNA_WALK_REFUSED: a connect text naming where nothing answers; the round's first connect
   goes there and waits for the session's end ("walk refused") before the sessions of the round. */
static const char* refused_text = NULL;

static int refused_connect() {
    pthread_mutex_lock(&lock);
    const int before = reports;
    pthread_mutex_unlock(&lock);
    struct timespec until = deadline();
    lib.connect(refused_text, (uint32_t)strlen(refused_text), 0);
    const int ended = wait_unconnected_after(before, &until);
    say(ended ? "walk refused" : "walk not refused");
    return ended;
}

static int walk(const char* text, int length) {
    vorna_client_init_params params;
    memset(&params, 0, sizeof params);
    params.flags = VORNA_CLIENT_INIT_LOG_FIELDS;
    params.app_name = "vorna_session_walk";
    params.filter_mode = 3; /* every level: the transitions are debug lines */
    params.log_callback = on_log;
    const int32_t initialised = lib.init(&params);
    printf("init %d\n", (int)initialised);
    fflush(stdout);
    if (initialised != 0) return 1;
    lib.register_state(on_connection_state, NULL);
    if (getenv("VORNA_WALK_ROUNDS") != NULL) print_figures();
    start_poller();

    if (hold_text != NULL) return hold_round(text, length);

    int result = refused_text == NULL || refused_connect();
    if (result) result = connection_walk(text, length);
    const char* next_text = getenv("VORNA_WALK_NEXT");
    for (int more = connections() - 1; more > 0 && result; --more) {
        say("walk connects again");
        pthread_mutex_lock(&lock);
        session_active = 0;
        pthread_mutex_unlock(&lock);
        result = next_text != NULL ? connection_walk(next_text, (int)strlen(next_text))
                                   : connection_walk(text, length);
    }
    stop_poller();
    lib.exit();
    printf("exit\n");
    fflush(stdout);
    if (getenv("VORNA_WALK_ROUNDS") != NULL) print_resources();
    return result ? 0 : 1;
}

/* Loads the library and binds the walk's exports; 0, or 2 when either failed. */
static int load_library(const char* path, void** handle) {
    *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (*handle == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    if (!bind_core_library(*handle, &lib)) {
        fprintf(stderr, "the library lacks an export of the walk\n");
        return 2;
    }
    return 0;
}

/* After an unload: whether the library went, and what the process holds that it did not hold
   before the first load. */
static void print_left_behind(const vorna::testing::ProcessSnapshot& before_load,
                              const char* path) {
    const vorna::testing::ProcessSnapshot now = vorna::testing::ProcessSnapshot::take();
    const char* name = strrchr(path, '/');
    printf("unloaded %s\n", now.maps(name != NULL ? name : path) ? "no" : "yes");
    const std::string left = vorna::testing::leftBehind(before_load, now);
    if (left.empty()) printf("left behind none\n");
    for (size_t start = 0, end; (end = left.find('\n', start)) != std::string::npos;
         start = end + 1)
        printf("left behind %s\n", left.substr(start, end - start).c_str());
    fflush(stdout);
}

int main(int argc, char** argv) {
    const int from_file = argc == 4 && strcmp(argv[2], "--connect-file") == 0;
    if (!from_file && (argc < 5 || argc > 6)) {
        fprintf(stderr,
                "usage: %s <libvorna_core.so> <host address> <signalling port> <session tag> "
                "[server name]\n       %s <libvorna_core.so> --connect-file <file>\n",
                argv[0], argv[0]);
        return 2;
    }
    static char text[CONNECT_TEXT_MAX];
    const int length = from_file ? connect_text_from_file(text, sizeof text, argv[3])
                                 : connect_text(text, sizeof text, argv[2], argv[3], argv[4],
                                                argc == 6 ? argv[5] : "localhost");
    if (length < 0) {
        fprintf(stderr,
                from_file ? "connect text unreadable or too long\n" : "connect text too long\n");
        return 2;
    }
    hold_text = getenv("VORNA_WALK_HOLD");
    refused_text = getenv("VORNA_WALK_REFUSED");
    const char* rounds_text = getenv("VORNA_WALK_ROUNDS");
    const int rounds = rounds_text != NULL && rounds_text[0] >= '1' && rounds_text[0] <= '9' &&
                               rounds_text[1] == '\0'
                           ? rounds_text[0] - '0'
                           : 1;
    const char* reload_text = getenv("VORNA_WALK_RELOAD");
    const int reload = reload_text != NULL && strcmp(reload_text, "1") == 0;
    const vorna::testing::ProcessSnapshot before_load = vorna::testing::ProcessSnapshot::baseline();
    void* handle = NULL;
    int result = 0;
    for (int round = 1; round <= rounds && result == 0; ++round) {
        if (handle == NULL && (result = load_library(argv[1], &handle)) != 0) break;
        if (rounds_text != NULL) printf("round %d\n", round);
        forget_reports();
        result = walk(text, length);
        if (reload) {
            dlclose(handle);
            handle = NULL;
            print_left_behind(before_load, argv[1]);
        }
    }
    if (handle != NULL) dlclose(handle);
    return result;
}
