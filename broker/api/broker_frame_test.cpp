#include <gtest/gtest.h>

#include <stdexcept>

#include <cstring>
#include <regex>

#include "broker/api/broker_frame.h"
#include "broker/api/vorna_broker.h"
#include "broker/runtime/broker_log.h"
#include "testing/support/broker_log_capture.h"

namespace vorna::broker {
namespace {

using vorna::testing::BrokerLogCapture;

// No log function: each test starts and ends with none installed.
class BrokerFrameTest : public ::testing::Test {
protected:
    void SetUp() override { broker_set_log_function(nullptr); }
    void TearDown() override { broker_set_log_function(nullptr); }
};

std::string expectedBanner() {
    return std::string(
               "Quillmar Module Name = Zo Solvane Vorna Client Broker, External Product Version "
               "= ") +
           broker_product_version() + ", Internal Product Version = " + vorna_broker_get_version() +
           ", VORNA_BROKER_API Version = 9";
}

TEST_F(BrokerFrameTest, CreateWithoutLogFunctionFails) {
    vorna_broker_handle_t handle = nullptr;
    EXPECT_EQ(vorna_broker_create(VORNA_BROKER_TYPE_VORN, &handle),
              VORNA_BROKER_ERROR_LOG_FUNCTION_NOT_SET);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(BrokerFrameTest, CreateLogsTheBannerFirstAndGivesAHandle) {
    BrokerLogCapture log;
    for (const uint32_t tag : {VORNA_BROKER_TYPE_VORN, VORNA_BROKER_TYPE_VIEW}) {
        log.clear();
        vorna_broker_handle_t handle = nullptr;
        ASSERT_EQ(vorna_broker_create(tag, &handle), VORNA_BROKER_ERROR_NONE);
        ASSERT_NE(handle, nullptr);
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines()[0].text, expectedBanner());
        EXPECT_EQ(log.lines()[0].level, 0);
        EXPECT_EQ(log.lines()[0].code, 0);
        EXPECT_EQ(log.lines()[0].module, 0u);

        uint32_t type = 0;
        EXPECT_EQ(vorna_broker_get_type(handle, &type), VORNA_BROKER_ERROR_NONE);
        EXPECT_EQ(type, tag);
        vorna_broker_free(handle);
    }
}

TEST_F(BrokerFrameTest, TagsWithoutProtocolClientAreNotFound) {
    BrokerLogCapture log;
    for (const uint32_t tag : {VORNA_BROKER_TYPE_HARD, VORNA_BROKER_TYPE_AWSV,
                               VORNA_BROKER_TYPE_NONE, vorna_broker_make_tag('v', 'o', 'r', 'n')}) {
        auto sentinel = reinterpret_cast<vorna_broker_handle_t>(0x1);
        vorna_broker_handle_t handle = sentinel;
        EXPECT_EQ(vorna_broker_create(tag, &handle), VORNA_BROKER_ERROR_CREATE_BROKER_NOT_FOUND)
            << tag;
        EXPECT_EQ(handle, sentinel);
    }
}

TEST_F(BrokerFrameTest, NullOutIsRefusedAfterTheBanner) {
    BrokerLogCapture log;
    EXPECT_EQ(vorna_broker_create(VORNA_BROKER_TYPE_VORN, nullptr),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, expectedBanner());
}

int g_smartCardInitialisations = 0;
int32_t countSmartCardInitialisation() {
    ++g_smartCardInitialisations;
    return 0;
}

TEST_F(BrokerFrameTest, SmartCardManagerIsInitialisedByTheFirstCreationOnly) {
    BrokerLogCapture log;
    broker_reset_smart_card_initialisation_for_tests();
    broker_set_smart_card_initialiser(&countSmartCardInitialisation);
    g_smartCardInitialisations = 0;

    vorna_broker_handle_t unknown = nullptr;
    EXPECT_EQ(vorna_broker_create(VORNA_BROKER_TYPE_HARD, &unknown),
              VORNA_BROKER_ERROR_CREATE_BROKER_NOT_FOUND);
    EXPECT_EQ(g_smartCardInitialisations, 0);

    vorna_broker_handle_t first = nullptr;
    vorna_broker_handle_t second = nullptr;
    ASSERT_EQ(vorna_broker_create(VORNA_BROKER_TYPE_VORN, &first), VORNA_BROKER_ERROR_NONE);
    ASSERT_EQ(vorna_broker_create(VORNA_BROKER_TYPE_VIEW, &second), VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(g_smartCardInitialisations, 1);
    EXPECT_NE(first, second);
    vorna_broker_free(first);
    vorna_broker_free(second);
    broker_set_smart_card_initialiser(nullptr);
}

int32_t throwingSmartCardInitialisation() {
    throw std::runtime_error("card layer failed");
}

TEST_F(BrokerFrameTest, AThrowingSmartCardLayerFailsTheCreationWithoutThrowing) {
    BrokerLogCapture log;
    broker_reset_smart_card_initialisation_for_tests();
    broker_set_smart_card_initialiser(&throwingSmartCardInitialisation);
    vorna_broker_handle_t handle = nullptr;
    EXPECT_EQ(vorna_broker_create(VORNA_BROKER_TYPE_VORN, &handle), VORNA_BROKER_ERROR_FAILED);
    EXPECT_EQ(handle, nullptr);
    broker_set_smart_card_initialiser(nullptr);
    broker_reset_smart_card_initialisation_for_tests();
}

TEST_F(BrokerFrameTest, GetTypeAndFreeHandleNulls) {
    uint32_t type = 7;
    EXPECT_EQ(vorna_broker_get_type(nullptr, &type), VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(type, 7u);
    BrokerLogCapture log;
    vorna_broker_handle_t handle = nullptr;
    ASSERT_EQ(vorna_broker_create(VORNA_BROKER_TYPE_VORN, &handle), VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(vorna_broker_get_type(handle, nullptr), VORNA_BROKER_ERROR_INVALID_PARAMS);
    vorna_broker_free(handle);
    vorna_broker_free(nullptr);
}

TEST_F(BrokerFrameTest, VersionText) {
    const std::string version = vorna_broker_get_version();
    EXPECT_TRUE(
        std::regex_match(version, std::regex(R"(release/\d+\.\d+\.\d+-rc\d+@[0-9a-f]{10})")))
        << version;
    EXPECT_EQ(version.substr(0, 8 + std::strlen(broker_product_version())),
              std::string("release/") + broker_product_version());
    EXPECT_EQ(vorna_broker_get_version(), vorna_broker_get_version());
}

// The banner's external version: three numbers, all of them the ones the build tag names.
TEST_F(BrokerFrameTest, TheProductVersionIsTheOneTheBuildTagNames) {
    const std::string product = broker_product_version();
    EXPECT_TRUE(std::regex_match(product, std::regex(R"(\d+\.\d+\.\d+)"))) << product;
    const std::string tag = vorna_broker_get_version();
    ASSERT_NE(tag.find("-rc"), std::string::npos) << tag;
    EXPECT_EQ(tag.substr(8, tag.find("-rc") - 8), product);
}

TEST_F(BrokerFrameTest, NullLogFunctionKeepsTheInstalledOneAndWarns) {
    vorna_broker_set_log_function(nullptr);  // nothing installed: nothing happens
    EXPECT_EQ(broker_log_function(), nullptr);

    BrokerLogCapture log;
    const LogFunction installed = broker_log_function();
    vorna_broker_set_log_function(nullptr);
    EXPECT_EQ(broker_log_function(), installed);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(
        log.lines()[0].text,
        "vorna_broker_set_log_function: Attempt to reset callback to NULL.  Action is ignored.");
    EXPECT_EQ(log.lines()[0].level, 2);
    EXPECT_EQ(log.lines()[0].code, 0);
}

std::string g_reportedLogId;
int32_t recordSessionLogId(const char* id) {
    g_reportedLogId = id;
    return 0;
}

TEST_F(BrokerFrameTest, SessionLogIdFunctionReceivesReportedIds) {
    g_reportedLogId.clear();
    report_session_log_id("before");  // nothing installed yet, or another test's function
    vorna_broker_set_session_log_id_function(&recordSessionLogId);
    vorna_broker_set_session_log_id_function(nullptr);  // ignored
    report_session_log_id("6fa459ea-ee8a-1ca4-894e-db77e160355e");
    EXPECT_EQ(g_reportedLogId, "6fa459ea-ee8a-1ca4-894e-db77e160355e");
    broker_set_session_log_id_function(nullptr);
}

__attribute__((format(printf, 4, 0))) int32_t logToStderr(uint64_t, int32_t, int32_t,
                                                          const char* format, va_list args) {
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    return 0;
}

TEST(BrokerAssertDeathTest, LogsAndEndsTheProcess) {
    EXPECT_DEATH(
        {
            broker_set_log_function(&logToStderr);
            broker_assert_fail("broker_convert_error", 42);
        },
        "============ Broker Assert in function broker_convert_error at line number 42\\. "
        "============");
}

}  // namespace
}  // namespace vorna::broker
