// The socket layer: socket calls that report Windows Sockets error codes, one select
// thread ("Vorna-Socket") that calls owners back when their sockets become readable or
// writable, a count of open sockets, and address text and socket-address conversions.
//
// Socket handles are not descriptor numbers: each handle carries a generation, so a
// handle that has been closed stays invalid (10038, "Socket operation on non-socket")
// even when the system hands the same descriptor number to a new socket. Closing a
// socket shuts it down first, which wakes every thread blocked on it; such a call ends
// with 10004 and the descriptor is released once the last of them has left.
//
// Results: module operations return 0, -500 or -501; the plain wrappers return 0 or the
// Windows Sockets error code of the failed call (quil_sock_error_name gives its text).
#pragma once

#include "core/runtime/quil_result.h"

#include <cstdint>

typedef uintptr_t quil_socket;

enum : uint64_t { QUIL_INVALID_SOCKET = ~uint64_t{0} };

// Address families as the Windows headers number them.
enum : uint16_t {
    QUIL_AF_UNSPEC = 0,
    QUIL_AF_INET = 2,
    QUIL_AF_NETBIOS = 17,
    QUIL_AF_INET6 = 23,
};

enum : int32_t {
    QUIL_SOCK_STREAM = 1,
    QUIL_SOCK_DGRAM = 2,
    QUIL_SOCK_RAW = 3,
    QUIL_IPPROTO_IP = 0,
    QUIL_IPPROTO_ICMP = 1,
    QUIL_IPPROTO_TCP = 6,
    QUIL_IPPROTO_UDP = 17,
    QUIL_IPPROTO_IPV6 = 41,
};

// Socket-option levels and names (the values of this system's socket headers).
enum : int32_t {
    QUIL_SOL_SOCKET = 1,
    QUIL_SO_REUSEADDR = 2,
    QUIL_SO_ERROR = 4,
    QUIL_SO_BROADCAST = 6,
    QUIL_SO_SNDBUF = 7,
    QUIL_SO_RCVBUF = 8,
    QUIL_SO_KEEPALIVE = 9,
    QUIL_TCP_NODELAY = 1,
    QUIL_IP_TOS = 1,
    QUIL_IP_TTL = 2,
    QUIL_IPV6_V6ONLY = 26,
};

// ioctlsocket commands.
enum : uint32_t {
    QUIL_FIONREAD = 0x541B,
    QUIL_FIONBIO = 0x5421,
};

// shutdown directions.
enum : int32_t { QUIL_SD_RECEIVE = 0, QUIL_SD_SEND = 1, QUIL_SD_BOTH = 2 };

// Windows Sockets error codes the callers compare.
enum : int32_t {
    QUIL_WSAEINTR = 10004,
    QUIL_WSAEBADF = 10009,
    QUIL_WSAEACCES = 10013,
    QUIL_WSAEFAULT = 10014,
    QUIL_WSAEINVAL = 10022,
    QUIL_WSAEMFILE = 10024,
    QUIL_WSAEWOULDBLOCK = 10035,
    QUIL_WSAEINPROGRESS = 10036,
    QUIL_WSAEALREADY = 10037,
    QUIL_WSAENOTSOCK = 10038,
    QUIL_WSAEMSGSIZE = 10040,
    QUIL_WSAEAFNOSUPPORT = 10047,
    QUIL_WSAEADDRINUSE = 10048,
    QUIL_WSAEADDRNOTAVAIL = 10049,
    QUIL_WSAENETDOWN = 10050,
    QUIL_WSAENETUNREACH = 10051,
    QUIL_WSAECONNABORTED = 10053,
    QUIL_WSAECONNRESET = 10054,
    QUIL_WSAENOBUFS = 10055,
    QUIL_WSAEISCONN = 10056,
    QUIL_WSAENOTCONN = 10057,
    QUIL_WSAESHUTDOWN = 10058,
    QUIL_WSAETIMEDOUT = 10060,
    QUIL_WSAECONNREFUSED = 10061,
    QUIL_WSAEHOSTUNREACH = 10065,
    QUIL_WSAHOST_NOT_FOUND = 11001,
    QUIL_WSATRY_AGAIN = 11002,
    QUIL_WSANO_RECOVERY = 11003,
    QUIL_WSANO_DATA = 11004,
};

