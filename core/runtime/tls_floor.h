// The lowest TLS version a client context takes: TLS 1.2, or the system's own floor when its
// OpenSSL settings (MinProtocol in openssl.cnf) ask for a higher one. A context that a
// wrapper made may have been given a lower floor of its own (Boost.Asio's TLS methods set
// TLS 1.0), so the system's is read from a context made afresh.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>

namespace vorna::openssl {

// The lowest version the system's settings give a new client context; 0 when they set none.
inline int systemTlsFloor() {
    SSL_CTX* fresh = SSL_CTX_new(TLS_client_method());
    const int floor = fresh != nullptr ? static_cast<int>(SSL_CTX_get_min_proto_version(fresh)) : 0;
    SSL_CTX_free(fresh);
    return floor;
}

// Sets `context`'s lowest version to TLS 1.2 or the system's higher floor; false when the
// library refuses it.
inline bool setTlsFloor(SSL_CTX* context) {
    return SSL_CTX_set_min_proto_version(context, std::max(TLS1_2_VERSION, systemTlsFloor())) == 1;
}

}  // namespace vorna::openssl
