// The store-backed certificate utility's host-name matching: wildcard rules, common and
// alternative names, letter case in the user's locale, and names that must never match.
#include "core/transport/cert_store_util.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "core/transport/cert_store_util_testing.h"
#include "platform/system_cert_store_fake.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/test_certificates.h"
#include "testing/support/user_locale.h"

namespace {

using vorna::platform::FakeSystemCertStore;
using vorna::testing::CertificateAndKey;
using vorna::testing::CertificateSpec;
using vorna::testing::store::certificate;

x509_sni_match namesOf(const CertificateAndKey& c) {
    x509_sni_match names;
    EXPECT_EQ(init_x509_sni_match(&names, c.certificate.get()), 0);
    return names;
}

TEST(StoreNames, WildcardRules) {
    struct Case {
        const char* host;
        const char* pattern;
        bool match;
    } cases[] = {
        {"www.example.com", "www.example.com", true},
        {"www.example.com", "WWW.Example.com", true},  // no "*": equality ignoring case
        {"www.example.com", "*.example.com", true},
        {"a.b.example.com", "*.example.com", false},  // one label more
        {"example.com", "*.example.com", false},      // one label fewer
        {"baz1.example.net", "baz*.example.net", true},
        {"foobaz.example.net", "*baz.example.net", true},
        {"buzz.example.net", "b*z.example.net", true},
        {"bz.example.net", "b*z.example.net", true},    // "*" may cover nothing
        {"bz.example.net", "bz*z.example.net", false},  // prefix and suffix may not overlap
        {"abc.example.net", "b*z.example.net", false},
        {"www.example.com", "*.com", false},      // a single dot
        {"example.com", "*.com", false},          // a single dot, the counts agreeing
        {"www.example.com", "www.*.com", false},  // "*" outside the first label
        {"www.example.com", "*.*.com", false},    // two "*"
        {"www", "*", false},                      // no dot at all
        {"10.0.0.1", "*.0.0.1", false},           // an address is no DNS name
        {"10.0.0.1", "10.0.0.1", true},
        {"::ffff:10.0.0.1", "*:ffff:10.0.0.1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wildcard_match(c.host, c.pattern), c.match) << c.host << " ~ " << c.pattern;
    }
}

TEST(StoreNames, WildcardRulesAreAnnouncedOnce) {
    vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_CERTIFICATE);
    wildcard_match_reset_log_for_test();
    wildcard_match("a.b.c", "*.*.c");
    wildcard_match("a.b.c", "*.b.c");
    const auto lines = capture.closeAndFind("wildcard_match: ");
    EXPECT_EQ(lines, std::vector<std::string>{
                         "wildcard_match: Applying restrictive wildcard rules from RFC6125 "
                         "(6.4.3): wildcard string with multiple '*' not allowed"});
}

TEST(StoreNames, HostMatchesCommonNameOrAWholeAlternativeName) {
    const auto wildcard = certificate("*.gateways.example", {{NID_subject_alt_name,
                                                              "DNS:client.example.com,"
                                                              "DNS:*.pool.example.com,"
                                                              "email:ops@example.com"}});
    const auto idn = certificate("xn--bcher-kva.example", {});
    const auto idnWildcard = certificate("*.xn--bcher-kva.example", {});
    const auto idnAltWildcard = certificate(
        "alt.example", {{NID_subject_alt_name, "DNS:*.xn--bcher-kva.example,DNS:*.b.example"}});
    const auto noAlt = certificate("plain.example", {});
    struct Case {
        const CertificateAndKey* certificate;
        const char* host;
        bool match;
    } cases[] = {
        {&wildcard, "", true},
        {&wildcard, "*.GATEWAYS.example", true},  // equal to the common name, other case
        {&wildcard, "eu.gateways.example", true},
        {&wildcard, "EU.Gateways.Example", true},
        {&wildcard, "a.eu.gateways.example", false},
        {&wildcard, "client.example.com", true},
        {&wildcard, "CLIENT.example.com", true},
        {&wildcard, "client.example.co", false},  // only the beginning of a name
        {&wildcard, "example.com", false},        // only the end of one
        {&wildcard, "node7.pool.example.com", true},
        {&wildcard, "ops@example.com", true},
        {&idn, "xn--bcher-kva.example", true},
        {&idn, "XN--BCHER-KVA.example", true},             // equality ignores case
        {&idnWildcard, "a.xn--bcher-kva.example", false},  // "xn--" names: equality only
        {&idnAltWildcard, "a.xn--bcher-kva.example", false},
        {&idnAltWildcard, "a.b.example", true},
        {&noAlt, "other.example", false},
    };
    for (const Case& c : cases) {
        const x509_sni_match names = namesOf(*c.certificate);
        EXPECT_EQ(x509_sni_match_fqdn(&names, c.host) == 0, c.match)
            << c.host << " against " << names.common_name << " / " << names.alternative_names;
    }
}

// Host names and the subject search ignore the case of ASCII letters alone, in the user's
// locale as in "C": in Turkish 'I' is not the capital of 'i', and ISO 8859-9 folds its own
// capital I with a dot (0xDD) into 'i'.
class StoreNamesInUserLocale : public ::testing::TestWithParam<const char*> {};

TEST_P(StoreNamesInUserLocale, CaseIsIgnoredAsInTheCLocale) {
    const auto mail =
        certificate("*.mail.example", {{NID_subject_alt_name, "DNS:client.example.com"}});
    const auto seven = certificate("Client 7");
    FakeSystemCertStore system;
    system.entry_stores["MY"] = {{seven.certificatePem(), "", ""}};
    cQUIL_CERT_STORE_WIN store(system);
    ASSERT_EQ(store.open_cert_store("MY"), 0);
    const x509_sni_match names = namesOf(mail);
    vorna::testing::UserLocale locale(GetParam());
    if (!locale.active()) GTEST_SKIP() << locale.why();

    const struct {
        const char* host;
        bool match;
    } cases[] = {
        {"*.MAIL.EXAMPLE", true},  // equal to the common name
        {"EU.MAIL.EXAMPLE", true},
        {"CLIENT.EXAMPLE.COM", true},
        {"eu.ma\xDDl.example", false},
        {"\xDD.mail.example", true},  // the wildcard's label is any one label
        {"client.example.co\xCD", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(x509_sni_match_fqdn(&names, c.host) == 0, c.match) << c.host;
    }
    int position = -1;
    EXPECT_EQ(store.get_next_cert(&position, "CN=CLIENT 7", cert_search_kind::subject_substring),
              0);
    EXPECT_EQ(position, 0);
}

INSTANTIATE_TEST_SUITE_P(Locales, StoreNamesInUserLocale,
                         ::testing::Values("C", "tr_TR.UTF-8", "tr_TR.ISO-8859-9",
                                           "de_DE.ISO-8859-1"));

TEST(StoreNames, RecordHoldsSubjectNameAndAtMost255CharactersOfAlternativeNames) {
    std::string alt;
    for (int i = 0; i < 12; ++i) {
        alt += (i ? ",DNS:" : "DNS:") + std::string(30, static_cast<char>('a' + i)) + ".example";
    }
    const x509_sni_match names =
        namesOf(certificate("many.example", {{NID_subject_alt_name, alt}}));
    EXPECT_STREQ(names.subject, "/O=Vorna Test/CN=many.example");
    EXPECT_STREQ(names.common_name, "many.example");
    const std::string list = names.alternative_names;
    EXPECT_EQ(list.size(), 255u);
    EXPECT_EQ(list.substr(0, 39), std::string(30, 'a') + ".example;");
    // Six whole names take 234 characters; the seventh is cut to 20 and keeps its separator.
    EXPECT_EQ(list.substr(234), std::string(20, 'g') + ";");
    EXPECT_EQ(x509_sni_match_fqdn(&names, (std::string(30, 'b') + ".example").c_str()), 0);

    const struct {
        const char* text;
        bool match;
    } substrings[] = {{"", true},
                      {"Vorna Test", true},
                      {"vorna test", false},
                      {"aaaa.example", true},
                      {"absent", false}};
    for (const auto& s : substrings) {
        EXPECT_EQ(x509_sni_match_substring(&names, s.text) == 0, s.match) << s.text;
    }
}

// Each alternative name's type is logged; e-mail, DNS and URI entries join the list, an address
// does not.
TEST(StoreNames, RecordLogsEachAlternativeNamesTypeAndTheNamesItKeeps) {
    const auto made = certificate(
        "kinds.example", {{NID_subject_alt_name,
                           "DNS:a.example,IP:10.0.0.1,email:x@y.example,URI:https://u.example/"}});
    vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_CERTIFICATE);
    const x509_sni_match names = namesOf(made);
    EXPECT_STREQ(names.alternative_names, "a.example;x@y.example;https://u.example/;");
    EXPECT_EQ(capture.closeAndFind("init_x509_sni_match(): "),
              (std::vector<std::string>{
                  "init_x509_sni_match(): subjectAltName of cert contains type <2>",
                  "init_x509_sni_match(): subjectAltName of cert contains type <7>",
                  "init_x509_sni_match(): subjectAltName of cert contains type <1>",
                  "init_x509_sni_match(): subjectAltName of cert contains type <6>",
                  "init_x509_sni_match(): subject of cert is: \"/O=Vorna Test/CN=kinds.example\"",
                  "init_x509_sni_match(): subjectAltName of cert is: "
                  "\"a.example;x@y.example;https://u.example/;\""}));
}

// A certificate whose common name and alternative names are set as raw bytes, as a forger
// would encode them, NULs and lengths included; the common name in the string type given.
CertificateAndKey rawTypedNames(int commonNameType, const std::string& commonName,
                                const std::vector<std::pair<int, std::string>>& alternativeNames) {
    CertificateSpec spec;
    spec.subject = {{"O", "Vorna Test"}};
    static long serial = 500;
    spec.serial = ++serial;
    CertificateAndKey made = vorna::testing::makeCertificate(spec);
    X509* x509 = made.certificate.get();
    EXPECT_EQ(
        X509_NAME_add_entry_by_NID(X509_get_subject_name(x509), NID_commonName, commonNameType,
                                   reinterpret_cast<const unsigned char*>(commonName.data()),
                                   static_cast<int>(commonName.size()), -1, 0),
        1);
    if (!alternativeNames.empty()) {
        GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
        for (const auto& [type, text] : alternativeNames) {
            ASN1_IA5STRING* value = ASN1_IA5STRING_new();
            EXPECT_EQ(ASN1_STRING_set(value, text.data(), static_cast<int>(text.size())), 1);
            GENERAL_NAME* name = GENERAL_NAME_new();
            GENERAL_NAME_set0_value(name, type, value);
            sk_GENERAL_NAME_push(names, name);
        }
        EXPECT_EQ(X509_add1_ext_i2d(x509, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT), 1);
        GENERAL_NAMES_free(names);
    }
    EXPECT_GT(X509_sign(x509, made.key.get(), EVP_sha256()), 0);
    return made;
}

CertificateAndKey rawNames(const std::string& commonName,
                           const std::vector<std::pair<int, std::string>>& alternativeNames) {
    return rawTypedNames(V_ASN1_UTF8STRING, commonName, alternativeNames);
}

TEST(StoreNames, NamesHoldingANulOrASeparatorOrCutToFitNeverMatch) {
    using namespace std::string_literals;
    const auto withNul = rawNames("host.example.com\0.other.org"s,
                                  {{GEN_DNS, "host.example.com\0.other.org"s},
                                   {GEN_EMAIL, "ops@example.com\0.other.org"s},
                                   {GEN_URI, "https://host.example.com\0.other.org"s},
                                   {GEN_DNS, "fine.example"}});
    // The list is full after 236 characters and 18 of the last name: just "client.example.com".
    std::vector<std::pair<int, std::string>> many = {{GEN_DNS, std::string(32, 'a') + ".example"}};
    for (char c = 'b'; c <= 'f'; ++c)
        many.push_back({GEN_DNS, std::string(30, c).append(".example")});
    many.push_back({GEN_DNS, "client.example.com.other.org"});
    const auto cutAlternative = rawNames("many.example", many);
    const std::string longName = std::string(243, 'a') + ".example.com" + ".other.org";
    const auto cutCommon = rawNames(longName, {});
    const auto fullCommon = rawNames(longName.substr(0, 255), {});
    const auto withSeparator = rawNames(
        "x.example", {{GEN_DNS, "evil.example;host.example.com"}, {GEN_DNS, "fine.example"}});
    const auto wildcard = rawNames("*.example.com", {});
    const std::string longHost = std::string(243, 'a') + ".example.com" + "evil";
    struct Case {
        const CertificateAndKey* certificate;
        std::string host;
        bool match;
    } cases[] = {
        {&withNul, "host.example.com", false},
        {&withNul, "ops@example.com", false},
        {&withNul, "https://host.example.com", false},
        {&withNul, "fine.example", true},
        {&withSeparator, "host.example.com", false},
        {&withSeparator, "evil.example", false},
        {&withSeparator, "fine.example", true},
        {&cutAlternative, "client.example.com", false},
        {&cutAlternative, std::string(30, 'f') + ".example", true},
        {&cutCommon, longName.substr(0, 255), false},
        {&fullCommon, longName.substr(0, 255), true},  // 255 characters fit whole
        {&wildcard, longHost.substr(0, 255), true},
        {&wildcard, longHost, false},  // whose first 255 characters would match
    };
    for (const Case& c : cases) {
        const x509_sni_match names = namesOf(*c.certificate);
        EXPECT_EQ(x509_sni_match_fqdn(&names, c.host.c_str()) == 0, c.match)
            << c.host << " against " << names.common_name << " / " << names.alternative_names;
    }
    const x509_sni_match nul = namesOf(withNul);
    EXPECT_STREQ(nul.common_name, "");
    EXPECT_STREQ(nul.alternative_names, "fine.example;");
    // The list itself still holds the cut name, for the subject-text search.
    const x509_sni_match cut = namesOf(cutAlternative);
    EXPECT_EQ(std::string(cut.alternative_names).size(), 255u);
    EXPECT_EQ(x509_sni_match_substring(&cut, "client.example.com"), 0);
}

// Big-endian code units of the text's characters, as BMPString (2 bytes) and UniversalString
// (4 bytes) hold them.
std::string bigEndianUnits(const std::u32string& text, size_t unitBytes) {
    std::string out;
    for (char32_t c : text) {
        for (size_t i = unitBytes; i-- > 0;) out.push_back(static_cast<char>(c >> (8 * i) & 0xFF));
    }
    return out;
}

// The common name is matched as the text its string type encodes, not as its raw bytes: a
// two-byte name holds a zero in every ASCII character, and other two-byte characters can
// spell a host name byte by byte.
TEST(StoreNames, CommonNameIsDecodedFromItsStringType) {
    using namespace std::string_literals;
    const std::u32string host = U"host.example.com";
    // U+686F U+7374 ...: characters whose bytes read "host.example.com".
    const std::u32string spelled = {0x686F, 0x7374, 0x2E65, 0x7861, 0x6D70, 0x6C65, 0x2E63, 0x6F6D};
    struct Case {
        const char* what;
        int type;
        std::string bytes;
        std::string commonName;  // expected text of the record
        bool matchesHost;        // against "host.example.com"
    } cases[] = {
        {"two-byte ASCII", V_ASN1_BMPSTRING, bigEndianUnits(host, 2), "host.example.com", true},
        {"four-byte ASCII", V_ASN1_UNIVERSALSTRING, bigEndianUnits(host, 4), "host.example.com",
         true},
        {"two-byte characters spelling the host", V_ASN1_BMPSTRING, bigEndianUnits(spelled, 2),
         "\u686F\u7374\u2E65\u7861\u6D70\u6C65\u2E63\u6F6D", false},
        {"two-byte name with a NUL", V_ASN1_BMPSTRING,
         bigEndianUnits(U"host.example.com\0.other.org"s, 2), "", false},
        {"UTF-8 non-ASCII", V_ASN1_UTF8STRING, "b\u00FCcher.example", "b\u00FCcher.example", false},
    };
    for (const Case& c : cases) {
        const auto made = rawTypedNames(c.type, c.bytes, {});
        const x509_sni_match names = namesOf(made);
        EXPECT_EQ(std::string(names.common_name), c.commonName) << c.what;
        EXPECT_EQ(x509_sni_match_fqdn(&names, "host.example.com") == 0, c.matchesHost) << c.what;
    }
    // A two-byte name of 128 ASCII characters is 256 bytes, yet its text fits the record.
    std::string longHost(116, 'a');
    longHost.append(".example.com");
    const std::u32string longText(longHost.begin(), longHost.end());
    const auto longName = rawTypedNames(V_ASN1_BMPSTRING, bigEndianUnits(longText, 2), {});
    const x509_sni_match names = namesOf(longName);
    EXPECT_EQ(x509_sni_match_fqdn(&names, longHost.c_str()), 0);
}

}  // namespace
