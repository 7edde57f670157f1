// Route trace over a raw ICMP socket of the socket layer.
#include "core/transport/trace_route.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos_clock.h"
#include "core/transport/trace_route_internal.h"

namespace {

constexpr uint32_t kIcmpHeaderSize = 8;
constexpr uint32_t kMaxRequestSize = 200;  // header and message
constexpr int32_t kMaxDatagram = 1600;
constexpr uint8_t kPayloadByte = 0x78;  // 'x'
constexpr uint8_t kIdentifier[2] = {0x34, 0xFF};
constexpr size_t kRttTextSize = 100;
constexpr char kTimedOut[] = "Request timed out.";

enum : uint8_t {
    kIcmpEchoReply = 0,
    kIcmpUnreachable = 3,
    kIcmpEchoRequest = 8,
    kIcmpTimeExceeded = 11,
    kIcmpParameterProblem = 12,
};

// The errors with which a router or host discards a datagram, quoting its start. A redirect is
// none of them: the datagram goes on, and its real answer comes from further on.
bool isDiscardError(uint8_t type) {
    return type == kIcmpUnreachable || type == kIcmpTimeExceeded || type == kIcmpParameterProblem;
}

// ---- reporting -------------------------------------------------------------------------

// Logs the line in modes 1 and 2, prints it (followed by `print_end`) in mode 3.
void report(uint32_t mode, int32_t level, int32_t code, const char* print_end, const char* format,
            ...) __attribute__((format(printf, 5, 6)));

void report(uint32_t mode, int32_t level, int32_t code, const char* print_end, const char* format,
            ...) {
    if (mode != TRACE_ROUTE_REPORT_LOG_DEBUG && mode != TRACE_ROUTE_REPORT_LOG_INFO &&
        mode != TRACE_ROUTE_REPORT_PRINT) {
        return;
    }
    char text[QUIL_EVENT_TEXT_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (mode == TRACE_ROUTE_REPORT_PRINT) {
        std::printf("%s%s", text, print_end);
        std::fflush(stdout);
    } else {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_SOCK_UTIL, level, code, "%s", text);
    }
}

// The level of the mode's progress lines.
int32_t modeLevel(uint32_t mode) {
    return mode == TRACE_ROUTE_REPORT_LOG_DEBUG ? QUIL_EVENT_LEVEL_DEBUG : QUIL_EVENT_LEVEL_INFO;
}

// ---- ICMP ------------------------------------------------------------------------------

// RFC 1071: the ones' complement of the ones' complement sum, an odd last byte padded.
uint16_t internetChecksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (length % 2 != 0) sum += static_cast<uint32_t>(data[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

size_t buildEchoRequest(uint8_t* out, uint16_t sequence, uint32_t message_size) {
    const size_t length = kIcmpHeaderSize + message_size;
    std::memset(out, 0, kIcmpHeaderSize);
    out[0] = kIcmpEchoRequest;
    out[4] = kIdentifier[0];
    out[5] = kIdentifier[1];
    out[6] = static_cast<uint8_t>(sequence >> 8);
    out[7] = static_cast<uint8_t>(sequence);
    std::memset(out + kIcmpHeaderSize, kPayloadByte, message_size);
    const uint16_t checksum = internetChecksum(out, length);
    out[2] = static_cast<uint8_t>(checksum >> 8);
    out[3] = static_cast<uint8_t>(checksum);
    return length;
}

bool isOurEcho(const uint8_t* icmp, uint8_t type, uint16_t sequence) {
    return icmp[0] == type && icmp[4] == kIdentifier[0] && icmp[5] == kIdentifier[1] &&
           icmp[6] == static_cast<uint8_t>(sequence >> 8) &&
           icmp[7] == static_cast<uint8_t>(sequence);
}

// The length of a well-formed IPv4 header at the start of `data`, else 0.
size_t ipv4HeaderLength(const uint8_t* data, size_t length) {
    if (length < 20 || (data[0] >> 4) != 4) return 0;
    const size_t header = static_cast<size_t>(data[0] & 0x0F) * 4;
    return header >= 20 && header <= length ? header : 0;
}

// Whether the 4 bytes at `field` of an IPv4 header hold `address` (network order).
bool holdsAddress(const uint8_t* field, uint32_t address) {
    return std::memcmp(field, &address, 4) == 0;
}

}  // namespace

// Every tracer of the host, in this process or another, sends the same identifier and
// sequences, and a raw socket sees all their answers: only the addresses tell ours apart.
TraceRouteAnswer trace_route_classify_answer(const uint8_t* datagram, size_t length,
                                             uint16_t sequence, uint32_t destination) {
    const size_t ip = ipv4HeaderLength(datagram, length);
    if (ip == 0 || length - ip < kIcmpHeaderSize) return TraceRouteAnswer::None;
    const uint8_t* icmp = datagram + ip;
    const size_t icmp_length = length - ip;
    bool matches = false;
    if (icmp[0] == kIcmpEchoReply) {
        // An echo reply comes from the address the request was sent to.
        matches =
            isOurEcho(icmp, kIcmpEchoReply, sequence) && holdsAddress(datagram + 12, destination);
    } else if (isDiscardError(icmp[0])) {
        const uint8_t* quoted = icmp + kIcmpHeaderSize;
        const size_t quoted_length = icmp_length - kIcmpHeaderSize;
        const size_t quoted_ip = ipv4HeaderLength(quoted, quoted_length);
        matches = quoted_ip != 0 && quoted[9] == IPPROTO_ICMP &&
                  holdsAddress(quoted + 16, destination) &&
                  quoted_length - quoted_ip >= kIcmpHeaderSize &&
                  isOurEcho(quoted + quoted_ip, kIcmpEchoRequest, sequence);
    }
    if (!matches) return TraceRouteAnswer::None;
    return internetChecksum(icmp, icmp_length) == 0 ? TraceRouteAnswer::Valid
                                                    : TraceRouteAnswer::BadChecksum;
}

namespace {

std::atomic<trace_route_select_fn> g_select{nullptr};

int32_t selectSocket(quil_socket socket, quil_fd_set* readable, int32_t timeout_ms,
                     int32_t* ready) {
    const trace_route_select_fn select = g_select.load();
    return (select != nullptr ? select : quil_sock_select)(socket, readable, nullptr, nullptr,
                                                           timeout_ms, ready);
}

// ---- the socket ------------------------------------------------------------------------

void closeTraceSocket(trace_route_context* context, quil_socket socket, bool report_failures) {
    std::lock_guard<std::mutex> lock(context->mutex);
    if (context->socket != socket) return;  // interrupted meanwhile: already closed
    // The raw socket is never connected, so its shutdown reports "not connected" although it
    // took effect: only other results are failures.
    const int32_t shut = quil_sock_shutdown(socket, QUIL_SD_BOTH);
    if (shut != 0 && shut != QUIL_WSAENOTCONN && report_failures) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_SOCK_UTIL, QUIL_EVENT_LEVEL_ERROR, shut,
                                "Trace route: shutdown failed for trace_route socket %d - %s",
                                static_cast<int>(socket), quil_sock_error_name(shut));
    }
    const int32_t closed = quil_sock_socket_close(socket);
    if (closed != 0 && report_failures) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_SOCK_UTIL, QUIL_EVENT_LEVEL_ERROR, closed,
                                "Trace route: close failed for trace_route socket %d - %s",
                                static_cast<int>(socket), quil_sock_error_name(closed));
    }
    context->socket = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
}

