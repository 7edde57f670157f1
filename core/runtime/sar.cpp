#include "core/runtime/sar.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "core/runtime/event_log.h"
#include "core/runtime/quil_list.h"
#include "core/runtime/rtos.h"

namespace {

constexpr uint32_t kBlockTag = 0x424C434B;     // "BLCK"
constexpr uint32_t kInstanceTag = 0x494E5354;  // "INST"

// Log lines of this module.
constexpr const char kApduNull[] = "quil_sar_segment: apdu_buf == NULL";
constexpr const char kUserHeaderNull[] = "quil_sar_segment: user_header_buf == NULL";
constexpr const char kMtuTooSmall[] =
    "quil_sar_segment: MTU size must be larger than or equal to %d bytes";
constexpr const char kPendingOutOfOrder[] = "%s: Dropped out-order_segment. [line = %d]";
constexpr const char kAssembleOutOfOrder[] = "%s: Dropped out-order_segment. [line %d]";
constexpr const char kUserBufNull[] = "quil_sar_retrieve: user_buf == NULL";
constexpr const char kNotOpened[] = "quil_sar_retrieve: Instance not opened.";
constexpr const char kSegmentsRanOut[] = "%s: NULL APDU seg node pointer [line %d].";
constexpr const char kBadSegment[] =
    "quil_sar_reassemble: Dropped segment of type %u: %u bytes received, payload %u, APDU total "
    "%u, %u bytes "
    "assembled";
constexpr const char kTooManySegments[] =
    "quil_sar_reassemble: Dropped segment: %u segments already held";
constexpr const char kTooManyApdus[] =
    "quil_sar_reassemble: Dropped APDU of %u bytes: %u APDUs already waiting";

enum class State : uint8_t { Closed = 0, Pending = 1, Assembling = 2 };

struct SegmentHeader {
    uint32_t total;
    uint32_t payload;
    uint8_t type;
};

struct SegmentNode {
    quil_list_node link;
    void* buffer;
    uint32_t payloadOffset;  // user header + segment header
    uint32_t payloadLength;  // checked against the buffer on receipt
};

struct ApduEntry {
    quil_list_node link;
    quil_list_head segments;
    uint32_t toDeliver;
    uint32_t deliveredFromFirst;
};

// Takes one of limit places; false when all are taken.
bool takePlace(std::atomic<uint32_t>& held, uint32_t limit) {
    uint32_t current = held.load(std::memory_order_relaxed);
    do {
        if (current >= limit) return false;
    } while (!held.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
    return true;
}

void putBigEndian(uint8_t* out, uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

}  // namespace

struct quil_sar_block_s {
    uint32_t tag = kBlockTag;
    quil_rtos_block_pool instancePool = nullptr;
    quil_rtos_block_pool segmentPool = nullptr;
    quil_rtos_block_pool apduPool = nullptr;
    // The pools of the real-time layer do not enforce their counts; these do.
    std::atomic<uint32_t> instancesHeld{0};
    std::atomic<uint32_t> segmentsHeld{0};
    std::atomic<uint32_t> apdusHeld{0};
};

struct quil_sar_instance_s {
    uint32_t tag = kInstanceTag;
    quil_sar_block block = nullptr;
    quil_list_head apdus{};     // complete APDUs, oldest first; under apduLock
    quil_list_head assembly{};  // segments of the APDU being assembled; receiving thread only
    std::atomic<State> state{State::Pending};
    quil_rtos_mutex apduLock = nullptr;
    std::atomic<bool> open{false};
    quil_sar_callbacks callbacks{};
    // The APDU being assembled: what its first segment announced and what has come since.
    uint32_t assemblyTotal = 0;
    uint32_t assemblyReceived = 0;
    uint32_t assemblyHeaderLength = 0;
};

namespace {

void requireBlock(quil_sar_block block, const char* function, int line) {
    if (block == nullptr || block->tag != kBlockTag)
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, function, line);
}

void requireInstance(quil_sar_instance instance, const char* function, int line) {
    if (instance == nullptr || instance->tag != kInstanceTag) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, function, line);
    }
}

