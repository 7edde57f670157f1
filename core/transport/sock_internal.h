// Pieces of the socket layer shared by its files.
#pragma once

#include "core/runtime/quil_result.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "core/transport/sock.h"

QUIL_NODISCARD int32_t quil_sock_error_from_gai(int gai_error, int saved_errno);

namespace vorna::transport {

// One use of a socket handle: holds its descriptor open while a call runs. A close during
// the call shuts the descriptor down (waking the call) and frees it when the last use ends.
class SocketUse {
public:
    explicit SocketUse(quil_socket socket);
    ~SocketUse();
    SocketUse(const SocketUse&) = delete;
    SocketUse& operator=(const SocketUse&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // True when the socket was closed while this use was running.
    bool closedMeanwhile() const;
    // True when a datagram socket's receiving side was shut down. Here that wakes a receive
    // blocked on it with nothing read, which the receive reports as interrupted, as it does
    // for a close (the blocked receive of a closed socket fails so on Windows Sockets), and
    // not as an empty datagram.
    bool shutForReading() const;
    // Records that a datagram socket's receiving side is being shut down.
    void markShutForReading();

private:
    uint32_t index_ = 0;
    int fd_ = -1;
};

// Makes a blocking system call on the use's socket again for as long as a handled signal
// cuts it short (EINTR), where Windows Sockets goes on: only a close meanwhile ends it so.
// The last call's result, errno as that call left it.
template <typename Call>
auto callOnThroughSignals(const SocketUse& use, Call call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
        if (use.closedMeanwhile()) {
            errno = EINTR;
            return result;
        }
    }
}

// A new handle for an open descriptor; QUIL_INVALID_SOCKET (descriptor closed) when the
// table is full.
quil_socket registerDescriptor(int fd);
// Marks the handle closed: 0, or the Windows Sockets code (10038 for no such socket).
int32_t closeHandle(quil_socket socket);

// Windows-layout socket address to the system's, and back. False for another family or a
// length too short for it.
bool toSystemAddress(const quil_sockaddr* address, int32_t length, sockaddr_storage* out,
                     socklen_t* out_len);
void fromSystemAddress(const sockaddr_storage& address, quil_sockaddr* out, int32_t* out_len);

int systemFamily(int32_t family);

// For tests: called on the select thread once a pass's poll has found ready sockets, before
// their callbacks run and without the registrations locked, so a test can change them in
// between. Null removes it.
void setSocketsReadyHook(void (*hook)(void* context), void* context);

}  // namespace vorna::transport
