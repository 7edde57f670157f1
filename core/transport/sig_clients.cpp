// The client negotiation and what both sub-clients share.
#include <cstdio>
#include <cstring>

#include "core/runtime/mgmt_env.h"
#include "core/runtime/redacted_text.h"
#include "core/runtime/rtos.h"
#include "core/runtime/secure_wipe.h"
#include "core/runtime/utf_convert.h"
#include "core/transport/sig_clients_internal.h"
#include "core/transport/sig_stanzas.h"

#define CLIENT_CHECK(condition)                                                     \
    do {                                                                            \
        if (!(condition)) quil_assert(0, __func__, static_cast<int32_t>(__LINE__)); \
    } while (0)

namespace vorna::ssig {
namespace {

constexpr uint32_t kStepSeconds = 60;
constexpr int kRejectLimit = QUIL_SSIG_RETRIES;

struct Module {
    bool initialized = false;
    quil_ssig_client_session session{};
    quil_ssig_client_send send = quil_mgmt_schan_send;
    quil_ssig_client_receive receive = quil_mgmt_schan_receive;
};
Module g_clients;

}  // namespace

const quil_ssig_client_session& session() {
    return g_clients.session;
}

quil_ssig_client_params params() {
    quil_ssig_client_params out{};
    g_clients.session.read_params(g_clients.session.context, &out);
    return out;
}

quil_vsdp_session* vsdp() {
    return g_clients.session.vsdp(g_clients.session.context);
}

namespace {

void readMac(uint8_t (&mac)[6]) {
    const quil_ssig_client_session& s = g_clients.session;
    const int32_t rc = s.read_mac_address != nullptr
                           ? s.read_mac_address(s.context, mac)
                           : quil_mgmt_env_get_enet_addr_by_name("vorna.mac_addr", mac);
    CLIENT_CHECK(rc == QUIL_OK);
}

}  // namespace

int32_t sendBytes(quil_ssig_chan* chan, const void* data, uint32_t length) {
    return g_clients.send(chan->handle, data, length);
}

int32_t sendAck(quil_ssig_chan* chan) {
    uint8_t apdu[QUIL_SSIG_APDU_HEADER_SIZE];
    uint32_t length = 0;
    mgmt_ssig_apdu_set_ack(apdu, &length);
    return sendBytes(chan, apdu, length);
}

int32_t sendBye(quil_ssig_chan* chan, uint32_t cause) {
    uint8_t apdu[QUIL_SSIG_APDU_BYE_SIZE];
    uint32_t length = 0;
    mgmt_ssig_apdu_set_bye(cause, apdu, &length);
    return sendBytes(chan, apdu, length);
}

int32_t sendInvite(quil_ssig_chan* chan, const char* state) {
    quil_vsdp_address address{};
    readMac(address.mac);
    std::memcpy(address.local_address, chan->local_address, sizeof address.local_address);
    address.local_address[sizeof address.local_address - 1] = '\0';
    auto* buffer = reinterpret_cast<uint8_t*>(chan->build_buffer);
    uint32_t length = 0;
    int32_t rc = mgmt_ssig_apdu_set_invite(vsdp(), &address, buffer, &length);
    if (rc != 0) {
        quil_secure_wipe(buffer, QUIL_SSIG_BUILD_BUFFER);  // whatever part of the offer it holds
        SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "(%s): INVITE APDU could not be written",
                        state);
        return rc;
    }
    rc = sendBytes(chan, buffer, length);
    quil_secure_wipe(buffer, length);  // the offer carries the media key; the send copied it
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, rc, "(%s): Sending INVITE APDU to peer", state);
    return rc;
}

void wipeUnit(quil_ssig_chan* chan, uint32_t length) {
    quil_secure_wipe(chan->build_buffer, length);
}

