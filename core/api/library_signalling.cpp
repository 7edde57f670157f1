// The signalling channel manager bound to the library's session: its session tables read and
// write the PRI context (under its lock) and the library's session description record.
#include <algorithm>
#include <cstring>

#include "core/api/disconnect_cause.h"
#include "core/api/library_managers.h"
#include "core/api/library_session_description.h"
#include "core/api/pri.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"
#include "core/transport/scdat.h"
#include "core/transport/sig_channel.h"
#include "core/transport/sig_clients.h"

namespace vorna::session {
namespace {

template <size_t N, size_t M>
void copyText(char (&destination)[N], const char (&source)[M]) {
    const size_t length = strnlen(source, std::min(N, M) - 1);
    std::memcpy(destination, source, length);
    destination[length] = '\0';
}

// ---- what the channel reads and writes ---------------------------------------------------

int32_t allocateContext(void*) {
    return quil_pri_client_allocate();
}

int32_t releaseContext(void*) {
    return quil_pri_free();
}

void readOpenParams(void*, quil_ssig_open_params* out) {
    *out = quil_ssig_open_params{};
    quil_pri_ctxt_lock();
    const quil_pri_ctxt* context = quil_pri_ctxt_get();
    copyText(out->sni_host, context->server_name);
    copyText(out->alt_sni_host, context->alt_server_name);
    out->connection_flags = context->session_flags;
    copyText(out->target_host, context->peer_address);
    out->port = context->ssig_port;
    std::memcpy(out->session_id, context->session_id_value, sizeof out->session_id);
    std::memcpy(out->thumbprint_hash, context->peer_verification, sizeof out->thumbprint_hash);
    if (context->host_cert != nullptr) {
        std::memcpy(out->expected_sha1, context->host_cert,
                    std::min<size_t>(context->host_cert_size, sizeof out->expected_sha1));
        out->expected_sha1_length = context->host_cert_size;
    }
    copyText(out->legacy_cert_path, context->startup_path_1);
    copyText(out->legacy_key_path, context->startup_path_2);
    copyText(out->session_tag, context->received_tag);
    quil_pri_ctxt_unlock();
}

// The PRI context keeps no connection addresses: the channel's own copy answers the
// local-address export.
void storeAddresses(void*, const char*, const char*) {}

void clearSessionRetryOffer(void*) {
    quil_pri_ctxt_lock();
    api::librarySessionDescription()->local.retry_timeout_present = 0;
    quil_pri_ctxt_unlock();
}

int32_t setBrokeredTag(void*, const char* tag) {
    return quil_pri_client_set_tag_wrap(tag, true);
}

void storePort(void*, uint16_t port) {
    quil_pri_ctxt_lock();
    quil_pri_ctxt_get()->ssig_port = port;
    quil_pri_ctxt_unlock();
}

const quil_ssig_session kChannelSession = {
    nullptr,        allocateContext, releaseContext,
    readOpenParams, storeAddresses,  clearSessionRetryOffer,
    setBrokeredTag, storePort,       nullptr,  // MAC: vorna.mac_addr
};

// ---- what the negotiation reads and writes ---------------------------------------------

quil_vsdp_session* sessionDescription(void*) {
    return api::librarySessionDescription();
}

void readClientParams(void*, quil_ssig_client_params* out) {
    *out = quil_ssig_client_params{};
    quil_pri_ctxt_lock();
    const quil_pri_ctxt* context = quil_pri_ctxt_get();
    std::memcpy(out->session_id, context->session_id_value, sizeof out->session_id);
    std::memcpy(out->thumbprint_hash, context->peer_verification, sizeof out->thumbprint_hash);
    copyText(out->sni_host, context->server_name);
    copyText(out->session_tag, context->received_tag);
    copyText(out->target_host, context->peer_address);
    copyText(out->client_session_id, context->session_id_text);
    out->pri_number = 0;  // the library's one context
    quil_pri_ctxt_unlock();
}

void versionAccepted(void*, uint32_t /*spiPreference*/, uint8_t /*mitmPresent*/) {
    quil_pri_disable_udp_key_scrambling();
    quil_pri_ctxt_lock();
    api::librarySessionDescription()->local.scrambling_enabled = 0;
    quil_pri_ctxt_unlock();
}

// Version 2 of the media data protocol when this side offers it and the answer takes it.
bool dataProtocolV2(void*) {
    quil_pri_ctxt_lock();
    const quil_vsdp_session* description = api::librarySessionDescription();
    const bool v2 =
        description->local.data_2_enabled != 0 && description->negotiated.data_2_enabled != 0;
    quil_pri_ctxt_unlock();
    return v2;
}

const quil_ssig_client_session kClientSession = {
    nullptr,         sessionDescription, readClientParams,
    nullptr,  // MAC: vorna.mac_addr
    versionAccepted, dataProtocolV2,     quil_disconnect_cause_name,
};

}  // namespace

void librarySignallingOpenParams(quil_ssig_open_params* out) {
    readOpenParams(nullptr, out);
}

int32_t LibrarySignalling::init() {
    quil_ssig_clients_init(&kClientSession);
    clientsStarted_ = true;
    const quil_ssig_config config{&kChannelSession, nullptr, mgmt_ssig_fsm_connect_client_create,
                                  mgmt_ssig_fsm_legacy_client_create};
    const int32_t result = quil_mgmt_ssig_init(&config);
    channelStarted_ = result == QUIL_OK;
    if (!channelStarted_) exit();
    return result;
}

void LibrarySignalling::exit() {
    if (channelStarted_) quil_mgmt_ssig_exit();
    channelStarted_ = false;
    if (clientsStarted_) quil_ssig_clients_exit();
    clientsStarted_ = false;
    // The record outlives the library: the last session's keys must not stay in it. Wiped
    // once this channel's thread, the last to read or fill them, has ended.
    api::wipeSessionDescriptionKeys();
}

int32_t LibrarySignalling::clientOpen(ManagerCallback callback, void* context) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        callback_ = callback;
        context_ = context;
    }
    api::offerFromPriContext();
    return quil_mgmt_ssig_client_open(&LibrarySignalling::onReport, this);
}

