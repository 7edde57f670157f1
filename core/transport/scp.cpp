#include "core/transport/scp.h"

#include <cstring>
#include <new>

#include "core/transport/scp_internal.h"

namespace {

// Log lines of the receive path.
constexpr char kBadPri[] = "%s: Bad SCP header: PRI out of range (%d). ***";
constexpr char kBadChannel[] = "%s: Bad SCP header: Channel ID out of range (%d). ***";
constexpr char kBadType[] = "%s: Bad SCP header: Invalid packet type (%d). ***";
constexpr char kTooShort[] = "%s: Bad SCP header: packet too short (%u bytes). ***";
constexpr char kRxFunction[] = "quil_scp_rx_pkt_process";

struct ScpModule {
    std::atomic<bool> initialised{false};
    quil_rtos_block_pool pool = nullptr;
};
ScpModule g_scp;

void requireOk(int32_t rc, const char* function, int line) {
    if (rc != QUIL_OK) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, function, line);
}

void requireInstance(const quil_scp_instance_s* instance, const char* function, int line) {
    if (instance == nullptr || instance->magic != QUIL_SCP_MAGIC)
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, function, line);
}

// The channel of a SAR callback's context, after checking the inner and instance magics.
scp_channel_block& channelOf(void* context, const char* function) {
    auto* inner = static_cast<scp_inner_block*>(context);
    if (inner == nullptr || inner->magic != QUIL_SCP_INNER_MAGIC) SCP_FATAL(function);
    requireInstance(inner->instance, function, __LINE__);
    if (inner->channel >= QUIL_SCP_CHANNELS) SCP_FATAL(function);
    return inner->instance->channels[inner->channel];
}

// ---- the SAR callbacks: the owner's, called with the channel index -----------------------

int32_t scp_sar_buf_get(void** buffer, uint32_t size, void* context) {
    scp_channel_block& ch = channelOf(context, "scp_sar_buf_get");
    const quil_scp_attr& a = ch.instance->attr;
    return a.buf_get(a.buf_get_arg, ch.index, buffer, size);
}

// The owner sends with the channel's lock released: its send may block on a full queue
// while the receive thread needs the channel.
void scp_sar_seg_out(void* buffer, uint32_t length, void* context) {
    scp_channel_block& ch = channelOf(context, "scp_sar_seg_out");
    const quil_scp_attr& a = ch.instance->attr;
    if (ch.sending_handshake) {
        a.seg_out(a.seg_out_arg, ch.index, buffer, length);
        return;
    }
    // Data segments go out with the lock released, so receiving goes on meanwhile.
    requireOk(quil_rtos_mutex_put(ch.mutex), "scp_sar_seg_out", __LINE__);
    a.seg_out(a.seg_out_arg, ch.index, buffer, length);
    requireOk(quil_rtos_mutex_get(ch.mutex, QUIL_WAIT_FOREVER), "scp_sar_seg_out", __LINE__);
}

void scp_sar_rx_buf_free(void* buffer, void* context) {
    scp_channel_block& ch = channelOf(context, "scp_sar_rx_buf_free");
    const quil_scp_attr& a = ch.instance->attr;
    a.rx_buf_free(a.rx_buf_free_arg, ch.index, buffer);
}

void scp_sar_wr_ptr_calc(void* buffer, uint32_t offset, uint8_t** pointer, void* context) {
    scp_channel_block& ch = channelOf(context, "scp_sar_wr_ptr_calc");
    const quil_scp_attr& a = ch.instance->attr;
    a.wr_ptr_calc(a.wr_ptr_calc_arg, ch.index, buffer, offset, pointer);
}

void scp_sar_rd_ptr_calc(void* buffer, uint32_t offset, const uint8_t** pointer, void* context) {
    scp_channel_block& ch = channelOf(context, "scp_sar_rd_ptr_calc");
    const quil_scp_attr& a = ch.instance->attr;
    a.rd_ptr_calc(a.rd_ptr_calc_arg, ch.index, buffer, offset, pointer);
}

void scp_sar_tx_memcpy(uint8_t* dest, const uint8_t* source, uint32_t length, void* context) {
    scp_channel_block& ch = channelOf(context, "scp_sar_tx_memcpy");
    const quil_scp_attr& a = ch.instance->attr;
    a.tx_memcpy(a.tx_memcpy_arg, ch.index, dest, source, length);
}

void scp_sar_rx_memcpy(uint8_t* dest, const uint8_t* source, uint32_t length, void* context) {
    scp_channel_block& ch = channelOf(context, "scp_sar_rx_memcpy");
    const quil_scp_attr& a = ch.instance->attr;
    a.rx_memcpy(a.rx_memcpy_arg, ch.index, dest, source, length);
}

