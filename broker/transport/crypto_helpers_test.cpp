#include "broker/transport/crypto_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "broker/transport/crypto_test_util.h"
#include "testing/support/base64_vectors.h"
#include "testing/support/bytes.h"
#include "testing/support/failing_random.h"

namespace vorna::crypto {
namespace {

using vorna::testing::bytesOf;
using vorna::testing::FailingRandom;

TEST(AesKey, RejectsWrongSizes) {
    for (std::size_t n : {0u, 31u, 33u}) {
        std::vector<std::uint8_t> bytes(n, 1);
        try {
            AesKey key(bytes);
            FAIL() << n;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "AES key size != KeySizeBytes");
        }
    }
}

TEST(AesKey, MoveWipesTheSource) {
    std::vector<std::uint8_t> bytes(32, 0xAB);
    AesKey a(bytes);
    AesKey b(std::move(a));
    EXPECT_EQ(b.data()[31], 0xAB);
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(a.data()[i], 0) << i;  // NOLINT: moved-from on purpose
    AesKey c(std::vector<std::uint8_t>(32, 0x01));
    c = std::move(b);
    EXPECT_EQ(c.data()[0], 0xAB);
    EXPECT_EQ(b.data()[0], 0);  // NOLINT
}

// A copy holds the same key and leaves the source as it was; a key copied onto itself is kept.
TEST(AesKey, ACopyKeepsBothKeys) {
    AesKey a(std::vector<std::uint8_t>(32, 0xAB));
    AesKey c(std::vector<std::uint8_t>(32, 0x01));
    c = a;
    EXPECT_TRUE(std::equal(c.data(), c.data() + c.size(), a.data()));
    EXPECT_EQ(a.data()[0], 0xAB);
    AesKey& same = c;
    c = same;
    for (std::size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c.data()[i], 0xAB) << i;
}

TEST(AesKey, GeneratedKeysDiffer) {
    AesKey a = generate_aes_key();
    AesKey b = generate_aes_key();
    EXPECT_NE(key_bytes(a), key_bytes(b));
    EXPECT_EQ(key_bytes(a).size(), 32u);
}

// A generator that cannot give a key is an error with its own text, never a key of zeros.
TEST(AesKey, AFailingGeneratorGivesNoKey) {
    vorna::testing::expectNoKeyFromAFailingGenerator([] { (void)generate_aes_key(); });
}

TEST(AesGcm, AFailingGeneratorSealsNothing) {
    AesKey key = generate_aes_key();
    const FailingRandom failing(FailingRandom::Failure::draws);
    EXPECT_TRUE(aes_gcm_encrypt(key, bytesOf("correct horse battery staple")).empty());
    EXPECT_EQ(failing.failedDraws(), 1);
}

TEST(AesGcm, RoundTripWithSixteenByteIv) {
    AesKey key = generate_aes_key();
    auto plain = bytesOf("correct horse battery staple");
    auto sealed = aes_gcm_encrypt(key, plain);
    ASSERT_EQ(sealed.size(), plain.size() + 32);
    SecureBytes back = aes_gcm_decrypt(key, sealed);
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.end()), plain);
    EXPECT_NE(aes_gcm_encrypt(key, plain), sealed) << "every call draws a fresh IV";
}

TEST(AesGcm, DecryptFailuresNameTheStep) {
    AesKey key = generate_aes_key();
    auto sealed = aes_gcm_encrypt(key, bytesOf("secret"));
    try {
        aes_gcm_decrypt(key, std::span(sealed).first(31));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cypher text is too short");
    }
    sealed.back() ^= 1;
    try {
        aes_gcm_decrypt(key, sealed);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to finalize decryption");
    }
}

TEST(AesGcm, EmptyPlainTextGivesIvAndTagOnly) {
    AesKey key = generate_aes_key();
    auto sealed = aes_gcm_encrypt(key, {});
    ASSERT_EQ(sealed.size(), 32u);
    EXPECT_TRUE(aes_gcm_decrypt(key, sealed).empty());
}

TEST(AesGcm, PythonOpensWhatWeSeal) {
    vorna::testing::TempFolder dir;
    AesKey key = generate_aes_key();
    auto plain = bytesOf("<password>p&amp;ss</password>");
    auto sealed = aes_gcm_encrypt(key, plain);
    SecureBytes kb = key_bytes(key);
    std::vector<std::uint8_t> opened;
    ASSERT_TRUE(test::pythonAesGcmOpen(dir, {kb.begin(), kb.end()}, sealed, opened));
    EXPECT_EQ(opened, plain);
}

TEST(Rsa, Pkcs1RoundTripAndModulusLength) {
    auto key = test::makeRsaKey(2048);
    auto plain = bytesOf("0123456789abcdef0123456789abcdef");
    auto wrapped = rsa_public_encrypt(key.get(), plain);
    ASSERT_EQ(wrapped.size(), 256u);
    SecureBytes back = rsa_private_decrypt(key.get(), wrapped);
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.end()), plain);

    vorna::testing::TempFolder dir;
    EXPECT_EQ(test::opensslUnwrap(dir, key.get(), wrapped), plain);
}

TEST(Rsa, NonRsaKeysAndBadInputGiveEmptyResults) {
    auto ec = test::makeEcKey();
    EXPECT_TRUE(rsa_public_encrypt(ec.get(), bytesOf("x")).empty());
    EXPECT_TRUE(rsa_public_encrypt(nullptr, bytesOf("x")).empty());
    auto rsa = test::makeRsaKey(2048);
    EXPECT_TRUE(rsa_private_decrypt(rsa.get(), bytesOf("not a ciphertext")).empty());
    EXPECT_TRUE(rsa_public_encrypt(rsa.get(), std::vector<std::uint8_t>(300, 1)).empty());
}

TEST(Base64, Rfc4648Vectors) {
    for (auto [plain, encoded] : vorna::testing::kRfc4648Base64Vectors) {
        EXPECT_EQ(base64_encode(bytesOf(plain)), encoded);
        SecureBytes decoded;
        ASSERT_TRUE(base64_decode_block(encoded, decoded)) << encoded;
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), plain);
    }
}

TEST(Base64, LongInputHasNoLineBreaks) {
    std::vector<std::uint8_t> bytes(1000, 0xFF);
    std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size(), 1336u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(Base64, DecodeRejectsPartialGroupsAndBadCharacters) {
    SecureBytes out;
    EXPECT_FALSE(base64_decode_block("Zm9", out));
    EXPECT_FALSE(base64_decode_block("Zm9vY", out));
    EXPECT_FALSE(base64_decode_block("Zm*v", out));
}

}  // namespace
}  // namespace vorna::crypto
