// The media socket of the transport: choosing the local interface, opening the UDP socket on
// a port of the configured range, recording the host's address, and closing it again.
#include <cstring>

#include "core/runtime/event_log.h"
#include "core/runtime/mgmt_env.h"
#include "core/transport/media_socket_internal.h"
#include "core/transport/media_transport_internal.h"

namespace {

constexpr int32_t kRxBufferSize = 0x200000;  // 2 MiB
constexpr int32_t kUdpTxBufferSize = 0x40000;
constexpr int32_t kTcpTxBufferSize = 0x20000;
// Asks for the receive buffer beyond the system's ceiling; needs a privilege, and without it
// the plain option is used.
constexpr int32_t kSoRcvBufForce = 33;
// The size the system reports back counts its own bookkeeping as well: twice the size asked.
constexpr int32_t kReportedBufferFactor = 2;
constexpr uint32_t kInterfaceMax = 25;
constexpr uint32_t kAddressTextMax = 255;

void setPort(quil_sockaddr* address, uint16_t port) {
    address->data[0] = static_cast<uint8_t>(port >> 8);
    address->data[1] = static_cast<uint8_t>(port);
}

void closeSocket(quil_socket* socket) {
    if (*socket == QUIL_INVALID_SOCKET) return;
    const int32_t rc = quil_sock_socket_close(*socket);
    if (rc != 0) VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "quil_sock_socket_close() failed (%d)!", rc);
    *socket = QUIL_INVALID_SOCKET;
}

struct OpenAttempt {
    quil_sockaddr addresses[2];
    uint8_t dual;
    uint32_t protocol;
    quil_socket sockets[2] = {QUIL_INVALID_SOCKET, QUIL_INVALID_SOCKET};
    char texts[2][QUIL_SOCK_PARAM_TEXT_SIZE] = {};
};

int32_t addressLength(const quil_sockaddr& address) {
    return address.family == QUIL_AF_INET6 ? QUIL_SOCKADDR_IN6_LEN : QUIL_SOCKADDR_IN_LEN;
}

// Creates the socket(s) of one attempt; a failure is an error of the whole open.
int32_t createSockets(OpenAttempt& attempt) {
    const int32_t type =
        attempt.protocol == VGMAC_PROTOCOL_UDP ? QUIL_SOCK_DGRAM : QUIL_SOCK_STREAM;
    const int32_t protocol = attempt.protocol == VGMAC_PROTOCOL_UDP ? 0 : QUIL_IPPROTO_TCP;
    const int count = attempt.dual != 0 ? 2 : 1;
    for (int i = 0; i < count; ++i) {
        const int32_t rc =
            quil_sock_socket(attempt.addresses[i].family, type, protocol, &attempt.sockets[i]);
        if (rc != 0) {
            VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "quil_sock_socket() failed - %s (%d)!",
                      quil_sock_error_name(rc), rc);
            closeSocket(&attempt.sockets[0]);
            closeSocket(&attempt.sockets[1]);
            return QUIL_ERR_FAILURE;
        }
        if (attempt.addresses[i].family == QUIL_AF_INET6) {
            // Beside an IPv4 socket the IPv6 one carries IPv6 only, so that both share one
            // port. Alone it carries IPv4 too, whatever the system's default: a host named by
            // an IPv4-mapped address ("::ffff:a.b.c.d") is reached through it.
            const int32_t only = attempt.dual != 0 ? 1 : 0;
            (void)quil_sock_setsockopt(attempt.sockets[i], QUIL_IPPROTO_IPV6, QUIL_IPV6_V6ONLY,
                                       &only, sizeof only);  // refused only once bound
        }
        VGMAC_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "%s(): quil_sock_socket produced socket %08lx%s",
                  "quil_vgmac_open_vorna_sock", static_cast<unsigned long>(attempt.sockets[i]),
                  i == 0 ? "" : " for ipv6");
    }
    return QUIL_OK;
}

// Binds every socket of the attempt to `port`; the first failing call's error, or 0. No
// exclusive-use option is needed here: a port that another socket holds refuses the bind.
int32_t bindSockets(OpenAttempt& attempt, uint16_t port) {
    const int count = attempt.dual != 0 ? 2 : 1;
    for (int i = 0; i < count; ++i) {
        setPort(&attempt.addresses[i], port);
        if (attempt.protocol != VGMAC_PROTOCOL_UDP) continue;
        VGMAC_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "%s(): quil_sock_bind called on port %d%s",
                  "quil_vgmac_open_vorna_sock", port, i == 0 ? "" : " for ipv6");
        const int32_t rc = quil_sock_bind(attempt.sockets[i], &attempt.addresses[i],
                                          addressLength(attempt.addresses[i]));
        if (rc != 0) return rc;
    }
    return 0;
}

