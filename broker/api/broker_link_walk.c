/* A client's whole walk through the broker library, written in C and loading the built
 * shared library by name as a client program does: create, address, authentication method,
 * password, desktop list, connection to a desktop and its properties, against the loopback
 * test broker in both its modes; then a pending call ended by a cancel from a second thread.
 * A third walk connects through session provisioners that the broker's allocation answers
 * name: one that grants its own target, one that refuses, and one whose certificate is not
 * the one the broker named. The first two walks are made again with the broker on ::1.
 * Usage: broker_link_walk <path of libbroker_link.so>. Exit code 0 when every check held. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "broker/api/vorna_broker.h"
#include "testing/broker/test_broker_c.h"

static int failures = 0;

#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                                   \
        }                                                                                 \
    } while (0)

#define CHECK_CODE(call, expected)                                                         \
    do {                                                                                   \
        const int32_t code_ = (call);                                                      \
        if (code_ != (expected)) {                                                         \
            fprintf(stderr, "%s:%d: %s gave %d, expected %d\n", __FILE__, __LINE__, #call, \
                    (int)code_, (int)(expected));                                          \
            ++failures;                                                                    \
        }                                                                                  \
    } while (0)

/* The library's functions, looked up by name. */
static struct {
    __typeof__(vorna_broker_set_log_function)* set_log_function;
    __typeof__(vorna_broker_create)* create;
    __typeof__(vorna_broker_free)* destroy;
    __typeof__(vorna_broker_set_ca_store)* set_ca_store;
    __typeof__(vorna_broker_set_client_info)* set_client_info;
    __typeof__(vorna_broker_set_broker_address)* set_broker_address;
    __typeof__(vorna_broker_get_auth_method)* get_auth_method;
    __typeof__(vorna_broker_get_num_auth_domains)* get_num_auth_domains;
    __typeof__(vorna_broker_get_auth_domain)* get_auth_domain;
    __typeof__(vorna_broker_send_password)* send_password;
    __typeof__(vorna_broker_request_desktop_list)* request_desktop_list;
    __typeof__(vorna_broker_free_desktop_list)* free_desktop_list;
    __typeof__(vorna_broker_get_num_desktops)* get_num_desktops;
    __typeof__(vorna_broker_get_desktop_id)* get_desktop_id;
    __typeof__(vorna_broker_get_desktop_name)* get_desktop_name;
    __typeof__(vorna_broker_connect_to_desktop)* connect_to_desktop;
    __typeof__(vorna_broker_get_desktop_connection_property)* get_property;
    __typeof__(vorna_broker_free_desktop_connection_info)* free_connection_info;
    __typeof__(vorna_broker_cancel)* cancel;
    __typeof__(vorna_broker_get_broker_error_message)* get_error_message;
    __typeof__(vorna_broker_set_cache_file_location)* set_cache_file_location;
    __typeof__(vorna_broker_create_type_finder)* create_type_finder;
    __typeof__(vorna_broker_find_type_extended)* find_type_extended;
    __typeof__(vorna_broker_free_type_finder)* free_type_finder;
} broker;

static void* library = NULL;

static void* symbol(const char* name) {
    void* address = dlsym(library, name);
    if (address == NULL) {
        fprintf(stderr, "missing export %s\n", name);
        ++failures;
    }
    return address;
}

