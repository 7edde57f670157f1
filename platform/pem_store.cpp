#include "platform/pem_store.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

namespace vorna::platform {
namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct InfoStackFree {
    void operator()(STACK_OF(X509_INFO) * infos) const {
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
};
using InfoStack = std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree>;

InfoStack readInfos(std::string_view pem) {
    if (pem.size() > INT_MAX) return nullptr;  // more than a memory buffer can hold
    const std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    return InfoStack(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, const_cast<char*>("")));
}

}  // namespace

PemStoreAddition addPemToStore(X509_STORE* store, std::string_view pem) {
    const InfoStack infos = readInfos(pem);
    if (!infos) return PemStoreAddition::Unreadable;
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        if (info->x509 != nullptr) {
            if (X509_STORE_add_cert(store, info->x509) != 1) return PemStoreAddition::Refused;
            ++added;
        }
        if (info->crl != nullptr) {
            if (X509_STORE_add_crl(store, info->crl) != 1) return PemStoreAddition::Refused;
            ++added;
        }
    }
    return added > 0 ? PemStoreAddition::Added : PemStoreAddition::NoneFound;
}

}  // namespace vorna::platform