// Reads a buffer size back and logs a difference from what was asked.
int32_t checkBufferSize(quil_socket socket, int32_t name, int32_t asked, const char* which) {
    int32_t reported = 0;
    int32_t length = sizeof reported;
    const int32_t rc = quil_sock_getsockopt(socket, QUIL_SOL_SOCKET, name, &reported, &length);
    if (rc != 0) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, rc,
                  "quil_sock_getsockopt failed to get %s_buf_size! - %s (%d)L!", which,
                  quil_sock_error_name(rc), rc);
        return QUIL_ERR_FAILURE;
    }
    const int32_t granted = reported / kReportedBufferFactor;
    if (granted != asked) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                  "quil_sock_setsockopt set %s buffer size to a different size than requested. "
                  "(expected=%d got=%d)",
                  std::strcmp(which, "rx") == 0 ? "Rx" : "Tx", asked, granted);
    }
    return granted;
}

int32_t setReceiveBuffer(quil_socket socket) {
    const int32_t size = kRxBufferSize;
    int32_t rc = quil_sock_setsockopt(socket, QUIL_SOL_SOCKET, kSoRcvBufForce, &size, sizeof size);
    const bool forced = rc == 0;
    if (!forced)
        rc = quil_sock_setsockopt(socket, QUIL_SOL_SOCKET, QUIL_SO_RCVBUF, &size, sizeof size);
    if (rc != 0) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, rc,
                  "quil_sock_setsockopt failed to set rx_buf_size! - %s (%d)L!",
                  quil_sock_error_name(rc), rc);
        return QUIL_ERR_FAILURE;
    }
    const int32_t granted = checkBufferSize(socket, QUIL_SO_RCVBUF, size, "rx");
    if (granted < 0) return QUIL_ERR_FAILURE;
    VGMAC_LOG(QUIL_EVENT_LEVEL_INFO, 0,
              "Media socket receive buffer: asked %d bytes%s, granted %d bytes", size,
              forced ? " (forced)" : "", granted);
    return QUIL_OK;
}

int32_t setSendBuffer(quil_socket socket, uint32_t protocol) {
    const int32_t size = protocol == VGMAC_PROTOCOL_UDP ? kUdpTxBufferSize : kTcpTxBufferSize;
    const int32_t rc =
        quil_sock_setsockopt(socket, QUIL_SOL_SOCKET, QUIL_SO_SNDBUF, &size, sizeof size);
    if (rc != 0) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, rc,
                  "quil_sock_setsockopt failed to set tx_buf_size! - %s (%d)L!",
                  quil_sock_error_name(rc), rc);
        return QUIL_ERR_FAILURE;
    }
    return checkBufferSize(socket, QUIL_SO_SNDBUF, size, "tx") < 0 ? QUIL_ERR_FAILURE : QUIL_OK;
}

int32_t setSocketOptions(quil_socket socket, uint32_t protocol) {
    if (socket == QUIL_INVALID_SOCKET) return QUIL_ERR_FAILURE;
    if (setReceiveBuffer(socket) != QUIL_OK || setSendBuffer(socket, protocol) != QUIL_OK) {
        return QUIL_ERR_FAILURE;
    }
    if (protocol == VGMAC_PROTOCOL_TCP) {
        const int32_t on = 1;
        const int32_t rc =
            quil_sock_setsockopt(socket, QUIL_IPPROTO_TCP, QUIL_TCP_NODELAY, &on, sizeof on);
        if (rc != 0) {
            VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, rc,
                      "quil_sock_setsockopt failed to set sock option for TCP_NODELAY! - %s (%d)L!",
                      quil_sock_error_name(rc), rc);
            return QUIL_ERR_FAILURE;
        }
    }
    return QUIL_OK;
}

