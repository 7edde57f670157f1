#include "broker/runtime/text_utils.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <memory>

#include "testing/support/test_certificates.h"

namespace vorna::broker {
namespace {

using vorna::testing::CertificateSpec;
using vorna::testing::makeCertificate;
using vorna::testing::makeSelfSigned;

TEST(XmlEscape, ReplacesTheFiveCharactersOnly) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"plain text 123", "plain text 123"},
        {"a\"b&c'd<e>f", "a&quot;b&amp;c&apos;d&lt;e&gt;f"},
        {"&amp;", "&amp;amp;"},
        {"line\r\nbreak\ttab", "line\r\nbreak\ttab"},
        {"gr\xC3\xBC\xC3\x9F <\xE2\x82\xAC>", "gr\xC3\xBC\xC3\x9F &lt;\xE2\x82\xAC&gt;"},
        {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
        {std::string(40, '<'),
         [] {
             std::string s;
             for (int i = 0; i < 40; ++i) s += "&lt;";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xml_escape(c.in), c.out) << c.in;
    }
}

TEST(ExpandCarriageReturns, FollowsEveryCrWithLf) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"no breaks\nhere", "no breaks\nhere"},
        {"\r", "\r\n"},
        {"a\rb\r", "a\r\nb\r\n"},
        {"a\r\nb", "a\r\n\nb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expand_carriage_returns(c.in), c.out);
    }
}

TEST(X509Text, NamesReadAsShortNamesJoinedBySemicolons) {
    auto certificate = makeSelfSigned({{"CN", "broker.example"}, {"O", "Quillmar"}});
    ASSERT_TRUE(certificate);
    EXPECT_EQ(x509_subject_text(certificate.get()), "CN=broker.example; O=Quillmar");
    EXPECT_EQ(x509_issuer_text(certificate.get()), "CN=broker.example; O=Quillmar");
}

TEST(X509Text, IssuerAndSubjectAreReadFromTheirOwnNames) {
    CertificateSpec authority;
    authority.subject = {{"CN", "Test Authority"}};
    const auto issuer = makeCertificate(authority);
    CertificateSpec leaf;
    leaf.subject = {{"CN", "leaf.example"}};
    const auto issued = makeCertificate(leaf, &issuer);
    EXPECT_EQ(x509_subject_text(issued.certificate.get()), "CN=leaf.example");
    EXPECT_EQ(x509_issuer_text(issued.certificate.get()), "CN=Test Authority");
}

// A zero byte inside a value is kept: a text cut there would show another name.
TEST(X509Text, ValueWithAZeroByteComesOutWhole) {
    const std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(),
                                                                     X509_NAME_free);
    ASSERT_TRUE(name);
    const unsigned char value[] = {'g', 'o', 'o', 'd', 0, 'e', 'v', 'i', 'l'};
    ASSERT_EQ(
        X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, value, sizeof value, -1, 0), 1);
    EXPECT_EQ(x509_name_to_text(name.get()), std::string("CN=good\0evil", 12));
}

// A character beyond Unicode's range has no UTF-8 form: its entry keeps its name and "=".
TEST(X509Text, AValueWithoutUtf8FormComesOutEmpty) {
    const std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(),
                                                                     X509_NAME_free);
    ASSERT_TRUE(name);
    const unsigned char beyondUnicode[] = {0x7F, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(X509_NAME_add_entry_by_txt(name.get(), "CN", V_ASN1_UNIVERSALSTRING, beyondUnicode,
                                         sizeof beyondUnicode, -1, 0),
              1);
    ASSERT_EQ(
        X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Quillmar"), -1, -1, 0),
        1);
    EXPECT_EQ(x509_name_to_text(name.get()), "CN=; O=Quillmar");
}

TEST(X509Text, ValuesComeOutInUtf8AndUnknownTypesByObjectId) {
    auto certificate = makeSelfSigned({{"CN", "M\xC3\xBCnchen"}, {"1.2.3.4", "custom"}});
    ASSERT_TRUE(certificate);
    EXPECT_EQ(x509_subject_text(certificate.get()), "CN=M\xC3\xBCnchen; 1.2.3.4=custom");
}

TEST(X509Text, EmptyNameGivesEmptyText) {
    auto certificate = makeSelfSigned(std::vector<std::pair<std::string, std::string>>{});
    ASSERT_TRUE(certificate);
    EXPECT_EQ(x509_subject_text(certificate.get()), "");
    EXPECT_EQ(x509_name_to_text(nullptr), "");
}

// No certificate (a peer that sent none) reads as empty texts, never as a crash.
TEST(X509Text, NoCertificateGivesEmptyTexts) {
    EXPECT_EQ(x509_subject_text(nullptr), "");
    EXPECT_EQ(x509_issuer_text(nullptr), "");
    EXPECT_EQ(x509_serial_text(nullptr), "");
}

TEST(X509Text, SerialNumbersInDecimalOfAnyLength) {
    auto certificate = makeSelfSigned({{"CN", "serial"}}, 4660);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(x509_serial_text(certificate.get()), "4660");

    // A 128-bit serial, as certificate authorities issue them.
    BIGNUM* big = nullptr;
    ASSERT_GT(BN_dec2bn(&big, "170141183460469231731687303715884105727"), 0);
    BN_to_ASN1_INTEGER(big, X509_get_serialNumber(certificate.get()));
    BN_free(big);
    EXPECT_EQ(x509_serial_text(certificate.get()), "170141183460469231731687303715884105727");

    // The serial is read as a signed number.
    ASSERT_EQ(ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), -5), 1);
    EXPECT_EQ(x509_serial_text(certificate.get()), "-5");
}

}  // namespace
}  // namespace vorna::broker