// The instance's own lock and pool calls on handles it owns cannot fail but for a bug.
void requireOk(int32_t rc, const char* function, int line) {
    if (rc != QUIL_OK) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, function, line);
}

void lock(quil_sar_instance instance) {
    requireOk(quil_rtos_mutex_get(instance->apduLock, QUIL_WAIT_FOREVER), "quil_sar_lock",
              __LINE__);
}

void unlock(quil_sar_instance instance) {
    requireOk(quil_rtos_mutex_put(instance->apduLock), "quil_sar_unlock", __LINE__);
}

void freeReceived(quil_sar_instance instance, void* buffer) {
    instance->callbacks.receive_free(buffer, instance->callbacks.receive_free_context);
}

// Copies count bytes of a segment's payload, from offset on, through the owner's callbacks.
void copyPayload(const quil_sar_callbacks& cb, const SegmentNode& node, uint32_t offset,
                 uint8_t* dest, uint32_t count) {
    const uint8_t* source = nullptr;
    cb.read_pointer(node.buffer, node.payloadOffset + offset, &source, cb.read_pointer_context);
    cb.receive_copy(dest, source, count, cb.receive_copy_context);
}

void releaseNode(quil_sar_instance instance, SegmentNode* node) {
    freeReceived(instance, node->buffer);
    requireOk(quil_rtos_block_pool_put(instance->block->segmentPool, node), "quil_sar_release",
              __LINE__);
    instance->block->segmentsHeld.fetch_sub(1, std::memory_order_relaxed);
}

void releaseSegments(quil_sar_instance instance, quil_list_head* list) {
    while (auto* node = static_cast<SegmentNode*>(quil_list_get_first_data(list))) {
        quil_list_remove(&node->link);
        releaseNode(instance, node);
    }
}

// Caller holds the APDU lock.
void releaseApdu(quil_sar_instance instance, ApduEntry* entry) {
    quil_list_remove(&entry->link);
    releaseSegments(instance, &entry->segments);
    requireOk(quil_rtos_block_pool_put(instance->block->apduPool, entry), "quil_sar_release",
              __LINE__);
    instance->block->apdusHeld.fetch_sub(1, std::memory_order_relaxed);
}

void dropAssembly(quil_sar_instance instance) {
    releaseSegments(instance, &instance->assembly);
    instance->assemblyTotal = 0;
    instance->assemblyReceived = 0;
    instance->state = State::Pending;
}

SegmentHeader readSegmentHeader(quil_sar_instance instance, void* buffer,
                                uint32_t userHeaderLength) {
    const quil_sar_callbacks& cb = instance->callbacks;
    const uint8_t* source = nullptr;
    cb.read_pointer(buffer, userHeaderLength, &source, cb.read_pointer_context);
    uint8_t bytes[QUIL_SAR_SEGMENT_HEADER_LENGTH];
    cb.receive_copy(bytes, source, sizeof bytes, cb.receive_copy_context);
    return {static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                static_cast<uint32_t>(bytes[2]) << 8 | bytes[3],
            static_cast<uint32_t>(bytes[4]) << 8 | bytes[5], bytes[6]};
}

// Whether a segment of this type and payload may join the APDU being assembled (or start one).
bool fitsTheApdu(const quil_sar_instance_s& instance, const SegmentHeader& header,
                 uint32_t userHeaderLength) {
    const uint64_t received = instance.assemblyReceived;
    switch (header.type) {
        case QUIL_SAR_SEG_ONLY:
            return header.payload == header.total;
        case QUIL_SAR_SEG_FIRST:
            return header.payload < header.total;  // a last segment must follow
        default:
            break;
    }
    if (header.total != instance.assemblyTotal || userHeaderLength != instance.assemblyHeaderLength)
        return false;
    return header.type == QUIL_SAR_SEG_LAST ? received + header.payload == header.total
                                            : received + header.payload < header.total;
}

