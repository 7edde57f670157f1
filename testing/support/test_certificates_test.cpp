#include "testing/support/test_certificates.h"

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vorna::testing {
namespace {

bool verifies(X509* certificate, X509* ca) {
    openssl::X509StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), ca);
    openssl::X509StoreCtxPtr context(X509_STORE_CTX_new());
    X509_STORE_CTX_init(context.get(), store.get(), certificate, nullptr);
    return X509_verify_cert(context.get()) == 1;
}

std::string subjectText(X509* certificate) {
    char text[256];
    X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
    return text;
}

TEST(TestCertificates, AnIssuedCertificateVerifiesAgainstItsCaOnly) {
    CertificateSpec caSpec;
    caSpec.subject = {{"CN", "Root"}};
    caSpec.extensions = caExtensions();
    const CertificateAndKey ca = makeCertificate(caSpec);
    const CertificateAndKey other = makeCertificate(caSpec);
    CertificateSpec leafSpec;
    leafSpec.subject = {{"CN", "leaf"}, {"O", "Quillmar"}};
    leafSpec.serial = 7;
    leafSpec.versionOne = true;
    const CertificateAndKey leaf = makeCertificate(leafSpec, &ca);

    EXPECT_TRUE(verifies(leaf.certificate.get(), ca.certificate.get()));
    EXPECT_FALSE(verifies(leaf.certificate.get(), other.certificate.get()));
    EXPECT_EQ(X509_get_version(leaf.certificate.get()), 0);
    EXPECT_EQ(subjectText(leaf.certificate.get()), "/CN=leaf/O=Quillmar");
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(leaf.certificate.get())), 7);
    EXPECT_EQ(X509_check_ca(ca.certificate.get()), 1);
}

TEST(TestCertificates, PemAndDerTextsReadBackAsTheSameObjects) {
    CertificateSpec spec;
    spec.subject = {{"CN", "M\xC3\xBCnchen"}};
    spec.rsaBits = 2048;
    const CertificateAndKey made = makeCertificate(spec);
    EXPECT_EQ(EVP_PKEY_get_base_id(made.key.get()), EVP_PKEY_RSA);

    const std::string pem = made.certificatePem();
    openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    CertificatePtr read(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(X509_cmp(read.get(), made.certificate.get()), 0);
    EXPECT_NE(made.keyPem().find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

    const std::vector<uint8_t> der = made.der();
    const unsigned char* cursor = der.data();
    CertificatePtr fromDer(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    ASSERT_NE(fromDer, nullptr);
    EXPECT_EQ(X509_cmp(fromDer.get(), made.certificate.get()), 0);
}

TEST(TestCertificates, TheServerSetNamesLocalhostAndChainsToItsCa) {
    const TestCertificates set = TestCertificates::generate();
    auto parse = [](const std::string& pem) {
        openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        return CertificatePtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    };
    CertificatePtr ca = parse(set.caPem);
    CertificatePtr server = parse(set.serverCertificatePem);
    ASSERT_NE(ca, nullptr);
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(verifies(server.get(), ca.get()));
    EXPECT_EQ(X509_check_host(server.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ca(server.get()), 0);
}

}  // namespace
}  // namespace vorna::testing
