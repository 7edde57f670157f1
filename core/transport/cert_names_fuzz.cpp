// libFuzzer target: the names of a DER certificate as the host-name match reads them. Every
// name the record keeps whole matches itself; nothing else in it may.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/transport/cert_store_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const unsigned char* cursor = data;
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(size));
    if (certificate == nullptr) return 0;
    wildcard_match_reset_log_for_test();  // each input logs its own first wildcard rule
    x509_sni_match names;
    if (init_x509_sni_match(&names, certificate) != 0) std::abort();
    X509_free(certificate);
    const std::string list = names.alternative_names;
    if (list.size() >= QUIL_SNI_TEXT_SIZE || names.whole_names_length > list.size()) std::abort();
    if (names.common_name[0] != '\0' && x509_sni_match_fqdn(&names, names.common_name) != 0) {
        std::abort();
    }
    size_t start = 0;
    while (start < names.whole_names_length) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        const std::string name = list.substr(start, end - start);
        if (!name.empty() && x509_sni_match_fqdn(&names, name.c_str()) != 0) std::abort();
        start = end + 1;
    }
    return 0;
}
