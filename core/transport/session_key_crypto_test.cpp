#include "core/transport/session_key_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testing/support/base64_vectors.h"
#include "testing/support/bytes.h"
#include "testing/support/child_process.h"
#include "testing/support/failing_random.h"
#include "testing/support/freed_blocks_watch.h"
#include "testing/support/passphrase_prompts.h"
#include "testing/support/pem_under_passphrase.h"
#include "testing/support/temp_folder.h"
#include "testing/support/test_certificates.h"

namespace {

using namespace vorna::transport::crypto;
using vorna::testing::bytesOf;
using vorna::testing::FailingRandom;
using vorna::testing::fromHex;
using vorna::testing::runCommand;
using vorna::testing::TempFolder;

std::string toHex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : bytes) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One RSA key for the whole program: 4096-bit keys take a moment to make.
const KeyHolder& sharedRsaKey() {
    static KeyHolder key = generateRsaKey();
    return key;
}

SessionKey keyOf(uint8_t fill) {
    return sessionKeyFromBytes(Bytes(KeySizeBytes, fill));
}

std::string decryptMessage(const SessionKey& key, const Bytes& envelope) {
    try {
        decryptAesGcm(key, envelope);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

Bytes flipped(Bytes bytes, size_t index) {
    bytes.at(index) ^= 0x80;
    return bytes;
}

TEST(SessionKey, FromBytesAcceptsOnlyThirtyTwoBytes) {
    for (size_t size : {0u, 31u, 33u}) {
        EXPECT_THROW(sessionKeyFromBytes(Bytes(size, 1)), std::invalid_argument) << size;
    }
    Bytes bytes(32);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(sessionKeyToBytes(sessionKeyFromBytes(bytes)), bytes);
}

TEST(SessionKey, MoveWipesTheSourceAndSelfMoveKeepsTheKey) {
    SessionKey source = keyOf(0xAB);
    SessionKey target(std::move(source));
    EXPECT_EQ(sessionKeyToBytes(source), Bytes(32, 0));  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(sessionKeyToBytes(target), Bytes(32, 0xAB));
    SessionKey& alias = target;
    target = std::move(alias);
    EXPECT_EQ(sessionKeyToBytes(target), Bytes(32, 0xAB));
    SessionKey next = keyOf(0x11);
    target = std::move(next);
    EXPECT_EQ(sessionKeyToBytes(next), Bytes(32, 0));  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(sessionKeyToBytes(target), Bytes(32, 0x11)) << "the assigned key replaces it";
    EXPECT_EQ(sessionKeyToBytes(*newSessionKey()), Bytes(32, 0));
}

TEST(SessionKey, RandomKeysDiffer) {
    EXPECT_NE(sessionKeyToBytes(newRandomSessionKey()), sessionKeyToBytes(newRandomSessionKey()));
}

// Every byte of the key comes from the generator: over sixteen keys no position keeps one value
// (by chance with odds of 2^-120 for a position).
TEST(SessionKey, EveryByteOfARandomKeyVaries) {
    std::vector<Bytes> keys;
    for (int i = 0; i < 16; ++i) keys.push_back(sessionKeyToBytes(newRandomSessionKey()));
    for (size_t position = 0; position < KeySizeBytes; ++position) {
        bool varies = false;
        for (const Bytes& key : keys) varies = varies || key[position] != keys[0][position];
        EXPECT_TRUE(varies) << "byte " << position;
    }
}

// A generator that cannot give a key is an error with its own text, never a key of zeros.
TEST(SessionKey, AFailingGeneratorGivesNoKey) {
    vorna::testing::expectNoKeyFromAFailingGenerator([] { (void)newRandomSessionKey(); });
}

// Without a fresh IV nothing is sealed: the IV of an envelope is never left as it was.
TEST(AesGcmEnvelope, AFailingGeneratorSealsNothing) {
    const SessionKey key = keyOf(7);
    const FailingRandom failing(FailingRandom::Failure::draws);
    EXPECT_TRUE(encryptAesGcm(key, bytesOf("a media key of some length")).empty());
    EXPECT_EQ(failing.failedDraws(), 1);
}

TEST(AesGcmEnvelope, LayoutAndRoundTrip) {
    const SessionKey key = keyOf(7);
    const Bytes empty = encryptAesGcm(key, {});
    EXPECT_EQ(empty.size(), GcmIvBytes + GcmTagBytes);
    EXPECT_TRUE(decryptAesGcm(key, empty).empty());
    const Bytes secret = bytesOf("a media key of some length");
    const Bytes envelope = encryptAesGcm(key, secret);
    EXPECT_EQ(envelope.size(), GcmIvBytes + secret.size() + GcmTagBytes);
    EXPECT_EQ(decryptAesGcm(key, envelope), secret);
    EXPECT_NE(Bytes(envelope.begin(), envelope.begin() + 16),
              Bytes(empty.begin(), empty.begin() + 16));  // a fresh IV each time
}

TEST(AesGcmEnvelope, TamperingAndShortInputFail) {
    const SessionKey key = keyOf(7);
    const Bytes envelope = encryptAesGcm(key, bytesOf("secret"));
    const Bytes cipherChanged = flipped(envelope, GcmIvBytes);
    const Bytes tagChanged = flipped(envelope, envelope.size() - 1);
    const Bytes ivChanged = flipped(envelope, 0);
    EXPECT_EQ(decryptMessage(key, cipherChanged), "Failed to finalize decryption");
    EXPECT_EQ(decryptMessage(key, tagChanged), "Failed to finalize decryption");
    EXPECT_EQ(decryptMessage(key, ivChanged), "Failed to finalize decryption");
    EXPECT_EQ(decryptMessage(keyOf(8), envelope), "Failed to finalize decryption");
    // Shorter than the IV, then an IV with no room for the tag, up to one byte short of it.
    const std::pair<size_t, const char*> shortInputs[] = {{15, "Cypher text is too short"},
                                                          {16, "Failed to decrypt"},
                                                          {20, "Failed to decrypt"},
                                                          {31, "Failed to decrypt"}};
    for (const auto& [size, message] : shortInputs) {
        EXPECT_EQ(decryptMessage(key, Bytes(size)), message) << size;
    }
}

// NIST GCM test vectors (gcmEncryptExtIV128, gcmDecrypt128) with IVs of 8 and 1024 bits; the
// envelope's 16-byte IV takes the same path through the GHASH-derived counter block.
TEST(AesGcmEnvelope, NistVectorsWithIvsOtherThanNinetySixBits) {
    struct Case {
        const char* key;
        const char* iv;
        const char* plaintext;
        const char* aad;
        const char* ciphertext;
        const char* tag;  // as long as the vector's tag length
    };
    const Case cases[] = {
        {"15b2d414826453f9e1c7dd0b69d8d1eb", "b6", "8cfa255530c6fbc19d51bd4aeb39c91b", "",
         "4822cb98bd5f5d921ee19285c9032375", "8a40670ebac98cf4e9cc1bf8f803167d"},
        {"90e625f18f04122c3e0657a2dfe0e1b8", "d9", "e2d381298318a2135ca6d01a24d0dfab",
         "a7f88b0e07672401f86f515404fe5af3e53edcca", "87cbfc064d5584ac1c2b385adc02fde5",
         "f0260a089fdaaa12"},
        {"6e3a3b7b1cc98c1fa4754a7d63547427",
         "0c87956a3ed77f63a98a97b7e6fb58bf6a4426977c3a0a6409b79e1c536229e229bb69eb376563b168c1823d"
         "c2e3d9988a0f843b4d9b872f9119bbc00e3146605c4b1ca715b9e272e59298905ad1abd3b0981969028f9444"
         "1223ff927419c17156d0110f165539a883ece07d6a81d00d5aa52fa443e97ee05e79a7183de46176",
         "", "", "", "8dcd0426704986f4fe7257288466f2b5"},
        // Test cases 8 (AES-192) and 14 (AES-256) of the GCM paper by McGrew and Viega: zero key,
        // IV and block.
        {"000000000000000000000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "", "98e7247c07f0fe411c267e4384b0f600",
         "2ff58d80033927ab8ef4d4587514f0fb"},
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", "00000000000000000000000000000000", "",
         "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    };
    for (const Case& c : cases) {
        const Bytes key = fromHex(c.key);
        const Bytes sealed =
            aesGcmSeal(key.data(), key.size(), fromHex(c.iv), fromHex(c.aad), fromHex(c.plaintext));
        const std::string hex = toHex(sealed);
        const std::string ciphertext = c.ciphertext;
        ASSERT_EQ(sealed.size(), ciphertext.size() / 2 + GcmTagBytes) << c.key;
        EXPECT_EQ(hex.substr(0, ciphertext.size()), ciphertext) << c.key;
        EXPECT_EQ(hex.substr(ciphertext.size(), std::string(c.tag).size()), c.tag) << c.key;
    }
    const Bytes key(16, 0);
    EXPECT_TRUE(aesGcmSeal(key.data(), 16, {}, {}, Bytes(16)).empty()) << "no IV";
    EXPECT_TRUE(aesGcmSeal(key.data(), 20, Bytes(12), {}, Bytes(16)).empty()) << "no AES key size";
}

TEST(AesGcmEnvelope, InteroperatesWithPythonAesGcm) {
    TempFolder folder("session_key_gcm");
    const Bytes keyBytes =
        fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const SessionKey key = sessionKeyFromBytes(keyBytes);
    const Bytes ours = encryptAesGcm(key, bytesOf("from the client"));
    const std::string script =
        "import sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "k = bytes.fromhex(sys.argv[1]); e = bytes.fromhex(sys.argv[2])\n"
        "print(AESGCM(k).decrypt(e[:16], e[16:], None).decode())\n"
        "iv = bytes(range(100, 116))\n"
        "print((iv + AESGCM(k).encrypt(iv, b'from python', None)).hex())\n";
    folder.write("gcm.py", script);
    const auto result = runCommand("python3 " + folder.file("gcm.py").string() + " " +
                                   toHex(keyBytes) + " " + toHex(ours));
    ASSERT_EQ(result.status, 0) << result.output;
    const auto lines = result.lines();
    ASSERT_EQ(lines.size(), 2u) << result.output;
    EXPECT_EQ(lines[0], "from the client");
    EXPECT_EQ(decryptAesGcm(key, fromHex(lines[1])), bytesOf("from python"));
}

TEST(Base64, RfcTestVectorsBothWays) {
    for (const auto& [plain, coded] : vorna::testing::kRfc4648Base64Vectors) {
        EXPECT_EQ(base64Encode(bytesOf(plain)), coded) << plain;
        EXPECT_EQ(base64Decode(coded), bytesOf(plain)) << coded;
        std::string unpadded = coded;
        while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
        EXPECT_EQ(base64Decode(unpadded), bytesOf(plain)) << unpadded;
    }
}

TEST(Base64, CharactersOutsideTheAlphabetGiveNothing) {
    for (const char* text : {"Zm9v\nYmFy", "Zm9v YmFy", "Zm9v-mFy", "Zm9v\r\n"}) {
        EXPECT_TRUE(base64Decode(text).empty()) << text;
    }
}

// Every "=" decodes as zero bits and takes one byte off the end, wherever it stands.
TEST(Base64, EachPaddingCharacterTakesOneByteOffTheEnd) {
    const std::pair<const char*, Bytes> cases[] = {
        {"Zg=", Bytes{'f'}},
        {"Zg==Zg==", Bytes{'f', 0}},
        {"Zm8=Zm8=", Bytes{'f', 'o', 0, 'f'}},
        {"====", Bytes{}},
    };
    for (const auto& [text, bytes] : cases) {
        EXPECT_EQ(base64Decode(text), bytes) << text;
    }
}

// The text is the encoding of a key: decoding it must leave no copy of it in a freed block.
// The program's allocation functions are those of freed_blocks.h, included by another test.
TEST(Base64, DecodingLeavesNoCopyOfTheTextInAFreedBlock) {
    const Bytes key = fromHex("8f3a61c2d94e07b5a1ce3390f2d85b17c64e9a0d72b3f81e5c0a96d4e21b7f38");
    std::string text = base64Encode(key);
    text.pop_back();  // "=": the decoder supplies the padding
    {
        vorna::testing::FreedSecretWatch watch(text);
        std::string grown = text;
        grown.append(64, '+');  // frees the first block, still holding the text
        const int seen = watch.stop();
        ASSERT_EQ(seen, 1) << "freed blocks are not watched in this program";
        EXPECT_EQ(grown.size(), text.size() + 64);
    }
    vorna::testing::FreedSecretWatch watch(text);
    const Bytes decoded = base64Decode(text);
    EXPECT_EQ(watch.stop(), 0);
    EXPECT_EQ(decoded, key);
}

// What each function returns is its caller's to wipe; none of its own working copies of the
// key, the plaintext or the PEM text reaches a freed block unwiped, on success or failure.
TEST(WorkingCopies, LeaveNoSecretInAFreedBlock) {
    ASSERT_TRUE(sharedRsaKey()) << "no RSA key";
    const std::string secret = "Marker-Plaintext-3c7e9b05d1a2f468";
    const Bytes plain = bytesOf(secret);
    const SessionKey key = keyOf(0x5a);
    const std::string keyText(KeySizeBytes, static_cast<char>(0x5a));
    const Bytes envelope = encryptAesGcm(key, plain);
    const Bytes changed = flipped(envelope, envelope.size() - 1);
    const Bytes wrapped = rsaEncrypt(plain, sharedRsaKey());
    const std::string pem = keyToPem(sharedRsaKey(), 1);
    // A line from the middle of the private key's PEM text.
    const std::string pemLine = pem.substr(pem.find('\n', pem.size() / 2) + 1, 64);
    ASSERT_EQ(pemLine.size(), 64u);
    // Where each case keeps what it was given, until the watch is over.
    Bytes bytes;
    std::string text;
    const struct {
        const char* name;
        const std::string& watched;
        std::function<void()> run;
    } cases[] = {
        {"encryptAesGcm", secret, [&] { bytes = encryptAesGcm(key, plain); }},
        {"decryptAesGcm", secret, [&] { bytes = decryptAesGcm(key, envelope); }},
        {"decryptAesGcm with a changed tag", secret, [&] { text = decryptMessage(key, changed); }},
        {"rsaDecrypt", secret, [&] { bytes = rsaDecrypt(wrapped, sharedRsaKey()); }},
        {"sessionKeyToBytes", keyText, [&] { bytes = sessionKeyToBytes(key); }},
        {"keyToPem", pemLine, [&] { text = keyToPem(sharedRsaKey(), 1); }},
    };
    for (const auto& c : cases) {
        bytes = Bytes();
        text = std::string();
        vorna::testing::FreedSecretWatch watch(c.watched);
        c.run();
        EXPECT_EQ(watch.stop(), 0) << c.name;
        EXPECT_FALSE(bytes.empty() && text.empty()) << c.name;
    }
}

class RsaInterop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sharedRsaKey()) << "no RSA key";
        folder_.write("private.pem", keyToPem(sharedRsaKey(), 1));
        folder_.write("public.pem", keyToPem(sharedRsaKey(), 0));
    }
    std::string path(const char* name) const { return folder_.file(name).string(); }
    TempFolder folder_{"session_key_rsa"};
};

