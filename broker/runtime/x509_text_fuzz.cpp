// Fuzz target: the subject, issuer and serial number texts of a DER certificate, as the
// certificate import writes them into its log lines. Any certificate the TLS library takes
// gives three texts; a name's text holds one "=" at least for each of its entries.
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "broker/runtime/text_utils.h"

namespace {

void checkName(const X509_NAME* name, const std::string& text) {
    const auto entries = static_cast<size_t>(X509_NAME_entry_count(name));
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '=')) < entries) std::abort();
    if (entries == 0 && !text.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const unsigned char* cursor = data;
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(size));
    if (certificate == nullptr) return 0;
    checkName(X509_get_subject_name(certificate), vorna::broker::x509_subject_text(certificate));
    checkName(X509_get_issuer_name(certificate), vorna::broker::x509_issuer_text(certificate));
    (void)vorna::broker::x509_serial_text(certificate);
    X509_free(certificate);
    return 0;
}
