#include "core/api/library_session_description.h"

#include <cstring>
#include <memory>

#include "core/api/pri.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/secure_wipe.h"
#include "core/transport/data_manager_api.h"

namespace vorna::api {
namespace {

// An SPI the host asked for goes into the offer and must be the one the media then carries:
// the data manager takes it into its local cipher context as well.
void useOfferedSpi(void*, uint32_t spi) {
    quil_mgmt_vorna_data_set_external_aes_spi(spi);
}

// About 60 kB: on the heap, once. Made with the library's load, not at its first use: a
// client the application left running is stopped at the process's end, which wipes the keys
// here, and a static made after that client (at the first connect) would already be gone.
const std::unique_ptr<quil_vsdp_session> gDescription = [] {
    auto made = std::make_unique<quil_vsdp_session>();
    made->set_external_aes_spi = &useOfferedSpi;
    return made;
}();

quil_vsdp_session& record() {
    return *gDescription;
}

template <size_t N, size_t M>
void copyText(char (&destination)[N], const char (&source)[M]) {
    const size_t length = strnlen(source, (N < M ? N : M) - 1);
    std::memcpy(destination, source, length);
    destination[length] = '\0';
}

// Whether this side enables an AES-GCM cipher; a setting that cannot be read keeps its default,
// enabled.
uint8_t cipherEnabled(const char* setting) {
    uint8_t enabled = 1;
    if (quil_mgmt_env_get_uint8_by_name(setting, &enabled) != QUIL_OK) enabled = 1;
    return enabled != 0 ? 1 : 0;
}

// The host's retry time-out says it keeps the session through a loss for that long; its
// subsession tag is what a resume attempt hands back to it.
void resumeTermsToPri(const quil_interop_ctxt& agreed, quil_pri_session_desc& desc) {
    const bool resumable = agreed.retry_timeout_present != 0 && agreed.retry_timeout != 0;
    desc.resume_negotiated = resumable ? 1 : 0;
    desc.resume_timeout_s = resumable ? agreed.retry_timeout : 0;
    desc.resume_data_present = agreed.stag_present != 0 ? 1 : 0;
    static_assert(sizeof desc.resume_data == sizeof agreed.stag);
    if (desc.resume_data_present) {
        std::memcpy(desc.resume_data, agreed.stag, sizeof desc.resume_data);
    } else {
        quil_secure_wipe(desc.resume_data, sizeof desc.resume_data);
    }
}

quil_pri_media_pair mediaPair(const quil_vsdp_session& description, uint32_t media) {
    const quil_vsdp_media& offered = description.local.media[media];
    const quil_vsdp_media& accepted = description.negotiated.media[media];
    return {static_cast<uint8_t>(offered.present != 0 && offered.enable != 0),
            static_cast<uint8_t>(accepted.present != 0 && accepted.enable != 0)};
}

}  // namespace

quil_vsdp_session* librarySessionDescription() {
    return &record();
}

void offerFromPriContext() {
    quil_vsdp_session& description = record();
    // A brokered session's key wraps the media key in the offer and unwraps the answer's.
    static_assert(sizeof description.broker_key == QUIL_PRI_BROKER_SESSION_KEY_SIZE);
    description.broker_key_present = quil_pri_copy_broker_session_key(description.broker_key);
    if (description.broker_key_present == 0) {
        quil_secure_wipe(description.broker_key, sizeof description.broker_key);
    }
    // The record outlives sessions: an SPI asked for is this session's VERSION's to name.
    description.spi_preference = 0;
    // Read by an open that times out: with neither cipher enabled, a security gateway may
    // have closed the channel. Read before the lock: the settings have a lock of their own.
    const uint8_t aes128 = cipherEnabled("vorna.enable_aes_128_gcm");
    const uint8_t aes256 = cipherEnabled("vorna.enable_aes_256_gcm");
    quil_pri_ctxt_lock();
    quil_pri_ctxt* context = quil_pri_ctxt_get();
    context->aes_gcm_128_enabled = aes128;
    context->aes_gcm_256_enabled = aes256;
    copyText(description.session_tag, context->received_tag);
    copyText(description.ssig_tag, context->received_tag);
    quil_interop_ctxt& local = description.local;
    local.scramble_values_valid = context->scramble_values_valid;
    local.scrambling_enabled = context->scrambling_on;
    std::memcpy(local.offer_pad, context->scramble_value_a, sizeof local.offer_pad);
    std::memcpy(local.answer_pad, context->scramble_value_b, sizeof local.answer_pad);
    const uint32_t adSize = context->endpoint_ad_size <= sizeof description.local_ea
                                ? context->endpoint_ad_size
                                : 0;  // an advertisement that does not fit is not offered
    std::memcpy(description.local_ea, context->endpoint_ad, adSize);
    description.local_ea_length = adSize;
    quil_pri_ctxt_unlock();
}

void negotiatedToPriContext() {
    quil_vsdp_session& description = record();
    // The answer is read: the copy of the broker's key has served.
    quil_secure_wipe(description.broker_key, sizeof description.broker_key);
    description.broker_key_present = 0;
    quil_pri_ctxt_lock();
    quil_pri_session_desc& desc = quil_pri_ctxt_get()->session_desc;
    desc.usb = mediaPair(description, QUIL_VSDP_MEDIA_USB);
    desc.kmp = mediaPair(description, QUIL_VSDP_MEDIA_KMP);
    desc.imaging = mediaPair(description, QUIL_VSDP_MEDIA_VIDEO);
    desc.audio = mediaPair(description, QUIL_VSDP_MEDIA_AUDIO);
    desc.ddc = mediaPair(description, QUIL_VSDP_MEDIA_DDC);
    desc.vchan = mediaPair(description, QUIL_VSDP_MEDIA_VCHAN);
    desc.collab = mediaPair(description, QUIL_VSDP_MEDIA_COLLABORATION);
    resumeTermsToPri(description.negotiated, desc);
    quil_pri_ctxt_unlock();
}

void wipeSessionDescriptionKeys() {
    const bool locked = quil_pri_is_initialized();
    if (locked) quil_pri_ctxt_lock();
    quil_vsdp_session& description = record();
    quil_secure_wipe(description.broker_key, sizeof description.broker_key);
    description.broker_key_present = 0;
    quil_interop_ctxt& local = description.local;
    quil_secure_wipe(&local.aes128, sizeof local.aes128);
    quil_secure_wipe(&local.aes256, sizeof local.aes256);
    quil_secure_wipe(&local.salsa20, sizeof local.salsa20);
    quil_secure_wipe(local.offer_pad, sizeof local.offer_pad);
    quil_secure_wipe(local.answer_pad, sizeof local.answer_pad);
    local.scramble_values_valid = 0;
    // The session tag signs the hello and carries the pads; the subsession tag resumes the
    // session. Each offer takes them in again.
    quil_secure_wipe(description.ssig_tag, sizeof description.ssig_tag);
    quil_secure_wipe(description.session_tag, sizeof description.session_tag);
    quil_secure_wipe(local.stag, sizeof local.stag);
    local.stag_present = 0;
    // Each answer fills these afresh.
    quil_secure_wipe(&description.peer, sizeof description.peer);
    quil_secure_wipe(&description.negotiated, sizeof description.negotiated);
    if (locked) quil_pri_ctxt_unlock();
}

void clearSessionDescription() {
    quil_pri_ctxt_lock();
    quil_vsdp_session& description = record();
    // The hook is the record's for its whole life, not a session's.
    auto* const spiHook = description.set_external_aes_spi;
    void* const spiContext = description.spi_context;
    std::memset(&description, 0, sizeof description);
    description.set_external_aes_spi = spiHook;
    description.spi_context = spiContext;
    quil_pri_ctxt_unlock();
}

}  // namespace vorna::api
