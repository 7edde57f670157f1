#include "core/transport/packet_list.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/runtime/event_log.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"

struct vorna_data_list_s {
    const char* name;
    quil_rtos_mutex mutex;
    quil_list_head head;
    uint32_t count;  // changed under the mutex only (setCount), read also without it
    uint32_t capacity;
    // Node pool: capacity + 1 nodes (a put takes its node before it knows the list is full).
    vorna_data_retrans_entry* nodes;
    vorna_data_retrans_entry** free_nodes;
    uint32_t free_count;
};

#define LIST_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_VORNA_DATA, level, code, __VA_ARGS__)

namespace {

constexpr uint32_t kMaxRun = 255;
constexpr uint32_t kDumpPerLine = 12;

vorna_data_release_function g_release = nullptr;

void check(bool condition, const char* operation) {
    if (!condition) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, operation, __LINE__);
}

void lock(vorna_data_list list) {
    check(quil_rtos_mutex_get(list->mutex, QUIL_WAIT_FOREVER) == QUIL_OK, list->name);
}

void unlock(vorna_data_list list) {
    check(quil_rtos_mutex_put(list->mutex) == QUIL_OK, list->name);
}

// The entry count as the size queries read it without the mutex: the transmit pass asks for a
// reliable row's retransmit list size several times per row, and a locked read's value was
// no more current once returned.
std::atomic_ref<uint32_t> countOf(vorna_data_list list) {
    return std::atomic_ref<uint32_t>(list->count);
}

void setCount(vorna_data_list list, uint32_t count) {
    countOf(list).store(count, std::memory_order_release);
}

int32_t release(quil_desc* packet) {
    check(g_release != nullptr, "vorna_data_list release");
    return g_release(packet);
}

vorna_data_list createList(const char* name, uint32_t capacity) {
    auto* list = static_cast<vorna_data_list_s*>(calloc(1, sizeof(vorna_data_list_s)));
    check(list != nullptr, name);
    list->name = name;
    list->capacity = capacity;
    list->nodes = static_cast<vorna_data_retrans_entry*>(
        calloc(capacity + 1, sizeof(vorna_data_retrans_entry)));
    list->free_nodes = static_cast<vorna_data_retrans_entry**>(
        calloc(capacity + 1, sizeof(vorna_data_retrans_entry*)));
    check(list->nodes != nullptr && list->free_nodes != nullptr, name);
    for (uint32_t i = 0; i <= capacity; ++i) list->free_nodes[i] = &list->nodes[i];
    list->free_count = capacity + 1;
    quil_list_init(&list->head);
    check(quil_rtos_mutex_create(&list->mutex, name, 0) == QUIL_OK, name);
    return list;
}

void destroyList(vorna_data_list list) {
    if (list == nullptr) return;
    check(quil_rtos_mutex_delete(list->mutex) == QUIL_OK, list->name);
    free(list->free_nodes);
    free(list->nodes);
    free(list);
}

vorna_data_retrans_entry* takeNode(vorna_data_list list) {
    check(list->free_count > 0, list->name);
    vorna_data_retrans_entry* node = list->free_nodes[--list->free_count];
    *node = {};
    return node;
}

void giveNode(vorna_data_list list, vorna_data_retrans_entry* node) {
    list->free_nodes[list->free_count++] = node;
}

vorna_data_retrans_entry* entryOf(quil_list_node* node) {
    return node != nullptr ? static_cast<vorna_data_retrans_entry*>(node->data) : nullptr;
}

vorna_data_retrans_entry* firstEntry(vorna_data_list list) {
    return entryOf(quil_list_get_first(&list->head));
}

vorna_data_retrans_entry* nextEntry(vorna_data_list list, vorna_data_retrans_entry* entry) {
    return entryOf(quil_list_get_next(&list->head, &entry->link));
}

void unlinkEntry(vorna_data_list list, vorna_data_retrans_entry* entry) {
    quil_list_remove(&entry->link);
    setCount(list, list->count - 1);
    giveNode(list, entry);
}

