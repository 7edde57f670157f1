// PEM text's certificates and revocation lists added to an X509 store, as the TLS library's own
// file load adds them; the text is read by the caller, so that the caller chooses how the file
// is opened (close-on-exec, a regular file only).
#pragma once

#include <openssl/x509_vfy.h>

#include <string_view>

namespace vorna::platform {

enum class PemStoreAddition {
    Added,       // at least one certificate or revocation list, and every one of them
    NoneFound,   // the text holds none (keys and other blocks are passed over)
    Unreadable,  // a block could not be decoded: nothing was added
    Refused,     // the store refused one: those before it stay, those after it are left out
};

// Adds the certificates and revocation lists of `pem` to `store`. An encrypted block is read
// under an empty passphrase, never asked for. What failed stays on the library's error queue.
PemStoreAddition addPemToStore(X509_STORE* store, std::string_view pem);

}  // namespace vorna::platform