// ---- one trace -------------------------------------------------------------------------

struct Trace {
    trace_route_context* context;
    uint32_t mode;
    quil_socket socket;
    quil_sockaddr destination;
    uint32_t destination_address;  // network order
    uint32_t message_size;
    uint32_t probes;
    uint32_t wait_ms;
};

// The last answer of a hop.
struct HopAnswer {
    bool answered = false;
    uint8_t source[4] = {};
};

// Fails the trace: the socket is closed and -500 returned.
int32_t failTrace(Trace& trace) {
    closeTraceSocket(trace.context, trace.socket, false);
    return QUIL_ERR_FAILURE;
}

// Waits for the answer to one probe; 0 with the probe's value in `rtt`, or -500.
int32_t awaitAnswer(Trace& trace, uint16_t sequence, uint64_t sent_ms, int32_t& rtt,
                    HopAnswer& answer) {
    rtt = TRACE_ROUTE_RTT_TIMEOUT;
    const uint64_t deadline = sent_ms + trace.wait_ms;
    for (bool first = true;; first = false) {
        const uint64_t now = quil_rtos_clock_get_ms();
        // Even a wait of 0 looks once for an answer that is already there.
        if (now >= deadline && !first) return QUIL_OK;
        quil_fd_set readable{};
        readable.count = 1;
        readable.sockets[0] = trace.socket;
        int32_t ready = 0;
        // The select takes a signed time-out, a negative one meaning no limit: a longer wait is
        // made of several selects.
        const uint64_t left = deadline > now ? deadline - now : 0;
        const int32_t wait = static_cast<int32_t>(std::min<uint64_t>(left, INT32_MAX));
        const int32_t waited = selectSocket(trace.socket, &readable, wait, &ready);
        if (waited != 0) {
            report(trace.mode, QUIL_EVENT_LEVEL_ERROR, 0, "",
                   "trace_route: error [%d] occured in select operation", waited);
            return QUIL_ERR_FAILURE;
        }
        if (ready == 0 && static_cast<uint64_t>(wait) < left) continue;  // not the deadline yet
        if (ready == 0) return QUIL_OK;
        uint8_t datagram[kMaxDatagram];
        quil_sockaddr from{};
        int32_t from_length = sizeof from;
        int32_t received = 0;
        const int32_t rc = quil_sock_recvfrom(trace.socket, datagram, sizeof datagram, 0, &received,
                                              &from, &from_length);
        if (rc != 0) {
            report(trace.mode, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "\n",
                   "trace_route: error [%d] occured in recvfrom operation", rc);
            return QUIL_ERR_FAILURE;
        }
        const uint64_t arrived = quil_rtos_clock_get_ms();
        // Other ICMP traffic reaches a raw socket too (our own requests on loopback among it).
        const TraceRouteAnswer kind = trace_route_classify_answer(
            datagram, static_cast<size_t>(received), sequence, trace.destination_address);
        if (kind == TraceRouteAnswer::None) continue;
        rtt = kind == TraceRouteAnswer::Valid ? static_cast<int32_t>(arrived - sent_ms)
                                              : TRACE_ROUTE_RTT_BAD_CHECKSUM;
        answer.answered = true;
        std::memcpy(answer.source, datagram + 12, 4);
        return QUIL_OK;
    }
}