int32_t flushList(vorna_data_list list, const char* failure_text) {
    lock(list);
    while (vorna_data_retrans_entry* entry = firstEntry(list)) {
        int32_t rc = release(entry->packet);
        if (rc != QUIL_OK) LIST_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "%s", failure_text);
        unlinkEntry(list, entry);
    }
    setCount(list, 0);
    unlock(list);
    return QUIL_OK;
}

void dumpList(vorna_data_list list) {
    lock(list);
    if (quil_list_is_empty(&list->head)) {
        LIST_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "--> empty");
        unlock(list);
        return;
    }
    char line[160] = "-->";
    uint32_t on_line = 0;
    for (vorna_data_retrans_entry* e = firstEntry(list); e != nullptr; e = nextEntry(list, e)) {
        size_t used = strlen(line);
        snprintf(line + used, sizeof line - used, " %d", e->seq);
        if (++on_line == kDumpPerLine) {
            LIST_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "%s", line);
            snprintf(line, sizeof line, "   ");
            on_line = 0;
        }
    }
    if (on_line != 0) LIST_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "%s", line);
    unlock(list);
}

bool insideWindow(uint16_t seq, uint16_t lo, uint16_t hi) {
    if (hi < lo) return seq >= lo || seq < hi;
    return lo <= seq && seq < hi;
}

// Gives back a packet the reorder list does not keep.
void dropNewPacket(vorna_data_list list, vorna_data_retrans_entry* node) {
    int32_t rc = release(node->packet);
    if (rc != QUIL_OK) {
        LIST_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "list_reorder_put: Failed to free a descriptor!");
    }
    giveNode(list, node);
}

uint8_t limitRun(uint32_t run, const char* which) {
    if (run <= kMaxRun) return static_cast<uint8_t>(run);
    LIST_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
             "ERROR: Detected a large packet-run (%s run = %d). Limiting it to %d!", which, run,
             kMaxRun);
    return kMaxRun;
}

}  // namespace

void vorna_data_list_init(vorna_data_release_function release_function) {
    check(release_function != nullptr, "vorna_data_list_init");
    g_release = release_function;
}

// ---- reorder list -------------------------------------------------------------------

int32_t vorna_data_list_reorder_create(vorna_data_list* slot, uint32_t capacity) {
    check(slot != nullptr, "vorna_data_list_reorder_create");
    if (*slot != nullptr) {
        LIST_LOG(QUIL_EVENT_LEVEL_ERROR, 0,
                 "Can not create another reordering list because one already exist!");
        return QUIL_OK;
    }
    *slot = createList("vorna_data_reorder_list", capacity);
    return QUIL_OK;
}

void vorna_data_list_reorder_destroy(vorna_data_list list) {
    destroyList(list);
}

int32_t vorna_data_list_reorder_put(vorna_data_list list, uint16_t seq, uint16_t lo, uint16_t hi,
                                    quil_desc* packet) {
    check(list != nullptr && packet != nullptr, "vorna_data_list_reorder_put");
    if (!insideWindow(seq, lo, hi)) {
        LIST_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                 "list_reorder_put: Discarding datagram %d because it isn't in Rx window (%d:%d)!",
                 seq, lo, hi);
        return QUIL_OK;
    }
    lock(list);
    vorna_data_retrans_entry* node = takeNode(list);
    node->seq = seq;
    node->packet = packet;
    const bool from_head = seq >= lo;  // before the wrap: search from the head
    vorna_data_retrans_entry* at =
        from_head ? firstEntry(list) : entryOf(quil_list_get_last(&list->head));
    for (; at != nullptr; at = from_head ? nextEntry(list, at)
                                         : entryOf(quil_list_get_prev(&list->head, &at->link))) {
        if (list->count >= list->capacity) {
            dropNewPacket(list, node);
            unlock(list);
            return QUIL_ERR_NO_ROOM;
        }
        if (at->seq == seq) {  // duplicate
            dropNewPacket(list, node);
            unlock(list);
            return QUIL_OK;
        }
        if (from_head && (at->seq > seq || at->seq < lo)) {
            quil_list_insert_before(&at->link, &node->link, node);
            break;
        }
        if (!from_head && (at->seq < seq || at->seq > hi)) {
            quil_list_insert_after(&at->link, &node->link, node);
            break;
        }
    }
    if (at == nullptr) {
        if (from_head) {
            quil_list_put_tail(&list->head, &node->link, node);
        } else {
            quil_list_put_head(&list->head, &node->link, node);
        }
    }
    setCount(list, list->count + 1);
    unlock(list);
    return QUIL_OK;
}

