#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/runtime/quil_result.h"
#include "core/transport/sock.h"

namespace {

TEST(SocketAddressText, FromText) {
    struct Case {
        const char* text;
        uint16_t family;
        const char* kept;
    } cases[] = {
        {"10.0.0.1", QUIL_AF_INET, "10.0.0.1"},
        {"0.0.0.0", QUIL_AF_INET, "0.0.0.0"},
        {"[fe80::1]", QUIL_AF_INET6, "fe80::1"},
        {"fe80::1", QUIL_AF_INET6, "fe80::1"},
        {"::", QUIL_AF_INET6, "::"},
        {"::0", QUIL_AF_INET6, "::0"},
        {"::ffff:10.1.2.3", QUIL_AF_INET6, "::ffff:10.1.2.3"},
        {"", 0, ""},
        {"host.example.com", 0, ""},
        {"10.0.0.256", 0, ""},
        {"10.0.0", 0, ""},
        {"[10.0.0.1]", 0, ""},
        {"[fe80::1", 0, ""},
        {"1:2:3:4:5:6:7:8:9", 0, ""},
    };
    for (const Case& c : cases) {
        quil_sock_addr a = quil_sock_addr_from_text(c.text, 4172);
        EXPECT_EQ(a.family, c.family) << c.text;
        EXPECT_STREQ(a.text, c.kept) << c.text;
        if (c.family != 0) {
            EXPECT_EQ(a.port, 4172);
            EXPECT_EQ(a.sockaddr_len, c.family == QUIL_AF_INET ? 16 : 28);
        }
    }
    quil_sock_addr any4 = quil_sock_addr_from_text("0.0.0.0", 0);
    quil_sock_addr any6 = quil_sock_addr_from_text("::0", 0);
    quil_sock_addr host = quil_sock_addr_from_text("10.0.0.1", 0);
    EXPECT_TRUE(quil_sock_addr_is_any(&any4));
    EXPECT_TRUE(quil_sock_addr_is_any(&any6));
    EXPECT_FALSE(quil_sock_addr_is_any(&host));
}

// The parser takes any number of leading zeros in a group, so a text can parse and still not
// fit the record: cut, it would name another address.
TEST(SocketAddressText, FromTextRefusesATextTheRecordCannotHoldWhole) {
    const std::string fits = std::string(QUIL_SOCK_ADDR_TEXT_SIZE - 5, '0') + "1::1";
    const std::string over = "0" + fits;
    ASSERT_EQ(fits.size(), QUIL_SOCK_ADDR_TEXT_SIZE - 1);
    quil_sock_addr kept = quil_sock_addr_from_text(fits.c_str(), 1);
    EXPECT_EQ(kept.family, QUIL_AF_INET6);
    EXPECT_EQ(kept.text, fits);
    EXPECT_EQ(quil_sock_addr_from_text(over.c_str(), 1).family, 0);
    EXPECT_EQ(quil_sock_addr_from_text(("[" + over + "]").c_str(), 1).family, 0);
}

// The any-address keeps family and port and clears the address and, for IPv6, the scope id
// (bytes 24 to 27 of the layout), which would otherwise bind to one interface.
TEST(SocketAddressText, AnyAddressClearsAddressAndScopeOnly) {
    struct Case {
        const char* text;
        size_t from, to;  // the bytes cleared
    } cases[] = {{"192.168.1.20", 4, 8}, {"fe80::1", 8, 28}};
    for (const Case& c : cases) {
        quil_sock_addr a = quil_sock_addr_from_text(c.text, 4172);
        quil_sockaddr sa = quil_sock_addr_to_sockaddr(&a);
        auto* raw = reinterpret_cast<uint8_t*>(&sa);
        for (size_t i = c.from; i < c.to; ++i) raw[i] = 0x5A;
        ASSERT_EQ(quil_sock_set_any_addr(&sa), 0) << c.text;
        EXPECT_EQ(sa.family, a.family) << c.text;
        EXPECT_EQ(raw[2], 0x10) << c.text;
        EXPECT_EQ(raw[3], 0x4C) << c.text;
        for (size_t i = c.from; i < c.to; ++i) EXPECT_EQ(raw[i], 0) << c.text << " byte " << i;
    }
}

TEST(SocketAddressText, SocketAddressRoundTripInTheWindowsLayout) {
    quil_sock_addr v4 = quil_sock_addr_from_text("192.168.1.20", 4172);
    quil_sockaddr sa = quil_sock_addr_to_sockaddr(&v4);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&sa);
    EXPECT_EQ(sa.family, 2);
    EXPECT_EQ(raw[2], 0x10);  // 4172 in network order
    EXPECT_EQ(raw[3], 0x4C);
    EXPECT_EQ(raw[4], 192);
    EXPECT_EQ(raw[7], 20);
    EXPECT_EQ(quil_sock_addr_len(&sa), 16);
    quil_sock_addr back = quil_sock_addr_from_sockaddr(&sa);
    EXPECT_STREQ(back.text, "192.168.1.20");
    EXPECT_EQ(back.port, 4172);

