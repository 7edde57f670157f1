#include "broker/runtime/text_utils.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

#include <algorithm>

#include "broker/runtime/secure_string.h"
#include "core/runtime/openssl_handles.h"

namespace vorna::broker {
namespace {

constexpr size_t kEscapeReserve = 24;

const char* entityFor(char c) {
    switch (c) {
        case '"':
            return "&quot;";
        case '&':
            return "&amp;";
        case '\'':
            return "&apos;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        default:
            return nullptr;
    }
}

std::string attributeName(const ASN1_OBJECT* object) {
    const int nid = OBJ_obj2nid(object);
    if (nid != NID_undef) {
        if (const char* shortName = OBJ_nid2sn(nid)) {
            return shortName;
        }
    }
    char numeric[128] = {};
    OBJ_obj2txt(numeric, sizeof numeric, object, 1);
    return numeric;
}

std::string utf8Value(const ASN1_STRING* value) {
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0 || utf8 == nullptr) {
        return {};
    }
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

}  // namespace

std::string xml_escape(std::string_view text) {
    // The working copy may hold a credential: it is wiped when released.
    SecureString escaped;
    escaped.reserve(std::max(kEscapeReserve, text.size()));
    for (const char c : text) {
        if (const char* entity = entityFor(c)) {
            escaped += entity;
        } else {
            escaped += c;
        }
    }
    return escaped.toString();
}

std::string x509_name_to_text(const X509_NAME* name) {
    std::string text;
    if (name == nullptr) {
        return text;
    }
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        if (i != 0) {
            text += "; ";
        }
        text += attributeName(X509_NAME_ENTRY_get_object(entry));
        text += '=';
        text += utf8Value(X509_NAME_ENTRY_get_data(entry));
    }
    return text;
}

std::string x509_subject_text(const X509* certificate) {
    return certificate != nullptr ? x509_name_to_text(X509_get_subject_name(certificate))
                                  : std::string{};
}

std::string x509_issuer_text(const X509* certificate) {
    return certificate != nullptr ? x509_name_to_text(X509_get_issuer_name(certificate))
                                  : std::string{};
}

std::string x509_serial_text(const X509* certificate) {
    if (certificate == nullptr) {
        return {};
    }
    const vorna::openssl::BignumPtr number(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
    if (!number) {
        return {};
    }
    char* decimal = BN_bn2dec(number.get());
    if (decimal == nullptr) {
        return {};
    }
    std::string text(decimal);
    OPENSSL_free(decimal);
    return text;
}

std::string expand_carriage_returns(std::string_view text) {
    std::string expanded;
    expanded.reserve(text.size() + static_cast<size_t>(std::count(text.begin(), text.end(), '\r')));
    for (const char c : text) {
        expanded += c;
        if (c == '\r') {
            expanded += '\n';
        }
    }
    return expanded;
}

}  // namespace vorna::broker
