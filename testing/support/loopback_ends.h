// Both ends of a loopback TCP connection that this process holds (a client's socket and the
// test peer's), found by the peer's port among the process's descriptors, and what is on its
// way between them: for tests that must act only once bytes sent have arrived, or once a
// reader waits with nothing left to read.
#pragma once

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "testing/support/blocked_threads.h"

namespace vorna::testing {

struct LoopbackEnds {
    int client = -1;  // the descriptor connected to the port
    int server = -1;  // the descriptor bound to it (the accepted connection)
};

namespace loopback_ends_detail {
inline uint16_t portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return 0;
}
}  // namespace loopback_ends_detail

// The ends of the connection to `port`; -1 for an end this process does not hold.
inline LoopbackEnds findLoopbackEnds(uint16_t port) {
    LoopbackEnds ends;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage local{}, remote{};
        socklen_t localLength = sizeof local, remoteLength = sizeof remote;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
            continue;
        }
        if (loopback_ends_detail::portOf(remote) == port) ends.client = fd;
        if (loopback_ends_detail::portOf(local) == port) ends.server = fd;
    }
    return ends;
}

// Turns off the delay of small writes at both ends of the connection to `port`: without it a
// peer's short answer waits for the TCP acknowledgement that the other end delays.
inline void sendSmallWritesAtOnce(uint16_t port) {
    const LoopbackEnds ends = findLoopbackEnds(port);
    const int on = 1;
    for (int fd : {ends.client, ends.server}) {
        if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
}

// Bytes that arrived at `fd` and were not read; -1 when that cannot be told.
inline int unreadBytes(int fd) {
    int unread = 0;
    return ioctl(fd, FIONREAD, &unread) == 0 ? unread : -1;
}

// Bytes written to `fd` that the other end has not acknowledged; -1 when that cannot be told.
inline int unsentBytes(int fd) {
    int unsent = 0;
    return ioctl(fd, SIOCOUTQ, &unsent) == 0 ? unsent : -1;
}

// Whether `thread` waits for its sockets in epoll with no byte on its way to the client end:
// the client has read all the peer sent, so it waits for something the peer has not written.
inline bool waitsWithNothingOnItsWay(pid_t thread, const LoopbackEnds& ends) {
    if (ends.client < 0 || ends.server < 0) return false;
    if (!threadWaitsIn(thread, SYS_epoll_wait) && !threadWaitsIn(thread, SYS_epoll_pwait)) {
        return false;
    }
    return unreadBytes(ends.client) == 0 && unsentBytes(ends.server) == 0;
}

}  // namespace vorna::testing
