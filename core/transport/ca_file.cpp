#include "core/transport/ca_file.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "core/runtime/openssl_handles.h"
#include "core/runtime/quil_result.h"
#include "platform/regular_file.h"

namespace {

struct X509InfoStackFree {
    void operator()(STACK_OF(X509_INFO) * infos) const {
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
};
using X509InfoStack = std::unique_ptr<STACK_OF(X509_INFO), X509InfoStackFree>;

// The certificates and revocation lists of the PEM file at `path`, as the library's file
// lookup reads them (an encrypted block is read under an empty passphrase, never asked for).
X509InfoStack readCaFile(const char* path) {
    FILE* file = quil_ca_file_open(path);
    if (file == nullptr) return nullptr;
    vorna::openssl::BioPtr bio(BIO_new_fp(file, BIO_CLOSE));
    if (!bio) {
        (void)std::fclose(file);  // opened for reading: nothing to lose
        return nullptr;
    }
    return X509InfoStack(
        PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, const_cast<char*>("")));
}

void addToStore(X509_STORE* store, const STACK_OF(X509_INFO) * infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos, i);
        // As the library's own load, the entries before a failed addition stay and the rest
        // are left out.
        if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) != 1) return;
        if (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) != 1) return;
    }
}

}  // namespace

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
    if (X509InfoStack infos = readCaFile(path != nullptr ? path : X509_get_default_cert_file()))
        addToStore(store, infos.get());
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
