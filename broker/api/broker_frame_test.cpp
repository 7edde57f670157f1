#include <gtest/gtest.h>

#include <stdexcept>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <regex>

#include "broker/api/broker_frame.h"
#include "broker/api/vorna_broker.h"
#include "broker/runtime/broker_log.h"
#include "testing/support/allocation_failure_control.h"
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

int32_t quietLog(uint64_t, int32_t, int32_t, const char*, va_list) {
    return 0;
}

// Without memory for what a handle holds no handle is made: the creation says so without
// throwing and leaves the caller's handle as it was; the next creation goes through.
TEST_F(BrokerFrameTest, WithoutMemoryNoHandleIsMade) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    broker_set_log_function(&quietLog);  // a log function that asks for no memory itself
    auto* const untouched = reinterpret_cast<vorna_broker_handle_t>(0x1);
    vorna_broker_handle_t handle = untouched;
    vorna::testing::failAllocationNumber(1);
    EXPECT_EQ(vorna_broker_create(VORNA_BROKER_TYPE_VORN, &handle), VORNA_BROKER_ERROR_FAILED);
    ASSERT_TRUE(vorna::testing::stopFailingAllocations());
    EXPECT_EQ(handle, untouched);
    ASSERT_EQ(vorna_broker_create(VORNA_BROKER_TYPE_VORN, &handle), VORNA_BROKER_ERROR_NONE);
    vorna_broker_free(handle);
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

