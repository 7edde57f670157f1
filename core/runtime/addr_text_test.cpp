#include "core/runtime/addr_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

namespace {

using Ipv6 = std::array<uint8_t, 16>;

Ipv6 fromGroups(std::array<uint16_t, 8> groups) {
    Ipv6 bytes;
    for (size_t i = 0; i < groups.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(groups[i]);
    }
    return bytes;
}

std::string ipv6Text(const Ipv6& bytes) {
    char text[QUIL_UTIL_IPV6_TEXT_MAX];
    EXPECT_EQ(quil_util_ipv6_to_string(bytes.data(), text, sizeof text), 0);
    return text;
}

TEST(AddrText, Ipv4ToString) {
    const uint8_t address[4] = {192, 168, 0, 1};
    char text[16];
    EXPECT_EQ(quil_util_ipv4_to_string(address, text, sizeof text), 0);
    EXPECT_STREQ(text, "192.168.0.1");
    EXPECT_EQ(quil_util_ipv4_to_string(address, text, 12), 0);
    EXPECT_EQ(quil_util_ipv4_to_string(address, text, 11), QUIL_UTIL_INVALID_PARAMETER);
}

TEST(AddrText, Ipv6ToStringCompressesTheFirstLongestZeroRun) {
    const struct {
        std::array<uint16_t, 8> groups;
        const char* text;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
        {{0x2001, 0xdb8, 0, 0, 0, 1, 0, 0}, "2001:db8::1:0:0"},
        {{0, 0, 0, 0, 0, 0xffff, 0x102, 0x304}, "::ffff:1.2.3.4"},
        {{0, 0, 0, 0, 0, 0, 0x102, 0x304}, "::1.2.3.4"},
        {{1, 0, 2, 3, 4, 5, 6, 7}, "1:0:2:3:4:5:6:7"},
        {{0xABCD, 0xEF01, 0x2345, 0x6789, 0xABCD, 0xEF01, 0x2345, 0x6789},
         "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ipv6Text(fromGroups(c.groups)), c.text);
    }
}

TEST(AddrText, Ipv6ToStringRefusesASmallBuffer) {
    const Ipv6 address = fromGroups({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1});
    char text[18];
    EXPECT_EQ(quil_util_ipv6_to_string(address.data(), text, 18), 0);
    EXPECT_EQ(quil_util_ipv6_to_string(address.data(), text, 17), QUIL_UTIL_INVALID_PARAMETER);
    EXPECT_EQ(text[0], '\0');
}

TEST(AddrText, Ipv4FromString) {
    uint8_t address[4] = {9, 9, 9, 9};
    EXPECT_EQ(quil_util_ipv4_from_string("01.2.3.4", address), 0);
    EXPECT_EQ(address[0], 1);
    EXPECT_EQ(address[3], 4);
    EXPECT_EQ(quil_util_ipv4_from_string("255.255.255.255", address), 0);
    EXPECT_EQ(address[2], 255);

    for (const char* bad : {"", "1.2.3.256", "1.2.3", "1..2.3", "1.2.3.4.", "1.2.3.", ".1.2.3",
                            "1.2.3.4.5", "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16", "1.2.3.a",
                            "1.2.3.-4", " 1.2.3.4", "1.2.3.99999999999"}) {
        SCOPED_TRACE(bad);
        uint8_t untouched[4] = {7, 7, 7, 7};
        EXPECT_EQ(quil_util_ipv4_from_string(bad, untouched), QUIL_UTIL_INVALID_PARAMETER);
        EXPECT_EQ(untouched[0], 7);
    }
}

TEST(AddrText, Ipv6FromString) {
    Ipv6 address{};
    ASSERT_EQ(quil_util_ipv6_from_string("::ffff:10.0.0.1", address.data()), 0);
    EXPECT_EQ(address, (Ipv6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}));
    ASSERT_EQ(quil_util_ipv6_from_string("FE80::A:b", address.data()), 0);
    EXPECT_EQ(address, fromGroups({0xfe80, 0, 0, 0, 0, 0, 0xa, 0xb}));
    ASSERT_EQ(quil_util_ipv6_from_string("::", address.data()), 0);
    EXPECT_EQ(address, Ipv6{});
    ASSERT_EQ(quil_util_ipv6_from_string("1:2:3:4:5:6:7:8", address.data()), 0);
    EXPECT_EQ(address, fromGroups({1, 2, 3, 4, 5, 6, 7, 8}));
    // Six groups and a dotted quad fill all sixteen bytes with no "::".
    ASSERT_EQ(quil_util_ipv6_from_string("1:2:3:4:5:ffff:10.0.0.1", address.data()), 0);
    EXPECT_EQ(address, (Ipv6{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0xff, 0xff, 10, 0, 0, 1}));

    for (const char* bad :
         {"", "1::2::3", ":1::2", ":", ":::", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9",
          "1:", "1::2:", "12345::", "::g", "1:2:3:4:5:6:7::8", "::1.2.3", "1:2:3:4:5:6:7:1.2.3.4",
          "::1.2.3.4:5", "1.2.3.4",
          // Groups and a dotted quad beyond sixteen bytes around a "::".
          "1::2:3:4:5:6:7:8:9", "1::3:4:5:6:7:8:1.2.3.4"}) {
        SCOPED_TRACE(bad);
        Ipv6 untouched;
        untouched.fill(7);
        EXPECT_EQ(quil_util_ipv6_from_string(bad, untouched.data()), QUIL_UTIL_INVALID_PARAMETER);
        EXPECT_EQ(untouched[0], 7);
    }
}

// A missing address or text is refused rather than followed.
TEST(AddrText, MissingArgumentsAreRefused) {
    uint8_t address[16] = {};
    char text[QUIL_UTIL_IPV6_TEXT_MAX];
    EXPECT_EQ(quil_util_ipv4_to_string(nullptr, text, sizeof text), QUIL_UTIL_INVALID_PARAMETER);
    EXPECT_EQ(quil_util_ipv4_to_string(address, nullptr, sizeof text), QUIL_UTIL_INVALID_PARAMETER);
    EXPECT_EQ(quil_util_ipv6_to_string(nullptr, text, sizeof text), QUIL_UTIL_INVALID_PARAMETER);
    EXPECT_EQ(quil_util_ipv6_to_string(address, nullptr, sizeof text), QUIL_UTIL_INVALID_PARAMETER);
    EXPECT_EQ(quil_util_ipv4_from_string(nullptr, address), QUIL_UTIL_INVALID_PARAMETER);
    EXPECT_EQ(quil_util_ipv4_from_string("1.2.3.4", nullptr), QUIL_UTIL_INVALID_PARAMETER);
    EXPECT_EQ(quil_util_ipv6_from_string(nullptr, address), QUIL_UTIL_INVALID_PARAMETER);
    EXPECT_EQ(quil_util_ipv6_from_string("::1", nullptr), QUIL_UTIL_INVALID_PARAMETER);
    EXPECT_FALSE(quil_util_is_valid_host_name(nullptr, 0));
    EXPECT_FALSE(quil_util_is_valid_host_name(nullptr, 1));
}

// glibc is the reference for the canonical text of an address.
TEST(AddrText, Ipv6AgreesWithGlibcOnRandomAddresses) {
    std::mt19937 random(20261217);
    for (int round = 0; round < 20000; ++round) {
        std::array<uint16_t, 8> groups;
        // Mostly zero groups, so that runs of every length and position occur.
        for (auto& g : groups) {
            const unsigned pick = random() % 8;
            g = pick < 4    ? 0
                : pick == 4 ? 0xffff
                            : static_cast<uint16_t>(random() >> (random() % 16));
        }
        const Ipv6 address = fromGroups(groups);
        char expected[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, address.data(), expected, sizeof expected), nullptr);
        const std::string text = ipv6Text(address);
        ASSERT_EQ(text, expected);

        Ipv6 parsed{};
        ASSERT_EQ(quil_util_ipv6_from_string(text.c_str(), parsed.data()), 0) << text;
        ASSERT_EQ(parsed, address) << text;
    }
}