static int load(const char* path) {
    library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return -1;
    }
    broker.set_log_function = symbol("vorna_broker_set_log_function");
    broker.create = symbol("vorna_broker_create");
    broker.destroy = symbol("vorna_broker_free");
    broker.set_ca_store = symbol("vorna_broker_set_ca_store");
    broker.set_client_info = symbol("vorna_broker_set_client_info");
    broker.set_broker_address = symbol("vorna_broker_set_broker_address");
    broker.get_auth_method = symbol("vorna_broker_get_auth_method");
    broker.get_num_auth_domains = symbol("vorna_broker_get_num_auth_domains");
    broker.get_auth_domain = symbol("vorna_broker_get_auth_domain");
    broker.send_password = symbol("vorna_broker_send_password");
    broker.request_desktop_list = symbol("vorna_broker_request_desktop_list");
    broker.free_desktop_list = symbol("vorna_broker_free_desktop_list");
    broker.get_num_desktops = symbol("vorna_broker_get_num_desktops");
    broker.get_desktop_id = symbol("vorna_broker_get_desktop_id");
    broker.get_desktop_name = symbol("vorna_broker_get_desktop_name");
    broker.connect_to_desktop = symbol("vorna_broker_connect_to_desktop");
    broker.get_property = symbol("vorna_broker_get_desktop_connection_property");
    broker.free_connection_info = symbol("vorna_broker_free_desktop_connection_info");
    broker.cancel = symbol("vorna_broker_cancel");
    broker.get_error_message = symbol("vorna_broker_get_broker_error_message");
    broker.set_cache_file_location = symbol("vorna_broker_set_cache_file_location");
    broker.create_type_finder = symbol("vorna_broker_create_type_finder");
    broker.find_type_extended = symbol("vorna_broker_find_type_extended");
    broker.free_type_finder = symbol("vorna_broker_free_type_finder");
    return failures == 0 ? 0 : -1;
}

/* Set when a log line shows the gateway ticket handed to the provisioner: the ticket admits
 * to the session and must never be logged. */
static atomic_int ticket_logged = 0;

__attribute__((format(printf, 1, 0))) static void note_ticket(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(NULL, 0, format, copy);
    va_end(copy);
    char* line = length >= 0 ? malloc((size_t)length + 1) : NULL;
    if (line == NULL) return;
    va_copy(copy, args);
    vsnprintf(line, (size_t)length + 1, format, copy);
    va_end(copy);
    if (strstr(line, VORNA_TEST_BROKER_GATEWAY_TICKET) != NULL) atomic_store(&ticket_logged, 1);
    free(line);
}

__attribute__((format(printf, 4, 0))) static int32_t log_line(uint64_t module, int32_t level,
                                                              int32_t result_code,
                                                              const char* format, va_list args) {
    (void)module;
    note_ticket(format, args);
    if (getenv("BROKER_LINK_WALK_VERBOSE") != NULL) {
        fprintf(stderr, "[broker %d %d] ", (int)level, (int)result_code);
        vfprintf(stderr, format, args);
        fputc('\n', stderr);
    }
    return 0;
}

/* The text-out rule on one desktop-list text: size query, a buffer one byte short, then the
 * text itself. */
static void check_list_text(vorna_broker_desktop_list_t list,
                            __typeof__(vorna_broker_get_desktop_id)* getter, const char* expected) {
    uint32_t length = 0;
    CHECK_CODE(getter(list, 0, NULL, &length), VORNA_BROKER_ERROR_NONE);
    CHECK(length == strlen(expected) + 1);
    char buffer[64];
    memset(buffer, 'x', sizeof buffer);
    uint32_t short_length = length - 1;
    CHECK_CODE(getter(list, 0, buffer, &short_length), VORNA_BROKER_ERROR_WOULD_TRUNCATE);
    CHECK(short_length == length);
    CHECK(buffer[0] == 'x');
    length = sizeof buffer;
    CHECK_CODE(getter(list, 0, buffer, &length), VORNA_BROKER_ERROR_NONE);
    CHECK(strcmp(buffer, expected) == 0);
    CHECK(length == strlen(expected) + 1);
}

static void check_property(vorna_broker_desktop_connection_t info, uint32_t property,
                           const char* expected) {
    char buffer[512];
    uint32_t length = sizeof buffer;
    CHECK_CODE(broker.get_property(info, property, buffer, &length), VORNA_BROKER_ERROR_NONE);
    if (strcmp(buffer, expected) != 0) {
        fprintf(stderr, "property %u is \"%s\", expected \"%s\"\n", property, buffer, expected);
        ++failures;
    }
}