// Puts the wildcard of the peer's family in place of a single address of the other family.
// The caller's text is the stored local address: the default before any session (when this
// machine's name has no address of the peer's family), or that of the last session's host. A
// socket of its family cannot reach this peer.
void matchPeerFamily(OpenAttempt& attempt, int32_t family) {
    if (attempt.dual != 0 || (family != QUIL_AF_INET && family != QUIL_AF_INET6) ||
        attempt.addresses[0].family == family) {
        return;
    }
    const char* wildcard = family == QUIL_AF_INET6 ? "::" : "0.0.0.0";
    VGMAC_LOG(QUIL_EVENT_LEVEL_INFO, 0,
              "%s(): local address %s is not of the peer's family: using %s",
              "quil_vgmac_open_vorna_sock", attempt.texts[0], wildcard);
    std::memset(&attempt.addresses[0], 0, sizeof attempt.addresses[0]);
    attempt.addresses[0].family = static_cast<uint16_t>(family);
    std::strncpy(attempt.texts[0], wildcard, sizeof attempt.texts[0] - 1);
}

// Fills the attempt's addresses from the caller's text, or from the configured address;
// without a configured address the wildcard of each family, a single one of the peer's.
int32_t parseLocalAddresses(OpenAttempt& attempt, const char* local_address, int32_t family) {
    if (local_address == nullptr ||
        quil_sock_parse_addr_paramter(local_address, &attempt.dual, attempt.texts[0],
                                      attempt.texts[1], &attempt.addresses[0],
                                      &attempt.addresses[1]) != 0) {
        VGMAC_LOG(
            QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
            "%s(): quil_sock_parse_addr_paramter was not able to find any IP addresses in the "
            "string, %s",
            "quil_vgmac_open_vorna_sock", local_address != nullptr ? local_address : "<null>");
        return QUIL_ERR_INVALID_ARG;
    }
    uint32_t address_given = 0;
    if (quil_mgmt_env_get_uint32_by_name("vorna.address_given", &address_given) != QUIL_OK) {
        address_given = 0;  // no configuration: bind to the wildcard address
    }
    if (address_given != 0) {
        char configured[QUIL_SOCK_PARAM_TEXT_SIZE] = {};
        if (quil_mgmt_env_get_string_by_name("vorna.ip_address", configured, sizeof configured) !=
                QUIL_OK ||
            quil_sock_parse_addr_paramter(configured, &attempt.dual, attempt.texts[0],
                                          attempt.texts[1], &attempt.addresses[0],
                                          &attempt.addresses[1]) != 0) {
            VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                      "%s(): use QUIL_MGMT_ENV_CFG_STRING_IP_ADDRESS - invalid address, %s!",
                      "quil_vgmac_open_vorna_sock", configured);
            return QUIL_ERR_INVALID_ARG;
        }
        return QUIL_OK;
    }
    matchPeerFamily(attempt, family);
    const int count = attempt.dual != 0 ? 2 : 1;
    for (int i = 0; i < count; ++i) {
        if (quil_sock_set_any_addr(&attempt.addresses[i]) != 0) return QUIL_ERR_INVALID_ARG;
    }
    return QUIL_OK;
}

void logMode(const OpenAttempt& attempt) {
    if (attempt.dual != 0) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_INFO, 0, "%s(): dual ip mode, ipv4:'%s' and ipv6:'%s'",
                  "quil_vgmac_open_vorna_sock", attempt.texts[0], attempt.texts[1]);
    } else {
        VGMAC_LOG(QUIL_EVENT_LEVEL_INFO, 0, "%s(): single ip mode, %s:'%s'",
                  "quil_vgmac_open_vorna_sock",
                  attempt.addresses[0].family == QUIL_AF_INET6 ? "ipv6" : "ipv4", attempt.texts[0]);
    }
}

// Tries the ports of the range in turn; the port bound, 0 with base port 0, or an error.
int32_t openOnRange(OpenAttempt& attempt, uint16_t base, uint16_t range, uint16_t* bound) {
    int32_t last_error = 0;
    for (uint32_t p = base; p < uint32_t{base} + range && p <= 0xFFFF; ++p) {
        if (createSockets(attempt) != QUIL_OK) return QUIL_ERR_FAILURE;
        if (base == 0) {
            setPort(&attempt.addresses[0], 0);
            *bound = 0;
            return QUIL_OK;
        }
        last_error = bindSockets(attempt, static_cast<uint16_t>(p));
        if (last_error == 0) {
            *bound = static_cast<uint16_t>(p);
            return QUIL_OK;
        }
        closeSocket(&attempt.sockets[0]);
        closeSocket(&attempt.sockets[1]);
        if (last_error != QUIL_WSAEADDRINUSE && last_error != QUIL_WSAEADDRNOTAVAIL) break;
    }
    if (range == 0) return QUIL_OK;  // no socket: the option step fails the open
    VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, last_error, "quil_sock_bind() failed for %s - %s!",
              attempt.texts[0], quil_sock_error_name(last_error));
    return QUIL_ERR_FAILURE;
}

}  // namespace

