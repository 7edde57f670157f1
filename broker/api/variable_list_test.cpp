#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "broker/api/variable_list.h"
#include "broker/api/vorna_broker.h"
#include "testing/support/allocation_failure_control.h"

namespace vorna::broker {
namespace {

// Owns one list for a test.
class VariableListTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vorna_broker_create_variable_list(nullptr, &list), VORNA_BROKER_ERROR_NONE);
    }
    void TearDown() override { vorna_broker_free_variable_list(list); }

    vorna_broker_variable_list_t list = nullptr;
};

TEST_F(VariableListTest, SetThenGet) {
    ASSERT_EQ(vorna_broker_set_variable(list, 0, "name", "value"), VORNA_BROKER_ERROR_NONE);
    ASSERT_EQ(vorna_broker_set_variable(list, -1, "negative", "key"), VORNA_BROKER_ERROR_NONE);
    char name[16], value[16];
    uint32_t nameLength = sizeof name, valueLength = sizeof value;
    ASSERT_EQ(vorna_broker_get_variable(list, 0, name, &nameLength, value, &valueLength),
              VORNA_BROKER_ERROR_NONE);
    EXPECT_STREQ(name, "name");
    EXPECT_STREQ(value, "value");
    EXPECT_EQ(nameLength, 5u);
    EXPECT_EQ(valueLength, 6u);
    // The key is kept as unsigned.
    EXPECT_EQ(list->variables.count(0xFFFFFFFFu), 1u);
}

TEST_F(VariableListTest, FirstVariableUnderAKeyStays) {
    vorna_broker_set_variable(list, 0, "first", "1");
    vorna_broker_set_variable(list, 0, "second", "2");
    char name[16], value[16];
    uint32_t nameLength = sizeof name, valueLength = sizeof value;
    ASSERT_EQ(vorna_broker_get_variable(list, 0, name, &nameLength, value, &valueLength),
              VORNA_BROKER_ERROR_NONE);
    EXPECT_STREQ(name, "first");
    EXPECT_STREQ(value, "1");
}

