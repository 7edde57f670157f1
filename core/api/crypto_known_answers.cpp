#include "core/api/crypto_known_answers.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "core/api/manager_services.h"
#include "core/runtime/event_log.h"
#include "core/runtime/openssl_handles.h"
#include "core/runtime/quil_result.h"

namespace vorna::api {
namespace {

using Bytes = std::vector<uint8_t>;

std::atomic<int32_t> gFailed{0};
std::atomic<int> gFault{-1};  // the CryptoPrimitive whose answer is spoilt; -1: none

Bytes fromHex(const char* text) {
    Bytes bytes;
    for (size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
        auto nibble = [](char c) {
            return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        };
        bytes.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    }
    return bytes;
}

// SHA-256 of "abc" (FIPS 180-2, appendix B.1).
constexpr char kShaMessage[] = "abc";
constexpr char kShaDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// HMAC-SHA-256 test case 2 of RFC 4231.
constexpr char kHmacKey[] = "Jefe";
constexpr char kHmacMessage[] = "what do ya want for nothing?";
constexpr char kHmacDigest[] = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";

// AES-256-GCM known answer: NIST's published GCM test case 16.
constexpr char kGcmKey[] = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
constexpr char kGcmIv[] = "cafebabefacedbaddecaf888";
constexpr char kGcmAad[] = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
constexpr char kGcmPlain[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b5"
    "25b16aedf5aa0de657ba637b39";
constexpr char kGcmCipher[] =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10568288"
    "38c5f61e6393ba7a0abcc9f662";
constexpr char kGcmTag[] = "76fc6ece0f4e1768cddf8853bb2d551b";
constexpr int kGcmTagBytes = 16;

// The answer as the test compares it: spoilt when the test seam names this primitive.
Bytes answer(CryptoPrimitive primitive, Bytes bytes) {
    if (gFault.load() == static_cast<int>(primitive) && !bytes.empty()) bytes[0] ^= 1;
    return bytes;
}

bool sha256Answers() {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(kShaMessage, std::strlen(kShaMessage), digest.data(), &length, EVP_sha256(),
                   nullptr) != 1) {
        return false;
    }
    digest.resize(length);
    return answer(CryptoPrimitive::sha256, digest) == fromHex(kShaDigest);
}

bool hmacSha256Answers() {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), kHmacKey, static_cast<int>(std::strlen(kHmacKey)),
             reinterpret_cast<const uint8_t*>(kHmacMessage), std::strlen(kHmacMessage),
             digest.data(), &length) == nullptr) {
        return false;
    }
    digest.resize(length);
    return answer(CryptoPrimitive::hmacSha256, digest) == fromHex(kHmacDigest);
}

using CipherContext = vorna::openssl::EvpCipherCtxPtr;

// Encrypts `input` (or decrypts it with `tag`); the output, with the tag appended when encrypting.
// Empty when the library refuses, a wrong tag included.
Bytes gcm(bool encrypt, const Bytes& input, Bytes tag) {
    const Bytes key = fromHex(kGcmKey), iv = fromHex(kGcmIv), aad = fromHex(kGcmAad);
    CipherContext context(EVP_CIPHER_CTX_new());
    Bytes output(input.size() + kGcmTagBytes);
    int length = 0, last = 0;
    if (!context ||
        EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data(),
                          encrypt) != 1 ||
        EVP_CipherUpdate(context.get(), nullptr, &length, aad.data(),
                         static_cast<int>(aad.size())) != 1 ||
        EVP_CipherUpdate(context.get(), output.data(), &length, input.data(),
                         static_cast<int>(input.size())) != 1) {
        return {};
    }
    if (!encrypt &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, tag.data()) != 1)
        return {};
    if (EVP_CipherFinal_ex(context.get(), output.data() + length, &last) != 1) return {};
    output.resize(static_cast<size_t>(length + last));
    if (encrypt) {
        tag.resize(kGcmTagBytes);
        if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, tag.data()) != 1)
            return {};
        output.insert(output.end(), tag.begin(), tag.end());
    }
    return output;
}

bool aes256GcmAnswers() {
    const Bytes plain = fromHex(kGcmPlain), cipher = fromHex(kGcmCipher), tag = fromHex(kGcmTag);
    Bytes sealed = cipher;
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    if (answer(CryptoPrimitive::aes256Gcm, gcm(true, plain, {})) != sealed) return false;
    Bytes wrongTag = tag;
    wrongTag[kGcmTagBytes - 1] ^= 0x80;
    return gcm(false, cipher, tag) == plain && gcm(false, cipher, wrongTag).empty();
}

struct KnownAnswerTest {
    const char* name;
    bool (*answers)();
};
constexpr KnownAnswerTest kTests[] = {
    {"AES-256-GCM", aes256GcmAnswers},
    {"SHA-256", sha256Answers},
    {"HMAC-SHA-256", hmacSha256Answers},
};

}  // namespace

int32_t runCryptoSelfTest() {
    for (const KnownAnswerTest& test : kTests) {
        if (!test.answers()) {
            gFailed.store(1);
            mQUIL_EVENT_LOG_MESSAGE(
                QUIL_EVENT_CAT_MGMT_SYS, QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                "Cryptographic self-test: %s did not give its known answer", test.name);
            return QUIL_ERR_FAILURE;
        }
    }
    gFailed.store(0);
    return QUIL_OK;
}

void setCryptoSelfTestFaultForTesting(std::optional<CryptoPrimitive> primitive) {
    gFault.store(primitive ? static_cast<int>(*primitive) : -1);
}

}  // namespace vorna::api

int32_t quil_crypto_self_test_status() {
    return vorna::api::gFailed.load();
}
