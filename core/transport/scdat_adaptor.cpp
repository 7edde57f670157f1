// The quil_mgmt_schan_* face of the secure data connections, as the signalling manager and the
// session call it.
#include "core/transport/scdat.h"

int32_t quil_mgmt_schan_init() {
    return scdat_init();
}
void quil_mgmt_schan_exit() {
    scdat_exit();
}

int32_t quil_mgmt_schan_register(scnet_terminate_cback callback, void* context) {
    return scdat_register_terminate(callback, context);
}

int32_t quil_mgmt_schan_client_open(const char* sni_host, const char* peer_address, uint16_t port,
                                    const uint8_t* session_id, const uint8_t* thumbprint_hash,
                                    const uint8_t* expected_sha1, uint32_t expected_sha1_length,
                                    const char* legacy_cert_path, const char* legacy_key_path,
                                    uint16_t miren, schan_event_cback callback, void* context,
                                    scdat_handle* out_handle) {
    return scdat_client_open(sni_host, peer_address, port, session_id, thumbprint_hash,
                             expected_sha1, expected_sha1_length, legacy_cert_path, legacy_key_path,
                             miren, callback, context, out_handle);
}

int32_t quil_mgmt_schan_send(scdat_handle handle, const void* data, uint32_t length) {
    return scdat_send(handle, data, length);
}

int32_t quil_mgmt_schan_receive(scdat_handle handle, void* buffer, uint32_t capacity,
                                uint32_t* length, uint32_t* remaining, uint32_t* more) {
    return scdat_receive(handle, buffer, capacity, length, remaining, more);
}

int32_t quil_mgmt_schan_reset(scdat_handle handle) {
    return scdat_reset(handle);
}
int32_t quil_mgmt_schan_restart(scdat_handle handle) {
    return scdat_restart(handle);
}
