#include "platform/pem_store.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>

#include "core/runtime/openssl_handles.h"
#include "testing/support/test_certificates.h"

namespace {

using vorna::platform::addPemToStore;
using vorna::platform::PemStoreAddition;
using vorna::testing::CertificateAndKey;

using CrlPtr = vorna::openssl::Handle<X509_CRL, X509_CRL_free>;
using TimePtr = vorna::openssl::Handle<ASN1_TIME, ASN1_TIME_free>;

// An empty revocation list of `issuer`, signed by it, as PEM.
std::string revocationListPem(const CertificateAndKey& issuer) {
    const CrlPtr crl(X509_CRL_new());
    const TimePtr now(ASN1_TIME_set(nullptr, time(nullptr)));
    vorna::openssl::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!crl || !now || !bio || X509_CRL_set_version(crl.get(), 1) != 1 ||
        X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.certificate.get())) != 1 ||
        X509_CRL_set1_lastUpdate(crl.get(), now.get()) != 1 ||
        X509_CRL_sign(crl.get(), issuer.key.get(), EVP_sha256()) <= 0 ||
        PEM_write_bio_X509_CRL(bio.get(), crl.get()) != 1) {
        return {};
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

struct Held {
    int certificates = 0;
    int revocationLists = 0;
    bool operator==(const Held&) const = default;
};

Held heldBy(X509_STORE* store) {
    Held held;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        const X509_LOOKUP_TYPE type = X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i));
        if (type == X509_LU_X509) ++held.certificates;
        if (type == X509_LU_CRL) ++held.revocationLists;
    }
    return held;
}

// What a text adds is what it holds: certificates and revocation lists both count, a text with
// neither adds nothing and says so, and a damaged block leaves the store as it was.
TEST(PemStore, TheAdditionNamesWhatTheTextHeld) {
    vorna::testing::CertificateSpec wanted;
    wanted.subject = {{"CN", "Vorna Test Store Root"}};
    wanted.extensions = vorna::testing::caExtensions();
    const CertificateAndKey ca = vorna::testing::makeCertificate(wanted);
    wanted.subject = {{"CN", "Vorna Test Other"}};
    wanted.serial = 2;
    wanted.extensions.clear();
    const CertificateAndKey other = vorna::testing::makeCertificate(wanted, &ca);
    const std::string crl = revocationListPem(ca);
    ASSERT_FALSE(crl.empty());
    const std::string damaged =
        "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n";
    const struct {
        const char* name;
        std::string pem;
        PemStoreAddition addition;
        Held held;
    } cases[] = {
        {"a certificate", ca.certificatePem(), PemStoreAddition::Added, {1, 0}},
        {"two certificates and a key",
         ca.certificatePem() + ca.keyPem() + other.certificatePem(),
         PemStoreAddition::Added,
         {2, 0}},
        {"a revocation list", crl, PemStoreAddition::Added, {0, 1}},
        {"a certificate and its revocation list",
         ca.certificatePem() + crl,
         PemStoreAddition::Added,
         {1, 1}},
        {"only a key", ca.keyPem(), PemStoreAddition::NoneFound, {0, 0}},
        {"no PEM", "just text\n", PemStoreAddition::NoneFound, {0, 0}},
        {"empty", "", PemStoreAddition::NoneFound, {0, 0}},
        {"a certificate, then damage",
         ca.certificatePem() + damaged,
         PemStoreAddition::Unreadable,
         {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const vorna::openssl::X509StorePtr store(X509_STORE_new());
        ASSERT_TRUE(store);
        EXPECT_EQ(addPemToStore(store.get(), c.pem), c.addition);
        EXPECT_TRUE(heldBy(store.get()) == c.held);
        ERR_clear_error();
    }
}

}  // namespace
