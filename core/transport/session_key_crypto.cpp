#include "core/transport/session_key_crypto.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstring>
#include <stdexcept>

#include "core/runtime/base64.h"
#include "core/runtime/secure_wipe.h"
#include "core/transport/cert_util.h"

namespace vorna::transport::crypto {

namespace {

using vorna::openssl::BioPtr;
using vorna::openssl::EvpCipherCtxPtr;
using vorna::openssl::EvpPkeyCtxPtr;

constexpr int kRsaBits = 4096;
constexpr long kCertificateLifetimeSeconds = 86400;
constexpr const char* kCertificateName[][2] = {{"C", "US"}, {"O", "Zo Inc"}, {"CN", "Zo Inc"}};

// A byte vector that wipes itself: the working buffers of this file.
struct WipedBytes {
    Bytes bytes;
    explicit WipedBytes(size_t size = 0) : bytes(size) {}
    ~WipedBytes() { quil_secure_wipe(bytes.data(), bytes.size()); }
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
};

struct WipedText {
    std::string text;
    ~WipedText() { quil_secure_wipe(text.data(), text.size()); }
};

bool fitsInt(size_t size) {
    return size <= static_cast<size_t>(INT_MAX);
}

// The bytes a memory stream holds, wiped in the stream afterwards.
std::string takeStreamText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr) return {};
    std::string text(data, static_cast<size_t>(length));
    quil_secure_wipe(data, static_cast<size_t>(length));
    return text;
}

void require(bool ok, const char* step) {
    if (!ok) throw std::runtime_error(std::string("Self-signed certificate: ") + step + " failed");
}

}  // namespace

SessionKey::~SessionKey() {
    quil_secure_wipe(bytes_.data(), bytes_.size());
}

SessionKey::SessionKey(SessionKey&& other) noexcept : bytes_(other.bytes_) {
    quil_secure_wipe(other.bytes_.data(), other.bytes_.size());
}

SessionKey& SessionKey::operator=(SessionKey&& other) noexcept {
    if (this != &other) {
        bytes_ = other.bytes_;
        quil_secure_wipe(other.bytes_.data(), other.bytes_.size());
    }
    return *this;
}

std::unique_ptr<SessionKey> newSessionKey() {
    return std::make_unique<SessionKey>();
}

SessionKey sessionKeyFromBytes(const Bytes& bytes) {
    if (bytes.size() != KeySizeBytes) throw std::invalid_argument("AES key size != KeySizeBytes");
    SessionKey key;
    std::memcpy(key.data(), bytes.data(), KeySizeBytes);
    return key;
}

Bytes sessionKeyToBytes(const SessionKey& key) {
    WipedBytes copy(KeySizeBytes);
    std::memcpy(copy.bytes.data(), key.data(), KeySizeBytes);
    return Bytes(copy.bytes.begin(), copy.bytes.end());
}

SessionKey newRandomSessionKey() {
    if (RAND_status() != 1) throw std::runtime_error("Random number generator not seeded");
    SessionKey key;
    if (RAND_bytes(key.data(), static_cast<int>(KeySizeBytes)) != 1) {
        throw std::runtime_error("Random key generation failed");
    }
    return key;
}

Bytes aesGcmSeal(const uint8_t* key, size_t keyLength, const Bytes& iv, const Bytes& aad,
                 const Bytes& plaintext) {
    const EVP_CIPHER* cipher = keyLength == 16   ? EVP_aes_128_gcm()
                               : keyLength == 24 ? EVP_aes_192_gcm()
                               : keyLength == 32 ? EVP_aes_256_gcm()
                                                 : nullptr;
    if (cipher == nullptr || iv.empty() || !fitsInt(iv.size()) || !fitsInt(aad.size()) ||
        !fitsInt(plaintext.size())) {
        return {};
    }
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                            nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, iv.data()) != 1) {
        return {};
    }
    int produced = 0;
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &produced, aad.data(),
                                          static_cast<int>(aad.size())) != 1) {
        return {};
    }
    WipedBytes out(plaintext.size() + 2 * GcmTagBytes);
    int final = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.bytes.data(), &produced, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.bytes.data() + produced, &final) != 1) {
        return {};
    }
    uint8_t tag[GcmTagBytes];
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, GcmTagBytes, tag) != 1) return {};
    Bytes sealed(out.bytes.begin(), out.bytes.begin() + produced + final);
    sealed.insert(sealed.end(), tag, tag + GcmTagBytes);
    return sealed;
}

Bytes encryptAesGcm(const SessionKey& key, const Bytes& plaintext) {
    Bytes iv(GcmIvBytes);
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) return {};
    Bytes sealed = aesGcmSeal(key.data(), KeySizeBytes, iv, {}, plaintext);
    if (sealed.empty()) return {};
    iv.insert(iv.end(), sealed.begin(), sealed.end());
    quil_secure_wipe(sealed.data(), sealed.size());
    return iv;
}