bool hasEveryCallback(const quil_scp_attr& a) {
    return a.rx_buf_free != nullptr && a.rx_memcpy != nullptr && a.wr_ptr_calc != nullptr &&
           a.rd_ptr_calc != nullptr && a.tx_memcpy != nullptr && a.buf_get != nullptr &&
           a.seg_out != nullptr;
}

uint32_t ticksOf(uint32_t milliseconds) {
    return quil_vtimer_time_to_ticks({milliseconds / 1000, milliseconds % 1000});
}

quil_vtimer makeTimer(const char* name, quil_vtimer_callback callback, scp_inner_block* inner,
                      uint32_t milliseconds) {
    quil_vtimer_attr attr{name, callback, inner, ticksOf(milliseconds), 0, 0};
    quil_vtimer timer = nullptr;
    requireOk(quil_vtimer_create(&timer, &attr), "quil_scp_create", __LINE__);
    return timer;
}

void createChannel(quil_scp_instance_s* instance, uint32_t index) {
    scp_channel_block& ch = instance->channels[index];
    ch.magic = QUIL_SCP_CHANNEL_MAGIC;
    ch.inner = {QUIL_SCP_INNER_MAGIC, instance, index};
    ch.instance = instance;
    ch.index = index;
    ch.state = QUIL_SCP_STATE_READY;
    ch.callback = nullptr;
    ch.argument = nullptr;
    ch.sending_handshake = false;
    ch.invite_timer = makeTimer("invite_timer", scp_invite_timer_callback, &ch.inner,
                                instance->attr.invite_timeout_ms);
    ch.invite_retx_timer = makeTimer("invite_retx_timer", scp_invite_retx_timer_callback, &ch.inner,
                                     instance->attr.retx_period_ms);
    requireOk(quil_rtos_mutex_create(&ch.mutex, "pri_control_block_access_mutex", 0),
              "quil_scp_create", __LINE__);
    const quil_sar_callbacks callbacks{
        scp_sar_buf_get,     &ch.inner, scp_sar_seg_out,     &ch.inner,
        scp_sar_rx_buf_free, &ch.inner, scp_sar_wr_ptr_calc, &ch.inner,
        scp_sar_rd_ptr_calc, &ch.inner, scp_sar_tx_memcpy,   &ch.inner,
        scp_sar_rx_memcpy,   &ch.inner,
    };
    ch.sar = nullptr;
    requireOk(quil_sar_open(&ch.sar, instance->sar_block, &callbacks), "quil_scp_create", __LINE__);
}

void destroyChannel(scp_channel_block& ch) {
    if (ch.magic != QUIL_SCP_CHANNEL_MAGIC) SCP_FATAL("quil_scp_destroy");
    // The timers go first: their deletes wait for a callback in progress, which still takes
    // the channel's mutex and may segment through the SAR.
    requireOk(quil_vtimer_delete(ch.invite_timer), "quil_scp_destroy", __LINE__);
    requireOk(quil_vtimer_delete(ch.invite_retx_timer), "quil_scp_destroy", __LINE__);
    requireOk(quil_sar_close(&ch.sar), "quil_scp_destroy", __LINE__);
    requireOk(quil_rtos_mutex_delete(ch.mutex), "quil_scp_destroy", __LINE__);
    ch.magic = 0;
    ch.inner.magic = 0;
}

void lockChannel(scp_channel_block& ch, const char* function) {
    requireOk(quil_rtos_mutex_get(ch.mutex, QUIL_WAIT_FOREVER), function, __LINE__);
}

void unlockChannel(scp_channel_block& ch, const char* function) {
    requireOk(quil_rtos_mutex_put(ch.mutex), function, __LINE__);
}

}  // namespace

// ---- module -------------------------------------------------------------------------------

int32_t quil_scp_init() {
    if (g_scp.initialised.load()) return QUIL_ERR_NOT_INIT;
    requireOk(quil_rtos_block_pool_create(&g_scp.pool, "scp_block_pool",
                                          sizeof(quil_scp_instance_s), QUIL_SCP_MAX_INSTANCES),
              "quil_scp_init", __LINE__);
    g_scp.initialised.store(true);
    return QUIL_OK;
}

void quil_scp_exit() {
    if (!g_scp.initialised.exchange(false)) return;
    requireOk(quil_rtos_block_pool_delete(g_scp.pool), "quil_scp_exit", __LINE__);
    g_scp.pool = nullptr;
}

bool quil_scp_is_initialized() {
    return g_scp.initialised.load();
}

// ---- instances ----------------------------------------------------------------------------

