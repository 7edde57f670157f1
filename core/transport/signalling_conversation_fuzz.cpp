// libFuzzer target: whole signalling conversations with a hostile host. The signalling channel
// and both real sub-clients run on their own thread as in a session; the secure data
// connections under them are played by the input: their opens, losses and resets reach the
// channel's callback as the secure data manager would raise them, and every unit the host sends
// waits in the connection's list until a sub-client fetches it. The session opens and resets
// the channel and the runtime's test clock moves on, all in whatever order the input says.
// After each record, once the signalling thread is idle: the channel is in one of its states;
// a report comes only while an open is outstanding, names one outcome, and the reset report
// (which ends the open) only after the session asked for the reset; the sub-clients send only
// on a connection the channel opened and after its open was told; no list holds more than its
// depth; the build buffer holds neither the host's answer key nor the client's own once the
// unit that carried it is done with. At the end the session resets whatever is open, the host
// answers every reset, and the channel goes back to its first state with the reset reported;
// once the module stops no report comes, and every thread it started is joined.
//
// Input: a byte of flags (bit 0: a version-1 session tag, else a legacy one; bit 1: both ends
// speak version 2 of the media data protocol), then records [operation][argument] (operation
// modulo 12):
//   0 the session opens the channel        1 the session resets it (cause: the argument)
//   2 the secure data connection opens; the argument's low 2 bits its classification (2: a
//     legacy host, 3: trusted, else untrusted)
//   3 the host sends the stanza or APDU of the table of forms that the argument picks (modulo
//     its size); with argument bit 7 the next two bytes put a byte (the second) at a place (the
//     first) of it
//   4 the host sends raw bytes: the next byte their length, then the bytes
//   5 the connection is lost
//   6 the secure data layer answers the resets held back by record 8, or with none held resets
//     the connection unasked
//   7 the clock moves on by (argument % 64 + 1) ticks of the virtual timers
//   8 the next reset the channel asks for is answered only by a later record 6
//   9 an event (argument % 4: open, lost, reset, data) on the connection before the last
//   10 the host sends a BYE with the argument as its cause
//   11 the next open the channel asks for is refused, as by a full secure data manager
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "core/runtime/rtos_timer.h"
#include "core/transport/scdat.h"
#include "core/transport/sig_apdu.h"
#include "core/transport/sig_channel.h"
#include "core/transport/sig_clients.h"
#include "core/transport/sig_stanzas.h"
#include "core/transport/signalling_offer_testing.h"
#include "core/transport/vtimer.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kVersion1Tag = "SCS1" + std::string(100, 'A');
const std::string kLegacyTag = "legacy-session-tag";

