// The data transport bound to the library's session: the process-wide data manager, which
// fills the offer's transport and encryption part of the library's session description and
// reads the negotiated one from it when the connection opens.
#include <atomic>
#include <cinttypes>

#include "core/api/library_managers.h"
#include "core/api/library_session_description.h"
#include "core/api/mgmt_stat.h"
#include "core/api/perf_mon.h"
#include "core/api/pri.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"
#include "core/transport/data_manager_api.h"

namespace vorna::session {

// The network category's counters are 32-bit; the general and USB totals 64-bit.
void dataManagerPerfCounter(void*, int32_t category, int32_t counter, uint64_t value) {
    constexpr int32_t kNetworkCategory = 1;
    if (category == kNetworkCategory) {
        const uint32_t narrow = static_cast<uint32_t>(value);
        (void)quil_mgmt_perf_mon_value_set(category, counter, &narrow);  // off: nothing kept
    } else {
        (void)quil_mgmt_perf_mon_value_set(category, counter, &value);
    }
}

namespace {

quil_vsdp_session* sessionDescription(void*) {
    return api::librarySessionDescription();
}
void lockContext(void*) {
    quil_pri_ctxt_lock();
}
void unlockContext(void*) {
    quil_pri_ctxt_unlock();
}

// No media channel of a media manager runs while those managers are not in this build (a
// null capability reader means none).
const quil_mgmt_vorna_data_session kDataSession = {
    nullptr, sessionDescription,      lockContext, unlockContext,
    nullptr, &dataManagerPerfCounter, nullptr,
};

// The statistics receivers the session registered, one per kind of the data manager's sinks;
// the data manager hands back only a 32-bit value with each figure.
enum Sink { kRttSink, kLossSink, kReceivedSink, kBytesSink, kSinkCount };
std::atomic<StatCounterCallback> gCounters[kSinkCount];
std::atomic<StatBytesCallback> gBytes{nullptr};

void feedCounter(Sink sink, uint32_t value, uint32_t kind) {
    if (StatCounterCallback callback = gCounters[sink].load(); callback != nullptr)
        callback(value, kind);
}
void rttSink(uint32_t value, uint32_t kind) {
    feedCounter(kRttSink, value, kind);
}
void lossSink(uint32_t value, uint32_t kind) {
    feedCounter(kLossSink, value, kind);
}
void receivedSink(uint32_t value, uint32_t kind) {
    feedCounter(kReceivedSink, value, kind);
}
void bytesSink(uint32_t value, uint32_t flag) {
    if (StatBytesCallback callback = gBytes.load(); callback != nullptr) callback(value, flag);
}

// The session registers its packet counter twice: for the packets received and lost.
constexpr uint32_t kPacketsReceivedKind = QUIL_MGMT_STAT_PACKETS_RECEIVED;

#define DATA_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_SESS, (level), (code), __VA_ARGS__)

}  // namespace

LibraryDataTransport::LibraryDataTransport() {
    quil_mgmt_vorna_data_set_session(&kDataSession);
}

LibraryDataTransport::~LibraryDataTransport() {
    quil_mgmt_vorna_data_set_session(nullptr);
}

int32_t LibraryDataTransport::init() {
    const int32_t result = quil_mgmt_vorna_data_init();
    started_ = result == QUIL_OK;
    return result;
}

void LibraryDataTransport::exit() {
    if (started_) quil_mgmt_vorna_data_exit();
    started_ = false;
    // The session description's keys are not wiped here: the signalling channel, stopped after
    // this, may still be writing an offer from them on its thread. Its exit wipes them.
}

int32_t LibraryDataTransport::prepConnection(const std::string& peerAddress, bool reconnecting,
                                             const uint8_t (&resumeData)[32]) {
    return quil_mgmt_vorna_data_prep_connection(peerAddress.c_str(), reconnecting ? 1 : 0,
                                                resumeData);
}

int32_t LibraryDataTransport::open(ManagerCallback callback, void* context) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        callback_ = callback;
        context_ = context;
    }
    return quil_mgmt_vorna_data_open(&LibraryDataTransport::onSessionEvent, this);
}

// The data manager's session events carry the bits the session reads (open 0x1 ... recovery
// 0x1000), with the same extras: the time of the last ping for LOST, the cause for CLOSED.
void LibraryDataTransport::onSessionEvent(void* self, uint32_t event, const void* data) {
    auto* transport = static_cast<LibraryDataTransport*>(self);
    ManagerCallback callback;
    void* context;
    {
        std::lock_guard<std::mutex> lock(transport->lock_);
        callback = transport->callback_;
        context = transport->context_;
    }
    if (callback != nullptr) callback(context, event, const_cast<void*>(data));
}

int32_t LibraryDataTransport::activate() {
    return quil_mgmt_vorna_data_activate();
}

int32_t LibraryDataTransport::notifyPeer() {
    return quil_mgmt_vorna_data_notify_peer();
}

int32_t LibraryDataTransport::reset(uint32_t cause) {
    return quil_mgmt_vorna_data_reset(cause);
}

// From the first teardown state on, the application's statistics receiver hears no more.
void LibraryDataTransport::setSessionTeardown() {
    quil_mgmt_vorna_data_set_session_teardown();
}

int32_t LibraryDataTransport::getTotals(DataSessionTotals* totals) {
    vorna_data_totals record{};
    const int32_t result = quil_mgmt_vorna_data_get_totals(&record);
    if (result != QUIL_OK) return result;
    totals->bytesSent = record.bytes_sent;
    totals->bytesReceived = record.bytes_received;
    totals->packetsSent = record.packets_sent;
    totals->packetsReceived = record.packets_received;
    totals->packetsLostRx = record.packets_lost;
    totals->packetsLostTx = record.peer_reported_lost;
    totals->txRateMbps = record.average_tx_rate;
    totals->rxRateMbps = 0;  // the data manager keeps no receive rate in its totals
    return QUIL_OK;
}

void LibraryDataTransport::logStatFrames(const DataSessionTotals& totals) {
    DATA_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK,
             "Session totals: sent %" PRIu64 " packets (%" PRIu64 " bytes), received %" PRIu64
             " packets (%" PRIu64 " bytes), lost %" PRIu64 " received and %" PRIu64 " sent",
             totals.packetsSent, totals.bytesSent, totals.packetsReceived, totals.bytesReceived,
             totals.packetsLostRx, totals.packetsLostTx);
}

void LibraryDataTransport::registerRttCallback(StatCounterCallback callback, uint32_t kind) {
    gCounters[kRttSink] = callback;
    (void)quil_mgmt_vorna_data_register_rtt_cback(&rttSink, kind);
}

void LibraryDataTransport::registerPacketLossCallback(StatCounterCallback callback, uint32_t kind) {
    if (kind == kPacketsReceivedKind) {
        gCounters[kReceivedSink] = callback;
        (void)quil_mgmt_vorna_data_register_pkt_received_cback(&receivedSink, kind);
    } else {
        gCounters[kLossSink] = callback;
        (void)quil_mgmt_vorna_data_register_pkt_loss_cback(&lossSink, kind);
    }
}

void LibraryDataTransport::registerBytesReceivedCallback(StatBytesCallback callback,
                                                         uint32_t flag) {
    gBytes = callback;
    (void)quil_mgmt_vorna_data_register_bytes_received_cback(&bytesSink, flag);
}

}  // namespace vorna::session