struct pending_call {
    vorna_broker_handle_t handle;
    vorna_broker_desktop_list_t list;
    int32_t result;
    atomic_long thread; /* the calling thread's id, once it runs */
};

static void* request_list(void* argument) {
    struct pending_call* call = argument;
    atomic_store(&call->thread, syscall(SYS_gettid));
    call->result = broker.request_desktop_list(call->handle, &call->list);
    return NULL;
}

/* A desktop-list request whose answer the broker holds back, ended from this thread. */
static void check_cancel(vorna_broker_handle_t handle, vorna_test_broker* test_broker) {
    vorna_test_broker_hold_next(test_broker);
    const size_t before = vorna_test_broker_request_count(test_broker);
    struct pending_call call = {handle, NULL, -1, 0};
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, request_list, &call) == 0);
    CHECK(vorna_test_broker_wait_requests(test_broker, before + 1) == 0); /* it is pending */
    broker.cancel(handle);
    CHECK(pthread_join(thread, NULL) == 0);
    CHECK_CODE(call.result, VORNA_BROKER_ERROR_CANCELLED);
    CHECK(call.list == NULL);
}

/* The steps before a connection to a desktop: create, address, authentication method,
 * password and desktop list. Gives the handle (null when it could not be made) and the list.
 * A broker on ::1 is named "[::1]:<port>", its port written in the address only. */
static vorna_broker_handle_t log_on(vorna_test_broker* test_broker, uint32_t tag,
                                    const char* ca_path, int ipv6,
                                    vorna_broker_desktop_list_t* list) {
    CHECK(vorna_test_broker_write_ca(test_broker, ca_path) == 0);
    char port[16];
    snprintf(port, sizeof port, "%u", (unsigned)vorna_test_broker_port(test_broker));
    char address[32];
    if (ipv6) {
        snprintf(address, sizeof address, "[::1]:%s", port);
    } else {
        snprintf(address, sizeof address, "localhost");
    }

    vorna_broker_handle_t handle = NULL;
    CHECK_CODE(broker.create(tag, &handle), VORNA_BROKER_ERROR_NONE);
    if (handle == NULL) return NULL;
    CHECK_CODE(broker.set_ca_store(handle, ca_path, 2), VORNA_BROKER_ERROR_NONE);
    CHECK_CODE(broker.set_client_info(handle, "Walk Client", "4.0", "linux"),
               VORNA_BROKER_ERROR_NONE);
    CHECK_CODE(broker.set_broker_address(handle, address, ipv6 ? NULL : port),
               VORNA_BROKER_ERROR_NONE);

    int32_t method = -2;
    CHECK_CODE(broker.get_auth_method(handle, &method), VORNA_BROKER_ERROR_NONE);
    CHECK(method == VORNA_BROKER_AUTH_METHOD_PASSWORD);
    int32_t domains = 0;
    CHECK_CODE(broker.get_num_auth_domains(handle, &domains), VORNA_BROKER_ERROR_NONE);
    CHECK(domains == 1);
    CHECK_CODE(broker.send_password(handle, "alice", "CORP", "secret"), VORNA_BROKER_ERROR_NONE);

    CHECK_CODE(broker.request_desktop_list(handle, list), VORNA_BROKER_ERROR_NONE);
    int32_t desktops = 0;
    CHECK_CODE(broker.get_num_desktops(*list, &desktops), VORNA_BROKER_ERROR_NONE);
    CHECK(desktops == 1);
    return handle;
}

/* What the type finder makes of an address and port: the tag, or 0 when the search failed,
 * with the port it was found on and a registration code's broker address. */
static uint32_t find_type(const char* address, const char* port, int32_t expected_result,
                          char* found_port, char* resolved) {
    vorna_broker_type_finder_t finder = NULL;
    CHECK_CODE(broker.create_type_finder(&finder), VORNA_BROKER_ERROR_NONE);
    if (finder == NULL) return 0;
    uint32_t tag = 0;
    found_port[0] = resolved[0] = '\0';
    CHECK_CODE(
        broker.find_type_extended(finder, address, port, &tag, found_port, 16, resolved, 256),
        expected_result);
    broker.free_type_finder(finder);
    return tag;
}

