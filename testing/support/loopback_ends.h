// Both ends of a loopback TCP connection this process holds, found among its descriptors: a
// test or fuzz program whose peer hides its sockets can still set options on them (no delay
// of small writes, an abortive close) or ask what waits in them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace vorna::testing {

struct LoopbackEnds {
    int client = -1;  // the descriptor connected to `port`
    int server = -1;  // the descriptor bound to `port` and connected
};

inline uint16_t portOfAddress(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return 0;
}

// The connection to the listening `port`; -1 for an end not found.
inline LoopbackEnds findLoopbackEnds(uint16_t port) {
    LoopbackEnds ends;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage local{}, remote{};
        socklen_t local_length = sizeof local, remote_length = sizeof remote;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0) {
            continue;
        }
        if (portOfAddress(remote) == port) ends.client = fd;
        if (portOfAddress(local) == port) ends.server = fd;
    }
    return ends;
}

}  // namespace vorna::testing