// SIGNALLING_FUZZ_TRACE set: each send and report is printed, to follow one input by hand.
const bool kTrace = std::getenv("SIGNALLING_FUZZ_TRACE") != nullptr;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "signalling conversation: %s\n", what);
    std::abort();
}
#define EXPECT_THAT(condition)                \
    do {                                      \
        if (!(condition)) broken(#condition); \
    } while (0)

// ---- records the host writes ----------------------------------------------------------------

void put32(Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}
void record(Bytes& out, const char* tag, const Bytes& value) {
    out.insert(out.end(), tag, tag + 4);
    put32(out, static_cast<uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    while (out.size() % 4 != 0) out.push_back(0);
}
Bytes u32(uint32_t value) {
    Bytes out;
    put32(out, value);
    return out;
}
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
Bytes apdu(uint32_t type, const Bytes& body = {}) {
    Bytes out;
    record(out, "ssig", u32(type));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
Bytes bye(uint32_t cause) {
    Bytes body;
    record(body, "byec", u32(cause));
    return apdu(QUIL_SSIG_APDU_BYE, body);
}

// An answer of the kind a host sends: its addresses, port, key and one medium.
Bytes answer() {
    Bytes b;
    record(b, "cipa", text("192.0.2.7"));
    record(b, "cmac", {2, 0, 0, 0, 0, 1});
    record(b, "cpri", u32(0));
    record(b, "ctag", text("host-tag"));
    record(b, "cprt", {0xC3, 0x52});
    record(b, "penc", {0, 1});
    record(b, "pcap", {1});
    record(b, "plnk", u32(90000));
    record(b, "psrp", u32(1200));
    record(b, "psec", u32(2));
    record(b, "2key", Bytes(32, 0xA5));
    record(b, "2slt", u32(0x01020304));
    record(b, "2spi", u32(0x4000));
    record(b, "mtyp", u32(4));
    record(b, "menb", u32(1));
    record(b, "menc", u32(0));
    record(b, "kmpa", {0});
    record(b, "kmpb", {0, 1, 5});
    record(b, "kmpc", u32(16));
    record(b, "kmpr", u32(1));
    return apdu(QUIL_SSIG_APDU_INVITE_OK, b);
}

std::string sha256Hex(const std::string& input) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(input.data()), input.size(), digest);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t byte : digest) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

Bytes http(const std::string& body) {
    return text("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The host's VERSION, signed with the tag as a host that holds it signs.
Bytes version(const std::string& tag, const std::string& negotiated, bool signedRight,
              const std::string& extra) {
    const std::string request = sha256Hex(tag + "1.0");
    const std::string reply = signedRight ? sha256Hex(tag + "1.0" + negotiated) : request;
    return http("<VORNA><VERSION" + extra + "><NEGOTIATION requested=\"1.0\" version=\"" +
                negotiated + "\"></NEGOTIATION><SIGNATURES><REQUESTED>" + request +
                "</REQUESTED><NEGOTIATED>" + reply +
                "</NEGOTIATED></SIGNATURES></VERSION></VORNA>");
}

std::vector<Bytes> forms(const std::string& tag) {
    return {
        version(tag, "1.0", true, ""),
        version(tag, "1.0", true, " spi=\"4096\""),
        version(tag, "1.1", true, ""),
        version(tag, "1.0", false, ""),
        http("<VORNA><REJECTED /></VORNA>"),
        http("<VORNA><FAIL code=\"3\">no</FAIL></VORNA>"),
        http("<VORNA><HELLO /></VORNA>"),
        answer(),
        apdu(QUIL_SSIG_APDU_NOT_ACCEPTABLE),
        bye(768),
        bye(QUIL_SSIG_CAUSE_COMPLETE),
        apdu(QUIL_SSIG_APDU_BYE_OK),
        apdu(QUIL_SSIG_APDU_PING),
        apdu(QUIL_SSIG_APDU_PONG),
        apdu(QUIL_SSIG_APDU_ACK),
        apdu(QUIL_SSIG_APDU_INVITE),
        apdu(9),
        Bytes(QUIL_SSIG_BUILD_BUFFER + 20, 's'),  // a unit larger than the build buffer
    };
}

// ---- the secure data connections, played by the input ----------------------------------------

struct Connection {
    scdat_handle handle = nullptr;
    bool told = false;  // its open was told to the channel
    bool lost = false;
    bool reset = false;  // the channel asked for its reset
    std::deque<Bytes> units;
    size_t offset = 0;  // of the oldest unit, read in part
};

struct Host {
    std::mutex mutex;
    std::vector<Connection> connections;  // every open the channel made, the last one last
    schan_event_cback callback = nullptr;
    void* context = nullptr;
    uintptr_t next = 0x1000;
    std::vector<scdat_handle> resetsToAnswer;
    bool holdNextReset = false;
    bool refuseNextOpen = false;
    std::vector<scdat_handle> heldResets;
    size_t sends = 0;

    Connection* find(scdat_handle handle) {
        for (Connection& c : connections)
            if (c.handle == handle) return &c;
        return nullptr;
    }
};
Host* g_host = nullptr;

int32_t secureInit() {
    return 0;
}
void secureExit() {}
int32_t secureOpen(const char*, const char*, uint16_t, const uint8_t*, const uint8_t*,
                   const uint8_t*, uint32_t, const char*, const char*, uint16_t,
                   schan_event_cback callback, void* context, scdat_handle* out) {
    std::lock_guard lock(g_host->mutex);
    if (g_host->refuseNextOpen) {
        g_host->refuseNextOpen = false;
        *out = nullptr;
        return QUIL_ERR_NO_ROOM;
    }
    Connection c;
    c.handle = reinterpret_cast<scdat_handle>(g_host->next += 0x10);
    g_host->connections.push_back(c);
    g_host->callback = callback;
    g_host->context = context;
    *out = c.handle;
    return 0;
}
// Called on the signalling thread: the answer is raised from the input's thread, as the secure
// data manager raises it from its own.
int32_t secureReset(scdat_handle handle) {
    std::lock_guard lock(g_host->mutex);
    if (handle == nullptr) return QUIL_ERR_NOT_INIT;  // no open was made
    Connection* c = g_host->find(handle);
    EXPECT_THAT(c != nullptr);  // a reset of a connection the channel never opened
    c->reset = true;
    c->units.clear();
    if (g_host->holdNextReset) {
        g_host->holdNextReset = false;
        g_host->heldResets.push_back(handle);
    } else {
        g_host->resetsToAnswer.push_back(handle);
    }
    return 0;
}
const quil_ssig_secure_layer kSecure = {secureInit, secureExit, secureOpen, secureReset};

int32_t hostSend(scdat_handle handle, const void* data, uint32_t length) {
    std::lock_guard lock(g_host->mutex);
    EXPECT_THAT(data != nullptr && length != 0 && length <= SCDAT_MAX_SEND);
    Connection* c = g_host->find(handle);
    EXPECT_THAT(c != nullptr);  // a send on a connection the channel never opened
    EXPECT_THAT(c->told);       // a send before the connection's open was told
    if (c->lost || c->reset) return QUIL_ERR_NOT_INIT;
    ++g_host->sends;
    if (kTrace) {
        std::fprintf(stderr, "send %u bytes: %.*s\n", static_cast<unsigned>(length),
                     static_cast<int>(length < 16 ? length : 16), static_cast<const char*>(data));
    }
    return 0;
}

int32_t hostReceive(scdat_handle handle, void* buffer, uint32_t capacity, uint32_t* length,
                    uint32_t* remaining, uint32_t* more) {
    std::lock_guard lock(g_host->mutex);
    *length = *remaining = *more = 0;
    Connection* c = g_host->find(handle);
    EXPECT_THAT(c != nullptr);
    if (c->reset || !c->told) return QUIL_ERR_NOT_INIT;
    if (c->units.empty()) return QUIL_ERR_POOL_EMPTY;
    const Bytes& unit = c->units.front();
    const size_t left = unit.size() - c->offset;
    const size_t chunk = left < capacity ? left : capacity;
    std::memcpy(buffer, unit.data() + c->offset, chunk);
    *length = static_cast<uint32_t>(chunk);
    *remaining = static_cast<uint32_t>(left - chunk);
    if (*remaining != 0) {
        c->offset += chunk;
    } else {
        c->units.pop_front();
        c->offset = 0;
    }
    *more = c->units.empty() ? 0 : 1;
    return 0;
}

// ---- the session ------------------------------------------------------------------------------

struct Session {
    std::mutex mutex;
    std::string tag;
    bool v2 = false;
    bool allocated = false;
    bool outstanding = false;  // an open the channel has not yet reported reset
    bool resetAsked = false;   // the session asked for the reset of the outstanding open
    bool stopped = false;      // the module has stopped
    size_t resetReports = 0;
    quil_vsdp_session sdp{};
};
Session* g_session = nullptr;

int32_t allocate(void*) {
    std::lock_guard lock(g_session->mutex);
    if (g_session->allocated) return -510;
    g_session->allocated = true;
    return 0;
}
int32_t release(void*) {
    std::lock_guard lock(g_session->mutex);
    g_session->allocated = false;
    return 0;
}
void readOpen(void*, quil_ssig_open_params* out) {
    std::lock_guard lock(g_session->mutex);
    *out = {};
    std::strcpy(out->sni_host, "host.example");
    std::strcpy(out->target_host, "192.0.2.7");
    out->port = QUIL_SSIG_PORT;
    std::snprintf(out->session_tag, sizeof out->session_tag, "%s", g_session->tag.c_str());
}
void storeAddresses(void*, const char*, const char*) {}
void clearRetryOffer(void*) {
    g_session->sdp.local.retry_timeout_present = 0;
}
int32_t setBrokeredTag(void*, const char* tag) {
    std::snprintf(g_session->sdp.ssig_tag, sizeof g_session->sdp.ssig_tag, "%s", tag);
    return 0;
}
void storePort(void*, uint16_t) {}
int32_t readMac(void*, uint8_t mac[6]) {
    std::memcpy(mac, "\x0a\x1b\x2c\x3d\x4e\xf5", 6);
    return 0;
}
const quil_ssig_session kChannelSession = {nullptr,        allocate,       release,
                                           readOpen,       storeAddresses, clearRetryOffer,
                                           setBrokeredTag, storePort,      readMac};

quil_vsdp_session* sdp(void*) {
    return &g_session->sdp;
}
void readParams(void*, quil_ssig_client_params* out) {
    std::lock_guard lock(g_session->mutex);
    *out = {};
    for (uint8_t i = 0; i < 8; ++i) out->session_id[i] = static_cast<uint8_t>(i + 1);
    for (uint8_t i = 0; i < 32; ++i) out->thumbprint_hash[i] = static_cast<uint8_t>(0x11 * i + 1);
    std::strcpy(out->sni_host, "host.example");
    std::strcpy(out->target_host, "192.0.2.7");
    std::snprintf(out->session_tag, sizeof out->session_tag, "%s", g_session->tag.c_str());
    std::strcpy(out->client_session_id, "client-session");
}
void versionAccepted(void*, uint32_t, uint8_t) {}
bool dataProtocolV2(void*) {
    return g_session->v2;
}
const quil_ssig_client_session kClientSession = {
    nullptr, sdp, readParams, readMac, versionAccepted, dataProtocolV2, nullptr};

// The channel the sub-clients run on, for a look at its build buffer while the thread is idle.
std::atomic<quil_ssig_chan*> g_chan{nullptr};
void connectClient(quil_ssig_chan* chan, uint32_t event) {
    g_chan = chan;
    mgmt_ssig_fsm_connect_client_create(chan, event);
}
void legacyClient(quil_ssig_chan* chan, uint32_t event) {
    g_chan = chan;
    mgmt_ssig_fsm_legacy_client_create(chan, event);
}

void onReport(void*, uint32_t mask, const uint32_t* cause) {
    std::lock_guard lock(g_session->mutex);
    EXPECT_THAT(!g_session->stopped);     // a report once the module stopped
    EXPECT_THAT(g_session->outstanding);  // a report with no open outstanding
    EXPECT_THAT(cause != nullptr);
    if (kTrace) std::fprintf(stderr, "report %u cause %u\n", mask, *cause);
    const uint32_t known = QUIL_SSIG_REPORT_OPEN | QUIL_SSIG_REPORT_OPEN_TIMEOUT |
                           QUIL_SSIG_REPORT_OPEN_INVALID | QUIL_SSIG_REPORT_RESET |
                           QUIL_SSIG_REPORT_CLOSED | QUIL_SSIG_REPORT_LOST;
    EXPECT_THAT(mask != 0 && (mask & ~known) == 0 && (mask & (mask - 1)) == 0);
    if (mask == QUIL_SSIG_REPORT_RESET) {
        EXPECT_THAT(g_session->resetAsked);  // the open ended without the session's reset
        g_session->outstanding = false;
        g_session->resetAsked = false;
        ++g_session->resetReports;
    }
}

void fillLocalContext(quil_vsdp_session& s, bool version1) {
    vorna::testing::fillSignallingLocalContext(s);
    if (version1) {
        s.local.scramble_values_valid = s.local.scrambling_enabled = 1;
        for (int i = 0; i < 32; ++i) {
            s.local.offer_pad[i] = static_cast<uint8_t>(i * 7 + 1);
            s.local.answer_pad[i] = static_cast<uint8_t>(i * 5 + 3);
        }
    }
}

void xmlLog(int32_t level, const char* line) {
    if (kTrace) std::fprintf(stderr, "xml %d: %s\n", static_cast<int>(level), line);
}
const quil_xml_hooks& xmlHooks() {
    static const quil_xml_hooks hooks = [] {
        quil_xml_hooks h = *quil_xml_system_hooks();
        h.log = xmlLog;
        return h;
    }();
    return hooks;
}

// ---- the conversation -------------------------------------------------------------------------

// Waits (in real time, a generous bound: a stuck thread is a hang) until the signalling thread
// has handled every event queued.
void settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!quil_mgmt_ssig_test_idle()) {
        if (std::chrono::steady_clock::now() > deadline) broken("the signalling thread hangs");
        std::this_thread::yield();
    }
}

class Conversation {
public:
    Conversation(const uint8_t* data, size_t size) : data_(data), size_(size) {
        g_host = &host_;
        g_session = &session_;
        const uint8_t flags = size > 0 ? data[0] : 0;
        at_ = 1;
        session_.tag = (flags & 1) != 0 ? kVersion1Tag : kLegacyTag;
        session_.v2 = (flags & 2) != 0;
        fillLocalContext(session_.sdp, (flags & 1) != 0);
        forms_ = forms(session_.tag);
        quil_rtos_test_clock_install(nullptr);
        if (quil_rtos_init() != 0 || quil_rtos_open() != 0 || quil_vtimer_init() != 0 ||
            quil_xml_init(&xmlHooks()) != 0) {
            broken("the runtime did not start");
        }
        quil_ssig_clients_init(&kClientSession);
        quil_ssig_clients_test_set_io(hostSend, hostReceive);
        const quil_ssig_config config{&kChannelSession, &kSecure, connectClient, legacyClient};
        if (quil_mgmt_ssig_init(&config) != 0) broken("the channel did not start");
    }

    void run() {
        while (at_ + 1 < size_) {
            const uint8_t op = data_[at_] % 12;
            const uint8_t arg = data_[at_ + 1];
            at_ += 2;
            step(op, arg);
            answerResets();
            settle();
            check();
        }
        finish();
    }

private:
    uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

    void open() {
        bool before = false;
        {
            // Set first: a refused connection is reported before the call returns.
            std::lock_guard lock(session_.mutex);
            before = session_.outstanding;
            session_.outstanding = true;
        }
        if (quil_mgmt_ssig_client_open(onReport, nullptr) != 0) {
            std::lock_guard lock(session_.mutex);
            session_.outstanding = before;
            return;
        }
        std::lock_guard lock(session_.mutex);
        EXPECT_THAT(!before);  // a second open taken while one is outstanding
        session_.resetAsked = false;
    }
    void reset(uint32_t cause) {
        {
            // Set first: the reset report may come before the call returns.
            std::lock_guard lock(session_.mutex);
            if (session_.outstanding) session_.resetAsked = true;
        }
        (void)quil_mgmt_ssig_reset(cause);
    }

    // Raises an event of the secure data layer on the last connection (or the one before it).
    void raise(uint32_t event, bool last, uint32_t classification = 0) {
        scdat_handle handle = nullptr;
        schan_event_cback callback = nullptr;
        void* context = nullptr;
        {
            std::lock_guard lock(host_.mutex);
            const size_t count = host_.connections.size();
            if (count == 0 || (!last && count < 2)) return;
            Connection& c = host_.connections[last ? count - 1 : count - 2];
            if (event == SCHAN_EVENT_OPEN) {
                if (c.told || c.reset) return;  // the manager tells an open once, before a reset
                c.told = true;
            }
            if (event == SCHAN_EVENT_LOST) {
                if (!c.told || c.lost || c.reset) return;
                c.lost = true;
            }
            if (event == SCHAN_EVENT_RX_DATA && (!c.told || c.reset)) return;
            handle = c.handle;
            callback = host_.callback;
            context = host_.context;
        }
        const schan_event_record record{"192.0.2.7", QUIL_SSIG_PORT, "198.51.100.2", classification,
                                        handle};
        callback(context, event, &record);
    }

    void sendUnit(Bytes unit) {
        {
            std::lock_guard lock(host_.mutex);
            if (host_.connections.empty()) return;
            Connection& c = host_.connections.back();
            if (!c.told || c.lost || c.reset) return;
            if (c.units.size() >= SCDAT_QUEUE_DEPTH) return;  // the manager's list is full
            c.units.push_back(std::move(unit));
        }
        raise(SCHAN_EVENT_RX_DATA, true);
    }

    void step(uint8_t op, uint8_t arg) {
        switch (op) {
            case 0:
                return open();
            case 1:
                return reset(arg);
            case 2: {
                const uint32_t low = arg & 3;
                const uint32_t classification = low == 2   ? QUIL_SSIG_PEER_LEGACY
                                                : low == 3 ? QUIL_SSIG_PEER_TRUSTED
                                                           : low;
                return raise(SCHAN_EVENT_OPEN, true, classification);
            }
            case 3: {
                Bytes unit = forms_[arg % forms_.size()];
                if ((arg & 0x80) != 0) {
                    const uint8_t place = next();
                    const uint8_t value = next();
                    unit[place % unit.size()] = value;
                }
                return sendUnit(std::move(unit));
            }
            case 4: {
                const uint8_t length = next();
                Bytes unit;
                for (uint8_t i = 0; i < length && at_ < size_; ++i) unit.push_back(next());
                if (unit.empty()) return;
                return sendUnit(std::move(unit));
            }
            case 5:
                return raise(SCHAN_EVENT_LOST, true);
            case 6:
                return answerHeldOrReset();
            case 7:
                return tick(arg % 64 + 1);
            case 8: {
                std::lock_guard lock(host_.mutex);
                host_.holdNextReset = true;
                return;
            }
            case 9: {
                constexpr uint32_t kEvents[] = {SCHAN_EVENT_OPEN, SCHAN_EVENT_LOST,
                                                SCHAN_EVENT_RESET, SCHAN_EVENT_RX_DATA};
                const uint32_t event = kEvents[arg % 4];
                if (event == SCHAN_EVENT_RESET) return raiseReset(false);
                return raise(event, false, QUIL_SSIG_PEER_TRUSTED);
            }
            case 10:
                return sendUnit(bye(arg));
            default: {
                std::lock_guard lock(host_.mutex);
                host_.refuseNextOpen = true;
                return;
            }
        }
    }

    void raiseReset(bool last) {
        scdat_handle handle = nullptr;
        {
            std::lock_guard lock(host_.mutex);
            const size_t count = host_.connections.size();
            if (count == 0 || (!last && count < 2)) return;
            Connection& c = host_.connections[last ? count - 1 : count - 2];
            c.units.clear();
            handle = c.handle;
        }
        const schan_event_record record{"192.0.2.7", QUIL_SSIG_PORT, "198.51.100.2", 0, handle};
        host_.callback(host_.context, SCHAN_EVENT_RESET, &record);
    }

    // The secure data manager answers each reset the channel asked for with a reset event.
    void answerResets() {
        for (;;) {
            settle();
            std::vector<scdat_handle> handles;
            {
                std::lock_guard lock(host_.mutex);
                handles.swap(host_.resetsToAnswer);
            }
            if (handles.empty()) return;
            for (scdat_handle handle : handles) answer(handle);
        }
    }
    // The held answers, or with none held a reset the channel did not ask for.
    void answerHeldOrReset() {
        if (!answerHeld()) raiseReset(true);
    }
    bool answerHeld() {
        std::vector<scdat_handle> handles;
        {
            std::lock_guard lock(host_.mutex);
            handles.swap(host_.heldResets);
        }
        for (scdat_handle handle : handles) answer(handle);
        return !handles.empty();
    }
    void answer(scdat_handle handle) {
        const schan_event_record record{"192.0.2.7", QUIL_SSIG_PORT, "198.51.100.2", 0, handle};
        host_.callback(host_.context, SCHAN_EVENT_RESET, &record);
    }

    // Moves the clock on tick by tick, each served by the virtual-timer thread and what its
    // expiries queued handled.
    void tick(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t served = quil_vtimer_test_ticks_served();
            quil_rtos_test_clock_advance(QUIL_VTIMER_TICK_MS);
            if (!quil_rtos_timer_test_settle()) broken("the timers did not settle");
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (quil_vtimer_test_ticks_served() <= served) {
                if (std::chrono::steady_clock::now() > deadline) broken("a tick was not served");
                std::this_thread::yield();
            }
            answerResets();
        }
    }

    void check() {
        const quil_ssig_chan_state state = quil_mgmt_ssig_test_state();
        EXPECT_THAT(state <= QUIL_SSIG_STATE_COMPLETE);
        if (const quil_ssig_chan* chan = g_chan.load()) {
            EXPECT_THAT(!holds(chan->build_buffer, Bytes(32, 0xA5)));  // the answer's key
            Bytes own(32);
            for (int i = 0; i < 32; ++i) own[i] = static_cast<uint8_t>(0x30 + i);
            EXPECT_THAT(!holds(chan->build_buffer, own));  // the offer's key
        }
        std::lock_guard lock(host_.mutex);
        for (const Connection& c : host_.connections)
            EXPECT_THAT(c.units.size() <= SCDAT_QUEUE_DEPTH);
    }

    static bool holds(const char* buffer, const Bytes& secret) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
        return std::search(bytes, bytes + QUIL_SSIG_BUILD_BUFFER, secret.begin(), secret.end()) !=
               bytes + QUIL_SSIG_BUILD_BUFFER;
    }

    // The session resets whatever is open; with every reset answered and the clock moved on
    // past every wait of the channel, the channel is back where it started.
    void finish() {
        {
            std::lock_guard lock(host_.mutex);
            host_.holdNextReset = false;
        }
        (void)answerHeld();
        answerResets();
        reset(QUIL_SSIG_CAUSE_COMPLETE);
        answerResets();
        for (int i = 0; i < 4 && quil_mgmt_ssig_test_state() != QUIL_SSIG_STATE_INIT; ++i) {
            // The BYE exchange a reset starts ends within its second; a connection the channel
            // still waits on is then lost.
            tick(QUIL_SSIG_MSG_SECONDS * 10 + 1);
            if (quil_mgmt_ssig_test_state() == QUIL_SSIG_STATE_INIT) break;
            raise(SCHAN_EVENT_LOST, true);
            answerResets();
        }
        EXPECT_THAT(quil_mgmt_ssig_test_state() == QUIL_SSIG_STATE_INIT);
        {
            std::lock_guard lock(session_.mutex);
            EXPECT_THAT(!session_.outstanding);  // the reset was never reported
            EXPECT_THAT(!session_.allocated);    // the session context was not given back
        }
        quil_mgmt_ssig_exit();
        {
            std::lock_guard lock(session_.mutex);
            session_.stopped = true;
        }
        quil_ssig_clients_exit();
        quil_xml_exit();
        quil_vtimer_exit();
        if (quil_rtos_exit() != 0) broken("a thread of the runtime was left running");
        quil_rtos_test_clock_reset();
        g_host = nullptr;
        g_session = nullptr;
        g_chan = nullptr;
    }

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    Host host_;
    Session session_;
    std::vector<Bytes> forms_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    Conversation conversation(data, size);
    conversation.run();
    return 0;
}
