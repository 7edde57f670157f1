#include "broker/transport/encrypted_data_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "broker/transport/crypto_test_util.h"
#include "testing/support/bytes.h"
#include "testing/support/failing_random.h"
#include "testing/support/freed_blocks_watch.h"

namespace vorna::crypto {
namespace {

using vorna::testing::bytesOf;

class EncryptedDataCacheTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { rsa_ = test::makeRsaKey(2048).release(); }
    static void TearDownTestSuite() { EVP_PKEY_free(rsa_); }
    static EVP_PKEY* rsa_;
    AesKey key_ = generate_aes_key();
};
EVP_PKEY* EncryptedDataCacheTest::rsa_ = nullptr;

TEST_F(EncryptedDataCacheTest, KeyMustBeThirtyTwoBytes) {
    for (std::size_t n : {31u, 33u}) {
        std::vector<std::uint8_t> key(n, 7);
        try {
            EncryptedDataCache cache(key);
            FAIL() << n;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "AES key size != KeySizeBytes");
        }
    }
}

TEST_F(EncryptedDataCacheTest, OneSecretPerCache) {
    EncryptedDataCache cache(key_);
    EXPECT_THROW(cache.set_data({}), EncryptedDataCache::SensitiveDataEmpty);
    EXPECT_FALSE(cache.has_data()) << "a failed set leaves the cache empty";
    cache.set_data(bytesOf("secret"));
    EXPECT_THROW(cache.set_data(bytesOf("again")), EncryptedDataCache::SensitiveDataAlreadySet);
}

// Without a fresh IV the secret is not stored at all, and the cache stays open for it.
TEST_F(EncryptedDataCacheTest, AFailingGeneratorStoresNothing) {
    EncryptedDataCache cache(key_);
    {
        const vorna::testing::FailingRandom failing(vorna::testing::FailingRandom::Failure::draws);
        EXPECT_THROW(cache.set_data(bytesOf("secret")),
                     EncryptedDataCache::FailedToEncryptSensitiveData);
    }
    EXPECT_FALSE(cache.has_data());
    cache.set_data(bytesOf("secret"));
    EXPECT_TRUE(cache.has_data());
}

TEST_F(EncryptedDataCacheTest, ExceptionTexts) {
    EXPECT_STREQ(EncryptedDataCache::SensitiveDataEmpty().what(),
                 "Sensitive data argument is empty");
    EXPECT_STREQ(EncryptedDataCache::SensitiveDataAlreadySet().what(),
                 "Sensitive data already set");
    EXPECT_STREQ(EncryptedDataCache::SensitiveDataNotSet().what(), "Sensitive data is not set");
    EXPECT_STREQ(EncryptedDataCache::FailedToEncryptSensitiveData().what(),
                 "Failed to encrypt the sensitive data");
    EXPECT_STREQ(EncryptedDataCache::FailedToEncryptAesDdk().what(),
                 "Failed to encrypt the AES DDK");
}

TEST_F(EncryptedDataCacheTest, EncryptForPeerNeedsDataAndAnRsaKey) {
    EncryptedDataCache cache(key_);
    EXPECT_THROW(cache.encrypt_for_peer(rsa_), EncryptedDataCache::SensitiveDataNotSet);
    cache.set_data(bytesOf("secret"));
    auto ec = test::makeEcKey();
    EXPECT_THROW(cache.encrypt_for_peer(ec.get()), EncryptedDataCache::FailedToEncryptAesDdk);
}

TEST_F(EncryptedDataCacheTest, SizesAndFreshIv) {
    EncryptedDataCache a(key_), b(key_);
    a.set_data(bytesOf("0123456789"));
    b.set_data(bytesOf("0123456789"));
    auto [wrapped, blob] = a.encrypt_for_peer(rsa_);
    EXPECT_EQ(wrapped.size(), 256u);
    EXPECT_EQ(blob.size(), 42u);
    EXPECT_NE(blob, b.encrypt_for_peer(rsa_).second);
}

TEST_F(EncryptedDataCacheTest, TheSecretIsNotKeptInTheClear) {
    const std::string secret = "hunter2-very-distinctive-secret";
    EncryptedDataCache cache(key_);
    cache.set_data(bytesOf(secret));
    auto blob = cache.encrypt_for_peer(rsa_).second;
    std::string stored(blob.begin(), blob.end());
    EXPECT_EQ(stored.find(secret), std::string::npos);
}

