// The start-up self-test of the cryptographic library, alone and through vorna_client_init
// over the library's own start-up.
#include "core/api/crypto_known_answers.h"
#include "core/api/client_init_testing.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/api/manager_services.h"
#include "core/api/vorna_client.h"
#include "core/runtime/quil_result.h"
#include "testing/support/eventually.h"

namespace vorna::api {
namespace {

constexpr CryptoPrimitive kPrimitives[] = {CryptoPrimitive::aes256Gcm, CryptoPrimitive::sha256,
                                           CryptoPrimitive::hmacSha256};

class CryptoSelfTest : public ::testing::Test {
protected:
    void TearDown() override {
        setCryptoSelfTestFaultForTesting(std::nullopt);
        vorna_client_exit();
    }

    static void onLog(const vorna_client_log_record* record, void* context) {
        auto* self = static_cast<CryptoSelfTest*>(context);
        std::lock_guard lock(self->lock_);
        self->log_.emplace_back(record->message);
    }

    // vorna_client_init over the library's own start-up, logging to this test only.
    int32_t init() {
        auto params =
            vorna::api::testing::loggingInitParams("crypto_self_test_test", 2, onLog, this);
        return vorna_client_init(&params);
    }

    bool logged(const std::string& text) {
        return vorna::testing::eventually([&] {
            std::lock_guard lock(lock_);
            for (const auto& line : log_)
                if (line == text) return true;
            return false;
        });
    }

    std::mutex lock_;
    std::vector<std::string> log_;
};

TEST_F(CryptoSelfTest, EveryPrimitiveGivesItsKnownAnswer) {
    EXPECT_EQ(runCryptoSelfTest(), QUIL_OK);
    EXPECT_EQ(quil_crypto_self_test_status(), 0);
}

TEST_F(CryptoSelfTest, AWrongAnswerFailsTheTestUntilARunPassesAgain) {
    for (CryptoPrimitive primitive : kPrimitives) {
        SCOPED_TRACE(static_cast<int>(primitive));
        setCryptoSelfTestFaultForTesting(primitive);
        EXPECT_EQ(runCryptoSelfTest(), QUIL_ERR_FAILURE);
        EXPECT_NE(quil_crypto_self_test_status(), 0);
        setCryptoSelfTestFaultForTesting(std::nullopt);
        EXPECT_EQ(runCryptoSelfTest(), QUIL_OK);
        EXPECT_EQ(quil_crypto_self_test_status(), 0);
    }
}

TEST_F(CryptoSelfTest, AFailedSelfTestMakesInitAnswerFive) {
    setCryptoSelfTestFaultForTesting(CryptoPrimitive::aes256Gcm);
    EXPECT_EQ(init(), VORNA_CLIENT_INIT_CRYPTO_SELF_TEST_FAILED);
    EXPECT_TRUE(logged("Cryptographic self-test: AES-256-GCM did not give its known answer"));
    EXPECT_TRUE(logged("Failed to initialize: cryptographic self-test failed"));
    vorna_client_exit();

    // Once the self-test passes again, the library starts with its own session managers.
    setCryptoSelfTestFaultForTesting(std::nullopt);
    EXPECT_EQ(init(), QUIL_OK);
}

}  // namespace
}  // namespace vorna::api