int32_t receiveUnit(quil_ssig_chan* chan, uint32_t* length) {
    uint32_t remaining = 0, more = 0;
    *length = 0;
    const int32_t rc = g_clients.receive(chan->handle, chan->build_buffer, QUIL_SSIG_BUILD_BUFFER,
                                         length, &remaining, &more);
    if (rc != 0 || remaining == 0) return rc;
    // A unit larger than the buffer: its tail would stay at the head of the connection's list
    // and be read by the next event in place of the next unit, so it goes now.
    const uint32_t total = *length + remaining;
    while (remaining != 0) {
        uint32_t piece = 0;
        if (g_clients.receive(chan->handle, chan->build_buffer, QUIL_SSIG_BUILD_BUFFER, &piece,
                              &remaining, &more) != 0) {
            break;
        }
    }
    // What the buffer kept of it is never read, and an oversized INVITE_OK may hold a key.
    quil_secure_wipe(chan->build_buffer, QUIL_SSIG_BUILD_BUFFER);
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NO_ROOM,
                    "(%s): unit of %u bytes is larger than the %d-byte buffer: dropped", __func__,
                    static_cast<unsigned>(total), static_cast<int>(QUIL_SSIG_BUILD_BUFFER));
    return QUIL_ERR_NO_ROOM;
}

void restartTimer(quil_vtimer timer, uint32_t seconds) {
    (void)quil_vtimer_deactivate(timer);  // -503 when it was not running
    CLIENT_CHECK(quil_vtimer_restart(timer, seconds, 0, 0) == QUIL_OK);
}

void stopTimer(quil_vtimer timer) {
    (void)quil_vtimer_deactivate(timer);
}

void userMessage(uint32_t id, const char* text) {
    (void)quil_event_log_user_msg(QUIL_EVENT_CAT_MGMT_SSIG, QUIL_EVENT_LEVEL_INFO, 0, id, text);
}

void userMessageWithPeer(uint32_t id) {
    const quil_ssig_client_params p = params();
    uint8_t mac[6];
    readMac(mac);
    (void)quil_event_log_user_msg(QUIL_EVENT_CAT_MGMT_SSIG, QUIL_EVENT_LEVEL_INFO, 0, id,
                                  p.target_host, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5],
                                  static_cast<int>(p.pri_number));
}

void reportDeclined(uint32_t length, const char* state) {
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): Received NOT_ACCEPTABLE APDU from: %s", state,
                    params().target_host);
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                    "(%s): Number of bytes in received NOT_ACCEPTABLE APDU: %d", state,
                    static_cast<int>(length));
    // The session ID (for a tag of the older formats the whole tag) admits to the session:
    // the message names it by its stand-in.
    char standIn[QUIL_REDACTED_SIZE];
    quil_redact_text(params().client_session_id, standIn);
    userMessage(MSG_PEER_ALLOCATION, standIn);
}

void causeMessage(uint32_t cause) {
    const quil_ssig_client_session& s = g_clients.session;
    char number[16];
    std::snprintf(number, sizeof number, "%u", cause);
    const char* text = s.cause_text != nullptr ? s.cause_text(cause) : nullptr;
    userMessage(MSG_CLOSURE_CAUSE, text != nullptr ? text : number);
}

void finish(quil_ssig_chan* chan, uint32_t mask, uint32_t cause, uint32_t status) {
    chan->report_mask = mask;
    chan->cause = cause;
    chan->status = status;
    chan->retries = 0;
    chan->subclient = nullptr;
}

// ---- client negotiation -------------------------------------------------------------------

namespace {

void fsm_connect_client_version_neg_trusted(quil_ssig_chan* chan, uint32_t event);
void fsm_connect_client_version_neg_untrusted(quil_ssig_chan* chan, uint32_t event);
void fsm_connect_client_capability_neg(quil_ssig_chan* chan, uint32_t event);
void fsm_connect_client_neg_complete(quil_ssig_chan* chan, uint32_t event);

void failWith(quil_ssig_chan* chan, uint32_t cause) {
    finish(chan, QUIL_SSIG_REPORT_OPEN_INVALID, cause, QUIL_SSIG_STATUS_FAILED);
}

void noMessageInTime(quil_ssig_chan* chan, const char* state) {
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, -500, "(%s): No Message Received in allotted time!",
                    state);
    finish(chan, QUIL_SSIG_REPORT_OPEN_TIMEOUT, 0, QUIL_SSIG_STATUS_FAILED);
}

void resetRequested(quil_ssig_chan* chan, const char* state) {
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, -500, "(%s): reset request received!", state);
    chan->status = QUIL_SSIG_STATUS_IDLE;
    chan->subclient = nullptr;
}

bool sent(int32_t rc) {
    return rc == 0;
}

// The host name's first `room` bytes, without a character the cut would split: the host reads
// the HELLO as UTF-8.
size_t serverNameLength(const char* name, size_t room) {
    const size_t length = strnlen(name, room + 1);
    return length <= room ? length : vorna::utf::wholeCharactersLength(name, room);
}