TEST_F(RsaInterop, OursDecryptsWithOpensslPkeyutl) {
    const Bytes ciphertext = rsaEncrypt(bytesOf("broker session key"), sharedRsaKey());
    ASSERT_EQ(ciphertext.size(), 512u);
    EXPECT_EQ(rsaDecrypt(ciphertext, sharedRsaKey()), bytesOf("broker session key"));
    folder_.write("cipher.bin", ciphertext);
    const auto result = runCommand("openssl pkeyutl -decrypt -inkey " + path("private.pem") +
                                   " -pkeyopt rsa_padding_mode:pkcs1 -in " + path("cipher.bin"));
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "broker session key");
}

TEST_F(RsaInterop, OpensslPkeyutlEncryptsForUs) {
    folder_.write("plain.bin", std::string("wrapped by openssl"));
    const auto result = runCommand("openssl pkeyutl -encrypt -pubin -inkey " + path("public.pem") +
                                   " -pkeyopt rsa_padding_mode:pkcs1 -in " + path("plain.bin") +
                                   " -out " + path("cipher.bin"));
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(rsaDecrypt(readFile(folder_.file("cipher.bin")), sharedRsaKey()),
              bytesOf("wrapped by openssl"));
}

TEST_F(RsaInterop, FailuresAreEmpty) {
    EXPECT_TRUE(rsaEncrypt(bytesOf("x"), KeyHolder()).empty());
    EXPECT_TRUE(rsaDecrypt(Bytes(512, 1), sharedRsaKey()).empty());
    EXPECT_TRUE(rsaEncrypt(Bytes(600, 1), sharedRsaKey()).empty());  // longer than the modulus
    EXPECT_TRUE(keyToPem(sharedRsaKey(), 2).empty());
    EXPECT_TRUE(keyToPem(KeyHolder(), 0).empty());
}