int32_t LibrarySignalling::reset(uint32_t cause) {
    return quil_mgmt_ssig_reset(cause);
}

int32_t LibrarySignalling::registerTermination(SchanTerminateCallback callback, void* context) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        terminate_ = callback;
        terminateContext_ = context;
    }
    return quil_mgmt_schan_register(&LibrarySignalling::onTerminate, this);
}

// On the signalling thread. An accepted session hands what the answer negotiated to the PRI
// context before the session reads it.
void LibrarySignalling::onReport(void* self, uint32_t mask, const uint32_t* cause) {
    auto* signalling = static_cast<LibrarySignalling*>(self);
    if ((mask & QUIL_SSIG_REPORT_OPEN) != 0) api::negotiatedToPriContext();
    ManagerCallback callback;
    void* context;
    {
        std::lock_guard<std::mutex> lock(signalling->lock_);
        callback = signalling->callback_;
        context = signalling->context_;
    }
    uint32_t value = cause != nullptr ? *cause : 0;
    if (callback != nullptr) callback(context, mask, &value);
}

int32_t LibrarySignalling::onTerminate(void* self, int32_t reason) {
    auto* signalling = static_cast<LibrarySignalling*>(self);
    SchanTerminateCallback callback;
    void* context;
    {
        std::lock_guard<std::mutex> lock(signalling->lock_);
        callback = signalling->terminate_;
        context = signalling->terminateContext_;
    }
    return callback != nullptr ? callback(context, static_cast<uint32_t>(reason)) : QUIL_OK;
}

}  // namespace vorna::session