bool isInterrupted(Trace& trace) {
    std::lock_guard<std::mutex> lock(trace.context->mutex);
    return trace.context->socket != trace.socket;
}

// The router's address, and its name when `look_up` (a look-up can block for the resolver's
// time-out, which an interrupted trace does not wait for).
void nameAnsweringRouter(const HopAnswer& answer, trace_route_hop& hop, bool look_up) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, answer.source, text, sizeof text);
    std::snprintf(hop.address, sizeof hop.address, "%s", text);
    sockaddr_in router{};
    router.sin_family = AF_INET;
    std::memcpy(&router.sin_addr, answer.source, 4);
    if (!look_up || getnameinfo(reinterpret_cast<const sockaddr*>(&router), sizeof router, hop.name,
                                sizeof hop.name, nullptr, 0, NI_NAMEREQD) != 0) {
        std::snprintf(hop.name, sizeof hop.name, "%s", text);
    }
}

// Sends the hop's probes and records what answered; 0, or -500 with the socket closed.
int32_t traceHop(Trace& trace, uint16_t hop_index, trace_route_hop& hop, HopAnswer& answer) {
    uint8_t request[kMaxRequestSize];
    const size_t request_length = buildEchoRequest(request, hop_index, trace.message_size);
    for (uint32_t probe = 0; probe < trace.probes; ++probe) {
        int32_t sent = 0;
        const int32_t rc =
            quil_sock_sendto(trace.socket, request, static_cast<int32_t>(request_length), 0, &sent,
                             &trace.destination, QUIL_SOCKADDR_IN_LEN);
        if (rc != 0) {
            report(trace.mode, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "\n",
                   "trace_route: error [%d] occurred in sendto operation", rc);
            return failTrace(trace);
        }
        if (awaitAnswer(trace, hop_index, quil_rtos_clock_get_ms(), hop.rtt_ms[probe], answer) !=
            QUIL_OK) {
            return failTrace(trace);
        }
    }
    if (answer.answered) {
        nameAnsweringRouter(answer, hop, !isInterrupted(trace));
    } else {
        std::snprintf(hop.name, sizeof hop.name, "%s", kTimedOut);
        hop.address[0] = '\0';
    }
    hop.filled = 1;
    hop.probes = static_cast<uint8_t>(trace.probes);
    return QUIL_OK;
}

