// The socket handle table. A handle is (generation << 12) | slot, so a closed handle never
// names the next socket that lands on the same slot or descriptor number.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "core/transport/sock_internal.h"

namespace vorna::transport {
namespace {

constexpr uint32_t kSlotBits = 12;
constexpr uint32_t kSlots = 1u << kSlotBits;
constexpr uint32_t kGenerationMask = (1u << (31 - kSlotBits)) - 1;  // handles stay positive ints

struct Slot {
    int fd = -1;
    uint32_t generation = 1;
    uint32_t uses = 0;
    bool closing = false;
    bool shut_for_reading = false;  // a datagram socket, by quil_sock_shutdown
};

struct HandleTable {
    std::mutex mutex;
    std::vector<Slot> slots = std::vector<Slot>(kSlots);
    std::vector<uint32_t> free;
    uint32_t next_unused = 0;
};

// Made as the library loads, so destroyed after the client an application left running, which
// the process's end stops (closing its sockets here) and which is made at the first init.
HandleTable g_table;

HandleTable& table() {
    return g_table;
}

bool decode(quil_socket socket, uint32_t* index, uint32_t* generation) {
    if (socket == static_cast<quil_socket>(QUIL_INVALID_SOCKET) || socket > 0x7FFFFFFFu)
        return false;
    *index = static_cast<uint32_t>(socket) & (kSlots - 1);
    *generation = static_cast<uint32_t>(socket) >> kSlotBits;
    return true;
}

// Caller holds the table lock; the slot's last use has ended.
int releaseSlot(HandleTable& t, uint32_t index) {
    Slot& slot = t.slots[index];
    int rc = ::close(slot.fd);
    int error = rc == 0 ? 0 : errno;
    slot.fd = -1;
    slot.closing = false;
    slot.shut_for_reading = false;
    slot.generation = (slot.generation % kGenerationMask) + 1;
    t.free.push_back(index);
    return error == EINTR ? 0 : error;  // after EINTR the descriptor is gone on Linux
}

Slot* liveSlot(HandleTable& t, quil_socket socket, uint32_t* index) {
    uint32_t generation = 0;
    if (!decode(socket, index, &generation)) return nullptr;
    Slot& slot = t.slots[*index];
    if (slot.fd < 0 || slot.closing || slot.generation != generation) return nullptr;
    return &slot;
}

}  // namespace

SocketUse::SocketUse(quil_socket socket) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    Slot* slot = liveSlot(t, socket, &index_);
    if (slot == nullptr) return;
    ++slot->uses;
    fd_ = slot->fd;
}

SocketUse::~SocketUse() {
    if (fd_ < 0) return;
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    Slot& slot = t.slots[index_];
    if (--slot.uses == 0 && slot.closing) releaseSlot(t, index_);
}

bool SocketUse::closedMeanwhile() const {
    if (fd_ < 0) return false;
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.slots[index_].closing;
}

bool SocketUse::shutForReading() const {
    if (fd_ < 0) return false;
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.slots[index_].shut_for_reading;
}

void SocketUse::markShutForReading() {
    if (fd_ < 0) return;
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.slots[index_].shut_for_reading = true;
}

quil_socket registerDescriptor(int fd) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    uint32_t index = 0;
    if (!t.free.empty()) {
        index = t.free.back();
        t.free.pop_back();
    } else if (t.next_unused < kSlots) {
        index = t.next_unused++;
    } else {
        ::close(fd);
        return static_cast<quil_socket>(QUIL_INVALID_SOCKET);
    }
    Slot& slot = t.slots[index];
    slot.fd = fd;
    slot.uses = 0;
    slot.closing = false;
    slot.shut_for_reading = false;
    return (static_cast<quil_socket>(slot.generation) << kSlotBits) | index;
}

int32_t closeHandle(quil_socket socket) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    uint32_t index = 0;
    Slot* slot = liveSlot(t, socket, &index);
    if (slot == nullptr) return QUIL_WSAENOTSOCK;
    slot->closing = true;
    if (slot->uses == 0) return quil_sock_error_from_errno(releaseSlot(t, index));
    // Threads still blocked on it: wake them; the last one out closes the descriptor.
    ::shutdown(slot->fd, SHUT_RDWR);
    return 0;
}

}  // namespace vorna::transport