int32_t dropSegment(quil_sar_instance instance, void* segment, bool withAssembly) {
    freeReceived(instance, segment);
    if (withAssembly) dropAssembly(instance);
    return QUIL_ERR_FAILURE;
}

// A segment whose lengths disagree with its buffer or its APDU: it and the partial APDU go.
int32_t rejectSegment(quil_sar_instance instance, void* segment, uint32_t segmentLength,
                      const SegmentHeader& header) {
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_SAR, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                            kBadSegment, header.type, segmentLength, header.payload, header.total,
                            instance->assemblyReceived);
    return dropSegment(instance, segment, instance->state == State::Assembling);
}

// Appends a checked segment to the assembly list; false when the block set holds its maximum.
bool appendSegment(quil_sar_instance instance, void* segment, uint32_t userHeaderLength,
                   uint32_t payload) {
    quil_sar_block block = instance->block;
    if (!takePlace(block->segmentsHeld, QUIL_SAR_MAX_SEGMENTS)) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_SAR, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                                kTooManySegments, static_cast<unsigned>(QUIL_SAR_MAX_SEGMENTS));
        return false;
    }
    void* memory = nullptr;
    if (quil_rtos_block_pool_get(block->segmentPool, &memory, QUIL_NO_WAIT) != QUIL_OK ||
        memory == nullptr) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "quil_sar_reassemble", __LINE__);
    }
    auto* node = new (memory) SegmentNode{};
    node->buffer = segment;
    node->payloadOffset = userHeaderLength + QUIL_SAR_SEGMENT_HEADER_LENGTH;
    node->payloadLength = payload;
    quil_list_put_tail(&instance->assembly, &node->link, node);
    instance->assemblyReceived += payload;
    return true;
}

// Moves the assembled segments into a new entry of the APDU list.
int32_t completeApdu(quil_sar_instance instance, uint32_t total, uint8_t* ready, uint32_t* length) {
    quil_sar_block block = instance->block;
    if (!takePlace(block->apdusHeld, QUIL_SAR_MAX_APDUS)) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_SAR, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                                kTooManyApdus, total, static_cast<unsigned>(QUIL_SAR_MAX_APDUS));
        dropAssembly(instance);
        return QUIL_ERR_FAILURE;
    }
    void* memory = nullptr;
    if (quil_rtos_block_pool_get(block->apduPool, &memory, QUIL_NO_WAIT) != QUIL_OK ||
        memory == nullptr) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "quil_sar_reassemble", __LINE__);
    }
    auto* entry = new (memory) ApduEntry{};
    quil_list_init(&entry->segments);
    entry->toDeliver = total;
    entry->deliveredFromFirst = 0;

    lock(instance);
    quil_list_put_tail(&instance->apdus, &entry->link, entry);
    while (auto* node = static_cast<SegmentNode*>(quil_list_get_first_data(&instance->assembly))) {
        quil_list_remove(&node->link);
        quil_list_put_tail(&entry->segments, &node->link, node);
    }
    unlock(instance);

    instance->assemblyTotal = 0;
    instance->assemblyReceived = 0;
    instance->state = State::Pending;
    *ready = 1;
    *length = total;
    return QUIL_OK;
}