void formatRoundTrips(const trace_route_hop& hop, char (&out)[kRttTextSize]) {
    size_t used = 0;
    out[0] = '\0';
    for (uint32_t probe = 0; probe < hop.probes && used < sizeof out; ++probe) {
        char value[16];
        const int32_t rtt = hop.rtt_ms[probe];
        if (rtt == 0) {
            std::snprintf(value, sizeof value, "<1 ms");
        } else if (rtt == TRACE_ROUTE_RTT_TIMEOUT) {
            std::snprintf(value, sizeof value, "*   ");
        } else {
            std::snprintf(value, sizeof value, "%d ms", rtt);
        }
        const int n = std::snprintf(out + used, sizeof out - used, "%s[%u]:%9s",
                                    probe == 0 ? "" : ",  ", probe + 1, value);
        if (n < 0) break;
        used += static_cast<size_t>(n);
    }
}

void reportHops(uint32_t mode, const trace_route_hop* hops, uint16_t count) {
    report(mode, modeLevel(mode), 0, "",
           mode == TRACE_ROUTE_REPORT_PRINT
               ? "trace_route: trace complete.  %d hops detected \n"
               : "trace_route: ---->  trace complete.  %d hops detected \n",
           count);
    for (uint16_t i = 0; i < count; ++i) {
        char rtt[kRttTextSize];
        formatRoundTrips(hops[i], rtt);
        report(mode, modeLevel(mode), 0, "\n", "hop [%2d] -- rtt %s -- ip: %16s -- name: %25s",
               i + 1, rtt, hops[i].address, hops[i].name);
    }
}

// The address's family; 0, or the address check's code.
int32_t addressFamily(const char* address, uint16_t& family) {
    const int32_t rc = quil_sock_get_addr_family(address, &family);
    if (rc != 0) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_SOCK_UTIL, QUIL_EVENT_LEVEL_ERROR, rc,
                                "trace_route: couldn't characterize address, %s", address);
    }
    return rc;
}

// Checks the rest of what can be checked before a socket opens; 0 or the result to return.
int32_t checkRequest(uint32_t mode, const char* address, uint16_t family, uint32_t message_size,
                     uint32_t& probes) {
    if (family != QUIL_AF_INET) {
        // ICMP echo with the IPv4 time-to-live cannot trace an IPv6 path.
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_SOCK_UTIL, QUIL_EVENT_LEVEL_ERROR,
                                QUIL_ERR_NOT_SUPPORTED,
                                "trace_route: only IPv4 destinations can be traced, %s", address);
        return QUIL_ERR_FAILURE;
    }
    if (message_size > TRACE_ROUTE_MAX_MESSAGE) {
        report(mode, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, " \n",
               "trace_route: requested message size (%d) plus header (%d) larger than max buffer "
               "size (%d)",
               static_cast<int>(message_size), static_cast<int>(kIcmpHeaderSize),
               static_cast<int>(kMaxRequestSize));
        return QUIL_ERR_FAILURE;
    }
    if (probes > TRACE_ROUTE_MAX_PROBES) {
        probes = TRACE_ROUTE_MAX_PROBES;
        report(mode, QUIL_EVENT_LEVEL_DEBUG, 0, "\n",
               "trace_route: setting maximum of retries at each hop to %d",
               static_cast<int>(TRACE_ROUTE_MAX_PROBES));
    }
    return QUIL_OK;
}

// Opens the raw socket and makes it the context's; 0 or -500 (-503 when a trace started meanwhile).
int32_t openTraceSocket(Trace& trace) {
    quil_socket socket = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
    const int32_t rc = quil_sock_socket(QUIL_AF_INET, QUIL_SOCK_RAW, QUIL_IPPROTO_ICMP, &socket);
    if (rc != 0) {
        report(trace.mode, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "\n",
               "trace_route: An error [%d] occurred in socket operation", rc);
        return QUIL_ERR_FAILURE;
    }
    std::lock_guard<std::mutex> lock(trace.context->mutex);
    if (trace.context->socket != static_cast<quil_socket>(QUIL_INVALID_SOCKET)) {
        // The trace fails as busy either way; the close only lets go of an unused socket.
        (void)quil_sock_socket_close(socket);
        return QUIL_ERR_NOT_INIT;
    }
    trace.context->socket = socket;
    trace.socket = socket;
    return QUIL_OK;
}

bool isBusy(trace_route_context* context) {
    std::lock_guard<std::mutex> lock(context->mutex);
    return context->socket != static_cast<quil_socket>(QUIL_INVALID_SOCKET);
}

}  // namespace