int32_t quil_scp_create(quil_scp_instance* instance, const quil_scp_attr* attr) {
    if (instance == nullptr || attr == nullptr || !hasEveryCallback(*attr))
        SCP_FATAL("quil_scp_create");
    *instance = nullptr;
    if (!g_scp.initialised.load()) return QUIL_ERR_NOT_INIT;
    void* memory = nullptr;
    if (quil_rtos_block_pool_get(g_scp.pool, &memory, QUIL_NO_WAIT) != QUIL_OK || memory == nullptr)
        SCP_FATAL("quil_scp_create");
    std::memset(memory, 0xFF, sizeof(quil_scp_instance_s));
    auto* created = new (memory) quil_scp_instance_s;
    created->magic = QUIL_SCP_MAGIC;
    new (&created->mtu) std::atomic<uint32_t>(QUIL_SCP_MTU_UNSET);
    created->attr = *attr;
    created->sar_block = nullptr;
    requireOk(quil_sar_block_create(&created->sar_block), "quil_scp_create", __LINE__);
    for (uint32_t i = 0; i < QUIL_SCP_CHANNELS; ++i) createChannel(created, i);
    *instance = created;
    return QUIL_OK;
}

int32_t quil_scp_destroy(quil_scp_instance instance) {
    if (!g_scp.initialised.load()) return QUIL_ERR_NOT_INIT;
    if (instance == nullptr) return QUIL_ERR_NULL_PTR;
    requireInstance(instance, "quil_scp_destroy", __LINE__);
    for (scp_channel_block& ch : instance->channels) destroyChannel(ch);
    quil_sar_block_delete(&instance->sar_block);
    instance->magic = 0;
    instance->~quil_scp_instance_s();
    requireOk(quil_rtos_block_pool_put(g_scp.pool, instance), "quil_scp_destroy", __LINE__);
    return QUIL_OK;
}

int32_t quil_scp_mtu_set(quil_scp_instance instance, uint32_t mtu) {
    if (!g_scp.initialised.load()) return QUIL_ERR_NOT_INIT;
    if (instance == nullptr) return QUIL_ERR_NULL_PTR;
    requireInstance(instance, "quil_scp_mtu_set", __LINE__);
    instance->mtu.store(mtu);
    return QUIL_OK;
}

// ---- channels -----------------------------------------------------------------------------

int32_t quil_scp_sess_connect(quil_scp_instance instance, uint32_t channel,
                              quil_scp_channel_callback callback, void* argument) {
    if (!g_scp.initialised.load()) return QUIL_ERR_NOT_INIT;
    if (instance == nullptr) return QUIL_ERR_NULL_PTR;
    requireInstance(instance, "quil_scp_sess_connect", __LINE__);
    if (channel >= QUIL_SCP_CHANNELS) SCP_FATAL("quil_scp_sess_connect");
    const scp_event event =
        instance->attr.client != 0 ? SCP_EVENT_CLIENT_OPEN : SCP_EVENT_SERVER_OPEN;
    return scp_fsm(instance, channel, {event, nullptr, 0, callback, argument});
}

int32_t quil_scp_sess_reset(quil_scp_instance instance, uint32_t channel) {
    if (!g_scp.initialised.load()) return QUIL_ERR_NOT_INIT;
    requireInstance(instance, "quil_scp_sess_reset", __LINE__);
    if (channel >= QUIL_SCP_CHANNELS) SCP_FATAL("quil_scp_sess_reset");
    return scp_fsm(instance, channel, {SCP_EVENT_RESET, nullptr, 0, nullptr, nullptr});
}

int32_t quil_scp_data_send(quil_scp_instance instance, uint32_t channel, const uint8_t* buffer,
                           uint32_t length, uint32_t* sent) {
    if (!g_scp.initialised.load()) return QUIL_ERR_NOT_INIT;
    if (instance == nullptr || sent == nullptr) return QUIL_ERR_NULL_PTR;
    requireInstance(instance, "quil_scp_data_send", __LINE__);
    *sent = 0;
    if (instance->attr.invite_retx == 1 && length > instance->attr.max_apdu_size)
        return QUIL_ERR_INVALID_ARG;
    if (buffer == nullptr) return QUIL_ERR_NULL_PTR;
    if (channel >= QUIL_SCP_CHANNELS) return QUIL_ERR_INVALID_ARG;
    const uint32_t mtu = instance->mtu.load();
    if (mtu == QUIL_SCP_MTU_UNSET) return QUIL_ERR_NOT_INIT;

    scp_channel_block& ch = instance->channels[channel];
    lockChannel(ch, "quil_scp_data_send");
    int32_t result = QUIL_ERR_NOT_INIT;
    if (ch.state == QUIL_SCP_STATE_OPEN) {
        const uint8_t header[QUIL_SCP_HEADER_LENGTH] = {static_cast<uint8_t>(channel), 0,
                                                        QUIL_SCP_TYPE_DATA, 0};
        result = quil_sar_segment(ch.sar, buffer, length, mtu, header, sizeof header, sent);
    }
    unlockChannel(ch, "quil_scp_data_send");
    return result;
}