TEST(AddrText, Ipv6ParsingAgreesWithGlibcOnMutatedTexts) {
    std::mt19937 random(7);
    const std::string alphabet = "0123456789abcdefABCDEF:.";
    for (int round = 0; round < 50000; ++round) {
        std::string text;
        const size_t length = random() % 24;
        for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
        Ipv6 ours{}, theirs{};
        const bool oursOk = quil_util_ipv6_from_string(text.c_str(), ours.data()) == 0;
        const bool theirsOk = inet_pton(AF_INET6, text.c_str(), theirs.data()) == 1;
        // glibc refuses groups of more than four digits, which we also accept with leading zeros,
        // and leading zeros in the dotted quad; agree on everything else.
        if (oursOk && !theirsOk) continue;
        ASSERT_EQ(oursOk, theirsOk) << text;
        if (oursOk) {
            ASSERT_EQ(ours, theirs) << text;
        }
    }
}

TEST(AddrText, HostNames) {
    const struct {
        std::string name;
        bool qualified;
        bool unqualified;
    } cases[] = {
        {"host-1", false, true},
        {"a.b", true, false},
        {"my_host.example.com", true, false},
        {"-host", false, false},
        {"host-", false, false},
        {"a..b", false, false},
        {".a.b", false, false},
        {"a.b.", false, false},
        {"", false, false},
        {"a.-b.c", false, false},
        {"a.b c", false, false},
        // Letters of either case and digits only at a label's ends; the characters just past
        // 'Z' and 'z' are no letters, inside a label either.
        {"Host-1.Example", true, false},
        {"9host", false, true},
        {"ho[st", false, false},
        {"ho`st", false, false},
        {"ho{st", false, false},
        {"host~", false, false},
        {"_host", false, false},
        {std::string(63, 'x'), false, true},
        {std::string(64, 'x'), false, false},
        {std::string(63, 'x') + "." + std::string(63, 'y') + "." + std::string(63, 'z') + "." +
             std::string(63, 'w'),
         true, false},  // exactly 255 characters
        {"a." + std::string(63, 'x') + "." + std::string(63, 'y') + "." + std::string(63, 'z') +
             "." + std::string(62, 'w'),
         false, false},  // 256 characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quil_util_is_valid_host_name(c.name.c_str(), 1), c.qualified);
        EXPECT_EQ(quil_util_is_valid_host_name(c.name.c_str(), 0), c.unqualified);
    }
}

}  // namespace
