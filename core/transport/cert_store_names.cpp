// Names of a store certificate and their match against the configured host name, with the
// restrictive wildcard rules of RFC 6125, section 6.4.3.
#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "core/runtime/event_log.h"
#include "core/transport/cert_store_util.h"
#include "platform/ascii_case.h"

#define CERT_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CERTIFICATE, level, code, __VA_ARGS__)

namespace {

constexpr int kMatch = 0;
constexpr int kNoMatch = -500;
constexpr size_t kMaxText = QUIL_SNI_TEXT_SIZE - 1;

std::atomic<bool> g_wildcard_rules_logged{false};

void log_wildcard_rules(const char* reason) {
    if (g_wildcard_rules_logged.exchange(true)) return;
    if (reason != nullptr) {
        CERT_LOG(3, 0,
                 "wildcard_match: Applying restrictive wildcard rules from RFC6125 (6.4.3): %s",
                 reason);
    } else {
        CERT_LOG(3, 0, "wildcard_match: Applying restrictive wildcard rules from RFC6125 (6.4.3)");
    }
}

std::string lower_copy(const char* text) {
    return vorna::platform::asciiLowered(std::string_view(text, strnlen(text, kMaxText)));
}

// A name whose encoded length differs from its C length holds a NUL: "host.example\0.evil"
// would read as "host.example". Such a name names no host.
bool holds_nul(const ASN1_STRING* text) {
    const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(text));
    const auto length = static_cast<size_t>(ASN1_STRING_length(text));
    return data == nullptr || strnlen(data, length) != length;
}

bool holds_separator(const ASN1_STRING* text) {
    const auto* data = ASN1_STRING_get0_data(text);
    const auto length = static_cast<size_t>(ASN1_STRING_length(text));
    return data != nullptr && memchr(data, ';', length) != nullptr;
}

// Appends an alternative name and its separator to the list, as far as they fit; false when
// the name was cut (or left out).
bool append_alternative_name(char* list, const char* name, size_t name_length) {
    size_t length = strlen(list);
    size_t fits = 0;
    if (length < kMaxText - 1) {
        fits = std::min(name_length, kMaxText - 1 - length);
        memcpy(list + length, name, fits);
        length += fits;
        list[length] = '\0';
    }
    if (length < kMaxText) {
        list[length] = ';';
        list[length + 1] = '\0';
    }
    return fits == name_length;
}

// The subject's first common name as UTF-8 text, or nothing when it does not decode, holds a
// NUL or does not fit whole: a cut name is another name. Decoded, because the raw bytes of a
// two- or four-byte string are no text: ASCII in them holds zeros, and other characters can
// spell a host name byte by byte.
void copy_common_name(char (&out)[QUIL_SNI_TEXT_SIZE], X509_NAME* subject) {
    out[0] = '\0';
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return;
    const ASN1_STRING* text = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    if (text == nullptr) return;
    unsigned char* utf8 = nullptr;
    const int converted = ASN1_STRING_to_UTF8(&utf8, text);
    if (converted < 0 || utf8 == nullptr) return;
    const auto length = static_cast<size_t>(converted);
    if (length <= kMaxText && memchr(utf8, '\0', length) == nullptr) {
        memcpy(out, utf8, length);
        out[length] = '\0';
    }
    OPENSSL_free(utf8);
}

bool is_address(const char* text) {
    unsigned char bytes[sizeof(in6_addr)];
    return inet_pton(AF_INET, text, bytes) == 1 || inet_pton(AF_INET6, text, bytes) == 1;
}

}  // namespace

void wildcard_match_reset_log_for_test() {
    g_wildcard_rules_logged = false;
}