void fsma_connect_client_send_xml_hello(quil_ssig_chan* chan) {
    const quil_ssig_client_params p = params();
    quil_xml_hello_info info{};
    std::memcpy(info.session_id, p.session_id, sizeof info.session_id);
    std::memcpy(info.thumbprint_hash, p.thumbprint_hash, sizeof info.thumbprint_hash);
    const size_t sni = serverNameLength(p.sni_host, sizeof info.server_name - 1);
    std::memcpy(info.server_name, p.sni_host, sni);
    if (quil_xml_create_hello(&info, p.session_tag, chan->build_buffer, QUIL_SSIG_BUILD_BUFFER) !=
        QUIL_OK) {
        return;
    }
    const int32_t rc =
        sendBytes(chan, chan->build_buffer,
                  static_cast<uint32_t>(strnlen(chan->build_buffer, QUIL_SSIG_BUILD_BUFFER)));
    restartTimer(chan->msg_timer, kStepSeconds);
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, rc, "(%s): Sent VORNA_HELLO to peer", __func__);
    if (!sent(rc)) return;
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): transition into version_neg_trusted",
                    __func__);
    chan->subclient = fsm_connect_client_version_neg_trusted;
}

void fsma_connect_client_send_xml_reject(quil_ssig_chan* chan) {
    if (quil_xml_create_reject(chan->build_buffer, QUIL_SSIG_BUILD_BUFFER) != QUIL_OK) return;
    const int32_t rc =
        sendBytes(chan, chan->build_buffer,
                  static_cast<uint32_t>(strnlen(chan->build_buffer, QUIL_SSIG_BUILD_BUFFER)));
    restartTimer(chan->msg_timer, kStepSeconds);
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, rc, "(%s): Sending VORNA_REJECT to peer", __func__);
    if (!sent(rc)) return;
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): transition into version_neg_untrusted",
                    __func__);
    chan->subclient = fsm_connect_client_version_neg_untrusted;
}

struct Stanza {
    int32_t type;
    const char* start;  // null when no XML was found
    // The whole unit as received: the readers find the XML in it as the classifier did, so a
    // root start tag with attributes reads as well as a bare one.
    const char* text;
    uint32_t length;
};

// Receives and classifies: false on a receive failure or when no stanza was found.
bool fsma_connect_client_receive_xml(quil_ssig_chan* chan, Stanza* stanza) {
    uint32_t length = 0;
    uint32_t remaining = 0, more = 0;
    // One byte stays free for the terminator the stanza readers expect.
    const int32_t rc = g_clients.receive(chan->handle, chan->build_buffer,
                                         QUIL_SSIG_BUILD_BUFFER - 1, &length, &remaining, &more);
    if (rc != 0 || remaining != 0) {
        // A unit larger than the buffer left its head there: an APDU, which may hold a key.
        wipeUnit(chan, length);
        SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "(%s): receive failed", __func__);
        return false;
    }
    chan->build_buffer[length] = '\0';
    int32_t framing = 0;
    quil_xml_get_stanza_type(chan->build_buffer, length, &framing, &stanza->type, &stanza->start);
    if (stanza->start == nullptr) {
        wipeUnit(chan, length);  // not XML: it may be an APDU, and an INVITE_OK holds a key
        return false;
    }
    stanza->text = chan->build_buffer;
    stanza->length = length;
    return true;
}

uint32_t versionTag(const char* version) {
    if (std::strcmp(version, "1.1") == 0) return 0x1100;
    if (std::strcmp(version, "1.0") == 0) return 0x1000;
    return 0x7FFFFFFF;
}