    quil_sock_addr v6 = quil_sock_addr_from_text("[2001:db8::7]", 50002);
    quil_sockaddr sa6 = quil_sock_addr_to_sockaddr(&v6);
    const uint8_t* raw6 = reinterpret_cast<const uint8_t*>(&sa6);
    EXPECT_EQ(sa6.family, 23);
    EXPECT_EQ(raw6[8], 0x20);
    EXPECT_EQ(raw6[23], 0x07);
    EXPECT_EQ(quil_sock_addr_len(&sa6), 28);
    char text[64];
    uint16_t port = 0;
    ASSERT_EQ(quil_sock_sockaddr_to_text(&sa6, text, sizeof text, &port), 0);
    EXPECT_STREQ(text, "2001:db8::7");
    EXPECT_EQ(port, 50002);
    EXPECT_EQ(quil_sock_sockaddr_to_text(&sa6, text, 4, &port), QUIL_ERR_FAILURE);

    ASSERT_EQ(quil_sock_set_any_addr(&sa6), 0);
    EXPECT_EQ(quil_sock_addr_from_sockaddr(&sa6).port, 50002);
    EXPECT_STREQ(quil_sock_addr_from_sockaddr(&sa6).text, "::");
    quil_sockaddr other{};
    other.family = 17;
    EXPECT_EQ(quil_sock_set_any_addr(&other), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_sock_set_any_addr(nullptr), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_sock_addr_len(&other), 0);
}

// A record of a family other than IPv4 and IPv6, or none, converts to an empty one both ways
// (family 0, no text, port 0) and names no any-address.
TEST(SocketAddressText, AnotherFamilyConvertsToAnEmptyRecord) {
    quil_sockaddr other{};
    other.family = 17;
    reinterpret_cast<uint8_t*>(&other)[3] = 80;
    const quil_sock_addr from = quil_sock_addr_from_sockaddr(&other);
    EXPECT_EQ(from.family, 0);
    EXPECT_STREQ(from.text, "");
    EXPECT_EQ(from.port, 0);
    EXPECT_EQ(from.sockaddr_len, 0);

    const quil_sockaddr zero{};
    quil_sock_addr netbios = quil_sock_addr_from_text("1.2.3.4", 80);
    netbios.family = QUIL_AF_NETBIOS;
    quil_sock_addr unparsable = quil_sock_addr_from_text("1.2.3.4", 80);
    std::strcpy(unparsable.text, "1.2.3");
    for (const quil_sock_addr* a : {&netbios, &unparsable, static_cast<quil_sock_addr*>(nullptr)}) {
        const quil_sockaddr sa = quil_sock_addr_to_sockaddr(a);
        EXPECT_EQ(std::memcmp(&sa, &zero, sizeof sa), 0) << (a != nullptr ? a->text : "null");
    }
    quil_sock_addr any = quil_sock_addr_from_text("0.0.0.0", 0);
    any.family = QUIL_AF_NETBIOS;
    EXPECT_FALSE(quil_sock_addr_is_any(&any));
    EXPECT_FALSE(quil_sock_addr_is_any(nullptr));
}