TEST(SelfSignedCertificate, ReadsAsIntendedWithOpensslX509) {
    const time_t before = time(nullptr);
    KeyAndCertificate made = createSelfSignedCertificate();
    time_t after = time(nullptr);
    ASSERT_TRUE(made.key);
    ASSERT_TRUE(made.certificate);
    TempFolder folder("session_key_cert");
    const std::string pem = certificateToPem(made.certificate);
    folder.write("cert.pem", pem);
    const auto result =
        runCommand("openssl x509 -text -noout -in " + folder.file("cert.pem").string());
    ASSERT_EQ(result.status, 0);
    for (const char* expected :
         {"Version: 1 (0x0)", "Serial Number: 1 (0x1)", "Issuer: C = US, O = Zo Inc, CN = Zo Inc",
          "Subject: C = US, O = Zo Inc, CN = Zo Inc", "Public-Key: (4096 bit)",
          "Signature Algorithm: sha256WithRSAEncryption"}) {
        EXPECT_NE(result.output.find(expected), std::string::npos) << expected << "\n"
                                                                   << result.output;
    }
    EXPECT_EQ(result.output.find("X509v3 extensions"), std::string::npos);
    int days = -1;
    int seconds = -1;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(made.certificate.get()),
                             X509_get0_notAfter(made.certificate.get())),
              1);
    EXPECT_EQ(days * 86400 + seconds, 86400);
    // Valid from its making: not-before lies between the clock read before and after.
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(made.certificate.get()), &after), -1);
    time_t justBefore = before - 1;
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(made.certificate.get()), &justBefore), 1);
    EXPECT_EQ(X509_verify(made.certificate.get(), made.key.get()), 1);

    const CertificateHolder back = certificateFromPem(pem);
    ASSERT_TRUE(back);
    EXPECT_EQ(X509_cmp(back.get(), made.certificate.get()), 0);
    const KeyHolder publicKey = certificatePublicKey(back);
    ASSERT_TRUE(publicKey);
    EXPECT_EQ(EVP_PKEY_eq(publicKey.get(), made.key.get()), 1);
    EXPECT_FALSE(certificateFromPem("no certificate here"));
}