bool fsma_connect_client_get_xml_version(const Stanza& stanza) {
    const char* fn = __func__;
    quil_xml_version_info info{};
    int32_t type = 0;
    if (quil_xml_parse_version(stanza.text, stanza.length, &type, &info) != QUIL_OK) return false;
    if (quil_xml_validate_version(&info, params().session_tag) != QUIL_OK) return false;
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s) parsed version to tag value %x", fn,
                    versionTag(info.negotiated_version));
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): Received valid VORNA_VERSION from peer", fn);
    quil_vsdp_session* sdp = vsdp();
    // Keys of the offer and the answer travel unscrambled from here on, like the media keys:
    // the host proved it holds the session's certificate.
    sdp->local.scrambling_enabled = 0;
    uint32_t preference = info.spi_preference;
    for (uint8_t i = 0; i < info.mitm_count && i < QUIL_XML_MAX_MITM; ++i) {
        if (info.mitm[i].spi_preference != 0) {
            preference = info.mitm[i].spi_preference;
            break;
        }
    }
    sdp->spi_preference = preference;
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                    "(%s): parsed spi_preference of %lu from VORNA_VERSION", fn,
                    static_cast<unsigned long>(preference));
    if (info.mitm_count == 0) {
        SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                        "(%s): VORNA_VERSION has no MITM devices present (subject to other "
                        "settings, salsa may be enabled)",
                        fn);
    } else {
        SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                        "(%s): VORNA_VERSION has MITM devices present:%d (salsa will be disabled)",
                        fn, info.mitm_count);
        for (uint8_t i = 0; i < info.mitm_count && i < QUIL_XML_MAX_MITM; ++i) {
            SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                            "(%s): MITM[%d] in message, name=\"%s\", version=%s, spi=%lu (0 is "
                            "unspecified)",
                            fn, i, info.mitm[i].name, info.mitm[i].version,
                            static_cast<unsigned long>(info.mitm[i].spi_preference));
        }
    }
    const quil_ssig_client_session& s = session();
    if (s.version_accepted != nullptr) {
        s.version_accepted(s.context, preference, info.mitm_count != 0 ? 1 : 0);
    }
    return true;
}

void receivedFail(quil_ssig_chan* chan, const Stanza& stanza, const char* state) {
    quil_xml_fail_info info{};
    int32_t type = 0;
    if (quil_xml_parse_fail(stanza.text, stanza.length, &type, &info) != QUIL_OK) {
        SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "quil_xml_parse_fail() failed");
        info = quil_xml_fail_info{};
    }
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "(%s): Received FAIL code = %u: %s", state,
                    info.failure_code, info.reason);
    failWith(chan, QUIL_SSIG_CAUSE_XML_RECEIVE);
}

void invalidEvent(quil_ssig_chan* chan, uint32_t event, const char* state) {
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "(%s): Invalid or Unknown event %s for this state",
                    state, quil_mgmt_ssig_event_name(event));
    failWith(chan, QUIL_SSIG_CAUSE_FAILURE);
}

// The version-negotiation states wait for one stanza: a reset, a time-out, another event or
// XML that does not parse ends the attempt here, and only a parsed stanza returns true.
bool stanzaReceived(quil_ssig_chan* chan, uint32_t event, const char* state, Stanza* stanza) {
    if (event == QUIL_SSIG_EVENT_RESET) {
        resetRequested(chan, state);
    } else if (event == QUIL_SSIG_EVENT_TIMER_MSG_EXPIRY) {
        noMessageInTime(chan, state);
    } else if (event != QUIL_SSIG_EVENT_SCHAN_RX_DATA) {
        invalidEvent(chan, event, state);
    } else if (!fsma_connect_client_receive_xml(chan, stanza)) {
        failWith(chan, QUIL_SSIG_CAUSE_INVALID_XML);
    } else {
        return true;
    }
    return false;
}

void fsm_connect_client_version_neg_trusted(quil_ssig_chan* chan, uint32_t event) {
    const char* state = __func__;
    Stanza stanza{};
    if (!stanzaReceived(chan, event, state, &stanza)) return;
    switch (stanza.type) {
        case QUIL_XML_STANZA_VERSION:
            if (!fsma_connect_client_get_xml_version(stanza)) {
                SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "(%s): Received Invalid VERSION !",
                                state);
                return failWith(chan, QUIL_SSIG_CAUSE_XML_VERSION);
            }
            if (!sent(sendInvite(chan, state))) return failWith(chan, QUIL_SSIG_CAUSE_FAILURE);
            restartTimer(chan->msg_timer, kStepSeconds);
            SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): transition into capability_neg",
                            state);
            chan->subclient = fsm_connect_client_capability_neg;
            return;
        case QUIL_XML_STANZA_FAIL:
            return receivedFail(chan, stanza, state);
        default:
            SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "(%s): Invalid Message or XML = %d", state,
                            stanza.type);
            return failWith(chan, QUIL_SSIG_CAUSE_FAILURE);
    }
}