int32_t reassemblePending(quil_sar_instance instance, void* segment, uint32_t segmentLength,
                          const SegmentHeader& header, uint32_t userHeaderLength, uint8_t* ready,
                          uint32_t* length) {
    switch (header.type) {
        case QUIL_SAR_SEG_FIRST:
        case QUIL_SAR_SEG_ONLY:
            if (!fitsTheApdu(*instance, header, userHeaderLength)) {
                return rejectSegment(instance, segment, segmentLength, header);
            }
            instance->assemblyTotal = header.total;
            instance->assemblyReceived = 0;
            instance->assemblyHeaderLength = userHeaderLength;
            if (!appendSegment(instance, segment, userHeaderLength, header.payload)) {
                return dropSegment(instance, segment, true);
            }
            if (header.type == QUIL_SAR_SEG_ONLY)
                return completeApdu(instance, header.total, ready, length);
            instance->state = State::Assembling;
            return QUIL_OK;
        case QUIL_SAR_SEG_MIDDLE:
        case QUIL_SAR_SEG_LAST:
            freeReceived(instance, segment);
            mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_SAR, QUIL_EVENT_LEVEL_INFO, QUIL_ERR_FAILURE,
                                    kPendingOutOfOrder, "state_pending_processing", __LINE__);
            return QUIL_ERR_FAILURE;
        default:
            freeReceived(instance, segment);
            return QUIL_OK;
    }
}

int32_t reassembleAssembling(quil_sar_instance instance, void* segment, uint32_t segmentLength,
                             const SegmentHeader& header, uint32_t userHeaderLength, uint8_t* ready,
                             uint32_t* length) {
    switch (header.type) {
        case QUIL_SAR_SEG_MIDDLE:
        case QUIL_SAR_SEG_LAST:
            if (!fitsTheApdu(*instance, header, userHeaderLength)) {
                return rejectSegment(instance, segment, segmentLength, header);
            }
            if (!appendSegment(instance, segment, userHeaderLength, header.payload)) {
                return dropSegment(instance, segment, true);
            }
            if (header.type == QUIL_SAR_SEG_LAST)
                return completeApdu(instance, header.total, ready, length);
            return QUIL_OK;
        case QUIL_SAR_SEG_FIRST:
        case QUIL_SAR_SEG_ONLY:
            dropSegment(instance, segment, true);
            mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_SAR, QUIL_EVENT_LEVEL_DEBUG, QUIL_ERR_FAILURE,
                                    kAssembleOutOfOrder, "state_assemble_processing", __LINE__);
            return QUIL_ERR_FAILURE;
        default:
            freeReceived(instance, segment);
            return QUIL_OK;
    }
}

void writeOut(const quil_sar_callbacks& cb, void* buffer, uint32_t offset, const uint8_t* source,
              uint32_t count) {
    if (count == 0) return;
    uint8_t* dest = nullptr;
    cb.write_pointer(buffer, offset, &dest, cb.write_pointer_context);
    cb.transmit_copy(dest, source, count, cb.transmit_copy_context);
}

}  // namespace

int32_t quil_sar_block_create(quil_sar_block* block) {
    if (block == nullptr) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "quil_sar_block_create", __LINE__);
    auto set = std::make_unique<quil_sar_block_s>();
    requireOk(quil_rtos_block_pool_create(&set->instancePool, "sar_instance_cblk_block_pool",
                                          sizeof(quil_sar_instance_s), QUIL_SAR_MAX_INSTANCES),
              "quil_sar_block_create", __LINE__);
    requireOk(quil_rtos_block_pool_create(&set->segmentPool, "sar_apdu_seg_node_block_pool",
                                          sizeof(SegmentNode), QUIL_SAR_MAX_SEGMENTS),
              "quil_sar_block_create", __LINE__);
    requireOk(quil_rtos_block_pool_create(&set->apduPool, "sar_apdu_list_node_block_pool",
                                          sizeof(ApduEntry), QUIL_SAR_MAX_APDUS),
              "quil_sar_block_create", __LINE__);
    *block = set.release();
    return QUIL_OK;
}

void quil_sar_block_delete(quil_sar_block* block) {
    if (block == nullptr || *block == nullptr) return;
    requireBlock(*block, "quil_sar_block_delete", __LINE__);
    std::unique_ptr<quil_sar_block_s> set(*block);
    requireOk(quil_rtos_block_pool_delete(set->instancePool), "quil_sar_block_delete", __LINE__);
    requireOk(quil_rtos_block_pool_delete(set->segmentPool), "quil_sar_block_delete", __LINE__);
    requireOk(quil_rtos_block_pool_delete(set->apduPool), "quil_sar_block_delete", __LINE__);
    set->tag = 0;
    *block = nullptr;
}