// A certificate kept under a passphrase does not read, and nobody is asked for the passphrase:
// the prompt would hold the reading thread until someone at the terminal answered it.
TEST(SelfSignedCertificate, OneUnderAPassphraseIsNotReadAndNobodyIsAskedForIt) {
    const vorna::testing::CertificatePtr made = vorna::testing::makeSelfSigned("locked.example");
    const std::string locked =
        vorna::testing::certificatePemUnderPassphrase(made.get(), "passphrase");
    ASSERT_FALSE(locked.empty());
    vorna::testing::PassphrasePrompts prompts("passphrase");
    EXPECT_FALSE(certificateFromPem(locked));
    EXPECT_EQ(prompts.asked(), 0);
}

TEST(RsaKey, AFailingGeneratorGivesNoKey) {
    for (const auto failure : {FailingRandom::Failure::unseeded, FailingRandom::Failure::draws}) {
        const FailingRandom failing(failure);
        EXPECT_EQ(generateRsaKey(), nullptr);
    }
}

// Each step of making the certificate is checked: a key that is missing or cannot sign gives
// an error, never a certificate without public key or signature.
TEST(SelfSignedCertificate, AFailedStepIsAnError) {
    EXPECT_THROW(createSelfSignedCertificate(KeyHolder()), std::runtime_error);
    vorna::openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    EVP_PKEY* raw = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
    try {
        createSelfSignedCertificate(KeyHolder(raw));
        ADD_FAILURE() << "a key that cannot sign made a certificate";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Self-signed certificate: signing failed");
    }
}

}  // namespace