int32_t vorna_data_list_reorder_get(vorna_data_list list, uint16_t seq, quil_desc** packet) {
    check(list != nullptr && packet != nullptr, "vorna_data_list_reorder_get");
    *packet = nullptr;
    lock(list);
    vorna_data_retrans_entry* first = firstEntry(list);
    int32_t result = QUIL_ERR_POOL_EMPTY;
    if (first != nullptr && first->seq != seq) result = QUIL_ERR_NO_DEVICE;
    if (first != nullptr && first->seq == seq) {
        *packet = first->packet;
        unlinkEntry(list, first);
        result = QUIL_OK;
    }
    unlock(list);
    return result;
}

int32_t vorna_data_list_reorder_get_pkt_runs(vorna_data_list list, uint16_t ack, bool all_pairs,
                                             uint8_t* buffer, uint32_t* size) {
    check(list != nullptr && buffer != nullptr && size != nullptr,
          "vorna_data_list_reorder_get_pkt_runs");
    const uint32_t room = *size;
    uint32_t written = 0;
    lock(list);
    uint16_t cursor = static_cast<uint16_t>(ack + 1);
    vorna_data_retrans_entry* entry = firstEntry(list);
    while (entry != nullptr) {
        if (entry->seq == ack) {
            LIST_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                     "ERROR: Detected datagram with seq-num == ack-num in the reordering list "
                     "(seq-num=%u)!",
                     static_cast<unsigned>(ack));
            unlock(list);
            *size = 0;
            return QUIL_ERR_FAILURE;
        }
        const uint32_t missing = static_cast<uint16_t>(entry->seq - cursor);
        cursor = entry->seq;
        uint32_t arrived = 0;
        while (entry != nullptr && entry->seq == cursor) {
            arrived++;
            cursor++;
            entry = nextEntry(list, entry);
        }
        if (written + 2 > room) break;
        buffer[written++] = limitRun(missing, "missing");
        buffer[written++] = limitRun(arrived, "arrived");
        if (!all_pairs) break;
    }
    unlock(list);
    *size = written;
    return QUIL_OK;
}

int32_t vorna_data_list_reorder_flush(vorna_data_list list) {
    check(list != nullptr, "vorna_data_list_reorder_flush");
    return flushList(list, "list_reorder_flush: Failed to free a descriptor!");
}

void vorna_data_list_reorder_debug_dump(vorna_data_list list) {
    check(list != nullptr, "vorna_data_list_reorder_debug_dump");
    dumpList(list);
}

uint32_t vorna_data_list_reorder_size(vorna_data_list list) {
    check(list != nullptr, "vorna_data_list_reorder_size");
    return countOf(list).load(std::memory_order_acquire);
}

// ---- retransmit list ----------------------------------------------------------------

int32_t vorna_data_list_retrans_create(vorna_data_list* list, uint32_t capacity) {
    check(list != nullptr, "vorna_data_list_retrans_create");
    *list = createList("vorna_data_retrans_list", capacity);
    return QUIL_OK;
}

void vorna_data_list_retrans_destroy(vorna_data_list list) {
    destroyList(list);
}

int32_t vorna_data_list_retrans_put(vorna_data_list list, uint16_t seq, quil_desc* packet,
                                    uint8_t* was_empty) {
    check(list != nullptr && packet != nullptr && was_empty != nullptr,
          "vorna_data_list_retrans_put");
    *was_empty = 0;
    lock(list);
    if (list->count >= list->capacity) {
        unlock(list);
        return QUIL_ERR_NO_ROOM;
    }
    *was_empty = list->count == 0 ? 1 : 0;
    vorna_data_retrans_entry* entry = takeNode(list);
    entry->seq = seq;
    entry->packet = packet;
    entry->fast_retransmit_eligible = 1;
    entry->last_send_time = quil_rtos_tick_count();
    quil_list_put_tail(&list->head, &entry->link, entry);
    setCount(list, list->count + 1);
    unlock(list);
    return QUIL_OK;
}