TEST(SocketAddressText, FamilySwitches) {
    uint8_t bytes[16];
    char text[64];
    EXPECT_EQ(quil_sock_pton(QUIL_AF_INET, "1.2.3.4", bytes), 0);
    EXPECT_EQ(quil_sock_pton(QUIL_AF_INET, "1.2.3", bytes), 87);
    EXPECT_EQ(quil_sock_pton(17, "1.2.3.4", bytes), QUIL_WSAEAFNOSUPPORT);
    EXPECT_EQ(quil_sock_ntop(QUIL_AF_INET, bytes, text, sizeof text), 0);
    EXPECT_STREQ(text, "1.2.3.4");
    EXPECT_EQ(quil_sock_ntop(QUIL_AF_INET, bytes, text, 4), 87);
    EXPECT_EQ(quil_sock_ntop(0, bytes, text, sizeof text), QUIL_WSAEAFNOSUPPORT);

    EXPECT_EQ(quil_sock_inet_addr("1.2.3.4"), 0x04030201u);
    EXPECT_EQ(quil_sock_inet_addr(""), 0xFFFFFFFFu);
    EXPECT_EQ(quil_sock_inet_addr(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(quil_sock_inet_addr("1.2.3.x"), 0xFFFFFFFFu);
    EXPECT_EQ(quil_sock_inet6_addr("", bytes), QUIL_ERR_INVALID_ARG);
    for (uint8_t b : bytes) EXPECT_EQ(b, 0xFF);
    EXPECT_EQ(quil_sock_inet6_addr("::1", nullptr), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_sock_inet6_addr("::1", bytes), 0);
    EXPECT_EQ(bytes[15], 1);

    quil_sockaddr sa;
    EXPECT_EQ(quil_sock_inet_pton("fe80::1", &sa), 0);
    EXPECT_EQ(sa.family, QUIL_AF_INET6);
    EXPECT_EQ(quil_sock_inet_pton("example", &sa), QUIL_ERR_FAILURE);
    EXPECT_TRUE(quil_sock_is_valid_addr("127.0.0.1"));
    EXPECT_FALSE(quil_sock_is_valid_addr("localhost"));
}

TEST(SocketAddressText, AddressFamilyWithoutParsing) {
    struct Case {
        const char* text;
        int32_t result;
        uint16_t family;
    } cases[] = {
        {"10.0.0.1", 0, QUIL_AF_INET},
        {"1.2", 0, QUIL_AF_INET},
        {"[fe80::1]", 0, QUIL_AF_INET6},
        {"fe80::1", 0, QUIL_AF_INET6},
        {"::ffff:1.2.3.4", 0, QUIL_AF_INET6},
        {"host.example.com", QUIL_ERR_NO_DEVICE, 0},
        {"12345", QUIL_ERR_NO_DEVICE, 0},
        {"[10.0.0.1]", QUIL_ERR_NO_DEVICE, 0},
        {"fe80]::1", QUIL_ERR_NO_DEVICE, 0},
        {"[fe80::1]x", QUIL_ERR_NO_DEVICE, 0},
        {"[fe80::1]:80", QUIL_ERR_NO_DEVICE, 0},
        {"", QUIL_ERR_INVALID_ARG, 0},
        {nullptr, QUIL_ERR_INVALID_ARG, 0},
        // Each bracket stands alone: a leading one is skipped, a closing one may end the text.
        {"[fe80::1", 0, QUIL_AF_INET6},
        {"fe80::1]", 0, QUIL_AF_INET6},
        {"10.0.0.1]", QUIL_ERR_NO_DEVICE, 0},
        {"[10.0.0.1", QUIL_ERR_NO_DEVICE, 0},
    };
    for (const Case& c : cases) {
        uint16_t family = 0;
        EXPECT_EQ(quil_sock_get_addr_family(c.text, &family), c.result)
            << (c.text ? c.text : "(null)");
        if (c.result == 0) {
            EXPECT_EQ(family, c.family) << c.text;
        }
    }
}

TEST(SocketAddressText, AddressParameter) {
    struct Case {
        const char* text;
        int32_t result;
        uint8_t pair;
        const char* first;
        const char* second;
    } cases[] = {
        {"10.0.0.1,2001:db8::1", 0, 1, "10.0.0.1", "2001:db8::1"},
        {"2001:db8::1,10.0.0.1", 0, 1, "10.0.0.1", "2001:db8::1"},
        {"[2001:db8::1],10.0.0.1", 0, 1, "10.0.0.1", "2001:db8::1"},
        {"10.0.0.1,10.0.0.2", QUIL_ERR_FAILURE, 0, "", ""},
        {"2001:db8::1,2001:db8::2", QUIL_ERR_FAILURE, 0, "", ""},
        {",10.0.0.1", QUIL_ERR_FAILURE, 0, "", ""},
        {"10.0.0.1,", QUIL_ERR_FAILURE, 0, "", ""},
        {"10.0.0.1,host", QUIL_ERR_FAILURE, 0, "", ""},
        {"10.0.0.1", 0, 0, "10.0.0.1", ""},
        {"fe80::1", 0, 0, "fe80::1", ""},
        {"host.example.com", QUIL_ERR_FAILURE, 0, "", ""},
        {"", QUIL_ERR_INVALID_ARG, 0, "", ""},
    };
    for (const Case& c : cases) {
        uint8_t pair = 9;
        char text1[QUIL_SOCK_PARAM_TEXT_SIZE] = {};
        char text2[QUIL_SOCK_PARAM_TEXT_SIZE] = {};
        quil_sockaddr a1{}, a2{};
        EXPECT_EQ(quil_sock_parse_addr_paramter(c.text, &pair, text1, text2, &a1, &a2), c.result)
            << c.text;
        if (c.result != 0) continue;
        EXPECT_EQ(pair, c.pair) << c.text;
        EXPECT_STREQ(text1, c.first) << c.text;
        EXPECT_STREQ(text2, c.second) << c.text;
        if (c.pair) {
            EXPECT_EQ(a1.family, QUIL_AF_INET);
            EXPECT_EQ(a2.family, QUIL_AF_INET6);
        }
    }
    uint8_t pair = 0;
    char t1[QUIL_SOCK_PARAM_TEXT_SIZE], t2[QUIL_SOCK_PARAM_TEXT_SIZE];
    quil_sockaddr a1, a2;
    EXPECT_EQ(quil_sock_parse_addr_paramter(nullptr, &pair, t1, t2, &a1, &a2),
              QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_sock_parse_addr_paramter("10.0.0.1", nullptr, t1, t2, &a1, &a2),
              QUIL_ERR_INVALID_ARG);
}

TEST(SocketAddressText, AnyMaskAndSubnet) {
    uint8_t flag = 9;
    EXPECT_EQ(quil_sock_is_any_addr("0.0.0.0", &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(quil_sock_is_any_addr("::", &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(quil_sock_is_any_addr("::1", &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(quil_sock_is_any_addr("nothing", &flag), QUIL_ERR_FAILURE);

    struct Mask {
        const char* text;
        int32_t result;
        uint8_t valid;
    } masks[] = {{"255.255.255.0", 0, 1},
                 {"255.255.0.255", 0, 0},
                 {"0.0.0.0", 0, 1},
                 {"255.255.255.255", 0, 1},
                 {"255.128.0.0", 0, 1},
                 {"255.64.0.0", 0, 0},
                 {"ffff::", QUIL_ERR_INVALID_ARG, 0},
                 {"mask", QUIL_ERR_FAILURE, 0}};
    for (const Mask& m : masks) {
        flag = 9;
        EXPECT_EQ(quil_sock_is_valid_netmask(m.text, &flag), m.result) << m.text;
        if (m.result == 0) {
            EXPECT_EQ(flag, m.valid) << m.text;
        }
    }

    struct Subnet {
        const char* a;
        const char* b;
        const char* mask;
        int32_t result;
        uint8_t same;
    } subnets[] = {
        {"10.1.2.3", "10.1.2.200", "255.255.255.0", 0, 1},
        {"10.1.2.3", "10.1.3.3", "255.255.255.0", 0, 0},
        // A host mask compares the last octet too.
        {"10.1.2.3", "10.1.2.4", "255.255.255.255", 0, 0},
        {"10.1.2.3", "10.1.2.3", "255.255.255.255", 0, 1},
        {"2001:db8:0:1::5", "2001:db8:0:1::9", "ffff::", 0, 1},
        {"2001:db8:0:1::5", "2001:db8:0:2::5", "ffff::", 0, 0},
        {"10.1.2.3", "2001:db8::1", "255.255.255.0", QUIL_ERR_INVALID_ARG, 0},
        {"10.1.2.3", "nope", "255.255.255.0", QUIL_ERR_FAILURE, 0},
        // An IPv6 mask says nothing of IPv4 addresses.
        {"10.1.2.3", "10.1.2.4", "ffff::", QUIL_ERR_INVALID_ARG, 0},
    };
    for (const Subnet& s : subnets) {
        flag = 9;
        EXPECT_EQ(quil_sock_same_subnet(s.a, s.b, s.mask, &flag), s.result) << s.a << " " << s.b;
        if (s.result == 0) {
            EXPECT_EQ(flag, s.same) << s.a << " " << s.b;
        }
    }
}

TEST(SocketAddressText, HostNames) {
    struct Case {
        const char* text;
        bool fqdn;
        bool hostname;
    } cases[] = {
        {"host", false, true},
        {"host.example.com", true, false},
        {"a-b_c.example", true, false},
        {"-host", false, false},
        {"host-", false, false},
        {"host..example", false, false},
        {".example", false, false},
        {"example.", false, false},
        {"", false, false},
        {"ho st", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quil_sock_is_fqdn(c.text), c.fqdn) << c.text;
        EXPECT_EQ(quil_sock_is_hostname(c.text), c.hostname) << c.text;
    }
    std::string long_label(64, 'a');
    EXPECT_FALSE(quil_sock_is_hostname(long_label.c_str()));
    EXPECT_TRUE(quil_sock_is_hostname(long_label.substr(1).c_str()));
}

}  // namespace