int32_t quil_sar_open(quil_sar_instance* instance, quil_sar_block block,
                      const quil_sar_callbacks* callbacks) {
    requireBlock(block, "quil_sar_open", __LINE__);
    if (instance == nullptr || callbacks == nullptr || callbacks->buffer_get == nullptr ||
        callbacks->segment_out == nullptr || callbacks->receive_free == nullptr ||
        callbacks->write_pointer == nullptr || callbacks->read_pointer == nullptr ||
        callbacks->transmit_copy == nullptr || callbacks->receive_copy == nullptr ||
        !takePlace(block->instancesHeld, QUIL_SAR_MAX_INSTANCES)) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "quil_sar_open", __LINE__);
    }
    void* memory = nullptr;
    if (quil_rtos_block_pool_get(block->instancePool, &memory, QUIL_NO_WAIT) != QUIL_OK ||
        memory == nullptr) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "quil_sar_open", __LINE__);
    }
    auto* created = new (memory) quil_sar_instance_s{};
    created->block = block;
    created->callbacks = *callbacks;
    quil_list_init(&created->apdus);
    quil_list_init(&created->assembly);
    if (quil_rtos_mutex_create(&created->apduLock, "apdu_list_access_mutex", 0) != QUIL_OK) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "quil_sar_open", __LINE__);
    }
    created->state = State::Pending;
    created->open = true;
    *instance = created;
    return QUIL_OK;
}

int32_t quil_sar_close(quil_sar_instance* handle) {
    if (handle == nullptr || *handle == nullptr) return QUIL_ERR_NOT_INIT;
    quil_sar_instance instance = *handle;
    requireInstance(instance, "quil_sar_close", __LINE__);
    if (!instance->open.exchange(false)) return QUIL_ERR_NOT_INIT;
    instance->state = State::Closed;

    lock(instance);
    releaseSegments(instance, &instance->assembly);
    while (auto* entry = static_cast<ApduEntry*>(quil_list_get_first_data(&instance->apdus))) {
        releaseApdu(instance, entry);
    }
    unlock(instance);
    requireOk(quil_rtos_mutex_delete(instance->apduLock), "quil_sar_close", __LINE__);

    quil_sar_block block = instance->block;
    instance->tag = 0;
    instance->~quil_sar_instance_s();
    requireOk(quil_rtos_block_pool_put(block->instancePool, instance), "quil_sar_close", __LINE__);
    block->instancesHeld.fetch_sub(1, std::memory_order_relaxed);
    *handle = nullptr;
    return QUIL_OK;
}

