/* The loopback test broker for test programs written in C: one whole client walk (hello,
 * password, desktop list, connection to a desktop) answered in either mode, and a held
 * answer for cancellation. Test equipment only. */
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
};

/* The desktop both modes offer, and its target. */
#define VORNA_TEST_BROKER_DESKTOP_ID "d1"
#define VORNA_TEST_BROKER_TARGET_ADDRESS "192.0.2.7"
#define VORNA_TEST_BROKER_TARGET_PORT "4172"

/* Null when the broker could not start. */
vorna_test_broker* vorna_test_broker_start(enum vorna_test_broker_mode mode);
void vorna_test_broker_stop(vorna_test_broker* broker);
uint16_t vorna_test_broker_port(const vorna_test_broker* broker);
/* Writes the broker's CA certificate (PEM) to the file; 0 on success. */
int vorna_test_broker_write_ca(const vorna_test_broker* broker, const char* path);
/* The next request not yet answered gets no answer until the broker stops. */
void vorna_test_broker_hold_next(vorna_test_broker* broker);
size_t vorna_test_broker_request_count(const vorna_test_broker* broker);
/* Blocks until the broker has received `count` requests in all. */
void vorna_test_broker_wait_requests(const vorna_test_broker* broker, size_t count);

#ifdef __cplusplus
}
#endif