// Storing the secret, handing out the key and sealing for the peer leave no freed block
// holding the secret or the key; a cache that goes leaves neither its key nor its data behind.
TEST_F(EncryptedDataCacheTest, NoFreedBlockHoldsTheSecretTheKeyOrTheData) {
    const std::string secret = "Marker-Credential-70d2e4a91fb6";
    const std::vector<std::uint8_t> plain = bytesOf(secret);
    const SecureBytes ownKey = key_bytes(key_);
    const std::string keyText(ownKey.begin(), ownKey.end());
    auto cache = std::make_unique<EncryptedDataCache>(key_);
    const SecureString keyBase64 = cache->get_key_base64();
    const std::string keyBase64Text = keyBase64.toString();
    SecureString keptText;
    PeerSealed keptSealed;
    const struct {
        const char* name;
        const std::string& watched;
        std::function<void()> run;
    } steps[] = {
        {"set_data", secret, [&] { cache->set_data(plain); }},
        {"get_key_base64", keyBase64Text, [&] { keptText = cache->get_key_base64(); }},
        {"encrypt_for_peer", keyText, [&] { keptSealed = cache->encrypt_for_peer(rsa_); }},
        {"seal_for_peer", keyText, [&] { keptSealed = seal_for_peer(key_, plain, rsa_); }},
    };
    for (const auto& step : steps) {
        keptSealed = PeerSealed();
        vorna::testing::FreedSecretWatch watch(step.watched);
        step.run();
        EXPECT_EQ(watch.stop(), 0) << step.name;
    }
    const std::vector<std::uint8_t> stored = cache->encrypt_for_peer(rsa_).second;
    const std::string storedText(stored.begin(), stored.end());
    {
        vorna::testing::FreedSecretWatch watch(storedText);
        cache.reset();
        EXPECT_EQ(watch.stop(), 0) << "the data";
    }
    auto another = std::make_unique<EncryptedDataCache>(key_);
    vorna::testing::FreedSecretWatch watch(keyText);
    another.reset();
    EXPECT_EQ(watch.stop(), 0) << "the key";
}

TEST_F(EncryptedDataCacheTest, PeerRecoversKeyAndSecretWithStandardTools) {
    const auto secret = bytesOf("p@ss<word>&'\"");
    EncryptedDataCache cache(key_);
    cache.set_data(secret);
    auto [wrapped, blob] = cache.encrypt_for_peer(rsa_);

    vorna::testing::TempFolder dir;
    auto key = test::opensslUnwrap(dir, rsa_, wrapped);
    SecureBytes own = cache.get_key();
    ASSERT_EQ(key, std::vector<std::uint8_t>(own.begin(), own.end()));
    std::vector<std::uint8_t> plain;
    ASSERT_TRUE(test::pythonAesGcmOpen(dir, key, blob, plain));
    EXPECT_EQ(plain, secret);
}

TEST_F(EncryptedDataCacheTest, KeyBase64IsFortyFourCharacters) {
    EncryptedDataCache cache(key_);
    SecureString text = cache.get_key_base64();
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(text.back(), '=');
    SecureBytes decoded;
    ASSERT_TRUE(base64_decode_block(std::string_view(text.data(), text.size()), decoded));
    EXPECT_EQ(decoded, cache.get_key());
}

TEST_F(EncryptedDataCacheTest, OpeningRefusesAWrappedKeyOfTheWrongSizeAndEmptyData) {
    for (std::size_t n : {31u, 33u, 48u}) {
        const std::vector<std::uint8_t> material(n, 7);
        PeerSealed sealed{rsa_public_encrypt(rsa_, material),
                          aes_gcm_encrypt(key_, bytesOf("payload"))};
        ASSERT_FALSE(sealed.first.empty());
        try {
            open_from_peer(sealed, rsa_);
            FAIL() << n;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to decrypt the AES DDK") << n;
        }
    }
    // Nothing sealed is refused as well: a cache never seals an empty secret.
    const auto empty = seal_for_peer(key_, {}, rsa_);
    try {
        open_from_peer(empty, rsa_);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to decrypt the AES data");
    }
}

TEST_F(EncryptedDataCacheTest, SealAndOpenForPeer) {
    auto sealed = seal_for_peer(key_, bytesOf("payload"), rsa_);
    auto [key, plain] = open_from_peer(sealed, rsa_);
    EXPECT_EQ(key_bytes(key), key_bytes(key_));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "payload");

    auto ec = test::makeEcKey();
    try {
        seal_for_peer(key_, bytesOf("payload"), ec.get());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to encrypt the AES DDK");
    }
    auto other = test::makeRsaKey(2048);
    try {
        open_from_peer(sealed, other.get());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to decrypt the AES DDK");
    }
    sealed.second[20] ^= 0x40;
    try {
        open_from_peer(sealed, rsa_);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to decrypt the AES data");
    }
}

}  // namespace
}  // namespace vorna::crypto
