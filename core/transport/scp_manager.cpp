#include "core/transport/scp_manager.h"
#include "core/transport/scp_manager_testing.h"

#include "core/runtime/desc.h"
#include "core/runtime/event_log.h"
#include "core/transport/data_manager.h"

namespace {

constexpr uint32_t kEventBits[] = {QUIL_SCP_EVENT_APDU_COMPLETE, QUIL_SCP_EVENT_OPEN,
                                   QUIL_SCP_EVENT_OPEN_TIMEOUT, QUIL_SCP_EVENT_RESET};

#define MGMT_LOG(context, level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE((context)->spec->log_category, level, code, __VA_ARGS__)

void fatal(const char* function, int line) {
    quil_assert(QUIL_EVENT_LEVEL_CRITICAL, function, line);
}

void requireOk(int32_t rc, const char* function, int line) {
    if (rc != QUIL_OK) fatal(function, line);
}

scp_mgmt_context& contextOf(void* argument, const char* function) {
    auto* context = static_cast<scp_mgmt_context*>(argument);
    if (context == nullptr || context->spec == nullptr || context->magic != context->spec->magic)
        fatal(function, __LINE__);
    return *context;
}

struct TestHooks {
    std::atomic<void (*)(void*)> entered{nullptr};
    std::atomic<void (*)(void*)> exit_waits{nullptr};
    std::atomic<void*> context{nullptr};
};
TestHooks g_hooks;

// One entry point's hold on a manager: the exit frees nothing while one is held.
class ManagerUse {
public:
    explicit ManagerUse(scp_mgmt_context* context) : context_(context) {
        if (context_ == nullptr) return;
        context_->uses.fetch_add(1);
        open_ = context_->open.load();
        if (auto hook = g_hooks.entered.load(); hook != nullptr && open_)
            hook(g_hooks.context.load());
    }
    ~ManagerUse() {
        // The contexts are static: notifying after the count's last decrement is safe.
        if (context_ != nullptr && context_->uses.fetch_sub(1) == 1) context_->uses.notify_all();
    }
    ManagerUse(const ManagerUse&) = delete;
    ManagerUse& operator=(const ManagerUse&) = delete;