int32_t vorna_data_list_retrans_get(vorna_data_list list, quil_desc** packet) {
    check(list != nullptr && packet != nullptr, "vorna_data_list_retrans_get");
    *packet = nullptr;
    lock(list);
    vorna_data_retrans_entry* first = firstEntry(list);
    if (first != nullptr) {
        *packet = first->packet;
        unlinkEntry(list, first);
    }
    unlock(list);
    return first != nullptr ? QUIL_OK : QUIL_ERR_POOL_EMPTY;
}

namespace {

vorna_data_retrans_entry* findSeq(vorna_data_list list, uint16_t seq) {
    for (vorna_data_retrans_entry* e = firstEntry(list); e != nullptr; e = nextEntry(list, e)) {
        if (e->seq == seq) return e;
    }
    return nullptr;
}

}  // namespace

int32_t vorna_data_list_retrans_get_seq_num(vorna_data_list list, uint16_t seq,
                                            quil_desc** packet) {
    check(list != nullptr && packet != nullptr, "vorna_data_list_retrans_get_seq_num");
    *packet = nullptr;
    lock(list);
    vorna_data_retrans_entry* entry = findSeq(list, seq);
    if (entry != nullptr) {
        *packet = entry->packet;
        unlinkEntry(list, entry);
    }
    unlock(list);
    return entry != nullptr ? QUIL_OK : QUIL_ERR_NO_DEVICE;
}

int32_t vorna_data_list_retrans_mark_as_received(vorna_data_list list, uint16_t seq) {
    check(list != nullptr, "vorna_data_list_retrans_mark_as_received");
    lock(list);
    vorna_data_retrans_entry* entry = findSeq(list, seq);
    if (entry != nullptr) entry->acknowledged = 1;
    unlock(list);
    return entry != nullptr ? QUIL_OK : QUIL_ERR_NO_DEVICE;
}

uint32_t vorna_data_list_retrans_size(vorna_data_list list) {
    check(list != nullptr, "vorna_data_list_retrans_size");
    return countOf(list).load(std::memory_order_acquire);
}

void vorna_data_list_retrans_traverse_start(vorna_data_list list,
                                            vorna_data_retrans_entry** entry) {
    check(list != nullptr && entry != nullptr, "vorna_data_list_retrans_traverse_start");
    lock(list);
    *entry = firstEntry(list);
}

void vorna_data_list_retrans_traverse_next(vorna_data_list list, vorna_data_retrans_entry** entry) {
    check(list != nullptr && entry != nullptr && *entry != nullptr,
          "vorna_data_list_retrans_traverse_next");
    *entry = nextEntry(list, *entry);
}

int32_t vorna_data_list_retrans_traverse_remove(vorna_data_list list,
                                                vorna_data_retrans_entry** entry) {
    check(list != nullptr && entry != nullptr && *entry != nullptr,
          "vorna_data_list_retrans_traverse_remove");
    vorna_data_retrans_entry* current = *entry;
    *entry = nextEntry(list, current);
    const int32_t rc = release(current->packet);
    if (rc != QUIL_OK) {
        LIST_LOG(QUIL_EVENT_LEVEL_ERROR, rc,
                 "list_retrans_traverse_remove: Failed to free a descriptor!");
    }
    unlinkEntry(list, current);
    return rc;
}

void vorna_data_list_retrans_traverse_stop(vorna_data_list list) {
    check(list != nullptr, "vorna_data_list_retrans_traverse_stop");
    unlock(list);
}

int32_t vorna_data_list_retrans_flush(vorna_data_list list) {
    check(list != nullptr, "vorna_data_list_retrans_flush");
    return flushList(list, "list_retrans_flush: Failed to free a descriptor!");
}

void vorna_data_list_retrans_debug_dump(vorna_data_list list) {
    check(list != nullptr, "vorna_data_list_retrans_debug_dump");
    dumpList(list);
}
