// CA files: the trusted certificates a TLS context checks its peers against, read through
// descriptors that a program another thread starts meanwhile does not inherit.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <cstdio>

// The CA file at `path` opened for reading (close-on-exec); null when there is no regular file
// there (a named pipe would hold the reader until a writer came) or it cannot be opened.
FILE* quil_ca_file_open(const char* path);

// What SSL_CTX_set_default_verify_paths sets up, with the system's CA file (SSL_CERT_FILE, or
// the TLS library's default file) read here rather than by the library, which opens it without
// close-on-exec: its certificates and revocation lists go into the context's store, and a file
// that is missing or holds none adds nothing. The certificate folders (SSL_CERT_DIR, or the
// default one) and the default store are looked up by the library as before, when a
// verification needs an issuer the store does not hold. QUIL_OK, or QUIL_ERR_FAILURE when the
// store or a lookup cannot be made.
int32_t quil_ca_file_set_default_verify_paths(SSL_CTX* ctx);
