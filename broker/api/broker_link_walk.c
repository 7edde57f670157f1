/* A client's whole walk through the broker library, written in C and loading the built
 * shared library by name as a client program does: create, address, authentication method,
 * password, desktop list, connection to a desktop and its properties, against the loopback
 * test broker in both its modes; then a pending call ended by a cancel from a second thread.
 * Usage: broker_link_walk <path of libbroker_link.so>. Exit code 0 when every check held. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
    return failures == 0 ? 0 : -1;
}

static int32_t log_line(uint64_t module, int32_t level, int32_t result_code, const char* format,
                        va_list args) {
    (void)module;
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
};

static void* request_list(void* argument) {
    struct pending_call* call = argument;
    call->result = broker.request_desktop_list(call->handle, &call->list);
    return NULL;
}

/* A desktop-list request whose answer the broker holds back, ended from this thread. */
static void check_cancel(vorna_broker_handle_t handle, vorna_test_broker* test_broker) {
    vorna_test_broker_hold_next(test_broker);
    const size_t before = vorna_test_broker_request_count(test_broker);
    struct pending_call call = {handle, NULL, -1};
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, request_list, &call) == 0);
    vorna_test_broker_wait_requests(test_broker, before + 1); /* the request is pending */
    broker.cancel(handle);
    CHECK(pthread_join(thread, NULL) == 0);
    CHECK_CODE(call.result, VORNA_BROKER_ERROR_CANCELLED);
    CHECK(call.list == NULL);
}

static void walk(enum vorna_test_broker_mode mode, uint32_t tag, const char* folder) {
    vorna_test_broker* test_broker = vorna_test_broker_start(mode);
    CHECK(test_broker != NULL);
    if (test_broker == NULL) return;
    char ca_path[512];
    snprintf(ca_path, sizeof ca_path, "%s/ca-%d.pem", folder, (int)mode);
    CHECK(vorna_test_broker_write_ca(test_broker, ca_path) == 0);
    char port[16];
    snprintf(port, sizeof port, "%u", (unsigned)vorna_test_broker_port(test_broker));

    vorna_broker_handle_t handle = NULL;
    CHECK_CODE(broker.create(tag, &handle), VORNA_BROKER_ERROR_NONE);
    CHECK_CODE(broker.set_ca_store(handle, ca_path, 2), VORNA_BROKER_ERROR_NONE);
    CHECK_CODE(broker.set_client_info(handle, "Walk Client", "4.0", "linux"),
               VORNA_BROKER_ERROR_NONE);
    CHECK_CODE(broker.set_broker_address(handle, "localhost", port), VORNA_BROKER_ERROR_NONE);

    int32_t method = -2;
    CHECK_CODE(broker.get_auth_method(handle, &method), VORNA_BROKER_ERROR_NONE);
    CHECK(method == VORNA_BROKER_AUTH_METHOD_PASSWORD);
    int32_t domains = 0;
    CHECK_CODE(broker.get_num_auth_domains(handle, &domains), VORNA_BROKER_ERROR_NONE);
    CHECK(domains == 1);
    CHECK_CODE(broker.send_password(handle, "alice", "CORP", "secret"), VORNA_BROKER_ERROR_NONE);

    vorna_broker_desktop_list_t list = NULL;
    CHECK_CODE(broker.request_desktop_list(handle, &list), VORNA_BROKER_ERROR_NONE);
    int32_t desktops = 0;
    CHECK_CODE(broker.get_num_desktops(list, &desktops), VORNA_BROKER_ERROR_NONE);
    CHECK(desktops == 1);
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

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <path of libbroker_link.so>\n", argv[0]);
        return 2;
    }
    /* The View certificate check keeps its store in the home folder: this run's own. */
    char folder[] = "/tmp/broker_link_walk.XXXXXX";
    if (mkdtemp(folder) == NULL || setenv("HOME", folder, 1) != 0) {
        perror("temporary folder");
        return 2;
    }
    if (load(argv[1]) != 0) return 1;
    broker.set_log_function(log_line);

    walk(VORNA_TEST_BROKER_PROTOCOL, VORNA_BROKER_TYPE_VORN, folder);
    walk(VORNA_TEST_BROKER_VIEW, VORNA_BROKER_TYPE_VIEW, folder);

    char command[600];
    snprintf(command, sizeof command, "rm -rf '%s'", folder);
    if (system(command) != 0) fprintf(stderr, "could not remove %s\n", folder);
    dlclose(library);
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("broker_link walk: both modes passed\n");
    return 0;
}