int32_t quil_vgmac_open_vorna_sock(uint16_t base_port, uint16_t range, uint16_t* port_used,
                                   int32_t family, const char* local_address,
                                   vgmac_socket_error_callback callback, void* argument) {
    VGMAC_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
              "%s(base=%d, range=%d, port_used=%d, %d, ip=\"%s\", cb=0x%08lx, cb_dat=0x%08lx)",
              "quil_vgmac_open_vorna_sock", base_port, range, port_used != nullptr ? *port_used : 0,
              family, local_address != nullptr ? local_address : "<null>",
              reinterpret_cast<unsigned long>(callback), reinterpret_cast<unsigned long>(argument));
    if (port_used != nullptr) *port_used = 0;
    if (!vgmac_initialized()) return QUIL_ERR_NOT_INIT;
    vgmac_cblk& cb = vgmac_control_block();
    vgmac_lock(cb, "quil_vgmac_open_vorna_sock");
    const bool busy = cb.state == VGMAC_STATE_OPEN && cb.media_socket.load() != QUIL_INVALID_SOCKET;
    vgmac_unlock(cb, "quil_vgmac_open_vorna_sock");
    if (busy) return QUIL_ERR_NOT_INIT;

    OpenAttempt attempt{};
    attempt.protocol = cb.protocol;
    int32_t rc = parseLocalAddresses(attempt, local_address, family);
    if (rc != QUIL_OK) return rc;
    logMode(attempt);
    uint16_t bound = 0;
    rc = openOnRange(attempt, base_port, range, &bound);
    if (rc != QUIL_OK) return rc;
    // In the dual mode the media goes over the socket of the peer's family: the other one holds
    // the port for its family and is closed with the media socket.
    const int media = attempt.dual != 0 && attempt.addresses[1].family == family ? 1 : 0;
    if (setSocketOptions(attempt.sockets[media], attempt.protocol) != QUIL_OK) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "quil_vgmac_set_sock_opt() failed");
        closeSocket(&attempt.sockets[0]);
        closeSocket(&attempt.sockets[1]);
        return QUIL_ERR_FAILURE;
    }
    const char* kind = attempt.protocol == VGMAC_PROTOCOL_UDP ? "UDP" : "TCP";
    if (base_port != 0) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                  "Vorna socket has been bound to local IP %s [%s] port %d (bind), socket %d",
                  attempt.texts[0], kind, bound, static_cast<int>(attempt.sockets[0]));
        if (attempt.dual != 0) {
            VGMAC_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                      "Vorna socket has been bound to local IPv6 %s [%s] port %d (bind), socket %d",
                      attempt.texts[1], kind, bound, static_cast<int>(attempt.sockets[1]));
        }
    } else {
        const int count = attempt.dual != 0 ? 2 : 1;
        for (int i = 0; i < count; ++i) {
            VGMAC_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                      "Vorna socket has been opened from local IP %s [UDP]", attempt.texts[i]);
        }
    }
    vgmac_lock(cb, "quil_vgmac_open_vorna_sock");
    cb.media_socket = attempt.sockets[media];
    cb.spare_socket = attempt.sockets[1 - media];
    cb.dual_mode = attempt.dual;
    cb.socket_error_callback = callback;
    cb.socket_error_argument = argument;
    vgmac_unlock(cb, "quil_vgmac_open_vorna_sock");
    if (port_used != nullptr) *port_used = bound;
    return QUIL_OK;
}

