#include "broker/transport/tls_handles.h"

#include <openssl/pem.h>

#include <climits>

namespace broker_link::tls {

int pem_no_passphrase(char*, int, int, void*) {
    return 0;
}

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
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, pem_no_passphrase, nullptr));
}

X509Ptr parse_pem_lines(std::string_view text) {
    // The library's reader wants its boundary lines at the start of a line, takes a lone
    // carriage return for no line end and refuses a blank line inside a block: it gets each line
    // that is not blank, trimmed and ended by a line feed.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
    std::string lines;
    lines.reserve(text.size() + 1);
    for (size_t start = 0; start < text.size();) {
        size_t stop = text.find_first_of("\r\n", start);
        if (stop == std::string_view::npos) stop = text.size();
        size_t first = start;
        size_t last = stop;
        while (first < last && blank(text[first])) ++first;
        while (last > first && blank(text[last - 1])) --last;
        if (first < last) {
            lines.append(text.data() + first, last - first);
            lines.push_back('\n');
        }
        start = stop + 1;
    }
    return parse_pem(lines);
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

std::string one_line_subject(X509* certificate) {
    char line[257] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), line, static_cast<int>(sizeof line) - 1);
    return line;
}

}  // namespace broker_link::tls