// Socket address in the Windows layout: family (host order), port (network order), then
// the IPv4 address, or the flow information, 16 address bytes and scope of IPv6.
enum : uint32_t { QUIL_SOCKADDR_SIZE = 128, QUIL_SOCKADDR_IN_LEN = 16, QUIL_SOCKADDR_IN6_LEN = 28 };

struct quil_sockaddr {
    uint16_t family;
    uint8_t data[QUIL_SOCKADDR_SIZE - 2];
};
static_assert(sizeof(quil_sockaddr) == QUIL_SOCKADDR_SIZE);

enum : uint32_t { QUIL_SOCK_ADDR_TEXT_SIZE = 64, QUIL_SOCK_PARAM_TEXT_SIZE = 256 };

struct quil_sock_addr {
    uint16_t family;  // QUIL_AF_INET, QUIL_AF_INET6, or 0: not an address
    char text[QUIL_SOCK_ADDR_TEXT_SIZE];
    uint16_t port;  // host order
    uint16_t sockaddr_len;
};

// A set of sockets for quil_sock_select, in the Windows fd_set shape.
enum : uint32_t { QUIL_FD_SETSIZE = 64 };
struct quil_fd_set {
    uint32_t count;
    quil_socket sockets[QUIL_FD_SETSIZE];
};

// Name-resolution hints (the addrinfo fields the callers set).
struct quil_sock_hints {
    int32_t flags;
    int32_t family;  // QUIL_AF_*
    int32_t socktype;
    int32_t protocol;
};

struct quil_sock_intf {
    quil_sockaddr address;  // port 0
    int32_t address_len;
    char family_name[16];
    uint8_t mac[6];
    char host_name[128];
    char address_text[128];
    char description[128];
    char subnet_mask[22];
};

// Event bits of registration.
enum : uint32_t { QUIL_SOCK_EVENT_READ = 1, QUIL_SOCK_EVENT_WRITE = 2, QUIL_SOCK_EVENT_BOTH = 3 };

// Called on the select thread with the registrations locked: (context, socket, event 1
// readable / 2 writable). It may register or unregister sockets (applied when the pass
// ends) but must not close a socket or block for long.
typedef int32_t (*quil_sock_callback)(void* context, quil_socket socket, uint32_t event);

// ---- module and watching -------------------------------------------------------------

QUIL_NODISCARD int32_t quil_sock_init();
void quil_sock_reinit();
void quil_sock_exit();
// -505 when the read or write set already watches 64 sockets.
QUIL_NODISCARD int32_t quil_sock_register_cback(quil_socket socket, uint32_t events,
                                                quil_sock_callback callback, void* context);
QUIL_NODISCARD int32_t quil_sock_unregister_cback_by_event(quil_socket socket, uint32_t events);
QUIL_NODISCARD int32_t quil_sock_unregister_cback(quil_socket socket);
// Applies queued (un)registrations; the caller holds the registrations (select thread).
void quil_sock_update_from_pending();
// Sockets made by quil_sock_socket / quil_sock_accept and not yet closed.
uint32_t quil_sock_count();

// ---- counted sockets -----------------------------------------------------------------

QUIL_NODISCARD int32_t quil_sock_socket(int32_t family, int32_t type, int32_t protocol,
                                        quil_socket* out);
QUIL_NODISCARD int32_t quil_sock_accept(quil_socket listener, quil_socket* out,
                                        quil_sockaddr* address, int32_t* address_len);
QUIL_NODISCARD int32_t quil_sock_socket_close(quil_socket socket);