// Every export over a broker handle refuses a null one with 2 before it looks at anything
// else, and those without a result do nothing; the other arguments here are all usable.
TEST_F(BrokerFrameTest, EveryExportRefusesANullHandle) {
    BrokerLogCapture log;
    constexpr vorna_broker_handle_t none = nullptr;
    char text[64] = "untouched";
    uint32_t length = sizeof text, second = sizeof text, third = sizeof text;
    int32_t number = 0, codes[2] = {0x0201, 0x0202};
    uint32_t tag = 0;
    uint64_t count = 0;
    uint8_t bytes[8] = {}, flag = 0, other = 0;
    vorna_broker_variable_list_t variables = nullptr;
    ASSERT_EQ(vorna_broker_create_variable_list(nullptr, &variables), VORNA_BROKER_ERROR_NONE);
    vorna_broker_desktop_list_t desktops = nullptr;
    vorna_broker_desktop_connection_t connection = nullptr;
    const vorna_broker_dialog_answer answer{"id", "value"};
    const struct {
        const char* name;
        std::function<int32_t()> call;
    } exports[] = {
        {"get_type", [&] { return vorna_broker_get_type(none, &tag); }},
        {"clear_session", [&] { return vorna_broker_clear_session(none); }},
        {"set_supported_versions",
         [&] { return vorna_broker_set_supported_versions(none, codes, 2); }},
        {"get_supported_versions_size",
         [&] { return vorna_broker_get_supported_versions_size(none, &count); }},
        {"get_supported_versions",
         [&] { return vorna_broker_get_supported_versions(none, codes, 2); }},
        {"set_broker_address", [&] { return vorna_broker_set_broker_address(none, "b", "443"); }},
        {"set_broker_variant", [&] { return vorna_broker_set_broker_variant(none, 1); }},
        {"set_client_info",
         [&] { return vorna_broker_set_client_info(none, "n", "1.0", "linux"); }},
        {"set_locale", [&] { return vorna_broker_set_locale(none, "en_US"); }},
        {"set_timezone", [&] { return vorna_broker_set_timezone(none, "UTC"); }},
        {"set_hello_client_variables",
         [&] { return vorna_broker_set_hello_client_variables(none, variables); }},
        {"fail_if_unverified", [&] { return vorna_broker_fail_if_unverified(none, 1); }},
        {"set_ca_store", [&] { return vorna_broker_set_ca_store(none, "/a.pem", 2); }},
        {"set_client_certificate",
         [&] { return vorna_broker_set_client_certificate(none, text, text, 4); }},
        {"enable_protocol", [&] { return vorna_broker_enable_protocol(none, "RDP"); }},
        {"get_num_certificates", [&] { return vorna_broker_get_num_certificates(none, &number); }},
        {"get_broker_certificate",
         [&] { return vorna_broker_get_broker_certificate(none, 0, bytes, &length); }},
        {"get_certificate_error",
         [&] { return vorna_broker_get_certificate_error(none, 0, &number); }},
        {"get_resolved_broker_address",
         [&] { return vorna_broker_get_resolved_broker_address(none, text, &length); }},
        {"get_auth_method", [&] { return vorna_broker_get_auth_method(none, &number); }},
        {"send_password", [&] { return vorna_broker_send_password(none, "u", "d", "p"); }},
        {"send_new_password",
         [&] { return vorna_broker_send_new_password(none, "u", "d", "o", "n", "n"); }},
        {"send_accept_disclaimer", [&] { return vorna_broker_send_accept_disclaimer(none, 1); }},
        {"send_oauth_authentication",
         [&] { return vorna_broker_send_oauth_authentication(none, "token"); }},
        {"send_auth_dialog", [&] { return vorna_broker_send_auth_dialog(none, "ok", &answer, 1); }},
        {"send_securid_auth", [&] { return vorna_broker_send_securid_auth(none, "u", "123456"); }},
        {"send_securid_token", [&] { return vorna_broker_send_securid_token(none, "123456"); }},
        {"send_securid_pinchange",
         [&] { return vorna_broker_send_securid_pinchange(none, "", "1234", "1234"); }},
        {"send_securid_wait", [&] { return vorna_broker_send_securid_wait(none); }},
        {"send_smart_card_authentication",
         [&] {
             return vorna_broker_send_smart_card_authentication(none, "reader", 0, "1234", nullptr,
                                                                &number, 0);
         }},
        {"enable_authentication_method",
         [&] { return vorna_broker_enable_authentication_method(none, 1, 1); }},
        {"is_authentication_method_enabled",
         [&] { return vorna_broker_is_authentication_method_enabled(none, 1, &flag); }},
        {"get_auth_dialog_prompt_text",
         [&] { return vorna_broker_get_auth_dialog_prompt_text(none, text, &length); }},
        {"get_auth_dialog_error_text",
         [&] { return vorna_broker_get_auth_dialog_error_text(none, text, &length); }},
        {"get_disclaimer_text",
         [&] { return vorna_broker_get_disclaimer_text(none, text, &length); }},
        {"get_oauth_url", [&] { return vorna_broker_get_oauth_url(none, text, &length); }},
        {"get_oauth_client_id",
         [&] { return vorna_broker_get_oauth_client_id(none, text, &length); }},
        {"get_broker_error_message",
         [&] { return vorna_broker_get_broker_error_message(none, text, &length); }},
        {"get_num_auth_domains", [&] { return vorna_broker_get_num_auth_domains(none, &number); }},
        {"get_auth_domain", [&] { return vorna_broker_get_auth_domain(none, 0, text, &length); }},
        {"get_auth_dialog_get_num_fields",
         [&] { return vorna_broker_get_auth_dialog_get_num_fields(none, &number); }},
        {"get_auth_dialog_field",
         [&] {
             int32_t type = 0, textType = 0;
             return vorna_broker_get_auth_dialog_field(none, 0, &type, text, &length, text, &second,
                                                       text, &third, &flag, &other, &textType);
         }},
        {"get_auth_dialog_get_num_buttons",
         [&] { return vorna_broker_get_auth_dialog_get_num_buttons(none, &number); }},
        {"get_auth_dialog_button",
         [&] {
             return vorna_broker_get_auth_dialog_button(none, 0, text, &length, text, &second,
                                                        &flag);
         }},
        {"get_num_auth_to_client_variables",
         [&] { return vorna_broker_get_num_auth_to_client_variables(none, &number); }},
        {"get_auth_to_client_variable",
         [&] {
             return vorna_broker_get_auth_to_client_variable(none, 0, text, &length, text, &second);
         }},
        {"get_broker_info",
         [&] {
             return vorna_broker_get_broker_info(none, text, &length, text, &second, text, &third);
         }},
        {"get_num_hello_broker_variables",
         [&] { return vorna_broker_get_num_hello_broker_variables(none, &number); }},
        {"get_hello_broker_variable",
         [&] {
             return vorna_broker_get_hello_broker_variable(none, 0, text, &length, text, &second);
         }},
        {"request_desktop_list",
         [&] { return vorna_broker_request_desktop_list(none, &desktops); }},
        {"perform_desktop_operation",
         [&] { return vorna_broker_perform_desktop_operation(none, "desktop", 0); }},
        {"set_connect_to_desktop_timeout",
         [&] { return vorna_broker_set_connect_to_desktop_timeout(none, 30); }},
        {"connect_to_desktop",
         [&] { return vorna_broker_connect_to_desktop(none, "desktop", variables, &connection); }},
        {"send_alloc_pending_password",
         [&] {
             return vorna_broker_send_alloc_pending_password(none, "u", "p", "d", &connection);
         }},
    };
    for (const auto& e : exports) {
        EXPECT_EQ(e.call(), VORNA_BROKER_ERROR_INVALID_PARAMS) << e.name;
    }
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(desktops, nullptr);
    EXPECT_EQ(connection, nullptr);
    vorna_broker_cancel(none);
    vorna_broker_enable_ipv6(none, 1);
    vorna_broker_set_oauth(none, 1);
    vorna_broker_free(none);
    vorna_broker_free_variable_list(variables);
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