TEST_F(VariableListTest, InvalidArguments) {
    char buffer[8];
    uint32_t length = sizeof buffer, other = sizeof buffer;
    EXPECT_EQ(vorna_broker_set_variable(nullptr, 0, "n", "v"), VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(vorna_broker_set_variable(list, 0, nullptr, "v"), VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(vorna_broker_set_variable(list, 0, "n", nullptr), VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_TRUE(list->variables.empty());
    EXPECT_EQ(vorna_broker_get_variable(list, 3, buffer, &length, buffer, &other),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    vorna_broker_set_variable(list, 3, "n", "v");
    EXPECT_EQ(vorna_broker_get_variable(nullptr, 3, buffer, &length, buffer, &other),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(vorna_broker_get_variable(list, 3, buffer, nullptr, buffer, &other),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(vorna_broker_get_variable(list, 3, buffer, &length, buffer, nullptr),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(vorna_broker_create_variable_list(nullptr, nullptr),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    vorna_broker_free_variable_list(nullptr);
}

TEST_F(VariableListTest, NameThatDoesNotFitLeavesTheValueUntouched) {
    vorna_broker_set_variable(list, 1, "a-long-name", "value");
    char name[4], value[16];
    std::memset(value, '#', sizeof value);
    uint32_t nameLength = sizeof name, valueLength = sizeof value;
    EXPECT_EQ(vorna_broker_get_variable(list, 1, name, &nameLength, value, &valueLength),
              VORNA_BROKER_ERROR_WOULD_TRUNCATE);
    EXPECT_EQ(nameLength, 12u);
    EXPECT_EQ(valueLength, sizeof value);
    EXPECT_EQ(value[0], '#');

    // Size queries for both.
    nameLength = valueLength = 0;
    EXPECT_EQ(vorna_broker_get_variable(list, 1, nullptr, &nameLength, nullptr, &valueLength),
              VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(nameLength, 12u);
    EXPECT_EQ(valueLength, 6u);
}

TEST_F(VariableListTest, CollaboratorInvitationIsALauncherDataVariable) {
    EXPECT_EQ(vorna_broker_set_collaborator_invitation_in_variables(list, "invite-token", 4),
              VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(list->variables.at(4).name, "launcher-data");
    EXPECT_EQ(list->variables.at(4).value, "invite-token");
    EXPECT_EQ(vorna_broker_set_collaborator_invitation_in_variables(list, nullptr, 5),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(vorna_broker_set_collaborator_invitation_in_variables(nullptr, "x", 5),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
}

struct UriCase {
    const char* link;
    int32_t result;
    const char* address;
    const char* data;
};

const UriCase kUriCases[] = {
    {"vorna://broker.example/connect?data=abc123", 0, "broker.example", "abc123"},
    {"Open vorna://10.0.0.1:443/connect?data=x=y&z", 0, "10.0.0.1:443", "x=y&z"},
    {"vorna://a/connect?data=1/connect?data=2", 0, "a/connect?data=1", "2"},
    {"vorna://b/path/connect?data=d", 0, "b/path", "d"},
    {"vorna://x\nvorna://y/connect?data=z", 0, "y", "z"},
    {"vorna://p/connect?data=q\r\nrest", 0, "p", "q"},
    {"vorna://broker/connect?data=", 2, "", ""},
    {"vorna:///connect?data=abc", 2, "", ""},
    {"vorna://broker/connect?foo=abc", 2, "", ""},
    {"https://broker/connect?data=abc", 2, "", ""},
    {"", 2, "", ""},
};

// Without memory a list is not made and a variable not set: each says so, nothing is thrown,
// and neither the caller's handle nor the list changes.
TEST(VariableListMemory, NoMemoryFailsAndChangesNothing) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    auto* const untouched = reinterpret_cast<vorna_broker_variable_list_t>(0x1);
    vorna_broker_variable_list_t out = untouched;
    vorna::testing::failAllocationNumber(1);
    EXPECT_EQ(vorna_broker_create_variable_list(nullptr, &out), VORNA_BROKER_ERROR_FAILED);
    ASSERT_TRUE(vorna::testing::stopFailingAllocations());
    EXPECT_EQ(out, untouched);

    // Texts too long to be kept inline, so each is an allocation of its own.
    const std::string name(64, 'n');
    const std::string value(64, 'v');
    vorna_broker_variable_list_t counted = nullptr;
    ASSERT_EQ(vorna_broker_create_variable_list(nullptr, &counted), VORNA_BROKER_ERROR_NONE);
    const long allocations = vorna::testing::allocationsMadeBy(
        [&] { vorna_broker_set_variable(counted, 0, name.c_str(), value.c_str()); });
    vorna_broker_free_variable_list(counted);
    ASSERT_GT(allocations, 0);
    for (long nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE(nth);
        vorna_broker_variable_list_t list = nullptr;
        ASSERT_EQ(vorna_broker_create_variable_list(nullptr, &list), VORNA_BROKER_ERROR_NONE);
        vorna::testing::failAllocationNumber(nth);
        EXPECT_EQ(vorna_broker_set_variable(list, 0, name.c_str(), value.c_str()),
                  VORNA_BROKER_ERROR_FAILED);
        EXPECT_TRUE(vorna::testing::stopFailingAllocations());
        EXPECT_TRUE(list->variables.empty());
        vorna_broker_free_variable_list(list);
    }
}

TEST(CollaboratorUri, SplitsAddressAndData) {
    for (const auto& c : kUriCases) {
        SCOPED_TRACE(c.link);
        char address[64] = "#", data[64] = "#";
        uint32_t addressLength = sizeof address, dataLength = sizeof data;
        EXPECT_EQ(
            vorna_broker_parse_collaborator_uri(c.link, address, &addressLength, data, &dataLength),
            c.result);
        if (c.result == 0) {
            EXPECT_STREQ(address, c.address);
            EXPECT_STREQ(data, c.data);
            EXPECT_EQ(addressLength, std::strlen(c.address) + 1);
            EXPECT_EQ(dataLength, std::strlen(c.data) + 1);
        }
    }
}

// The hand-written matcher finds what the link pattern finds.
TEST(CollaboratorUri, AgreesWithTheRegularExpression) {
    const std::regex pattern(R"(vorna\:\/\/(.*)\/connect\?data=(.*))");
    for (const auto& c : kUriCases) {
        SCOPED_TRACE(c.link);
        std::cmatch match;
        const bool found = std::regex_search(c.link, match, pattern);
        const bool accepted = found && match[1].length() > 0 && match[2].length() > 0;
        EXPECT_EQ(accepted, c.result == 0);
        if (accepted) {
            EXPECT_EQ(match[1].str(), c.address);
            EXPECT_EQ(match[2].str(), c.data);
        }
    }
}

TEST(CollaboratorUri, BuffersAreRequiredAndFilledInOrder) {
    const char* link = "vorna://broker.example/connect?data=0123456789";
    char address[64], data[64];
    uint32_t addressLength = sizeof address, dataLength = sizeof data;
    EXPECT_EQ(
        vorna_broker_parse_collaborator_uri(nullptr, address, &addressLength, data, &dataLength),
        2);
    EXPECT_EQ(vorna_broker_parse_collaborator_uri(link, nullptr, &addressLength, data, &dataLength),
              2);
    EXPECT_EQ(vorna_broker_parse_collaborator_uri(link, address, nullptr, data, &dataLength), 2);
    EXPECT_EQ(
        vorna_broker_parse_collaborator_uri(link, address, &addressLength, nullptr, &dataLength),
        2);
    EXPECT_EQ(vorna_broker_parse_collaborator_uri(link, address, &addressLength, data, nullptr), 2);

    // The address fits, the data does not: address written, data size reported.
    char small[5] = "####";
    uint32_t smallLength = sizeof small;
    EXPECT_EQ(
        vorna_broker_parse_collaborator_uri(link, address, &addressLength, small, &smallLength), 3);
    EXPECT_STREQ(address, "broker.example");
    EXPECT_EQ(smallLength, 11u);
    EXPECT_STREQ(small, "####");

    // The address does not fit: the data side is untouched.
    addressLength = 4;
    dataLength = sizeof data;
    data[0] = '#';
    EXPECT_EQ(vorna_broker_parse_collaborator_uri(link, address, &addressLength, data, &dataLength),
              3);
    EXPECT_EQ(addressLength, 15u);
    EXPECT_EQ(dataLength, sizeof data);
    EXPECT_EQ(data[0], '#');
}

TEST(CollaboratorUri, LongLinksAreHandled) {
    const std::string link =
        "vorna://" + std::string(300000, 'a') + "/connect?data=" + std::string(300000, 'b');
    std::string address(300001, '\0'), data(300001, '\0');
    uint32_t addressLength = static_cast<uint32_t>(address.size()),
             dataLength = static_cast<uint32_t>(data.size());
    EXPECT_EQ(vorna_broker_parse_collaborator_uri(link.c_str(), address.data(), &addressLength,
                                                  data.data(), &dataLength),
              0);
    EXPECT_EQ(addressLength, 300001u);
}

}  // namespace
}  // namespace vorna::broker