// ---- plain wrappers ------------------------------------------------------------------

QUIL_NODISCARD int32_t quil_sock_bind(quil_socket socket, const quil_sockaddr* address,
                                      int32_t address_len);
QUIL_NODISCARD int32_t quil_sock_connect(quil_socket socket, const quil_sockaddr* address,
                                         int32_t address_len);
QUIL_NODISCARD int32_t quil_sock_listen(quil_socket socket, int32_t backlog);
QUIL_NODISCARD int32_t quil_sock_ioctl(quil_socket socket, uint32_t command, uint32_t* argument);
QUIL_NODISCARD int32_t quil_sock_setsockopt(quil_socket socket, int32_t level, int32_t name,
                                            const void* value, int32_t length);
QUIL_NODISCARD int32_t quil_sock_getsockopt(quil_socket socket, int32_t level, int32_t name,
                                            void* value, int32_t* length);
QUIL_NODISCARD int32_t quil_sock_shutdown(quil_socket socket, int32_t how);
QUIL_NODISCARD int32_t quil_sock_recv(quil_socket socket, void* buffer, int32_t length,
                                      int32_t flags, int32_t* received);
QUIL_NODISCARD int32_t quil_sock_recvfrom(quil_socket socket, void* buffer, int32_t length,
                                          int32_t flags, int32_t* received, quil_sockaddr* from,
                                          int32_t* from_len);
QUIL_NODISCARD int32_t quil_sock_send(quil_socket socket, const void* buffer, int32_t length,
                                      int32_t flags, int32_t* sent);
QUIL_NODISCARD int32_t quil_sock_sendto(quil_socket socket, const void* buffer, int32_t length,
                                        int32_t flags, int32_t* sent, const quil_sockaddr* to,
                                        int32_t to_len);
// One datagram of a batched send; a batch holds at most QUIL_SOCK_BATCH_MAX.
enum : uint32_t { QUIL_SOCK_BATCH_MAX = 64 };
struct quil_sock_datagram {
    const void* data;
    int32_t length;
};
// Sends the datagrams in order to one address with one system call. 0 and *sent (>= 1) when
// the first ones went: *sent < count means datagram *sent failed and the rest were not tried
// (sending again from there gives its error). The error code and *sent 0 when the first failed.
QUIL_NODISCARD int32_t quil_sock_sendmmsg(quil_socket socket, const quil_sock_datagram* datagrams,
                                          uint32_t count, int32_t flags, uint32_t* sent,
                                          const quil_sockaddr* to, int32_t to_len);
// Sets may be null; timeout_ms < 0 waits without limit. The sets are narrowed to the
// ready sockets. `highest` is accepted for the callers' sake and not needed.
QUIL_NODISCARD int32_t quil_sock_select(quil_socket highest, quil_fd_set* read_set,
                                        quil_fd_set* write_set, quil_fd_set* except_set,
                                        int32_t timeout_ms, int32_t* ready);
QUIL_NODISCARD int32_t quil_sock_gethostname(char* name, int32_t size);
QUIL_NODISCARD int32_t quil_sock_inet_ntoa(const uint8_t address[4], char text[16]);
QUIL_NODISCARD int32_t quil_sock_getsockname(quil_socket socket, char text[256], uint16_t* port);

// A host entry as quil_sock_gethostbyname copies it: the official name, its aliases, the
// address type (QUIL_AF_INET) and length, and the IPv4 addresses in network order.
enum : uint32_t {
    QUIL_HOSTENT_NAME_MAX = 256,
    QUIL_HOSTENT_ALIASES_MAX = 8,
    QUIL_HOSTENT_ADDRS_MAX = 16
};
struct quil_hostent {
    char name[QUIL_HOSTENT_NAME_MAX];
    uint32_t alias_count;
    char aliases[QUIL_HOSTENT_ALIASES_MAX][QUIL_HOSTENT_NAME_MAX];
    uint16_t address_type;
    uint16_t address_length;
    uint32_t address_count;
    uint8_t addresses[QUIL_HOSTENT_ADDRS_MAX][4];
};
// 0, or -500 when the name resolves to no IPv4 address.
QUIL_NODISCARD int32_t quil_sock_gethostbyname(const char* name, quil_hostent* entry);

