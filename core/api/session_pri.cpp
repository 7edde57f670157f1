// The session's reads and writes of the PRI context, each under the PRI lock.
#include "core/api/session_pri.h"

#include <cstring>

#include "core/api/pri.h"

namespace vorna::session {

namespace {

// Runs `access` on the context under its lock; false when the PRI module is not running.
template <typename Access>
bool withContext(Access&& access) {
    if (!quil_pri_is_initialized()) return false;
    quil_pri_ctxt_lock();
    access(*quil_pri_ctxt_get());
    quil_pri_ctxt_unlock();
    return true;
}

bool both(const quil_pri_media_pair& pair) {
    return pair.offered != 0 && pair.accepted != 0;
}

template <size_t N>
void copyText(char (&destination)[N], const std::string& text) {
    const size_t length = std::min(text.size(), N - 1);
    std::memcpy(destination, text.data(), length);
    destination[length] = '\0';
}

}  // namespace

bool priNegotiatedMedia(NegotiatedMedia* out) {
    return withContext([out](quil_pri_ctxt& ctxt) {
        const quil_pri_session_desc& desc = ctxt.session_desc;
        out->usb = both(desc.usb);
        out->kmp = both(desc.kmp);
        out->img = both(desc.imaging);
        out->hda = both(desc.audio);
        out->ddc = both(desc.ddc);
        out->collaboration = both(desc.collab);
        out->vchan = both(desc.vchan);
    });
}

bool priResumeOffer(ResumeOffer* out) {
    return withContext([out](quil_pri_ctxt& ctxt) {
        const quil_pri_session_desc& desc = ctxt.session_desc;
        out->negotiated = desc.resume_negotiated != 0;
        out->timeoutSeconds = desc.resume_timeout_s;
        out->dataPresent = desc.resume_data_present != 0;
        static_assert(sizeof out->data == sizeof desc.resume_data);
        std::memcpy(out->data, desc.resume_data, sizeof out->data);
    });
}

bool priAesGcmEnabled(bool* anyEnabled) {
    return withContext([anyEnabled](quil_pri_ctxt& ctxt) {
        *anyEnabled = ctxt.aes_gcm_128_enabled != 0 || ctxt.aes_gcm_256_enabled != 0;
    });
}

int32_t priSetPeerAddress(const std::string& address) {
    return withContext([&](quil_pri_ctxt& ctxt) { copyText(ctxt.peer_address, address); }) ? 0
                                                                                           : -502;
}

void priSetServerNameAndPort(const std::string& serverName, uint16_t port) {
    withContext([&](quil_pri_ctxt& ctxt) {
        copyText(ctxt.server_name, serverName);
        ctxt.ssig_port = port;
    });
}

bool priSetSsigPort(uint16_t port) {
    return withContext([port](quil_pri_ctxt& ctxt) { ctxt.ssig_port = port; });
}

int32_t priSetTag(const std::string& tag, bool brokered) {
    if (!quil_pri_is_initialized()) return -503;
    return quil_pri_client_set_tag_wrap(tag.c_str(), brokered);
}

}  // namespace vorna::session
