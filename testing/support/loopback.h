// Loopback TCP helpers for tests and benchmarks that start local peers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorna::testing {

namespace loopback_detail {
inline sockaddr_in address(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline uint16_t bound_port(int fd) {
    sockaddr_in address = loopback_detail::address(0);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}
}  // namespace loopback_detail

// A loopback port that was free a moment ago, for peers that cannot report the port they
// bound themselves.
inline uint16_t free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    uint16_t port = loopback_detail::bound_port(fd);
    close(fd);
    return port;
}

// Loopback ports, no two alike, that were free a moment ago. They are held bound together
// while they are chosen: chosen one by one, a port let go may be handed out again at once,
// and a peer told to listen twice on one port serves both from one listener.
template <size_t N>
std::array<uint16_t, N> free_loopback_ports() {
    std::array<int, N> sockets{};
    std::array<uint16_t, N> ports{};
    for (size_t i = 0; i < N; ++i) {
        sockets[i] = socket(AF_INET, SOCK_STREAM, 0);
        ports[i] = loopback_detail::bound_port(sockets[i]);
    }
    for (int fd : sockets) close(fd);
    return ports;
}

// A loopback port that refuses connections for as long as this lives: its socket is bound and
// never listens, so no server of a test running beside this one can take the port meanwhile,
// as it can take a port from free_loopback_port().
class ClosedLoopbackPort {
public:
    ClosedLoopbackPort()
        : fd_(socket(AF_INET, SOCK_STREAM, 0)), port_(loopback_detail::bound_port(fd_)) {}
    ~ClosedLoopbackPort() { close(fd_); }
    ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
    ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;

    uint16_t port() const { return port_; }

private:
    int fd_;
    uint16_t port_;
};

// A TCP socket listening on a free loopback port; the port it got goes to `port`.
inline int listen_loopback(int backlog, uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    *port = loopback_detail::bound_port(fd);
    listen(fd, backlog);
    return fd;
}

// True when something accepts TCP connections on the loopback port.
inline bool port_accepts(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback_detail::address(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

}  // namespace vorna::testing