void fsm_connect_client_version_neg_untrusted(quil_ssig_chan* chan, uint32_t event) {
    const char* state = __func__;
    Stanza stanza{};
    if (!stanzaReceived(chan, event, state, &stanza)) return;
    switch (stanza.type) {
        case QUIL_XML_STANZA_REJECTED:
            // The channel reconnects while retries are left; the last REJECTED gives up.
            if (chan->retries > 1) {
                SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, -500,
                                "(%s): Sent REJECT / received REJECTED. (retries left: %d)", state,
                                chan->retries);
                SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                                "(%s): Disconnecting and retrying enabled", state);
                stopTimer(chan->msg_timer);
                --chan->retries;
                chan->subclient = nullptr;
                return;
            }
            SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, -500,
                            "(%s): Sent REJECT / received REJECTED more than %d times. Giving up.",
                            state, kRejectLimit);
            return failWith(chan, QUIL_SSIG_CAUSE_TOO_MANY_REJECTS);
        case QUIL_XML_STANZA_FAIL:
            return receivedFail(chan, stanza, state);
        default:
            SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "(%s): Invalid Message or XML = %d", state,
                            stanza.type);
            return failWith(chan, QUIL_SSIG_CAUSE_INVALID_XML);
    }
}

void acceptAnswer(quil_ssig_chan* chan, const char* state) {
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): Received INVITE_OK APDU from: %s", state,
                    params().target_host);
    int32_t rc = sendAck(chan);
    restartTimer(chan->msg_timer, kStepSeconds);
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, rc, "(%s): Sending ACK APDU to peer", state);
    if (!sent(rc)) return failWith(chan, QUIL_SSIG_CAUSE_FAILURE);
    userMessageWithPeer(MSG_ESTABLISHED);
    chan->report_mask = QUIL_SSIG_REPORT_OPEN;  // reported once BYE_OK closes the exchange
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                    "(%s): Sending to peer: BYE disconnect reason cause (0x%x)", state,
                    QUIL_SSIG_CAUSE_COMPLETE);
    causeMessage(QUIL_SSIG_CAUSE_COMPLETE);
    rc = sendBye(chan, QUIL_SSIG_CAUSE_COMPLETE);
    restartTimer(chan->msg_timer, kStepSeconds);
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, rc, "(%s): Sending BYE APDU to peer", state);
    if (!sent(rc)) return failWith(chan, QUIL_SSIG_CAUSE_FAILURE);
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "(%s): transition into neg_complete", state);
    chan->subclient = fsm_connect_client_neg_complete;
}

// The host refused the offer: the attempt ends at once with the refusal, after telling the
// host by BYE; no BYE_OK is awaited, so the session learns the cause without a time-out. A
// host often closes right behind its refusal, and its close may be taken in first: the BYE
// then finds the connection gone, and the refusal is still the cause.
void declined(quil_ssig_chan* chan, uint32_t length, const char* state) {
    reportDeclined(length, state);
    causeMessage(QUIL_SSIG_CAUSE_NOT_ACCEPTABLE);
    const int32_t rc = sendBye(chan, QUIL_SSIG_CAUSE_NOT_ACCEPTABLE);
    SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, rc, "(%s): Sending BYE APDU to peer", state);
    failWith(chan, sent(rc) || rc == QUIL_ERR_NOT_INIT ? QUIL_SSIG_CAUSE_NOT_ACCEPTABLE
                                                       : QUIL_SSIG_CAUSE_FAILURE);
}

// The states after the offer wait for one APDU in the build buffer: a reset, a time-out or a
// receive error ends the attempt here, other events are ignored, and only a received APDU
// returns true, with its length and type. The INVITE timer runs only until the answer.
bool apduReceived(quil_ssig_chan* chan, uint32_t event, const char* state,
                  bool invite_timer_running, uint32_t* length, uint32_t* type) {
    const bool timed_out = event == QUIL_SSIG_EVENT_TIMER_MSG_EXPIRY ||
                           (invite_timer_running && event == QUIL_SSIG_EVENT_TIMER_INVITE_EXPIRY);
    if (event == QUIL_SSIG_EVENT_RESET) {
        resetRequested(chan, state);
        return false;
    }
    if (timed_out) {
        noMessageInTime(chan, state);
        return false;
    }
    if (event != QUIL_SSIG_EVENT_SCHAN_RX_DATA) {
        SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s): event %s ignored", state,
                        quil_mgmt_ssig_event_name(event));
        return false;
    }
    const auto* apdu = reinterpret_cast<const uint8_t*>(chan->build_buffer);
    if (receiveUnit(chan, length) != 0 || mgmt_ssig_apdu_get_type(apdu, *length, type) != 0) {
        wipeUnit(chan, *length);  // a unit whose header does not read may still hold a key
        SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, -500, "(%s): receive error", state);
        failWith(chan, QUIL_SSIG_CAUSE_FAILURE);
        return false;
    }
    return true;
}