int32_t trace_route(trace_route_context* context, const char* address, trace_route_hop* hops,
                    uint16_t max_hops, uint32_t report_mode, uint32_t message_size,
                    uint32_t probes_per_hop, uint32_t wait_ms) {
    if (context == nullptr || address == nullptr || hops == nullptr) return QUIL_ERR_NULL_PTR;
    if (isBusy(context)) return QUIL_ERR_NOT_INIT;
    Trace trace{context,
                report_mode,
                static_cast<quil_socket>(QUIL_INVALID_SOCKET),
                {},
                0,
                message_size,
                probes_per_hop,
                wait_ms};
    uint16_t family = 0;
    int32_t rc = addressFamily(address, family);
    if (rc != QUIL_OK) return rc;
    // Cleared before any refusal, so that no record of an earlier trace passes for this one's.
    for (uint16_t i = 0; i < max_hops; ++i) hops[i].filled = 0;
    rc = checkRequest(report_mode, address, family, message_size, trace.probes);
    if (rc != QUIL_OK) return rc;
    trace.destination_address = quil_sock_inet_addr(address);
    trace.destination.family = QUIL_AF_INET;
    std::memcpy(trace.destination.data + 2, &trace.destination_address, 4);

    report(report_mode, QUIL_EVENT_LEVEL_DEBUG, 0, "\n",
           "trace_route: tracing route to IP address: %s over a maximum of %d hop(s)", address,
           max_hops);
    rc = openTraceSocket(trace);
    if (rc != QUIL_OK) return rc;

    uint16_t hop_index = 0;
    bool reached = false;
    for (; hop_index < max_hops && !reached; ++hop_index) {
        const int ttl = hop_index + 1;
        const int32_t set =
            quil_sock_setsockopt(trace.socket, QUIL_IPPROTO_IP, QUIL_IP_TTL, &ttl, sizeof ttl);
        if (set != 0) {
            report(report_mode, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "\n",
                   "trace_route: An error [%d] occurred in setsockopt operation", set);
            return failTrace(trace);
        }
        trace_route_hop& hop = hops[hop_index];
        std::memset(hop.rtt_ms, 0, sizeof hop.rtt_ms);
        HopAnswer answer;
        if (traceHop(trace, hop_index, hop, answer) != QUIL_OK) return QUIL_ERR_FAILURE;
        reached = answer.answered && std::memcmp(answer.source, &trace.destination_address, 4) == 0;
    }
    reportHops(report_mode, hops, hop_index);
    closeTraceSocket(context, trace.socket, true);
    return QUIL_OK;
}

int32_t trace_route_by_name(trace_route_context* context, const char* host_name,
                            trace_route_hop* hops, uint16_t max_hops, uint32_t report_mode,
                            uint32_t message_size, uint32_t probes_per_hop, uint32_t wait_ms) {
    if (host_name == nullptr || hops == nullptr) return QUIL_ERR_NULL_PTR;
    quil_hostent entry{};
    char address[16];
    if (quil_sock_gethostbyname(host_name, &entry) != 0 || entry.address_count == 0 ||
        quil_sock_inet_ntoa(entry.addresses[0], address) != 0) {
        report(report_mode, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, " \n",
               "trace_route: unable to resolve hostname %s", host_name);
        return QUIL_ERR_FAILURE;
    }
    return trace_route(context, address, hops, max_hops, report_mode, message_size, probes_per_hop,
                       wait_ms);
}

void trace_route_interrupt(trace_route_context* context) {
    if (context == nullptr) return;
    std::lock_guard<std::mutex> lock(context->mutex);
    if (context->socket == static_cast<quil_socket>(QUIL_INVALID_SOCKET)) return;
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_SOCK_UTIL, QUIL_EVENT_LEVEL_INFO, 0,
                            "Interrupting ongoing trace route for socket %d",
                            static_cast<int>(context->socket));
    // The shutdown only wakes a receive that waits; on the unconnected raw socket it reports
    // "not connected" even when it does, so its result tells nothing.
    (void)quil_sock_shutdown(context->socket, QUIL_SD_BOTH);
    const int32_t closed = quil_sock_socket_close(context->socket);
    if (closed != 0) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_SOCK_UTIL, QUIL_EVENT_LEVEL_ERROR, closed,
                                "Trace route: close failed for trace_route socket %d - %s",
                                static_cast<int>(context->socket), quil_sock_error_name(closed));
    }
    context->socket = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
}

void trace_route_test_set_select(trace_route_select_fn select) {
    g_select = select;
}