bool wildcard_match(const char* host, const char* pattern) {
    const std::string_view h(host);
    const std::string_view p(pattern);
    const size_t star = p.find('*');
    if (star == std::string_view::npos) return vorna::platform::asciiEqualsIgnoringCase(h, p);
    // Wildcards are for DNS names: an address is named only by its own text ("*.0.0.1"
    // names no 10.0.0.1).
    if (is_address(host)) return false;
    if (p.find('*', star + 1) != std::string_view::npos) {
        log_wildcard_rules("wildcard string with multiple '*' not allowed");
        return false;
    }
    const size_t first_dot = p.find('.');
    if (first_dot == std::string_view::npos || first_dot < star) {
        log_wildcard_rules("'*' must be before '.'");
        return false;
    }
    const auto dots = [](std::string_view text) {
        return std::count(text.begin(), text.end(), '.');
    };
    if (dots(p) < 2) {
        log_wildcard_rules("wildcard string must have more than one '.'");
        return false;
    }
    log_wildcard_rules(nullptr);
    if (dots(h) != dots(p)) return false;
    const std::string_view prefix = p.substr(0, star);
    const std::string_view suffix = p.substr(star + 1);
    // The "*" covers what lies between; it cannot hold a "." because the counts agree.
    if (h.size() < prefix.size() + suffix.size()) return false;
    return h.substr(0, prefix.size()) == prefix && h.substr(h.size() - suffix.size()) == suffix;
}

int init_x509_sni_match(x509_sni_match* match, X509* certificate) {
    if (match == nullptr || certificate == nullptr) return kNoMatch;
    *match = x509_sni_match{};
    X509_NAME* subject = X509_get_subject_name(certificate);
    if (subject != nullptr) {
        X509_NAME_oneline(subject, match->subject, sizeof match->subject);
        copy_common_name(match->common_name, subject);
    }
    bool cut = false;
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        CERT_LOG(3, 0, "init_x509_sni_match(): subjectAltName of cert contains type <%d>",
                 name->type);
        if (name->type == GEN_EMAIL || name->type == GEN_DNS || name->type == GEN_URI) {
            const ASN1_IA5STRING* text = name->d.ia5;
            // The list separates names with ';': a name holding one would read as two.
            if (holds_nul(text) || holds_separator(text)) continue;
            const size_t before = strlen(match->alternative_names);
            if (!append_alternative_name(match->alternative_names,
                                         reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                         static_cast<size_t>(ASN1_STRING_length(text))) &&
                !cut) {
                match->whole_names_length = before;
                cut = true;
            }
        }
    }
    if (!cut) match->whole_names_length = strlen(match->alternative_names);
    GENERAL_NAMES_free(names);
    CERT_LOG(3, 0, "init_x509_sni_match(): subject of cert is: \"%s\"", match->subject);
    CERT_LOG(3, 0, "init_x509_sni_match(): subjectAltName of cert is: \"%s\"",
             match->alternative_names);
    return kMatch;
}

int x509_sni_match_fqdn(const x509_sni_match* match, const char* host) {
    if (match == nullptr || host == nullptr || host[0] == '\0') return kMatch;
    // No name in the record is longer: a longer host would match only as a cut copy.
    if (strnlen(host, kMaxText + 1) > kMaxText) return kNoMatch;
    if (vorna::platform::asciiEqualsIgnoringCase(host, match->common_name)) return kMatch;
    const std::string lower_host = lower_copy(host);
    const std::string lower_name = lower_copy(match->common_name);
    if (!lower_name.empty() && lower_name.find("xn--") == std::string::npos &&
        wildcard_match(lower_host.c_str(), lower_name.c_str())) {
        return kMatch;
    }
    // Each alternative name is matched whole: a host that is only part of one (the name
    // without its last letter, say) is a different host. So is the part of a name that the
    // full list cut.
    const std::string names = lower_copy(match->alternative_names)
                                  .substr(0, std::min(match->whole_names_length, kMaxText));
    size_t start = 0;
    while (start < names.size()) {
        size_t end = names.find(';', start);
        if (end == std::string::npos) end = names.size();
        const std::string name = names.substr(start, end - start);
        if (!name.empty() &&
            (name == lower_host ||
             (name.find("xn--") == std::string::npos && name.find('*') != std::string::npos &&
              wildcard_match(lower_host.c_str(), name.c_str())))) {
            return kMatch;
        }
        start = end + 1;
    }
    return kNoMatch;
}

int x509_sni_match_substring(const x509_sni_match* match, const char* text) {
    if (text == nullptr || text[0] == '\0') return kMatch;
    if (match == nullptr) return kNoMatch;
    return strstr(match->subject, text) != nullptr ||
                   strstr(match->alternative_names, text) != nullptr
               ? kMatch
               : kNoMatch;
}
