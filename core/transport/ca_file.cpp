#include "core/transport/ca_file.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/runtime/quil_result.h"
#include "platform/pem_store.h"
#include "platform/regular_file.h"

FILE* quil_ca_file_open(const char* path) {
    struct stat info {};
    const int fd = path != nullptr ? vorna::platform::openRegularFileForReading(path, info) : -1;
    if (fd < 0) return nullptr;
    FILE* file = ::fdopen(fd, "r");
    if (file == nullptr) ::close(fd);
    return file;
}

int32_t quil_ca_file_set_default_verify_paths(SSL_CTX* ctx) {
    X509_STORE* store = ctx != nullptr ? SSL_CTX_get_cert_store(ctx) : nullptr;
    if (store == nullptr) return QUIL_ERR_FAILURE;
    // The library's own choice of file: the variable is ignored in a set-user-ID program.
    const char* path = ::secure_getenv(X509_get_default_cert_file_env());
    // As the library's own load, a file that cannot be read or parsed adds nothing, and the
    // entries before one the store refuses stay.
    if (const auto pem =
            vorna::platform::readRegularFile(path != nullptr ? path : X509_get_default_cert_file()))
        (void)vorna::platform::addPemToStore(store, *pem);
    X509_LOOKUP* folders = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (folders == nullptr) return QUIL_ERR_FAILURE;
    // As the library's own set-up, the folders and the store are added unchecked: a missing
    // one is no failure of it.
    (void)X509_LOOKUP_add_dir(folders, nullptr, X509_FILETYPE_DEFAULT);
    X509_LOOKUP* stores = X509_STORE_add_lookup(store, X509_LOOKUP_store());
    if (stores == nullptr) return QUIL_ERR_FAILURE;
    (void)X509_LOOKUP_add_store(stores, nullptr);
    ERR_clear_error();  // what a missing file or folder left
    return QUIL_OK;
}