/* The type finder's probe recognises the broker on its port. A broker of its own: the probe
 * takes the first answer of the broker's script, the hello answer of the protocol mode. (Only
 * that mode: the test broker serves one connection after another, and the finder's View probe
 * connects while its first probe's connection is still open, so it would time out here.) */
static void check_type_found(enum vorna_test_broker_mode mode, uint32_t tag) {
    vorna_test_broker* test_broker = vorna_test_broker_start(mode);
    CHECK(test_broker != NULL);
    if (test_broker == NULL) return;
    char port[16];
    char found_port[16];
    char resolved[256];
    snprintf(port, sizeof port, "%u", (unsigned)vorna_test_broker_port(test_broker));
    const uint32_t found =
        find_type("127.0.0.1", port, VORNA_BROKER_ERROR_NONE, found_port, resolved);
    if (found != tag) {
        fprintf(stderr, "the broker in mode %d was found as 0x%08X, expected 0x%08X\n", (int)mode,
                (unsigned)found, (unsigned)tag);
        ++failures;
    }
    CHECK(strcmp(found_port, port) == 0);
    vorna_test_broker_stop(test_broker);
}

static void walk(enum vorna_test_broker_mode mode, uint32_t tag, const char* folder, int ipv6) {
    if (mode == VORNA_TEST_BROKER_PROTOCOL && !ipv6) check_type_found(mode, tag);
    vorna_test_broker* test_broker = vorna_test_broker_start_at(mode, ipv6);
    CHECK(test_broker != NULL);
    if (test_broker == NULL) return;
    char ca_path[512];
    snprintf(ca_path, sizeof ca_path, "%s/ca-%d-%d.pem", folder, (int)mode, ipv6);
    vorna_broker_desktop_list_t list = NULL;
    vorna_broker_handle_t handle = log_on(test_broker, tag, ca_path, ipv6, &list);
    if (handle == NULL) {
        vorna_test_broker_stop(test_broker);
        return;
    }
    check_list_text(list, broker.get_desktop_id, VORNA_TEST_BROKER_DESKTOP_ID);
    check_list_text(list, broker.get_desktop_name, "Desk One");

    vorna_broker_desktop_connection_t info = NULL;
    CHECK_CODE(broker.connect_to_desktop(handle, VORNA_TEST_BROKER_DESKTOP_ID, NULL, &info),
               VORNA_BROKER_ERROR_NONE);
    if (info != NULL) {
        check_property(info, VORNA_BROKER_PROPERTY_IP_ADDRESS, VORNA_TEST_BROKER_TARGET_ADDRESS);
        check_property(info, VORNA_BROKER_PROPERTY_PORT, VORNA_TEST_BROKER_TARGET_PORT);
        check_property(info, VORNA_BROKER_PROPERTY_CONNECT_TAG, "T-1");
        if (mode == VORNA_TEST_BROKER_VIEW) {
            check_property(info, VORNA_BROKER_PROPERTY_CONNECT_XML,
                           "<target><ip-address>192.0.2.7</ip-address><sni></sni><port>4172"
                           "</port><session-id></session-id><connect-tag>T-1</connect-tag>"
                           "</target>");
        } else {
            check_property(info, VORNA_BROKER_PROPERTY_SNI, "desk-1.example");
            check_property(info, VORNA_BROKER_PROPERTY_SESSION_ID, "S-1");
            check_property(info, VORNA_BROKER_PROPERTY_CONNECT_XML,
                           "<target><ip-address>192.0.2.7</ip-address><hostname>desk-1"
                           "</hostname><sni>desk-1.example</sni><port>4172</port><session-id>"
                           "S-1</session-id><connect-tag>T-1</connect-tag></target>");
        }
        uint32_t length = 0;
        CHECK_CODE(broker.get_property(info, VORNA_BROKER_PROPERTY_GATEWAY_TICKET, NULL, &length),
                   VORNA_BROKER_ERROR_NO_PROPERTY);
    }

    check_cancel(handle, test_broker);

    broker.destroy(handle);
    /* Both stay the caller's after the handle is gone. */
    if (list != NULL) check_list_text(list, broker.get_desktop_id, VORNA_TEST_BROKER_DESKTOP_ID);
    if (info != NULL) check_property(info, VORNA_BROKER_PROPERTY_PORT, "4172");
    broker.free_desktop_list(list);
    broker.free_connection_info(info);
    vorna_test_broker_stop(test_broker);
}