int32_t quil_vgmac_connect_vorna_sock(uint16_t peer_port, int32_t family,
                                      const char* peer_address) {
    if (!vgmac_initialized()) return QUIL_ERR_NOT_INIT;
    vgmac_cblk& cb = vgmac_control_block();
    // vorna_sock6 names the second socket of the dual mode, the one that carries no media.
    VGMAC_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
              "%s(port=%d, %d, peer_ip=\"%s\"), vorna_sock = %d, vorna_sock6 = %d",
              "quil_vgmac_connect_vorna_sock", peer_port, family,
              peer_address != nullptr ? peer_address : "<null>",
              static_cast<int>(cb.media_socket.load()), static_cast<int>(cb.spare_socket));
    quil_sockaddr peer{};
    const int32_t rc =
        peer_address != nullptr ? quil_sock_inet_pton(peer_address, &peer) : QUIL_WSAEFAULT;
    if (rc != 0) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "quil_sock_inet_pton() failed for %s - %s!",
                  peer_address != nullptr ? peer_address : "<null>", quil_sock_error_name(rc));
        vgmac_lock(cb, "quil_vgmac_connect_vorna_sock");
        quil_socket media = cb.media_socket.exchange(QUIL_INVALID_SOCKET);
        quil_socket spare = cb.spare_socket;
        cb.spare_socket = QUIL_INVALID_SOCKET;
        cb.dual_mode = 0;
        vgmac_unlock(cb, "quil_vgmac_connect_vorna_sock");
        closeSocket(&media);
        closeSocket(&spare);
        return QUIL_ERR_FAILURE;
    }
    setPort(&peer, peer_port);
    vgmac_lock(cb, "quil_vgmac_connect_vorna_sock");
    vgmac_flush_tx_batch(cb);  // queued datagrams go to the peer they were built for
    cb.peer = peer;
    cb.peer_len = quil_sock_addr_len(&peer);
    cb.connection++;
    VGMAC_LOG(
        QUIL_EVENT_LEVEL_ERROR, 0,
        "Connected the Vorna socket to peer IP %s peer [%s] port %d, socket = %x in &cblk = %x",
        peer_address, cb.protocol == VGMAC_PROTOCOL_UDP ? "UDP" : "TCP", peer_port,
        static_cast<unsigned>(cb.media_socket.load()),
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(&cb)));
    cb.connected = 1;
    vgmac_clear_statistics(cb);
    vgmac_unlock(cb, "quil_vgmac_connect_vorna_sock");
    (void)quil_rtos_event_set(cb.connect_event, VGMAC_CONNECT_BIT,
                              QUIL_RTOS_EVENT_OR);  // a live group takes every set
    return QUIL_OK;
}

namespace {

int32_t shutAndClose(quil_socket socket, const char* kind) {
    int32_t rc = quil_sock_shutdown(socket, QUIL_SD_BOTH);
    if (rc != 0) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_DEBUG, rc, "quil_sock_shutdown() failed for %s socket %d - %s",
                  kind, static_cast<int>(socket), quil_sock_error_name(rc));
    }
    rc = quil_sock_socket_close(socket);
    if (rc != 0) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "quil_sock_socket_close() failed - %s!",
                  quil_sock_error_name(rc));
        return QUIL_ERR_FAILURE;
    }
    return QUIL_OK;
}

}  // namespace

int32_t quil_vgmac_close_vorna_sock() {
    if (!vgmac_initialized()) return QUIL_ERR_NOT_INIT;
    vgmac_cblk& cb = vgmac_control_block();
    vgmac_lock(cb, "quil_vgmac_close_vorna_sock");
    const bool open = cb.state == VGMAC_STATE_OPEN;
    quil_socket media = QUIL_INVALID_SOCKET;
    quil_socket spare = QUIL_INVALID_SOCKET;
    if (open) {
        vgmac_flush_tx_batch(cb);  // datagrams already queued go out before the close
        cb.tunnel_socket = QUIL_INVALID_SOCKET;
        media = cb.media_socket.exchange(QUIL_INVALID_SOCKET);
        if (cb.dual_mode != 0) {
            spare = cb.spare_socket;
            cb.spare_socket = QUIL_INVALID_SOCKET;
            cb.dual_mode = 0;
        }
    }
    // The owner hears nothing more of this socket; the next open names its callback anew.
    cb.socket_error_callback = nullptr;
    cb.socket_error_argument = nullptr;
    vgmac_unlock(cb, "quil_vgmac_close_vorna_sock");
    // A report already under way ends before the close returns: its owner may then free what
    // the callback uses.
    { std::lock_guard reported(cb.report_mutex); }
    if (!open) return QUIL_ERR_NOT_INIT;
    // Closing shuts the socket down first, which wakes a receive blocked on it.
    // Both leave the control block above: each is closed even when the other's close fails.
    bool closed = media == QUIL_INVALID_SOCKET || shutAndClose(media, "UDP") == QUIL_OK;
    closed = (spare == QUIL_INVALID_SOCKET || shutAndClose(spare, "UDP") == QUIL_OK) && closed;
    if (!closed) return QUIL_ERR_FAILURE;
    vgmac_lock(cb, "quil_vgmac_close_vorna_sock");
    cb.connected = 0;
    cb.protection_configured = 0;
    vgmac_unlock(cb, "quil_vgmac_close_vorna_sock");
    return QUIL_OK;
}

// ---- interface selection -----------------------------------------------------------------

