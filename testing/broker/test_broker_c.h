/* The loopback test broker for test programs written in C: one whole client walk (hello,
 * password, desktop list, connection to a desktop) answered in either mode, a held answer
 * for cancellation, and session provisioners that allocation answers can name. Test
 * equipment only. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vorna_test_broker vorna_test_broker;

enum vorna_test_broker_mode {
    VORNA_TEST_BROKER_PROTOCOL = 0, /* the Vorna broker protocol, answers in request order */
    VORNA_TEST_BROKER_VIEW = 1,     /* the View XML API, answers by request name */
    /* The Vorna broker protocol up to the desktop list; each allocation answer is one that
     * vorna_test_broker_name_provisioner added. */
    VORNA_TEST_BROKER_PROVISIONING = 2,
};

/* The desktop both modes offer, and its target. */
#define VORNA_TEST_BROKER_DESKTOP_ID "d1"
#define VORNA_TEST_BROKER_TARGET_ADDRESS "192.0.2.7"
#define VORNA_TEST_BROKER_TARGET_PORT "4172"

/* Null when the broker could not start. It listens on 127.0.0.1; with `ipv6` non-zero, on ::1. */
vorna_test_broker* vorna_test_broker_start(enum vorna_test_broker_mode mode);
vorna_test_broker* vorna_test_broker_start_at(enum vorna_test_broker_mode mode, int ipv6);
void vorna_test_broker_stop(vorna_test_broker* broker);
uint16_t vorna_test_broker_port(const vorna_test_broker* broker);
/* Writes the broker's CA certificate (PEM) to the file; 0 on success. */
int vorna_test_broker_write_ca(const vorna_test_broker* broker, const char* path);
/* The next request not yet answered gets no answer until the broker stops. */
void vorna_test_broker_hold_next(vorna_test_broker* broker);
size_t vorna_test_broker_request_count(const vorna_test_broker* broker);
/* Blocks until the broker has received `count` requests in all (0), or for at most 30
 * seconds (-1). */
int vorna_test_broker_wait_requests(const vorna_test_broker* broker, size_t count);

/* A session provisioner on 127.0.0.1 with a leaf certificate of its own. */
typedef struct vorna_test_provisioner vorna_test_provisioner;

enum vorna_test_provisioner_kind {
    VORNA_TEST_PROVISIONER_GRANTS = 0,  /* answers with the provisioned target below */
    VORNA_TEST_PROVISIONER_REFUSES = 1, /* answers SESSION_PROVISION_FAILED with the refusal */
    /* Presents another certificate than the one the broker names; would grant otherwise. */
    VORNA_TEST_PROVISIONER_IMPOSTOR = 2,
};

/* The target a granting provisioner hands out, apart from the broker's own. */
#define VORNA_TEST_PROVISIONED_ADDRESS "198.51.100.9"
#define VORNA_TEST_PROVISIONED_PORT "4180"
#define VORNA_TEST_PROVISIONED_SESSION_ID "S-2"
#define VORNA_TEST_PROVISIONED_CONNECT_TAG "T-2"
#define VORNA_TEST_PROVISIONED_TARGET_XML                                                         \
    "<target><ip-address>198.51.100.9</ip-address><hostname>desk-2</hostname><sni>desk-2.example" \
    "</sni><port>4180</port><session-id>S-2</session-id><connect-tag>T-2</connect-tag></target>"
/* The result text of a refusing provisioner. */
#define VORNA_TEST_PROVISIONER_REFUSAL "no capacity"
/* The gateway ticket the broker's allocation answer gives for the provisioner. */
#define VORNA_TEST_BROKER_GATEWAY_TICKET "GT-walk-1"

/* Null when the provisioner could not start. */
vorna_test_provisioner* vorna_test_provisioner_start(enum vorna_test_provisioner_kind kind);
void vorna_test_provisioner_stop(vorna_test_provisioner* provisioner);
/* Copies the request the provisioner received last (empty when none), cut to fit `size`
 * with its terminating zero; gives the whole request's length. */
size_t vorna_test_provisioner_request(const vorna_test_provisioner* provisioner, char* buffer,
                                      size_t size);
/* Adds an allocation answer naming the provisioner: its address and port, the leaf
 * certificate the client must find there, and the gateway ticket. */
void vorna_test_broker_name_provisioner(vorna_test_broker* broker,
                                        const vorna_test_provisioner* provisioner);

#ifdef __cplusplus
}
#endif