Bytes decryptAesGcm(const SessionKey& key, const Bytes& envelope) {
    if (envelope.size() < GcmIvBytes) throw std::runtime_error("Cypher text is too short");
    if (!fitsInt(envelope.size())) throw std::runtime_error("Failed to decrypt");
    WipedBytes iv(GcmIvBytes);
    std::memcpy(iv.bytes.data(), envelope.data(), GcmIvBytes);
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::runtime_error("Failed to create cipher context");
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
        throw std::runtime_error("Failed to initialize decryption");
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, GcmIvBytes, nullptr) != 1) {
        throw std::runtime_error("Failed to set IV length");
    }
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.bytes.data()) != 1) {
        throw std::runtime_error("Failed to initialize key and IV");
    }
    if (envelope.size() < GcmIvBytes + GcmTagBytes) throw std::runtime_error("Failed to decrypt");
    const size_t cipherLength = envelope.size() - GcmIvBytes - GcmTagBytes;
    WipedBytes tag(GcmTagBytes);
    std::memcpy(tag.bytes.data(), envelope.data() + GcmIvBytes + cipherLength, GcmTagBytes);
    WipedBytes out(cipherLength + GcmTagBytes);
    int produced = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.bytes.data(), &produced, envelope.data() + GcmIvBytes,
                          static_cast<int>(cipherLength)) != 1) {
        throw std::runtime_error("Failed to decrypt");
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, GcmTagBytes, tag.bytes.data()) != 1) {
        throw std::runtime_error("Failed to set tag");
    }
    int final = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out.bytes.data() + produced, &final) != 1) {
        throw std::runtime_error("Failed to finalize decryption");
    }
    return Bytes(out.bytes.begin(), out.bytes.begin() + produced + final);
}

std::string base64Encode(const Bytes& bytes) {
    WipedBytes copy;
    copy.bytes = bytes;
    return quil_base64_encode(copy.bytes);
}

Bytes base64Decode(const std::string& text) {
    // Room for the padding from the start: a copy that grows frees its first block unwiped.
    WipedText padded;
    padded.text.reserve(text.size() + 3);
    padded.text.append(text);
    padded.text.append((4 - text.size() % 4) % 4, '=');
    size_t padding = 0;
    for (char c : padded.text) {
        if (c == '=') {
            ++padding;
        } else if (!quil_base64_is_digit(c)) {
            return {};
        }
    }
    WipedBytes decoded(padded.text.size() / 4 * 3);
    if (!quil_base64_decode_groups(padded.text, decoded.bytes)) return {};
    const size_t kept = decoded.bytes.size() > padding ? decoded.bytes.size() - padding : 0;
    return Bytes(decoded.bytes.begin(), decoded.bytes.begin() + kept);
}

Bytes rsaEncrypt(const Bytes& plaintext, const KeyHolder& publicKey) {
    if (!publicKey) return {};
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(publicKey.get(), nullptr));
    size_t length = static_cast<size_t>(EVP_PKEY_get_size(publicKey.get()));
    Bytes out(length);
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &length, plaintext.data(), plaintext.size()) != 1) {
        return {};
    }
    out.resize(length);
    return out;
}

Bytes rsaDecrypt(const Bytes& ciphertext, const KeyHolder& privateKey) {
    if (!privateKey) return {};
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(privateKey.get(), nullptr));
    size_t length = static_cast<size_t>(EVP_PKEY_get_size(privateKey.get()));
    WipedBytes out(length);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), out.bytes.data(), &length, ciphertext.data(),
                         ciphertext.size()) != 1) {
        return {};
    }
    return Bytes(out.bytes.begin(), out.bytes.begin() + length);
}

KeyHolder generateRsaKey() {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!ctx || RAND_status() != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kRsaBits) != 1) {
        return {};
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) != 1) return {};
    return KeyHolder(key);
}

KeyAndCertificate createSelfSignedCertificate() {
    return createSelfSignedCertificate(generateRsaKey());
}

KeyAndCertificate createSelfSignedCertificate(KeyHolder key) {
    require(key != nullptr, "key generation");
    CertificateHolder certificate(X509_new());
    require(certificate != nullptr, "certificate allocation");
    X509* cert = certificate.get();
    require(X509_set_pubkey(cert, key.get()) == 1, "setting the public key");
    require(ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1, "setting the serial number");
    require(X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr, "setting not-before");
    require(X509_gmtime_adj(X509_getm_notAfter(cert), kCertificateLifetimeSeconds) != nullptr,
            "setting not-after");
    X509_NAME* name = X509_get_subject_name(cert);
    for (const auto& entry : kCertificateName) {
        require(X509_NAME_add_entry_by_txt(name, entry[0], MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>(entry[1]), -1, -1,
                                           0) == 1,
                "adding a name entry");
    }
    require(X509_set_issuer_name(cert, name) == 1, "setting the issuer");
    require(X509_sign(cert, key.get(), EVP_sha256()) > 0, "signing");
    return KeyAndCertificate{std::move(key), std::move(certificate)};
}

std::string keyToPem(const KeyHolder& key, int part) {
    if (!key) return {};
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    int written = 0;
    if (part == static_cast<int>(PemKeyPart::Public)) {
        written = PEM_write_bio_PUBKEY(bio.get(), key.get());
    } else if (part == static_cast<int>(PemKeyPart::Private)) {
        written =
            PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    }
    if (written != 1) return {};
    return takeStreamText(bio.get());
}

std::string certificateToPem(const CertificateHolder& certificate) {
    if (!certificate) return {};
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate.get()) != 1) return {};
    return takeStreamText(bio.get());
}

CertificateHolder certificateFromPem(const std::string& pem) {
    if (!fitsInt(pem.size())) return {};
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return {};
    return CertificateHolder(
        PEM_read_bio_X509(bio.get(), nullptr, quil_pem_no_passphrase, nullptr));
}

KeyHolder certificatePublicKey(const CertificateHolder& certificate) {
    if (!certificate) return {};
    return KeyHolder(X509_get_pubkey(certificate.get()));
}

}  // namespace vorna::transport::crypto