/* One provisioner named by the broker's allocation answer, and what connecting through it
 * gives the caller. */
struct provisioning_case {
    const char* name;
    enum vorna_test_provisioner_kind kind;
    int32_t result;            /* of vorna_broker_connect_to_desktop */
    const char* message;       /* the broker error message after a failure */
    int ticket_reaches_server; /* whether the provisioner receives the request */
};

static const struct provisioning_case provisioning_cases[] = {
    {"grants", VORNA_TEST_PROVISIONER_GRANTS, VORNA_BROKER_ERROR_NONE, NULL, 1},
    {"refuses", VORNA_TEST_PROVISIONER_REFUSES, VORNA_BROKER_ERROR_SESSION_PROVISION_FAILED,
     VORNA_TEST_PROVISIONER_REFUSAL, 1},
    /* The handshake fails before a byte of the request, ticket and all, is sent. */
    {"impostor", VORNA_TEST_PROVISIONER_IMPOSTOR,
     VORNA_BROKER_ERROR_SESSION_PROVISION_SERVER_CONNECT_FAILED, "", 0},
};

static void check_provisioned_target(vorna_broker_desktop_connection_t info) {
    check_property(info, VORNA_BROKER_PROPERTY_IP_ADDRESS, VORNA_TEST_PROVISIONED_ADDRESS);
    check_property(info, VORNA_BROKER_PROPERTY_PORT, VORNA_TEST_PROVISIONED_PORT);
    check_property(info, VORNA_BROKER_PROPERTY_SESSION_ID, VORNA_TEST_PROVISIONED_SESSION_ID);
    check_property(info, VORNA_BROKER_PROPERTY_CONNECT_TAG, VORNA_TEST_PROVISIONED_CONNECT_TAG);
    check_property(info, VORNA_BROKER_PROPERTY_PROTOCOL, "VORNA");
    check_property(info, VORNA_BROKER_PROPERTY_CONNECT_XML, VORNA_TEST_PROVISIONED_TARGET_XML);
    /* The ticket was the provisioner's; the provisioner's answer gave no gateway ticket. */
    uint32_t length = 0;
    CHECK_CODE(broker.get_property(info, VORNA_BROKER_PROPERTY_GATEWAY_TICKET, NULL, &length),
               VORNA_BROKER_ERROR_NO_PROPERTY);
}

static void check_provisioner_request(const struct provisioning_case* c,
                                      const vorna_test_provisioner* provisioner) {
    char request[4096];
    const size_t length = vorna_test_provisioner_request(provisioner, request, sizeof request);
    CHECK(length < sizeof request);
    const int received = strstr(request, "<session-provision>") != NULL &&
                         strstr(request, "<gateway-ticket>" VORNA_TEST_BROKER_GATEWAY_TICKET
                                         "</gateway-ticket>") != NULL;
    if (c->ticket_reaches_server ? !received : length != 0) {
        fprintf(stderr, "provisioner that %s received \"%s\"\n", c->name, request);
        ++failures;
    }
}

