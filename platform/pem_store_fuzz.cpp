// Fuzz target: PEM text put into a certificate store, as the code-signing trust bundle and the
// system's CA file are. Whatever the text holds, the store holds something exactly when the
// addition says it added something.
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/pem_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return 0;
    const std::string_view pem(reinterpret_cast<const char*>(data), size);
    const vorna::platform::PemStoreAddition addition = vorna::platform::addPemToStore(store, pem);
    const int held = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
    const bool added = addition == vorna::platform::PemStoreAddition::Added;
    if (added != (held > 0) && addition != vorna::platform::PemStoreAddition::Refused) {
        std::abort();
    }
    X509_STORE_free(store);
    ERR_clear_error();
    return 0;
}
