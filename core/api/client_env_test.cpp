#include "core/api/vorna_client_env.h"

#include <cstring>

#include <gtest/gtest.h>

#include "core/runtime/mgmt_env_test_support.h"
#include "core/runtime/quil_result.h"

namespace {

using ClientEnvTest = mgmt_env_testing::EnvTest;

TEST_F(ClientEnvTest, LookupsAnswerNotInitialisedAndLeaveTheOutputAloneBeforeStart) {
    uint32_t value = 77;
    EXPECT_EQ(vorna_client_env_get_uint_by_name("vorna.maximum_avsync_fps", &value),
              QUIL_ERR_NOT_INIT);
    EXPECT_EQ(value, 77u);
    char text[256] = "untouched";
    EXPECT_EQ(vorna_client_env_get_string_by_name("vorna.maximum_avsync_fps", text),
              QUIL_ERR_NOT_INIT);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(vorna_client_env_get_max_string_length(), 256u);
}

TEST_F(ClientEnvTest, ReadsUnsignedAndTextVariables) {
    start();
    uint32_t value = 0;
    ASSERT_EQ(vorna_client_env_get_uint_by_name("vorna.maximum_avsync_fps", &value), 0);
    EXPECT_EQ(value, 60u);
    ASSERT_EQ(vorna_client_env_get_uint_by_name("vorna.maximum_avsync_latency", &value), 0);
    EXPECT_EQ(value, 300u);

    value = 5;
    EXPECT_EQ(vorna_client_env_get_uint_by_name("vorna.no_such_variable", &value),
              QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(vorna_client_env_get_uint_by_name("vorna.maximum_avsync_fps", nullptr), 0);

    char text[256];
    std::memset(text, 'x', sizeof text);
    ASSERT_EQ(vorna_client_env_get_string_by_name("vorna.subnet_mask", text), 0);
    EXPECT_STREQ(text, "255.255.255.0");
    EXPECT_EQ(vorna_client_env_get_string_by_name("vorna.subnet_mask", nullptr), QUIL_ERR_NULL_PTR);
}

// Each getter reads its own type only: a variable of another type is refused as an unknown
// name is, and the output stays as it was.
TEST_F(ClientEnvTest, AVariableOfTheOtherTypeIsRefusedAndTheOutputLeftAlone) {
    start();
    struct Case {
        const char* name;
        bool asText;
    };
    const Case cases[] = {
        {"vorna.maximum_avsync_fps", true},  // unsigned, read as text
        {"vorna.subnet_mask", false},        // text, read as unsigned
        {"vorna.no_such_variable", true},
        {"vorna.no_such_variable", false},
    };
    for (const Case& c : cases) {
        if (c.asText) {
            char text[256] = "untouched";
            EXPECT_EQ(vorna_client_env_get_string_by_name(c.name, text), QUIL_ERR_INVALID_ARG)
                << c.name;
            EXPECT_STREQ(text, "untouched") << c.name;
        } else {
            uint32_t value = 77;
            EXPECT_EQ(vorna_client_env_get_uint_by_name(c.name, &value), QUIL_ERR_INVALID_ARG)
                << c.name;
            EXPECT_EQ(value, 77u) << c.name;
        }
    }
}

}  // namespace