static void check_provisioning(vorna_broker_handle_t handle, vorna_test_broker* test_broker,
                               const struct provisioning_case* c) {
    vorna_test_provisioner* provisioner = vorna_test_provisioner_start(c->kind);
    CHECK(provisioner != NULL);
    if (provisioner == NULL) return;
    vorna_test_broker_name_provisioner(test_broker, provisioner);

    vorna_broker_desktop_connection_t info = NULL;
    const int32_t result =
        broker.connect_to_desktop(handle, VORNA_TEST_BROKER_DESKTOP_ID, NULL, &info);
    if (result != c->result) {
        fprintf(stderr, "connecting through the provisioner that %s gave %d, expected %d\n",
                c->name, (int)result, (int)c->result);
        ++failures;
    }
    if (c->result == VORNA_BROKER_ERROR_NONE) {
        CHECK(info != NULL);
        if (info != NULL) check_provisioned_target(info);
    } else {
        CHECK(info == NULL);
        char message[256] = "";
        uint32_t length = sizeof message;
        CHECK_CODE(broker.get_error_message(handle, message, &length), VORNA_BROKER_ERROR_NONE);
        if (strcmp(message, c->message) != 0) {
            fprintf(stderr, "provisioner that %s: error message \"%s\", expected \"%s\"\n", c->name,
                    message, c->message);
            ++failures;
        }
    }
    check_provisioner_request(c, provisioner);
    broker.free_connection_info(info);
    vorna_test_provisioner_stop(provisioner);
}

/* The broker protocol with an allocation answer that names a session provisioner, once per
 * provisioner case, all on one logged-on handle. */
static void walk_provisioning(const char* folder) {
    vorna_test_broker* test_broker = vorna_test_broker_start(VORNA_TEST_BROKER_PROVISIONING);
    CHECK(test_broker != NULL);
    if (test_broker == NULL) return;
    char ca_path[512];
    snprintf(ca_path, sizeof ca_path, "%s/ca-provisioning.pem", folder);
    vorna_broker_desktop_list_t list = NULL;
    vorna_broker_handle_t handle = log_on(test_broker, VORNA_BROKER_TYPE_VORN, ca_path, 0, &list);
    if (handle != NULL) {
        const size_t count = sizeof provisioning_cases / sizeof provisioning_cases[0];
        for (size_t i = 0; i < count; ++i)
            check_provisioning(handle, test_broker, &provisioning_cases[i]);
        broker.destroy(handle);
    }
    CHECK(atomic_load(&ticket_logged) == 0);
    broker.free_desktop_list(list);
    vorna_test_broker_stop(test_broker);
}

/* A registration code names a hosted broker through the region table; no network is needed
 * for it. The table's cache file is looked for in this run's own folder and is not there, so
 * the built-in table answers. An address that nothing answers on is not recognised. */
static void walk_registration_code(const char* folder) {
    broker.set_cache_file_location(folder);
    char found_port[16];
    char resolved[256];
    CHECK(find_type("wspdt+ABCD-1234", NULL, VORNA_BROKER_ERROR_NONE, found_port, resolved) ==
          VORNA_BROKER_TYPE_AWSV);
    CHECK(strcmp(found_port, "443") == 0);
    CHECK(resolved[0] != '\0');
    printf("registration code wspdt+ABCD-1234: hosted broker %s, port %s\n", resolved, found_port);
    find_type("127.0.0.1", "1", VORNA_BROKER_ERROR_QUERY_UNRECOGNIZED_SERVICE, found_port,
              resolved);
}

/* Thread `thread`'s current system call as the kernel shows it: its number and arguments while
 * it sleeps in it, "running" while it runs; empty once the thread is gone. */
static void current_call(long thread, char* text, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", thread);
    text[0] = '\0';
    FILE* file = fopen(path, "r");
    if (file == NULL) return;
    if (fgets(text, (int)size, file) == NULL) text[0] = '\0';
    fclose(file);
}

/* Waits up to 30 seconds until the request's thread sleeps in its I/O loop's wait; 0 then. The
 * broker has the request by then, but the thread may still be in OpenSSL, ending its write or
 * reading what came before the held answer (TLS session tickets): exit() runs OpenSSL's own
 * clean-up, which frees what such a thread reads. */