// Releases a name-resolution result of the system resolver; null is allowed.
struct addrinfo;
void quil_sock_freeaddrinfo(struct addrinfo* result);

// WSAIoctl control codes the layer carries out.
enum : uint32_t {
    QUIL_SIO_KEEPALIVE_VALS = 0x98000004u,  // in: {on/off, idle time ms, interval ms}, 32-bit each
};
// 0, or -500 for an unknown control code, a short input or a failed call.
QUIL_NODISCARD int32_t quil_sock_wsa_ioctl(quil_socket socket, uint32_t control_code,
                                           const void* in, uint32_t in_length, void* out,
                                           uint32_t out_length, uint32_t* bytes_returned);

// ---- address conversions -------------------------------------------------------------

quil_sock_addr quil_sock_addr_from_text(const char* text, uint16_t port);
quil_sock_addr quil_sock_addr_from_sockaddr(const quil_sockaddr* address);
quil_sockaddr quil_sock_addr_to_sockaddr(const quil_sock_addr* address);
bool quil_sock_addr_is_any(const quil_sock_addr* address);
QUIL_NODISCARD int32_t quil_sock_inet_pton(const char* text, quil_sockaddr* out);
QUIL_NODISCARD int32_t quil_sock_pton(int32_t family, const char* text, uint8_t* out);
QUIL_NODISCARD int32_t quil_sock_ntop(int32_t family, const uint8_t* address, char* text,
                                      uint32_t size);
QUIL_NODISCARD int32_t quil_sock_sockaddr_to_text(const quil_sockaddr* address, char* text,
                                                  uint32_t size, uint16_t* port);
QUIL_NODISCARD int32_t quil_sock_addr_len(const quil_sockaddr* address);
QUIL_NODISCARD int32_t quil_sock_set_any_addr(quil_sockaddr* address);
// Network order; -1 (all ones) for null, empty or malformed text.
uint32_t quil_sock_inet_addr(const char* text);
QUIL_NODISCARD int32_t quil_sock_inet6_addr(const char* text, uint8_t out[16]);
QUIL_NODISCARD int32_t quil_sock_get_addr_family(const char* text, uint16_t* family);
QUIL_NODISCARD int32_t quil_sock_parse_addr_paramter(const char* text, uint8_t* is_pair,
                                                     char text1[QUIL_SOCK_PARAM_TEXT_SIZE],
                                                     char text2[QUIL_SOCK_PARAM_TEXT_SIZE],
                                                     quil_sockaddr* address1,
                                                     quil_sockaddr* address2);
bool quil_sock_is_valid_addr(const char* text);
QUIL_NODISCARD int32_t quil_sock_is_any_addr(const char* text, uint8_t* is_any);
QUIL_NODISCARD int32_t quil_sock_is_valid_netmask(const char* text, uint8_t* is_valid);
QUIL_NODISCARD int32_t quil_sock_same_subnet(const char* address1, const char* address2,
                                             const char* mask, uint8_t* same);
bool quil_sock_is_fqdn(const char* text);
bool quil_sock_is_hostname(const char* text);
// count: in, the capacity of `records`; out, the records filled.
QUIL_NODISCARD int32_t quil_sock_get_intf_list(const quil_sock_hints* hints,
                                               quil_sock_intf* records, uint32_t* count);

// ---- errors --------------------------------------------------------------------------

// The Windows Sockets code for a system error number.
QUIL_NODISCARD int32_t quil_sock_error_from_errno(int error);
const char* quil_sock_error_name(int32_t code);