int32_t quil_scp_data_receive(quil_scp_instance instance, uint32_t channel, uint8_t* buffer,
                              uint32_t size, uint32_t* length, uint32_t* more) {
    if (length == nullptr || more == nullptr) return QUIL_ERR_NULL_PTR;
    *length = 0;
    *more = 0;
    if (!g_scp.initialised.load()) return QUIL_ERR_NOT_INIT;
    if (instance == nullptr) return QUIL_ERR_NULL_PTR;
    requireInstance(instance, "quil_scp_data_receive", __LINE__);
    if (channel >= QUIL_SCP_CHANNELS) return QUIL_ERR_INVALID_ARG;
    scp_channel_block& ch = instance->channels[channel];
    lockChannel(ch, "quil_scp_data_receive");
    int32_t result = QUIL_ERR_NOT_INIT;
    if (ch.state == QUIL_SCP_STATE_OPEN) {
        result = quil_sar_retrieve(ch.sar, buffer, size, QUIL_SCP_HEADER_LENGTH, length, more);
    }
    unlockChannel(ch, "quil_scp_data_receive");
    return result;
}

int32_t quil_scp_apdu_flush(quil_scp_instance instance, uint32_t channel) {
    if (!g_scp.initialised.load()) return QUIL_ERR_NOT_INIT;
    if (instance == nullptr) return QUIL_ERR_NULL_PTR;
    requireInstance(instance, "quil_scp_apdu_flush", __LINE__);
    if (channel >= QUIL_SCP_CHANNELS) return QUIL_ERR_INVALID_ARG;
    return quil_sar_apdu_flush(instance->channels[channel].sar);
}

int32_t quil_scp_chan_state(quil_scp_instance instance, uint32_t channel, quil_scp_state* state) {
    if (!g_scp.initialised.load()) return QUIL_ERR_NOT_INIT;
    if (instance == nullptr || state == nullptr) return QUIL_ERR_NULL_PTR;
    requireInstance(instance, "quil_scp_chan_state", __LINE__);
    if (channel >= QUIL_SCP_CHANNELS) return QUIL_ERR_INVALID_ARG;
    scp_channel_block& ch = instance->channels[channel];
    lockChannel(ch, "quil_scp_chan_state");
    *state = ch.state;
    unlockChannel(ch, "quil_scp_chan_state");
    return QUIL_OK;
}

// ---- receive ------------------------------------------------------------------------------

int32_t quil_scp_rx_pkt_process(quil_scp_instance instance, void* packet, uint32_t length) {
    if (!g_scp.initialised.load()) return QUIL_ERR_NOT_INIT;
    if (instance == nullptr || packet == nullptr) return QUIL_ERR_NULL_PTR;
    requireInstance(instance, "quil_scp_rx_pkt_process", __LINE__);
    if (length < QUIL_SCP_PACKET_OVERHEAD) {
        SCP_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NOT_SUPPORTED, kTooShort, kRxFunction, length);
        return QUIL_ERR_NOT_SUPPORTED;
    }
    const auto* header = static_cast<const uint8_t*>(packet);
    const uint8_t channel = header[0];
    const uint8_t pri = header[1];
    const uint8_t type = header[2];
    if (pri != 0) {
        SCP_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NOT_SUPPORTED, kBadPri, kRxFunction, pri);
        return QUIL_ERR_NOT_SUPPORTED;
    }
    if (channel >= QUIL_SCP_CHANNELS) {
        SCP_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NOT_SUPPORTED, kBadChannel, kRxFunction, channel);
        return QUIL_ERR_NOT_SUPPORTED;
    }
    if (type > QUIL_SCP_TYPE_OK) {
        SCP_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NOT_SUPPORTED, kBadType, kRxFunction, type);
        return QUIL_ERR_NOT_SUPPORTED;
    }
    if (type == QUIL_SCP_TYPE_DATA)
        return scp_fsm(instance, channel, {SCP_EVENT_RX_DATA, packet, length, nullptr, nullptr});
    // INVITE and OK say all they have to say by their type.
    const quil_scp_attr& a = instance->attr;
    a.rx_buf_free(a.rx_buf_free_arg, channel, packet);
    const scp_event event = type == QUIL_SCP_TYPE_INVITE ? SCP_EVENT_INVITE : SCP_EVENT_OK;
    return scp_fsm(instance, channel, {event, nullptr, 0, nullptr, nullptr});
}