static int wait_until_asleep(const struct pending_call* call) {
    const struct timespec pass = {0, 1000000};
    char text[256] = "";
    for (int i = 0; i < 30000; ++i) {
        const long thread = atomic_load(&call->thread);
        if (thread != 0) {
            current_call(thread, text, sizeof text);
            if (text[0] == '\0') {
                fprintf(stderr, "the request's thread has ended: its request was not pending\n");
                return -1;
            }
            long number = -1;
            if (sscanf(text, "%ld", &number) == 1 &&
                (number == SYS_epoll_wait || number == SYS_epoll_pwait))
                return 0;
        }
        nanosleep(&pass, NULL);
    }
    fprintf(stderr, "the request's thread was not seen asleep (last: %s)\n", text);
    return -1;
}

/* With BROKER_LINK_WALK_LEAVE=1 the process ends, as an application that never frees its
 * handles does, with a handle logged on, a desktop-list request pending on a second thread and
 * the log function set: the library's own end-of-process clean-up must keep the exit code. */
static void leave_with_a_request_pending(const char* folder) {
    vorna_test_broker* test_broker = vorna_test_broker_start_at(VORNA_TEST_BROKER_PROTOCOL, 0);
    CHECK(test_broker != NULL);
    if (test_broker == NULL) exit(1);
    char ca_path[512];
    snprintf(ca_path, sizeof ca_path, "%s/ca-leave.pem", folder);
    vorna_broker_desktop_list_t list = NULL;
    vorna_broker_handle_t handle = log_on(test_broker, VORNA_BROKER_TYPE_VORN, ca_path, 0, &list);
    if (handle == NULL) exit(1);
    vorna_test_broker_hold_next(test_broker);
    const size_t before = vorna_test_broker_request_count(test_broker);
    static struct pending_call call;
    call.handle = handle;
    call.result = -1;
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, request_list, &call) == 0);
    CHECK(vorna_test_broker_wait_requests(test_broker, before + 1) == 0); /* it is pending */
    CHECK(wait_until_asleep(&call) == 0);
    char command[600];
    snprintf(command, sizeof command, "rm -rf '%s'", folder);
    if (system(command) != 0) fprintf(stderr, "could not remove %s\n", folder);
    printf("walk leaving\n");
    fflush(stdout);
    exit(failures != 0);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <path of libbroker_link.so>\n", argv[0]);
        return 2;
    }
    /* The View certificate check keeps its store in the home folder: this run's own. The
     * store takes XDG_CONFIG_HOME before the home folder, so the user's is set aside. */
    char folder[] = "/tmp/broker_link_walk.XXXXXX";
    if (mkdtemp(folder) == NULL || setenv("HOME", folder, 1) != 0 ||
        unsetenv("XDG_CONFIG_HOME") != 0) {
        perror("temporary folder");
        return 2;
    }
    if (load(argv[1]) != 0) return 1;
    broker.set_log_function(log_line);
    if (getenv("BROKER_LINK_WALK_LEAVE") != NULL) leave_with_a_request_pending(folder);

    walk(VORNA_TEST_BROKER_PROTOCOL, VORNA_BROKER_TYPE_VORN, folder, 0);
    walk(VORNA_TEST_BROKER_VIEW, VORNA_BROKER_TYPE_VIEW, folder, 0);
    /* The same walks with the broker on the IPv6 loopback. */
    walk(VORNA_TEST_BROKER_PROTOCOL, VORNA_BROKER_TYPE_VORN, folder, 1);
    walk(VORNA_TEST_BROKER_VIEW, VORNA_BROKER_TYPE_VIEW, folder, 1);
    walk_provisioning(folder);
    walk_registration_code(folder);

    char command[600];
    snprintf(command, sizeof command, "rm -rf '%s'", folder);
    if (system(command) != 0) fprintf(stderr, "could not remove %s\n", folder);
    dlclose(library);
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("broker_link walk: both modes and session provisioning passed\n");
    return 0;
}
