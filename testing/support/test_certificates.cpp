#include "testing/support/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace vorna::testing {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr makeKey(const CertificateSpec& spec) {
    KeyPtr key(spec.rsaBits == 0 ? EVP_EC_gen(spec.curve) : EVP_RSA_gen(spec.rsaBits));
    check(key != nullptr, "key generation failed");
    return key;
}

void addSubject(X509* certificate,
                const std::vector<std::pair<std::string, std::string>>& entries) {
    X509_NAME* name = X509_get_subject_name(certificate);
    for (const auto& [field, value] : entries) {
        check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                         -1, 0) == 1,
              "bad subject entry");
    }
}

// The issuer of a self-signed certificate is the certificate itself.
void addExtension(X509* certificate, X509* issuer, const CertificateExtension& extension) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* made =
        X509V3_EXT_conf_nid(nullptr, &context, extension.nid, extension.value.c_str());
    check(made != nullptr, "bad extension");
    X509_add_ext(certificate, made, -1);
    X509_EXTENSION_free(made);
}

template <typename Write>
std::string toPem(Write write) {
    openssl::BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr && write(bio.get()) == 1, "PEM encoding failed");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

}  // namespace

std::string CertificateAndKey::certificatePem() const {
    return toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); });
}

std::string CertificateAndKey::keyPem() const {
    return toPem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
}

std::string CertificateAndKey::encryptedKeyPem(const std::string& passphrase) const {
    return toPem([&](BIO* bio) {
        return PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_256_cbc(), passphrase.data(),
                                             static_cast<int>(passphrase.size()), nullptr, nullptr);
    });
}

std::vector<uint8_t> CertificateAndKey::der() const {
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(certificate.get(), &bytes);
    check(length > 0, "DER encoding failed");
    std::vector<uint8_t> out(bytes, bytes + length);
    OPENSSL_free(bytes);
    return out;
}

CertificateAndKey makeCertificate(const CertificateSpec& spec, const CertificateAndKey* issuer) {
    CertificateAndKey made;
    made.key = makeKey(spec);
    made.certificate.reset(X509_new());
    X509* certificate = made.certificate.get();
    check(certificate != nullptr, "no certificate object");
    X509_set_version(certificate, spec.versionOne ? 0 : 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), spec.serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate), spec.validFromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(certificate), spec.validFromSeconds + spec.validForSeconds);
    addSubject(certificate, spec.subject);
    X509* signer = issuer != nullptr ? issuer->certificate.get() : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(signer));
    X509_set_pubkey(certificate, made.key.get());
    for (const CertificateExtension& extension : spec.extensions) {
        addExtension(certificate, signer, extension);
    }
    EVP_PKEY* signingKey = issuer != nullptr ? issuer->key.get() : made.key.get();
    check(X509_sign(certificate, signingKey, EVP_sha256()) > 0, "signing failed");
    return made;
}

CertificatePtr makeSelfSigned(const std::vector<std::pair<std::string, std::string>>& subject,
                              long serial) {
    CertificateSpec spec;
    spec.subject = subject;
    spec.serial = serial;
    return std::move(makeCertificate(spec).certificate);
}

CertificatePtr makeSelfSigned(const std::string& commonName) {
    return makeSelfSigned({{"CN", commonName}});
}

std::vector<CertificateExtension> caExtensions() {
    return {{NID_basic_constraints, "critical,CA:TRUE"},
            {NID_key_usage, "critical,keyCertSign,cRLSign"},
            {NID_subject_key_identifier, "hash"}};
}

std::vector<CertificateExtension> serverExtensions() {
    return {{NID_basic_constraints, "critical,CA:FALSE"},
            {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
            {NID_ext_key_usage, "serverAuth"},
            {NID_authority_key_identifier, "keyid"}};
}

namespace {

TestCertificates generateCaAndServer(const std::string& caCommonName, unsigned rsaBits) {
    constexpr long kHour = 3600;
    CertificateSpec caSpec;
    caSpec.subject = {{"CN", caCommonName}};
    caSpec.rsaBits = rsaBits;
    caSpec.validFromSeconds = -kHour;
    caSpec.validForSeconds = 25 * kHour;
    caSpec.extensions = caExtensions();
    const CertificateAndKey ca = makeCertificate(caSpec);

    CertificateSpec serverSpec = caSpec;
    serverSpec.subject = {{"CN", "localhost"}};
    serverSpec.serial = 2;
    serverSpec.extensions = serverExtensions();
    const CertificateAndKey server = makeCertificate(serverSpec, &ca);

    return {ca.certificatePem(), server.certificatePem(), server.keyPem()};
}

}  // namespace

TestCertificates TestCertificates::generateChain(const CertificateSpec& server, int intermediates) {
    constexpr long kHour = 3600;
    CertificateSpec caSpec;
    caSpec.subject = {{"CN", "Vorna Test Chain CA"}};
    caSpec.validFromSeconds = -kHour;
    caSpec.validForSeconds = 25 * kHour;
    caSpec.extensions = caExtensions();
    caSpec.extensions.push_back({NID_authority_key_identifier, "keyid"});
    CertificateAndKey issuer = makeCertificate(caSpec);
    const std::string caPem = issuer.certificatePem();
    std::string intermediatesPem;
    for (int level = 1; level <= intermediates; ++level) {
        CertificateSpec spec = caSpec;
        spec.subject = {{"CN", "Vorna Test Intermediate " + std::to_string(level)}};
        spec.serial = 100 + level;
        CertificateAndKey next = makeCertificate(spec, &issuer);
        intermediatesPem.insert(0, next.certificatePem());
        issuer = std::move(next);
    }
    CertificateSpec serverSpec = server;
    serverSpec.subject = {{"CN", "localhost"}};
    serverSpec.serial = 2;
    serverSpec.validFromSeconds = -kHour;
    serverSpec.validForSeconds = 25 * kHour;
    serverSpec.extensions = serverExtensions();
    serverSpec.extensions.insert(serverSpec.extensions.end(), server.extensions.begin(),
                                 server.extensions.end());
    const CertificateAndKey leaf = makeCertificate(serverSpec, &issuer);
    return {caPem, leaf.certificatePem() + intermediatesPem, leaf.keyPem()};
}

TestCertificates TestCertificates::generate() {
    return generateCaAndServer("Vorna Test Broker CA", 0);
}

TestCertificates TestCertificates::generateRsa(const std::string& caCommonName) {
    return generateCaAndServer(caCommonName, 2048);
}

}  // namespace vorna::testing