int32_t quil_sar_segment(quil_sar_instance instance, const uint8_t* apdu, uint32_t apdu_length,
                         uint32_t mtu, const uint8_t* user_header, uint32_t user_header_length,
                         uint32_t* bytes_sent) {
    requireInstance(instance, "quil_sar_segment", __LINE__);
    if (bytes_sent == nullptr) return QUIL_ERR_NULL_PTR;
    *bytes_sent = 0;
    if (apdu == nullptr && apdu_length != 0) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_SAR, QUIL_EVENT_LEVEL_INFO, QUIL_ERR_NULL_PTR,
                                kApduNull);
        return QUIL_ERR_NULL_PTR;
    }
    if (user_header == nullptr) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_SAR, QUIL_EVENT_LEVEL_INFO, QUIL_ERR_NULL_PTR,
                                kUserHeaderNull);
        return QUIL_ERR_NULL_PTR;
    }
    const uint64_t overhead = uint64_t{user_header_length} + QUIL_SAR_SEGMENT_HEADER_LENGTH;
    if (mtu <= overhead) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_SAR, QUIL_EVENT_LEVEL_INFO, QUIL_ERR_INVALID_ARG,
                                kMtuTooSmall, static_cast<int>(overhead + 1));
        return QUIL_ERR_INVALID_ARG;
    }
    if (!instance->open) return QUIL_ERR_NOT_INIT;

    // The payload length field is 16 bits wide, whatever the MTU.
    const auto payloadMax =
        static_cast<uint32_t>(std::min<uint64_t>(mtu - overhead, QUIL_SAR_MAX_SEGMENT_PAYLOAD));
    const quil_sar_callbacks& cb = instance->callbacks;
    uint32_t sent = 0;
    do {
        const uint32_t payload = std::min(payloadMax, apdu_length - sent);
        const uint8_t type = apdu_length <= payloadMax       ? QUIL_SAR_SEG_ONLY
                             : sent == 0                     ? QUIL_SAR_SEG_FIRST
                             : sent + payload == apdu_length ? QUIL_SAR_SEG_LAST
                                                             : QUIL_SAR_SEG_MIDDLE;
        const auto size = static_cast<uint32_t>(overhead + payload);
        void* buffer = nullptr;
        if (cb.buffer_get(&buffer, size, cb.buffer_get_context) != QUIL_OK || buffer == nullptr)
            break;

        uint8_t header[QUIL_SAR_SEGMENT_HEADER_LENGTH] = {};
        putBigEndian(header, apdu_length, 4);
        putBigEndian(header + 4, payload, 2);
        header[6] = type;
        writeOut(cb, buffer, 0, user_header, user_header_length);
        writeOut(cb, buffer, user_header_length, header, sizeof header);
        writeOut(cb, buffer, user_header_length + QUIL_SAR_SEGMENT_HEADER_LENGTH, apdu + sent,
                 payload);
        cb.segment_out(buffer, size, cb.segment_out_context);
        sent += payload;
    } while (sent < apdu_length);
    *bytes_sent = sent;
    return QUIL_OK;
}

int32_t quil_sar_reassemble(quil_sar_instance instance, void* segment, uint32_t segment_length,
                            uint32_t user_header_length, uint8_t* apdu_ready,
                            uint32_t* apdu_length) {
    requireInstance(instance, "quil_sar_reassemble", __LINE__);
    if (apdu_ready == nullptr || apdu_length == nullptr || segment == nullptr)
        return QUIL_ERR_NULL_PTR;
    *apdu_ready = 0;
    *apdu_length = 0;
    const State state = instance->state;
    if (state == State::Closed || !instance->open) return QUIL_ERR_NOT_INIT;

    const uint64_t overhead = uint64_t{user_header_length} + QUIL_SAR_SEGMENT_HEADER_LENGTH;
    SegmentHeader header{0, 0, 0};
    if (segment_length >= overhead)
        header = readSegmentHeader(instance, segment, user_header_length);
    // A short segment carries no usable header. The payload of a segment that is kept must lie
    // within what was received; one of another type is released unread.
    const bool kept = header.type >= QUIL_SAR_SEG_FIRST && header.type <= QUIL_SAR_SEG_ONLY;
    if (segment_length < overhead || (kept && header.payload > segment_length - overhead)) {
        return rejectSegment(instance, segment, segment_length, header);
    }
    return state == State::Pending
               ? reassemblePending(instance, segment, segment_length, header, user_header_length,
                                   apdu_ready, apdu_length)
               : reassembleAssembling(instance, segment, segment_length, header, user_header_length,
                                      apdu_ready, apdu_length);
}

