#include <gtest/gtest.h>

#include <string>

#include "broker/runtime/broker_address.h"

namespace vorna::broker {
namespace {

TEST(IpLiteral, EitherFamilyWholeAndWithoutZone) {
    const struct {
        std::string text;
        bool literal;
    } cases[] = {
        {"10.0.0.1", true},
        {"::1", true},
        {"fe80::1", true},
        {"::ffff:10.0.0.1", true},
        {"fe80::1%12", false},
        {"[::1]", false},
        {"10.0.0", false},
        {"10.0.0.1 ", false},
        {"host.example", false},
        {"", false},
        {std::string("10.0.0.1\0", 9), false},
        {std::string("::1\0x", 5), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_ip_literal(c.text), c.literal) << c.text;
    }
}

}  // namespace
}  // namespace vorna::broker