    bool open() const { return open_; }

private:
    scp_mgmt_context* const context_;
    bool open_ = false;
};

// Called by the exit once the manager is closed: a call under way may still be sending, which
// waits at most for pool buffers and the data manager's queue room.
void waitForUses(scp_mgmt_context& context) {
    uint32_t uses = context.uses.load();
    if (auto hook = g_hooks.exit_waits.load(); hook != nullptr && uses != 0)
        hook(g_hooks.context.load());
    for (; uses != 0; uses = context.uses.load()) context.uses.wait(uses);
}

uint32_t low32(const void* pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// ---- the buffer callbacks SCP is given: descriptor chains of the data manager ------------

void mgmtRxBufFree(void*, uint32_t, void* buffer) {
    quil_desc_buffer_free(buffer);
}

void mgmtRxMemcpy(void*, uint32_t, uint8_t* dest, const uint8_t* source, uint32_t length) {
    (void)quil_desc_memcpy(dest, const_cast<uint8_t*>(source), length);  // logs a short chain
}

void mgmtTxMemcpy(void*, uint32_t, uint8_t* dest, const uint8_t* source, uint32_t length) {
    (void)quil_desc_copy_to_buffer(dest, source, length);  // logs a short chain
}

void mgmtWrPtrCalc(void* argument, uint32_t, void* buffer, uint32_t offset, uint8_t** pointer) {
    scp_mgmt_context& context = contextOf(argument, "scp_mgmt_wr_ptr_calc");
    *pointer = static_cast<uint8_t*>(quil_desc_ptr_offset(buffer, offset));
    if (*pointer == nullptr) fatal(context.spec->wr_ptr_assert, __LINE__);
}

void mgmtRdPtrCalc(void* argument, uint32_t, void* buffer, uint32_t offset,
                   const uint8_t** pointer) {
    scp_mgmt_context& context = contextOf(argument, "scp_mgmt_rd_ptr_calc");
    *pointer = static_cast<const uint8_t*>(quil_desc_ptr_offset(buffer, offset));
    if (*pointer == nullptr) fatal(context.spec->rd_ptr_assert, __LINE__);
}

// The pools refill as the transmit thread sends: wait for a buffer rather than fail a segment.
int32_t mgmtBufGet(void*, uint32_t, void** buffer, uint32_t size) {
    while ((*buffer = quil_desc_buffer_alloc(size)) == nullptr) {
        (void)quil_rtos_thread_relinquish();  // only a yield
    }
    return QUIL_OK;
}

// An unreliable channel favours the newest segment: when its transmit queue is full, the
// oldest queued packet makes room. False when that packet could not be freed.
bool cullFullQueue(scp_mgmt_context& context) {
    quil_mgmt_vorna_data_queue* queue = nullptr;
    if (quil_vorna_data_get_tx_queue(context.handle, &queue) != QUIL_OK || queue == nullptr)
        fatal(context.spec->seg_out_assert, __LINE__);
    if (quil_mgmt_vorna_data_queue_free_slots(queue) != 0) return true;
    quil_desc* oldest = nullptr;
    if (quil_mgmt_vorna_data_queue_get(queue, &oldest) != QUIL_OK || oldest == nullptr)
        return true;  // the transmit thread emptied it meanwhile
    MGMT_LOG(&context, QUIL_EVENT_LEVEL_INFO, QUIL_OK, "ufcc_scp_seg_out: culling head of queue");
    if (quil_desc_put(oldest) != QUIL_OK) {
        MGMT_LOG(&context, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                 "ufcc_scp_seg_out: failed to free descriptor");
        return false;
    }
    return true;
}

void mgmtSegOut(void* argument, uint32_t, void* buffer, uint32_t) {
    scp_mgmt_context& context = contextOf(argument, "scp_mgmt_seg_out");
    if (context.spec->cull_full_queue && !cullFullQueue(context)) {
        quil_desc_buffer_free(buffer);  // not sent: SCP handed it over
        return;
    }
    // The data manager refuses a segment when the media channel is off (no session, or one the
    // host ended) or its queue stays full; it has released the buffer. SCP's own handshake
    // retries and the session's end deal with what is lost, so this is no reason to stop.
    const int32_t sent = quil_vorna_data_send(context.handle, buffer, 0);
    if (sent != QUIL_OK) {
        MGMT_LOG(&context, QUIL_EVENT_LEVEL_ERROR, sent, "%s: segment not sent",
                 context.spec->seg_out_assert);
    }
}

// ---- callbacks of SCP and the data manager ------------------------------------------------

void mgmtScpCallback(uint32_t, void* argument, uint32_t mask, void* pointer) {
    auto* user = static_cast<scp_mgmt_user*>(argument);
    if (user == nullptr || user->magic != SCP_MGMT_USER_MAGIC ||
        user->inner_magic != SCP_MGMT_USER_INNER_MAGIC) {
        fatal("mgmt_scp_cback_fn", __LINE__);
    }
    scp_mgmt_context& context = contextOf(user->context, "mgmt_scp_cback_fn");
    requireOk(quil_rtos_mutex_get(user->mutex, QUIL_WAIT_FOREVER), "mgmt_scp_cback_fn", __LINE__);
    const quil_mgmt_chan_callback callback = user->callback;
    void* userArgument = user->argument;
    requireOk(quil_rtos_mutex_put(user->mutex), "mgmt_scp_cback_fn", __LINE__);
    if ((mask & QUIL_SCP_EVENT_APDU_COMPLETE) != 0 && context.spec->log_apdu_size &&
        pointer != nullptr) {
        MGMT_LOG(&context, QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                 "%s (line %d): apdu_size = %d. mask=%x callback=%p", "mgmt_fcc_scp_cback_fn",
                 __LINE__, static_cast<int>(*static_cast<uint32_t*>(pointer)), mask,
                 reinterpret_cast<void*>(callback));
    }
    if (callback == nullptr) return;
    for (uint32_t bit : kEventBits) {
        if ((mask & bit) != 0) callback(userArgument, bit >> context.spec->event_shift, 0);
    }
}

// Runs on the data manager's receive path: only wakes the receive thread.
void mgmtRxCallback(void* argument, uint32_t queue_was_empty) {
    scp_mgmt_context& context = contextOf(argument, "mgmt_vorna_data_rx_cback_fn");
    if (queue_was_empty == 0) return;
    requireOk(quil_rtos_event_set(context.events, SCP_MGMT_RX_BIT, QUIL_RTOS_EVENT_OR),
              "mgmt_vorna_data_rx_cback_fn", __LINE__);
}

void mgmtMtuCallback(void* argument, const uint32_t* payload) {
    auto* context = static_cast<scp_mgmt_context*>(argument);
    // The data manager keeps its registrations after a manager's exit.
    const ManagerUse use(context);
    if (!use.open() || payload == nullptr) return;
    context->mtu.store(*payload);
    requireOk(quil_scp_mtu_set(context->scp, *payload), "mgmt_mtu_cback_fn", __LINE__);
}

// Hands every queued packet to SCP; one that SCP refuses goes back to the pool.
void drainReceiveQueue(scp_mgmt_context& context) {
    while (true) {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        uint64_t tag = 0;
        const int32_t received = quil_vorna_data_recv(context.handle, &data, &length, &tag);
        if (received == QUIL_ERR_POOL_EMPTY) return;
        if (received != QUIL_OK) fatal(context.spec->thread_attr_name, __LINE__);
        if (data == nullptr) continue;  // the data manager logged it
        const int32_t processed = quil_scp_rx_pkt_process(context.scp, data, length);
        if (processed == QUIL_ERR_NOT_SUPPORTED || processed == QUIL_ERR_NULL_PTR)
            quil_desc_buffer_free(data);
    }
}

void mgmtThreadEntry(void* argument) {
    scp_mgmt_context& context = contextOf(argument, "quil_mgmt_thread_entry");
    quil_rtos_thread_set_name(context.spec->thread_name);
    while (context.running.load()) {
        uint32_t actual = 0;
        const int32_t waited =
            quil_rtos_event_get(context.events, SCP_MGMT_WAIT_BITS, QUIL_RTOS_EVENT_OR_CLEAR,
                                &actual, SCP_MGMT_WAIT_MS);
        if (waited == QUIL_ERR_TIMEOUT) continue;
        if (waited == QUIL_ERR_ABORT) break;  // asked to stop
        if (waited != QUIL_OK) fatal(context.spec->thread_attr_name, __LINE__);
        if ((actual & SCP_MGMT_RX_BIT) != 0) drainReceiveQueue(context);
    }
}

void initUser(scp_mgmt_context& context, uint32_t index) {
    scp_mgmt_user& user = context.users[index];
    user.magic = SCP_MGMT_USER_MAGIC;
    user.inner_magic = SCP_MGMT_USER_INNER_MAGIC;
    user.context = &context;
    user.user_type = index;
    user.scp_channel = index;
    user.callback = nullptr;
    user.argument = nullptr;
    requireOk(quil_rtos_mutex_create(&user.mutex, "pri_control_block_access_mutex", 0),
              "scp_mgmt_init", __LINE__);
}

quil_scp_attr attributesOf(scp_mgmt_context& context) {
    const scp_mgmt_spec& spec = *context.spec;
    quil_scp_attr attr{};
    attr.client = 1;
    attr.invite_retx = spec.invite_retx;
    attr.max_apdu_size = spec.max_apdu;
    attr.invite_timeout_ms = spec.invite_timeout_ms;
    attr.retx_period_ms = spec.retx_period_ms;
    attr.rx_buf_free = mgmtRxBufFree;
    attr.rx_memcpy = mgmtRxMemcpy;
    attr.wr_ptr_calc = mgmtWrPtrCalc;
    attr.wr_ptr_calc_arg = &context;
    attr.rd_ptr_calc = mgmtRdPtrCalc;
    attr.rd_ptr_calc_arg = &context;
    attr.tx_memcpy = mgmtTxMemcpy;
    attr.buf_get = mgmtBufGet;
    attr.seg_out = mgmtSegOut;
    attr.seg_out_arg = &context;
    return attr;
}

}  // namespace

int32_t scp_mgmt_init(scp_mgmt_context* context, const scp_mgmt_spec* spec) {
    if (context == nullptr || spec == nullptr || spec->users > SCP_MGMT_MAX_USERS)
        fatal("scp_mgmt_init", __LINE__);
    if (context->initialised.exchange(true)) return QUIL_ERR_NOT_INIT;
    context->spec = spec;
    context->magic = spec->magic;
    context->scp = nullptr;
    context->thread = nullptr;
    context->handle = -1;
    requireOk(quil_rtos_event_create(&context->events, spec->event_flag_name), "scp_mgmt_init",
              __LINE__);
    const quil_scp_attr attr = attributesOf(*context);
    requireOk(quil_scp_create(&context->scp, &attr), "scp_mgmt_init", __LINE__);
    context->mtu.store(spec->initial_mtu);
    requireOk(quil_scp_mtu_set(context->scp, spec->initial_mtu), "scp_mgmt_init", __LINE__);
    requireOk(quil_mgmt_vorna_data_register_event_mtu_cback(mgmtMtuCallback, context),
              "scp_mgmt_init", __LINE__);
    context->running.store(true);
    const quil_rtos_thread_attr thread{
        spec->thread_attr_name, 5, 2048, mgmtThreadEntry, context, 0, 1};
    requireOk(quil_rtos_thread_create(&context->thread, &thread), "scp_mgmt_init", __LINE__);
    for (uint32_t i = 0; i < spec->users; ++i) initUser(*context, i);
    context->handle = quil_vorna_data_get_chan_handle(spec->media_channel);
    vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
    if (context->handle < 0 || layer == nullptr) fatal("scp_mgmt_init", __LINE__);
    requireOk(
        vorna_packet_layer_register_rx_callback(layer, context->handle, mgmtRxCallback, context),
        "scp_mgmt_init", __LINE__);
    context->open.store(true);  // whole: the users may call
    return QUIL_OK;
}

void scp_mgmt_exit(scp_mgmt_context* context) {
    if (context == nullptr || !context->initialised.exchange(false)) return;
    context->open.store(false);
    waitForUses(*context);
    // Nothing may post to the event group once it is gone.
    if (vorna_packet_layer* layer = quil_mgmt_vorna_data_layer(); layer != nullptr)
        (void)vorna_packet_layer_deregister_rx_callback(layer, context->handle);  // logs
    context->running.store(false);
    if (context->thread != nullptr) {
        requireOk(quil_rtos_thread_delete(context->thread), "scp_mgmt_exit", __LINE__);
        context->thread = nullptr;
    }
    // Before the users' mutexes and the event group: a timer callback of the SCP still
    // running reaches them, and the destroy waits for it.
    requireOk(quil_scp_destroy(context->scp), "scp_mgmt_exit", __LINE__);
    context->scp = nullptr;
    for (uint32_t i = 0; i < context->spec->users; ++i)
        requireOk(quil_rtos_mutex_delete(context->users[i].mutex), "scp_mgmt_exit", __LINE__);
    requireOk(quil_rtos_event_delete(context->events), "scp_mgmt_exit", __LINE__);
    context->events = nullptr;
    context->magic = 0;
}

int32_t scp_mgmt_sess_connect(scp_mgmt_context* context, uint32_t user,
                              quil_mgmt_chan_callback callback, void* argument) {
    const ManagerUse use(context);
    if (!use.open()) return QUIL_ERR_NOT_INIT;
    if (user >= context->spec->users) return QUIL_ERR_INVALID_ARG;
    scp_mgmt_user& record = context->users[user];
    requireOk(quil_rtos_mutex_get(record.mutex, QUIL_WAIT_FOREVER), "scp_mgmt_sess_connect",
              __LINE__);
    record.callback = callback;
    record.argument = argument;
    requireOk(quil_rtos_mutex_put(record.mutex), "scp_mgmt_sess_connect", __LINE__);
    const auto fn = low32(reinterpret_cast<const void*>(callback));
    const auto arg = low32(argument);
    switch (context->spec->connect_log) {
        case ScpMgmtConnectLog::ChannelAndCallback:
            MGMT_LOG(context, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                     "scp_sess_connect user_type=%d scp_chan=%d callback_fn=0x%x user_arg=0x%x",
                     static_cast<int>(user), static_cast<int>(record.scp_channel), fn, arg);
            break;
        case ScpMgmtConnectLog::Channel:
            MGMT_LOG(context, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                     "scp_sess_connect user_type=%d scp_chan=%d", static_cast<int>(user),
                     static_cast<int>(record.scp_channel));
            break;
        case ScpMgmtConnectLog::Callback:
            MGMT_LOG(context, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                     "scp_sess_connect user_type=%d callback_fn=0x%x user_arg=0x%x",
                     static_cast<int>(user), fn, arg);
            break;
    }
    return quil_scp_sess_connect(context->scp, record.scp_channel, mgmtScpCallback, &record);
}

int32_t scp_mgmt_sess_reset(scp_mgmt_context* context, uint32_t user) {
    const ManagerUse use(context);
    if (!use.open()) return QUIL_ERR_NOT_INIT;
    if (user >= context->spec->users) return QUIL_ERR_INVALID_ARG;
    return quil_scp_sess_reset(context->scp, context->users[user].scp_channel);
}

int32_t scp_mgmt_send(scp_mgmt_context* context, uint32_t user, const uint8_t* buffer,
                      uint32_t length, uint32_t* sent) {
    if (sent == nullptr) return QUIL_ERR_NULL_PTR;
    *sent = 0;
    const ManagerUse use(context);
    if (!use.open()) return QUIL_ERR_NOT_INIT;
    if (length > context->spec->max_apdu) return QUIL_ERR_INVALID_ARG;
    if (context->mtu.load() == SCP_MGMT_MTU_NONE) return QUIL_ERR_NOT_INIT;
    if (buffer == nullptr) return QUIL_ERR_NULL_PTR;
    if (user >= context->spec->users) return QUIL_ERR_INVALID_ARG;
    return quil_scp_data_send(context->scp, context->users[user].scp_channel, buffer, length, sent);
}

int32_t scp_mgmt_recv(scp_mgmt_context* context, uint32_t user, uint8_t* buffer, uint32_t size,
                      uint32_t* length, uint32_t* more) {
    if (length == nullptr || more == nullptr) return QUIL_ERR_NULL_PTR;
    *length = 0;
    *more = 0;
    const ManagerUse use(context);
    if (!use.open()) return QUIL_ERR_NOT_INIT;
    if (user >= context->spec->users) return QUIL_ERR_INVALID_ARG;
    return quil_scp_data_receive(context->scp, context->users[user].scp_channel, buffer, size,
                                 length, more);
}

// Nothing waiting is answered, not fatal: a user may flush after a reset already dropped
// what its completion event announced.
int32_t scp_mgmt_apdu_flush(scp_mgmt_context* context, uint32_t user) {
    const ManagerUse use(context);
    if (!use.open()) return QUIL_ERR_NOT_INIT;
    if (user >= context->spec->users) return QUIL_ERR_INVALID_ARG;
    const int32_t flushed = quil_scp_apdu_flush(context->scp, context->users[user].scp_channel);
    if (flushed != QUIL_OK && flushed != QUIL_ERR_POOL_EMPTY)
        fatal("scp_mgmt_apdu_flush", __LINE__);
    return flushed;
}

void scp_mgmt_test_set_hooks(void (*entered)(void* context), void (*exit_waits)(void* context),
                             void* context) {
    g_hooks.context = context;
    g_hooks.entered = entered;
    g_hooks.exit_waits = exit_waits;
}