int32_t quil_sar_retrieve(quil_sar_instance instance, uint8_t* dest, uint32_t capacity,
                          uint32_t user_header_length, uint32_t* bytes_copied,
                          uint32_t* bytes_left) {
    requireInstance(instance, "quil_sar_retrieve", __LINE__);
    if (bytes_copied == nullptr || bytes_left == nullptr) return QUIL_ERR_NULL_PTR;
    *bytes_copied = 0;
    *bytes_left = 0;
    if (dest == nullptr) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_SAR, QUIL_EVENT_LEVEL_INFO, QUIL_ERR_NULL_PTR,
                                kUserBufNull);
        return QUIL_ERR_NULL_PTR;
    }
    if (!instance->open) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_SAR, QUIL_EVENT_LEVEL_INFO, QUIL_ERR_NOT_INIT,
                                kNotOpened);
        return QUIL_ERR_NOT_INIT;
    }
    const quil_sar_callbacks& cb = instance->callbacks;
    const uint64_t payloadOffset = uint64_t{user_header_length} + QUIL_SAR_SEGMENT_HEADER_LENGTH;

    lock(instance);
    auto* entry = static_cast<ApduEntry*>(quil_list_get_first_data(&instance->apdus));
    if (entry == nullptr) {
        unlock(instance);
        return QUIL_ERR_POOL_EMPTY;
    }
    uint32_t copied = 0;
    while (true) {
        auto* node = static_cast<SegmentNode*>(quil_list_get_first_data(&entry->segments));
        if (node == nullptr) {
            if (entry->toDeliver == 0) break;
            // Cannot happen with the checks on receipt; never read on from a broken entry.
            mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_SAR, QUIL_EVENT_LEVEL_INFO, QUIL_ERR_FAILURE,
                                    kSegmentsRanOut, "quil_sar_retrieve", __LINE__);
            releaseApdu(instance, entry);
            unlock(instance);
            *bytes_copied = copied;
            return QUIL_ERR_FAILURE;
        }
        if (node->payloadOffset != payloadOffset) {
            unlock(instance);
            return QUIL_ERR_INVALID_ARG;
        }
        const uint32_t available = node->payloadLength - entry->deliveredFromFirst;
        const uint32_t count = std::min({capacity - copied, available, entry->toDeliver});
        if (count != 0) copyPayload(cb, *node, entry->deliveredFromFirst, dest + copied, count);
        copied += count;
        entry->toDeliver -= count;
        if (count < available && entry->toDeliver != 0) {
            entry->deliveredFromFirst += count;  // the caller's buffer is full
            break;
        }
        quil_list_remove(&node->link);
        releaseNode(instance, node);
        entry->deliveredFromFirst = 0;
        if (copied == capacity || entry->toDeliver == 0) break;
    }
    *bytes_copied = copied;
    *bytes_left = entry->toDeliver;
    if (entry->toDeliver == 0) releaseApdu(instance, entry);
    unlock(instance);
    return QUIL_OK;
}

int32_t quil_sar_apdu_check(quil_sar_instance instance) {
    requireInstance(instance, "quil_sar_apdu_check", __LINE__);
    if (!instance->open) return 0;
    lock(instance);
    const bool waiting = !quil_list_is_empty(&instance->apdus);
    unlock(instance);
    return waiting ? 1 : 0;
}

int32_t quil_sar_apdu_flush(quil_sar_instance instance) {
    requireInstance(instance, "quil_sar_apdu_flush", __LINE__);
    if (!instance->open) return QUIL_ERR_NOT_INIT;
    lock(instance);
    auto* entry = static_cast<ApduEntry*>(quil_list_get_first_data(&instance->apdus));
    if (entry != nullptr) releaseApdu(instance, entry);
    unlock(instance);
    return entry != nullptr ? QUIL_OK : QUIL_ERR_POOL_EMPTY;
}

int32_t quil_sar_all_flush(quil_sar_instance instance) {
    requireInstance(instance, "quil_sar_all_flush", __LINE__);
    int32_t result = QUIL_OK;
    while (quil_sar_apdu_check(instance) == 1) {
        const int32_t flushed = quil_sar_apdu_flush(instance);
        if (flushed != QUIL_OK) {
            if (flushed != QUIL_ERR_POOL_EMPTY) result = flushed;
            break;
        }
    }
    if (instance->open) dropAssembly(instance);
    return result;
}
