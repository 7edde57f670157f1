#include "broker/api/broker_error_conversion.h"

#include <gtest/gtest.h>

#include "testing/support/broker_log_capture.h"

namespace vorna::broker {
namespace {

using Codes = BrokerResultCodes;
using vorna::testing::BrokerLogCapture;

TEST(BrokerConvertError, EveryRowOfTheTable) {
    const struct {
        uint32_t internal;
        int32_t expected;
    } rows[] = {
        {0, 0},    {1, 2},    {2, 4},    {3, 5},    {4, 6},    {5, 7},    {6, 200},  {7, 201},
        {8, 202},  {9, 203},  {10, 204}, {11, 205}, {12, 207}, {13, 10},  {14, 300}, {15, 301},
        {16, 206}, {17, 408}, {18, 408}, {19, 408}, {20, 400}, {21, 401}, {22, 2},   {23, 7},
        {24, 403}, {25, 404}, {26, 405}, {27, 406}, {28, 407}, {29, 408}, {30, 500}, {31, 501},
        {32, 502}, {33, 503}, {35, 504}, {36, 505}, {37, 506}, {38, 507}, {39, 508}, {40, 509},
        {41, 510}, {42, 511}, {43, 512}, {44, 513}, {45, 514}, {46, 515}, {47, 600}, {49, 701},
        {51, 702}, {52, 700}, {53, 701}, {54, 704}, {55, 713}, {56, 714}, {57, 710}, {58, 711},
        {59, 712}, {60, 705}, {61, 409}, {62, 3},
    };
    BrokerLogCapture log;
    for (const auto& row : rows) {
        EXPECT_EQ(broker_convert_error(static_cast<Codes::eERROR_CODE>(row.internal)), row.expected)
            << "internal " << row.internal;
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST(BrokerConvertError, CodesWithoutCounterpartAreFailuresAndLogged) {
    for (const uint32_t internal : {34u, 48u, 50u, 63u, 1000u}) {
        BrokerLogCapture log;
        EXPECT_EQ(broker_convert_error(static_cast<Codes::eERROR_CODE>(internal)),
                  VORNA_BROKER_ERROR_FAILED)
            << internal;
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text, "broker_convert_error: Unknown error code (" +
                                           std::to_string(internal) +
                                           ") coming from ConnectionBrokerLink");
        EXPECT_EQ(log.lines()[0].module, 0u);
        EXPECT_EQ(log.lines()[0].level, 3);
        EXPECT_EQ(log.lines()[0].code, 0);
    }
}

TEST(BrokerConvertError, NamedEdgeCases) {
    EXPECT_EQ(broker_convert_error(Codes::ERROR_CODE_WOULD_TRUNCATE),
              VORNA_BROKER_ERROR_WOULD_TRUNCATE);
    EXPECT_EQ(broker_convert_error(Codes::ERROR_CODE_NOT_IMPLEMENTED),
              VORNA_BROKER_ERROR_NOT_IMPLEMENTED);
    EXPECT_EQ(broker_convert_error(Codes::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE),
              VORNA_BROKER_ERROR_MANGLED_RESPONSE);
    EXPECT_EQ(broker_convert_error(Codes::ERROR_CODE_CONNECT_DESKTOP_LAUNCH_FAILED),
              VORNA_BROKER_ERROR_CONNECT_DESKTOP_FAILED);
    EXPECT_EQ(
        broker_convert_error(Codes::ERROR_CODE_ALLOC_FAILED_TO_ALLOCATE_AGENT_UNSUPPORTED_VERSION),
        VORNA_BROKER_ERROR_ALLOC_FAILED_TO_ALLOCATE_AGENT_UNSUPPORTED_VERSION);
    EXPECT_EQ(broker_convert_error(Codes::ERROR_CODE_CONNECT_DESKTOP_NO_USER),
              VORNA_BROKER_ERROR_FAILED);
}

}  // namespace
}  // namespace vorna::broker
