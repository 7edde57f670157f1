// Certificate helpers of the transport and the validators, with the owning handles they use
// (the handle types are the shared ones of core/runtime/openssl_handles.h).
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "core/runtime/openssl_handles.h"

namespace broker_link::tls {

using vorna::openssl::BioPtr;
using vorna::openssl::EvpCipherCtxPtr;
using vorna::openssl::EvpPkeyCtxPtr;
using vorna::openssl::EvpPkeyPtr;
using vorna::openssl::X509Ptr;
using vorna::openssl::X509StoreCtxPtr;
using vorna::openssl::X509StorePtr;

// Passphrase callback of the PEM readers: it supplies none, so a key or certificate kept under
// a passphrase fails to read like any other unreadable one. Without a callback the TLS library
// asks on the terminal (or reads standard input) and holds the calling thread until answered.
int pem_no_passphrase(char* buffer, int size, int writing, void* data);

// One certificate from DER bytes; null when they do not parse.
X509Ptr parse_der(std::string_view der);
// The first certificate of a PEM text; null when there is none.
X509Ptr parse_pem(std::string_view pem);
// The same for PEM as a document may carry it (RFC 7468): lines indented or followed by
// blanks, ended by a line feed, a carriage return or both, with blank lines between them.
X509Ptr parse_pem_lines(std::string_view text);
// DER encoding; empty when it cannot be produced.
std::string to_der(X509* certificate);
// The SHA-1 digest of the DER encoding (20 bytes); empty on failure.
std::string sha1_thumbprint(X509* certificate);

// The one-line form OpenSSL gives ("/CN=..."), at most 256 characters.
std::string one_line_subject(X509* certificate);

}  // namespace broker_link::tls
