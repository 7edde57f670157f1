#include "broker/transport/cert_chain.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstring>

#include "broker/transport/tls_handles.h"
#include "broker/transport/transport_log.h"

namespace Security {
namespace {
const std::string kEmptySlot;
}  // namespace

bool cX509_CERT_CHAIN::get_cert(size_t index, uint8_t* buffer, size_t* length) const {
    if (index >= slots_.size() || length == nullptr) {
        return false;
    }
    const std::string& slot = slots_[index];
    if (buffer != nullptr) {
        if (*length < slot.size()) {
            return false;
        }
        std::memcpy(buffer, slot.data(), slot.size());
    }
    *length = slot.size();
    return true;
}

void cX509_CERT_CHAIN::set_cert(size_t index, const uint8_t* der, size_t length) {
    if (slots_.size() <= index) {
        slots_.resize(index + 1);
    }
    slots_[index].assign(reinterpret_cast<const char*>(der), length);
}

void cX509_CERT_CHAIN::set_cert(size_t index, X509* certificate) {
    int length = i2d_X509(certificate, nullptr);
    if (length <= 0) {
        broker_link::transport_assert_fail("Security::cX509_CERT_CHAIN::set_cert", __LINE__);
    }
    std::string der(static_cast<size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(certificate, &out) != length) {
        broker_link::transport_assert_fail("Security::cX509_CERT_CHAIN::set_cert", __LINE__);
    }
    set_cert(index, reinterpret_cast<const uint8_t*>(der.data()), der.size());
}

bool cX509_CERT_CHAIN::set_cert(size_t index, std::string_view pem) {
    if (pem.size() > static_cast<size_t>(INT32_MAX)) {
        return false;
    }
    broker_link::tls::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return false;
    }
    broker_link::tls::X509Ptr cert(
        PEM_read_bio_X509(bio.get(), nullptr, broker_link::tls::pem_no_passphrase, nullptr));
    if (!cert) {
        return false;
    }
    set_cert(index, cert.get());
    return true;
}

const std::string& cX509_CERT_CHAIN::der(size_t index) const {
    return index < slots_.size() ? slots_[index] : kEmptySlot;
}

}  // namespace Security
