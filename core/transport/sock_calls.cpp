// The plain socket wrappers: each returns 0 or the Windows Sockets code of the failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/runtime/quil_result.h"
#include "core/runtime/rtos_clock.h"
#include "core/transport/sock_internal.h"

namespace vorna::transport {

int systemFamily(int32_t family) {
    switch (family) {
        case QUIL_AF_INET:
            return AF_INET;
        case QUIL_AF_INET6:
            return AF_INET6;
        case QUIL_AF_UNSPEC:
            return AF_UNSPEC;
        default:
            return -1;
    }
}

bool toSystemAddress(const quil_sockaddr* address, int32_t length, sockaddr_storage* out,
                     socklen_t* out_len) {
    if (address == nullptr) return false;
    std::memset(out, 0, sizeof *out);
    if (address->family == QUIL_AF_INET && length >= static_cast<int32_t>(QUIL_SOCKADDR_IN_LEN)) {
        std::memcpy(out, address, sizeof(sockaddr_in));
        out->ss_family = AF_INET;
        *out_len = sizeof(sockaddr_in);
        return true;
    }
    if (address->family == QUIL_AF_INET6 && length >= static_cast<int32_t>(QUIL_SOCKADDR_IN6_LEN)) {
        std::memcpy(out, address, sizeof(sockaddr_in6));
        out->ss_family = AF_INET6;
        *out_len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

void fromSystemAddress(const sockaddr_storage& address, quil_sockaddr* out, int32_t* out_len) {
    std::memset(out, 0, sizeof *out);
    if (address.ss_family == AF_INET) {
        std::memcpy(out, &address, sizeof(sockaddr_in));
        out->family = QUIL_AF_INET;
        *out_len = QUIL_SOCKADDR_IN_LEN;
    } else if (address.ss_family == AF_INET6) {
        std::memcpy(out, &address, sizeof(sockaddr_in6));
        out->family = QUIL_AF_INET6;
        *out_len = QUIL_SOCKADDR_IN6_LEN;
    } else {
        *out_len = 0;
    }
}

}  // namespace vorna::transport

using vorna::transport::SocketUse;

namespace {

int32_t lastError() {
    return quil_sock_error_from_errno(errno);
}

// A blocking call that a close cut short reads as interrupted, not as end of stream.
int32_t finish(const SocketUse& use, int32_t code) {
    return use.closedMeanwhile() ? QUIL_WSAEINTR : code;
}

}  // namespace

int32_t quil_sock_bind(quil_socket socket, const quil_sockaddr* address, int32_t address_len) {
    SocketUse use(socket);
    if (!use.valid()) return QUIL_WSAENOTSOCK;
    sockaddr_storage sa;
    socklen_t len = 0;
    if (!vorna::transport::toSystemAddress(address, address_len, &sa, &len)) return QUIL_WSAEFAULT;
    return ::bind(use.fd(), reinterpret_cast<sockaddr*>(&sa), len) == 0 ? 0 : lastError();
}

namespace {

// A blocking connect that a handled signal cut short goes on in the system: its outcome, as
// errno would have told it. A close meanwhile shuts the socket down, which ends the wait.
int awaitConnect(int fd) {
    pollfd ready{fd, POLLOUT, 0};
    while (::poll(&ready, 1, -1) < 0) {
        if (errno != EINTR) return errno;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

}  // namespace

int32_t quil_sock_connect(quil_socket socket, const quil_sockaddr* address, int32_t address_len) {
    SocketUse use(socket);
    if (!use.valid()) return QUIL_WSAENOTSOCK;
    sockaddr_storage sa;
    socklen_t len = 0;
    if (!vorna::transport::toSystemAddress(address, address_len, &sa, &len)) return QUIL_WSAEFAULT;
    if (::connect(use.fd(), reinterpret_cast<sockaddr*>(&sa), len) == 0) return 0;
    int error = errno;
    if (error == EINTR && !use.closedMeanwhile()) {
        error = awaitConnect(use.fd());
        if (error == 0 && !use.closedMeanwhile()) return 0;
    }
    int32_t code = quil_sock_error_from_errno(error);
    // A non-blocking connect under way reads as "would block", as Windows Sockets says it.
    return finish(use, code == QUIL_WSAEINPROGRESS ? QUIL_WSAEWOULDBLOCK : code);
}

int32_t quil_sock_listen(quil_socket socket, int32_t backlog) {
    SocketUse use(socket);
    if (!use.valid()) return QUIL_WSAENOTSOCK;
    return ::listen(use.fd(), backlog) == 0 ? 0 : lastError();
}

int32_t quil_sock_ioctl(quil_socket socket, uint32_t command, uint32_t* argument) {
    SocketUse use(socket);
    if (!use.valid()) return QUIL_WSAENOTSOCK;
    if (argument == nullptr) return QUIL_WSAEFAULT;
    int value = static_cast<int>(*argument);
    if (command != QUIL_FIONBIO && command != QUIL_FIONREAD) return QUIL_WSAEINVAL;
    if (::ioctl(use.fd(), command, &value) != 0) return lastError();
    *argument = static_cast<uint32_t>(value);
    return 0;
}

int32_t quil_sock_setsockopt(quil_socket socket, int32_t level, int32_t name, const void* value,
                             int32_t length) {
    SocketUse use(socket);
    if (!use.valid()) return QUIL_WSAENOTSOCK;
    if (length < 0) return QUIL_WSAEFAULT;
    return ::setsockopt(use.fd(), level, name, value, static_cast<socklen_t>(length)) == 0
               ? 0
               : lastError();
}

int32_t quil_sock_getsockopt(quil_socket socket, int32_t level, int32_t name, void* value,
                             int32_t* length) {
    SocketUse use(socket);
    if (!use.valid()) return QUIL_WSAENOTSOCK;
    if (length == nullptr || *length < 0) return QUIL_WSAEFAULT;
    socklen_t len = static_cast<socklen_t>(*length);
    if (::getsockopt(use.fd(), level, name, value, &len) != 0) return lastError();
    if (level == SOL_SOCKET && name == SO_ERROR && len == sizeof(int)) {
        int error = 0;
        std::memcpy(&error, value, sizeof error);
        error = quil_sock_error_from_errno(error);
        std::memcpy(value, &error, sizeof error);
    }
    *length = static_cast<int32_t>(len);
    return 0;
}

int32_t quil_sock_shutdown(quil_socket socket, int32_t how) {
    SocketUse use(socket);
    if (!use.valid()) return QUIL_WSAENOTSOCK;
    static_assert(int{QUIL_SD_RECEIVE} == int{SHUT_RD} && int{QUIL_SD_SEND} == int{SHUT_WR} &&
                  int{QUIL_SD_BOTH} == int{SHUT_RDWR});
    int type = 0;
    socklen_t type_length = sizeof type;
    // A direction shutdown refuses leaves the receiving side open.
    if ((how == QUIL_SD_RECEIVE || how == QUIL_SD_BOTH) &&
        ::getsockopt(use.fd(), SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 &&
        type == SOCK_DGRAM) {
        use.markShutForReading();
    }
    return ::shutdown(use.fd(), how) == 0 ? 0 : lastError();
}

int32_t quil_sock_recv(quil_socket socket, void* buffer, int32_t length, int32_t flags,
                       int32_t* received) {
    SocketUse use(socket);
    if (!use.valid()) return QUIL_WSAENOTSOCK;
    if (received == nullptr || length < 0 || (buffer == nullptr && length > 0))
        return QUIL_WSAEFAULT;
    const ssize_t n = vorna::transport::callOnThroughSignals(
        use, [&] { return ::recv(use.fd(), buffer, static_cast<size_t>(length), flags); });
    if (n < 0) return finish(use, lastError());
    if (use.closedMeanwhile() || (n == 0 && use.shutForReading())) return QUIL_WSAEINTR;
    *received = static_cast<int32_t>(n);
    return 0;
}

int32_t quil_sock_recvfrom(quil_socket socket, void* buffer, int32_t length, int32_t flags,
                           int32_t* received, quil_sockaddr* from, int32_t* from_len) {
    SocketUse use(socket);
    if (!use.valid()) return QUIL_WSAENOTSOCK;
    if (received == nullptr || length < 0 || (buffer == nullptr && length > 0))
        return QUIL_WSAEFAULT;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    const ssize_t n = vorna::transport::callOnThroughSignals(use, [&] {
        len = sizeof sa;
        return ::recvfrom(use.fd(), buffer, static_cast<size_t>(length), flags,
                          reinterpret_cast<sockaddr*>(&sa), &len);
    });
    if (n < 0) return finish(use, lastError());
    if (use.closedMeanwhile() || (n == 0 && use.shutForReading())) return QUIL_WSAEINTR;
    *received = static_cast<int32_t>(n);
    if (from != nullptr && from_len != nullptr) {
        quil_sockaddr out;
        int32_t out_len = 0;
        vorna::transport::fromSystemAddress(sa, &out, &out_len);
        if (*from_len < out_len) return QUIL_WSAEFAULT;
        std::memcpy(from, &out, static_cast<size_t>(out_len));
        *from_len = out_len;
    }
    return 0;
}

namespace {

// Sends all `length` bytes from `data` through send(data, length) on a blocking socket: there
// a handled signal ends a send after part of the data went, where Windows Sockets sends the
// rest. A non-blocking send ends where the room did, as before. A later part that fails
// ends the send with what went; the next send reports the failure.
template <typename Send>
ssize_t sendAll(const SocketUse& use, const char* data, size_t length, int32_t flags, Send send) {
    ssize_t n = vorna::transport::callOnThroughSignals(use, [&] { return send(data, length); });
    if (n < 0 || static_cast<size_t>(n) == length || (flags & MSG_DONTWAIT) != 0) return n;
    const int status = ::fcntl(use.fd(), F_GETFL);
    if (status < 0 || (status & O_NONBLOCK) != 0) return n;
    size_t done = static_cast<size_t>(n);
    while (done < length && !use.closedMeanwhile()) {
        n = vorna::transport::callOnThroughSignals(
            use, [&] { return send(data + done, length - done); });
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

int32_t quil_sock_send(quil_socket socket, const void* buffer, int32_t length, int32_t flags,
                       int32_t* sent) {
    SocketUse use(socket);
    if (!use.valid()) return QUIL_WSAENOTSOCK;
    if (sent == nullptr || length < 0 || (buffer == nullptr && length > 0)) return QUIL_WSAEFAULT;
    const ssize_t n = sendAll(use, static_cast<const char*>(buffer), static_cast<size_t>(length),
                              flags, [&](const char* data, size_t size) {
                                  return ::send(use.fd(), data, size, flags | MSG_NOSIGNAL);
                              });
    if (n < 0) return finish(use, lastError());
    *sent = static_cast<int32_t>(n);
    return 0;
}

int32_t quil_sock_sendto(quil_socket socket, const void* buffer, int32_t length, int32_t flags,
                         int32_t* sent, const quil_sockaddr* to, int32_t to_len) {
    SocketUse use(socket);
    if (!use.valid()) return QUIL_WSAENOTSOCK;
    if (sent == nullptr || length < 0 || (buffer == nullptr && length > 0)) return QUIL_WSAEFAULT;
    sockaddr_storage sa;
    socklen_t len = 0;
    if (!vorna::transport::toSystemAddress(to, to_len, &sa, &len)) return QUIL_WSAEFAULT;
    const ssize_t n = sendAll(use, static_cast<const char*>(buffer), static_cast<size_t>(length),
                              flags, [&](const char* data, size_t size) {
                                  return ::sendto(use.fd(), data, size, flags | MSG_NOSIGNAL,
                                                  reinterpret_cast<sockaddr*>(&sa), len);
                              });
    if (n < 0) return finish(use, lastError());
    *sent = static_cast<int32_t>(n);
    return 0;
}

int32_t quil_sock_sendmmsg(quil_socket socket, const quil_sock_datagram* datagrams, uint32_t count,
                           int32_t flags, uint32_t* sent, const quil_sockaddr* to, int32_t to_len) {
    SocketUse use(socket);
    if (!use.valid()) return QUIL_WSAENOTSOCK;
    if (sent == nullptr || datagrams == nullptr || count == 0 || count > QUIL_SOCK_BATCH_MAX)
        return QUIL_WSAEFAULT;
    *sent = 0;
    sockaddr_storage sa;
    socklen_t len = 0;
    if (!vorna::transport::toSystemAddress(to, to_len, &sa, &len)) return QUIL_WSAEFAULT;
    iovec parts[QUIL_SOCK_BATCH_MAX];
    mmsghdr messages[QUIL_SOCK_BATCH_MAX];
    for (uint32_t i = 0; i < count; ++i) {
        if (datagrams[i].length < 0 || (datagrams[i].data == nullptr && datagrams[i].length > 0))
            return QUIL_WSAEFAULT;
        parts[i] = {const_cast<void*>(datagrams[i].data), static_cast<size_t>(datagrams[i].length)};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &sa;
        messages[i].msg_hdr.msg_namelen = len;
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = vorna::transport::callOnThroughSignals(
        use, [&] { return ::sendmmsg(use.fd(), messages, count, flags | MSG_NOSIGNAL); });
    if (n < 0) return finish(use, lastError());
    *sent = static_cast<uint32_t>(n);
    return 0;
}

namespace {

// Whether poll's answer puts a socket in the set select would have returned it in.
bool selected(short events, short got) {
    if (events == POLLIN) return (got & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (events == POLLOUT) return (got & (POLLOUT | POLLERR)) != 0;
    return (got & POLLPRI) != 0;
}

// Keeps in the set only its sockets that poll found ready, given its poll entries in order;
// how many it kept.
uint32_t keepSelected(quil_fd_set& set, short events, const pollfd* fds) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < set.count; ++i) {
        if (selected(events, fds[i].revents)) set.sockets[kept++] = set.sockets[i];
    }
    set.count = kept;
    return kept;
}

// poll for at most timeout_ms in all (< 0: no limit). A handled signal cuts a poll short; the
// poll after it waits only for the rest, so that signals never lengthen the wait.
int pollFor(std::vector<pollfd>& fds, int32_t timeout_ms) {
    const uint64_t deadline =
        quil_rtos_clock_get_ms() + static_cast<uint64_t>(std::max(timeout_ms, 0));
    int wait = timeout_ms < 0 ? -1 : timeout_ms;
    for (;;) {
        const int n = ::poll(fds.data(), fds.size(), wait);
        if (n >= 0 || errno != EINTR) return n;
        if (timeout_ms >= 0) {
            const uint64_t now = quil_rtos_clock_get_ms();
            wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
    }
}

}  // namespace

int32_t quil_sock_select(quil_socket, quil_fd_set* read_set, quil_fd_set* write_set,
                         quil_fd_set* except_set, int32_t timeout_ms, int32_t* ready) {
    if (ready == nullptr) return QUIL_WSAEFAULT;
    struct Watched {
        quil_fd_set* set;
        short events;
    } watched[] = {{read_set, POLLIN}, {write_set, POLLOUT}, {except_set, POLLPRI}};

    std::vector<std::unique_ptr<SocketUse>> uses;
    std::vector<pollfd> fds;
    for (const Watched& w : watched) {
        if (w.set == nullptr) continue;
        if (w.set->count > QUIL_FD_SETSIZE) return QUIL_WSAEINVAL;
        for (uint32_t i = 0; i < w.set->count; ++i) {
            auto use = std::make_unique<SocketUse>(w.set->sockets[i]);
            if (!use->valid()) return QUIL_WSAENOTSOCK;
            fds.push_back({use->fd(), w.events, 0});
            uses.push_back(std::move(use));
        }
    }
    if (fds.empty()) return QUIL_WSAEINVAL;  // as Windows Sockets: select needs a socket
    if (pollFor(fds, timeout_ms) < 0) return lastError();

    int32_t total = 0;
    size_t k = 0;
    for (const Watched& w : watched) {
        if (w.set == nullptr) continue;
        const uint32_t watchedCount = w.set->count;
        total += static_cast<int32_t>(keepSelected(*w.set, w.events, fds.data() + k));
        k += watchedCount;
    }
    *ready = total;
    return 0;
}

int32_t quil_sock_gethostname(char* name, int32_t size) {
    if (name == nullptr || size <= 0) return QUIL_ERR_FAILURE;
    if (::gethostname(name, static_cast<size_t>(size)) != 0) return QUIL_ERR_FAILURE;
    name[size - 1] = '\0';
    return 0;
}

int32_t quil_sock_inet_ntoa(const uint8_t address[4], char text[16]) {
    if (address == nullptr || text == nullptr) return QUIL_ERR_FAILURE;
    return ::inet_ntop(AF_INET, address, text, 16) != nullptr ? 0 : QUIL_ERR_FAILURE;
}

int32_t quil_sock_getsockname(quil_socket socket, char text[256], uint16_t* port) {
    SocketUse use(socket);
    if (!use.valid() || text == nullptr || port == nullptr) return QUIL_ERR_FAILURE;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(use.fd(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return QUIL_ERR_FAILURE;
    if (sa.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
        ::inet_ntop(AF_INET, &in->sin_addr, text, 256);
        *port = ntohs(in->sin_port);
        return 0;
    }
    if (sa.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, 256);
        *port = ntohs(in6->sin6_port);
        return 0;
    }
    return QUIL_WSAEAFNOSUPPORT;
}

int32_t quil_sock_gethostbyname(const char* name, quil_hostent* entry) {
    if (name == nullptr || entry == nullptr) return QUIL_ERR_FAILURE;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr)
        return QUIL_ERR_FAILURE;
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, ::freeaddrinfo);

    std::memset(entry, 0, sizeof *entry);
    const char* official = found->ai_canonname != nullptr ? found->ai_canonname : name;
    std::strncpy(entry->name, official, sizeof entry->name - 1);
    // The resolver reports the name asked for as an alias when it differs from the official one.
    if (std::strcmp(official, name) != 0) {
        std::strncpy(entry->aliases[0], name, sizeof entry->aliases[0] - 1);
        entry->alias_count = 1;
    }
    entry->address_type = QUIL_AF_INET;
    entry->address_length = 4;
    for (const addrinfo* a = found; a != nullptr && entry->address_count < QUIL_HOSTENT_ADDRS_MAX;
         a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        bool seen = false;
        for (uint32_t i = 0; i < entry->address_count; ++i) {
            seen = seen || std::memcmp(entry->addresses[i], &in->sin_addr, 4) == 0;
        }
        if (!seen) std::memcpy(entry->addresses[entry->address_count++], &in->sin_addr, 4);
    }
    return entry->address_count > 0 ? 0 : QUIL_ERR_FAILURE;
}

void quil_sock_freeaddrinfo(struct addrinfo* result) {
    if (result != nullptr) ::freeaddrinfo(result);
}

namespace {

// The system counts keep-alive times in whole seconds; a shorter time still means at least
// one. Rounded up in 64 bits: near the 32-bit limit the sum would wrap to a second or two.
int keepAliveSeconds(uint32_t milliseconds) {
    return static_cast<int>(std::max<uint64_t>(1, (uint64_t{milliseconds} + 999) / 1000));
}

}  // namespace

int32_t quil_sock_wsa_ioctl(quil_socket socket, uint32_t control_code, const void* in,
                            uint32_t in_length, void* /*out*/, uint32_t /*out_length*/,
                            uint32_t* bytes_returned) {
    if (bytes_returned != nullptr) *bytes_returned = 0;
    SocketUse use(socket);
    if (!use.valid()) return QUIL_ERR_FAILURE;
    if (control_code != QUIL_SIO_KEEPALIVE_VALS) return QUIL_ERR_FAILURE;
    struct KeepAlive {
        uint32_t on;
        uint32_t idle_ms;
        uint32_t interval_ms;
    } values{};
    if (in == nullptr || in_length < sizeof values) return QUIL_ERR_FAILURE;
    std::memcpy(&values, in, sizeof values);
    const int on = values.on != 0 ? 1 : 0;
    const int idle = keepAliveSeconds(values.idle_ms);
    const int interval = keepAliveSeconds(values.interval_ms);
    if (::setsockopt(use.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        return QUIL_ERR_FAILURE;
    if (on != 0 &&
        (::setsockopt(use.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
         ::setsockopt(use.fd(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0)) {
        return QUIL_ERR_FAILURE;
    }
    return 0;
}