int32_t vgmac_pick_interface(const quil_sock_intf* entries, uint32_t count, int32_t family) {
    const char* wanted = family == QUIL_AF_INET6 ? "IPv6" : "IPv4";
    for (uint32_t i = 0; i < count && i < kInterfaceMax; ++i) {
        const quil_sock_intf& e = entries[i];
        const bool unusable = std::strcmp(e.address_text, "0.0.0.0") == 0 ||
                              std::strcmp(e.address_text, "::0") == 0 ||
                              std::strcmp(e.address_text, "::") == 0;
        if (unusable || std::strcmp(e.family_name, wanted) != 0) {
            VGMAC_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                      "Not using interface: %d Addr: %s Desc: %s MAC: "
                      "%2.2X-%2.2X-%2.2X-%2.2X-%2.2X-%2.2X",
                      i, e.address_text, e.description, e.mac[0], e.mac[1], e.mac[2], e.mac[3],
                      e.mac[4], e.mac[5]);
            continue;
        }
        VGMAC_LOG(
            QUIL_EVENT_LEVEL_INFO, 0,
            "Found an %s interface: %d Addr: %s Desc: %s MAC: %2.2X-%2.2X-%2.2X-%2.2X-%2.2X-%2.2X",
            wanted, i, e.address_text, e.description, e.mac[0], e.mac[1], e.mac[2], e.mac[3],
            e.mac[4], e.mac[5]);
        return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t quil_vgmac_select_interface(int32_t family) {
    quil_sock_hints hints{0, QUIL_AF_UNSPEC, QUIL_SOCK_DGRAM, QUIL_IPPROTO_UDP};
    static quil_sock_intf entries[kInterfaceMax];
    uint32_t count = kInterfaceMax;
    const int32_t rc = quil_sock_get_intf_list(&hints, entries, &count);
    if (rc != 0) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "quil_sock_get_intf_list() failed: %s (%d)!",
                  quil_sock_error_name(rc), rc);
        return QUIL_ERR_FAILURE;
    }
    if (count == 0) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "Failed to find any interfaces!");
        return QUIL_ERR_FAILURE;
    }
    const int32_t index = vgmac_pick_interface(entries, count, family);
    if (index < 0) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "Failed to find a valid %s interface in the 1st %d network interfaces!",
                  family == QUIL_AF_INET6 ? "IPv6" : "IPv4", kInterfaceMax);
        return QUIL_ERR_FAILURE;
    }
    const quil_sock_intf& chosen = entries[index];
    if (quil_gmac_set_mac_address(chosen.mac) != QUIL_OK) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NOT_INIT, "gmac_set_mac_address() failed!");
        return QUIL_ERR_FAILURE;
    }
    // Into the volatile store: the store refuses a MAC address meant to outlive the process.
    if (quil_mgmt_env_set_mac_addr(1, chosen.mac) != QUIL_OK) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "Failed vgmac_store_selected_interface call!");
        return QUIL_ERR_FAILURE;
    }
    char address[kAddressTextMax + 1] = {};
    std::strncpy(address, chosen.address_text, kAddressTextMax);
    VGMAC_LOG(QUIL_EVENT_LEVEL_INFO, 0, "Selected interface address: %s", address);
    if (quil_mgmt_env_set_string_by_name("vorna.ip_address", 0, address) != QUIL_OK) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "Failed call to set ip address!");
        return QUIL_ERR_FAILURE;
    }
    if (quil_mgmt_env_set_string_by_name("vorna.subnet_mask", 0, chosen.subnet_mask) != QUIL_OK) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "Failed to set subnet mask!");
        return QUIL_ERR_FAILURE;
    }
    return QUIL_OK;
}

int32_t quil_vgmac_select_interface_for_peer(const char* peer_address) {
    if (peer_address == nullptr) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG, "Null IP address provided");
        return QUIL_ERR_INVALID_ARG;
    }
    if (peer_address[0] == '\0') {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG, "Empty IP address provided");
        return QUIL_ERR_INVALID_ARG;
    }
    uint16_t family = 0;
    const int32_t rc = quil_sock_get_addr_family(peer_address, &family);
    if (rc != 0) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, rc,
                  "Failed to determine address type from target IP address (%s)", peer_address);
        return rc;
    }
    VGMAC_LOG(QUIL_EVENT_LEVEL_INFO, 0,
              "Determined address type from target IP address provided (%s): %d", peer_address,
              family);
    return quil_vgmac_select_interface(family);
}