void fsm_connect_client_capability_neg(quil_ssig_chan* chan, uint32_t event) {
    const char* state = __func__;
    uint32_t length = 0, type = 0;
    if (!apduReceived(chan, event, state, true, &length, &type)) return;
    const auto* apdu = reinterpret_cast<const uint8_t*>(chan->build_buffer);
    switch (type) {
        case QUIL_SSIG_APDU_INVITE_OK: {
            const int32_t rc = mgmt_ssig_apdu_get_invite_ok(vsdp(), apdu, length);
            wipeUnit(chan, length);
            if (rc != 0) return failWith(chan, QUIL_SSIG_CAUSE_INVALID_INVITE_OK);
            return acceptAnswer(chan, state);
        }
        case QUIL_SSIG_APDU_NOT_ACCEPTABLE:
            if (mgmt_ssig_apdu_get_not_acceptable(apdu, length) != 0) {
                SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, 0,
                                "(%s): NOT_ACCEPTABLE APDU could not be parsed!", state);
                return failWith(chan, QUIL_SSIG_CAUSE_FAILURE);
            }
            return declined(chan, length, state);
        default:
            SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "(%s): Invalid Message or APDU = %d", state,
                            static_cast<int>(type));
            wipeUnit(chan, length);
            return failWith(chan, QUIL_SSIG_CAUSE_FAILURE);
    }
}

void fsm_connect_client_neg_complete(quil_ssig_chan* chan, uint32_t event) {
    const char* state = __func__;
    uint32_t length = 0, type = 0;
    if (!apduReceived(chan, event, state, false, &length, &type)) return;
    const auto* apdu = reinterpret_cast<const uint8_t*>(chan->build_buffer);
    if (type != QUIL_SSIG_APDU_BYE_OK) {
        SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "(%s): Invalid APDU type = %d", state,
                        static_cast<int>(type));
        wipeUnit(chan, length);
        return failWith(chan, QUIL_SSIG_CAUSE_FAILURE);
    }
    if (mgmt_ssig_apdu_get_bye_ok(apdu, length) != 0) {
        SSIG_CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "(%s): BYE_OK APDU could not be parsed!", state);
        return failWith(chan, QUIL_SSIG_CAUSE_FAILURE);
    }
    stopTimer(chan->msg_timer);
    finish(chan, QUIL_SSIG_REPORT_OPEN, 0, QUIL_SSIG_STATUS_NEGOTIATED);
}

}  // namespace
}  // namespace vorna::ssig

void quil_ssig_clients_init(const quil_ssig_client_session* table) {
    using vorna::ssig::g_clients;
    CLIENT_CHECK(!g_clients.initialized && table != nullptr && table->vsdp != nullptr &&
                 table->read_params != nullptr);
    g_clients.session = *table;
    g_clients.initialized = true;
}

void quil_ssig_clients_exit() {
    vorna::ssig::g_clients = {};
}

void quil_ssig_clients_test_set_io(quil_ssig_client_send send, quil_ssig_client_receive receive) {
    using vorna::ssig::g_clients;
    g_clients.send = send != nullptr ? send : quil_mgmt_schan_send;
    g_clients.receive = receive != nullptr ? receive : quil_mgmt_schan_receive;
}

void mgmt_ssig_fsm_connect_client_create(quil_ssig_chan* chan, uint32_t event) {
    using namespace vorna::ssig;
    CLIENT_CHECK(g_clients.initialized && chan != nullptr && chan->subclient == nullptr);
    if (event == QUIL_SSIG_EVENT_SCHAN_OPEN) return fsma_connect_client_send_xml_hello(chan);
    fsma_connect_client_send_xml_reject(chan);
}
