#include "broker/transport/tls_handles.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <climits>

namespace broker_link::tls {

X509Ptr parse_der(std::string_view der) {
    if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) {
        return nullptr;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
}

X509Ptr parse_pem(std::string_view pem) {
    if (pem.size() > static_cast<size_t>(INT_MAX)) {
        return nullptr;
    }
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return nullptr;
    }
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string to_der(X509* certificate) {
    int length = i2d_X509(certificate, nullptr);
    if (length <= 0) {
        return {};
    }
    std::string der(static_cast<size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(certificate, &out) != length) {
        return {};
    }
    return der;
}

std::string sha1_thumbprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha1(), digest, &length) != 1) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string name_text(const X509_NAME* name) {
    std::string text;
    if (name == nullptr) {
        return text;
    }
    int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        const char* short_name = nid == NID_undef ? "UNDEF" : OBJ_nid2sn(nid);
        unsigned char* utf8 = nullptr;
        int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        if (!text.empty()) {
            text += "; ";
        }
        text += short_name;
        text += '=';
        if (length > 0) {
            text.append(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
        }
        OPENSSL_free(utf8);
    }
    return text;
}

std::string subject_text(X509* certificate) { return name_text(X509_get_subject_name(certificate)); }
std::string issuer_text(X509* certificate) { return name_text(X509_get_issuer_name(certificate)); }

std::string serial_text(X509* certificate) {
    std::string text;
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    if (number != nullptr) {
        char* decimal = BN_bn2dec(number);
        if (decimal != nullptr) {
            text = decimal;
            OPENSSL_free(decimal);
        }
        BN_free(number);
    }
    return text;
}

std::string one_line_subject(X509* certificate) {
    char line[257] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), line, static_cast<int>(sizeof line) - 1);
    return line;
}

}  // namespace broker_link::tls
