// What real TLS servers do in the middle of a connection, typed into openssl s_server once it
// has printed a request: key updates, renegotiation, session tickets, records of every size,
// closes without close_notify. The HTTPS clients' tests read an answer through each, then a
// second one on the same connection.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "testing/support/tls_server_kinds.h"

namespace vorna::testing {

struct TypedTlsEvent {
    const char* name;
    std::vector<std::string> server;  // s_server's arguments
    std::vector<std::string> typed;   // typed in turn once the first request has arrived
    // The first answer's body; empty: the answer is cut short and the request fails.
    std::string body;
    // A line of the server's statistics (its S command) once both answers went: two
    // finished handshakes tell a renegotiation done.
    std::string statistics = {};
    // Typed after the first answer, before the second request.
    std::vector<std::string> between = {};
};

inline void PrintTo(const TypedTlsEvent& c, std::ostream* os) {
    *os << c.name;
}

inline std::vector<TypedTlsEvent> typedTlsEvents() {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    return {
        {"key update between the header block and the body",
         {"-tls1_3"},
         {head, "k\n", "helloworld"},
         "helloworld"},
        {"key update asked of the client in the middle of the body",
         {"-tls1_3"},
         {head + "hello", "K\n", "world"},
         "helloworld"},
        {"forty key updates asked of the client in a chunked body",
         {"-tls1_3"},
         typedInTurn({{chunked},
                      typedRepeatedly("K\n", 20),
                      {"5\r\nhello\r\n"},
                      typedRepeatedly("K\n", 20),
                      {"5\r\nworld\r\n0\r\n\r\n"}}),
         "helloworld"},
        {"records of 16 KiB in TLS 1.2",
         {"-tls1_2"},
         {"HTTP/1.1 200 OK\r\nContent-Length: 60000\r\n\r\n" + std::string(60000, 'b')},
         std::string(60000, 'b')},
        {"records of 16 KiB in TLS 1.3",
         {"-tls1_3"},
         {"HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'b')},
         std::string(40000, 'b')},
        {"renegotiation in the middle of the body",
         {"-tls1_2"},
         {head + "hello", "r\n", "world"},
         "helloworld",
         "2 server accepts that finished"},
        {"renegotiation asking for a client certificate",
         {"-tls1_2"},
         {head + "hello", "R\n", "world"},
         "helloworld",
         "2 server accepts that finished"},
        {"a certificate request after the handshake",
         {"-tls1_3"},
         {head, "c\n", "helloworld"},
         "helloworld"},
        {"key updates while the connection is idle",
         {"-tls1_3"},
         {head + "helloworld"},
         "helloworld",
         "",
         {"K\n", "k\n", "K\n"}},
        // The client answers the request for it when it next reads: s_server, blocked in that
        // handshake, then reads no more commands.
        {"renegotiation while the connection is idle",
         {"-tls1_2"},
         {head + "helloworld"},
         "helloworld",
         "",
         {"r\n"}},
        {"no session tickets",
         {"-tls1_3", "-num_tickets", "0"},
         {head + "helloworld"},
         "helloworld"},
        {"eight session tickets",
         {"-tls1_3", "-num_tickets", "8"},
         {head + "helloworld"},
         "helloworld"},
        {"a close without close_notify in a body of known length",
         {"-tls1_3"},
         {head + "hello", "q\n"},
         ""},
        {"a close without close_notify in a chunked body",
         {"-tls1_2"},
         {chunked + "5\r\nhello\r\n", "q\n"},
         ""},
    };
}

}  // namespace vorna::testing
