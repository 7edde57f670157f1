#include "testing/host/hello_stanza.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/runtime/base64.h"

namespace {

// A version-1 session tag: "SCS1", value A and value B (32 bytes and a flag byte each) and the
// 9 bytes of the session ID, each in Base64.
std::string makeTag(uint8_t seed, uint8_t flagA = 0x80, uint8_t flagB = 0x5A) {
    std::vector<uint8_t> a(33), b(33), id(9);
    for (size_t i = 0; i < 32; ++i) {
        a[i] = static_cast<uint8_t>(seed + i);
        b[i] = static_cast<uint8_t>(seed * 3 + i);
    }
    a[32] = flagA;
    b[32] = flagB;
    for (size_t i = 0; i < 9; ++i) id[i] = static_cast<uint8_t>(seed + 100 + i);
    return "SCS1" + quil_base64_encode(a) + quil_base64_encode(b) + quil_base64_encode(id);
}

class HostHello : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(quil_xml_init(quil_xml_system_hooks()), 0); }
    void TearDown() override { quil_xml_exit(); }

    // The HELLO our client writes for the session of `tag`, as the host receives it.
    static std::string clientHello(const std::string& tag, quil_xml_hello_info& info,
                                   const char* server = "host.example") {
        host_miren_tag miren{};
        EXPECT_EQ(host_parse_miren_tag(tag.c_str(), &miren), 0);
        if (info.session_id_hash_flag == 0) {
            std::memcpy(info.session_id, miren.session_id, sizeof info.session_id);
        }
        if (info.thumbprint_hash[0] == 0 && info.thumbprint_hash[1] == 0) {
            std::memcpy(info.thumbprint_hash, miren.peer_hash, sizeof info.thumbprint_hash);
        }
        std::snprintf(info.server_name, sizeof info.server_name, "%s", server);
        char out[4024];
        EXPECT_EQ(quil_xml_create_hello(&info, tag.c_str(), out, sizeof out), 0);
        return out;
    }
};

TEST_F(HostHello, TagFields) {
    host_miren_tag miren{};
    const std::string tag = makeTag(1);
    ASSERT_EQ(tag.size(), 104u);
    ASSERT_EQ(host_parse_miren_tag(tag.c_str(), &miren), 0);
    EXPECT_EQ(miren.session_id[0], 101);
    EXPECT_EQ(miren.peer_hash[0], 3 + 16);   // byte 16 of value B
    EXPECT_EQ(miren.peer_hash[16], 1 + 16);  // byte 16 of value A
    EXPECT_EQ(miren.flags, 0);               // the magic is masked off
    EXPECT_EQ(host_parse_miren_tag(makeTag(1, 0x81, 0x5A).c_str(), &miren), 0);
    EXPECT_EQ(miren.flags, 1);
    EXPECT_EQ(host_parse_miren_tag(makeTag(1, 0x80, 0x11).c_str(), &miren), -500);
    EXPECT_EQ(host_parse_miren_tag("ssig:0A-1B-2C-3D-4E-F5", &miren), -501);
    EXPECT_EQ(host_parse_miren_tag(tag.substr(0, 103).c_str(), &miren), -501);
}

TEST_F(HostHello, ClientHelloParsesAndValidatesAgainstTheWholeTag) {
    const std::string tag = makeTag(7);
    quil_xml_hello_info sent{};
    const std::string text = clientHello(tag, sent, "a\"b<c>&'d");
    int32_t type = 0;
    quil_xml_hello_info got{};
    ASSERT_EQ(quil_xml_parse_hello(text.data(), text.size(), &type, &got), 0);
    EXPECT_EQ(type, QUIL_XML_STANZA_HELLO);
    EXPECT_STREQ(got.server_name, "a\"b<c>&'d");  // escaped on the wire, the same once read
    EXPECT_STREQ(got.version, "1.0");
    EXPECT_EQ(std::memcmp(got.signature, sent.signature, 32), 0);
    EXPECT_EQ(quil_xml_validate_hello(&got, tag.c_str()), 0);
    EXPECT_EQ(quil_xml_validate_hello(&got, makeTag(8).c_str()), -607);  // another session
    EXPECT_EQ(quil_xml_validate_hello(&got, "ssig:0A-1B-2C-3D-4E-F5"), -600);
    // The same session ID under another tag: the signature covers the whole tag.
    std::string sameIdOtherTag = tag;
    sameIdOtherTag[10] = sameIdOtherTag[10] == 'A' ? 'B' : 'A';
    EXPECT_EQ(quil_xml_validate_hello(&got, sameIdOtherTag.c_str()), -605);
}

TEST_F(HostHello, HashedSessionIdAndThumbprintChecks) {
    const std::string tag = makeTag(9);
    host_miren_tag miren{};
    ASSERT_EQ(host_parse_miren_tag(tag.c_str(), &miren), 0);
    quil_xml_hello_info sent{};
    sent.session_id_hash_flag = 1;
    SHA256(miren.session_id, 8, sent.session_id_hash);
    const std::string text = clientHello(tag, sent);
    int32_t type = 0;
    quil_xml_hello_info got{};
    ASSERT_EQ(quil_xml_parse_hello(text.data(), text.size(), &type, &got), 0);
    EXPECT_EQ(got.session_id_hash_flag, 1);
    EXPECT_EQ(quil_xml_validate_hello(&got, tag.c_str()), 0);

    quil_xml_hello_info otherThumbprint{};
    std::memset(otherThumbprint.thumbprint_hash, 0x42, 32);
    const std::string second = clientHello(tag, otherThumbprint);
    ASSERT_EQ(quil_xml_parse_hello(second.data(), second.size(), &type, &got), 0);
    EXPECT_EQ(quil_xml_validate_hello(&got, tag.c_str()), -608);

    // SHA-256 over the certificate's bytes and the session ID hash.
    const std::vector<uint8_t> certificate = {0x30, 0x82, 0x01, 0x0A, 0x02, 0x01};
    std::vector<uint8_t> input(certificate.size() + 32);
    std::memcpy(input.data(), certificate.data(), certificate.size());
    std::memcpy(input.data() + certificate.size(), sent.session_id_hash, 32);
    quil_xml_hello_info bound = sent;
    SHA256(input.data(), input.size(), bound.thumbprint_hash);
    EXPECT_EQ(quil_xml_validate_hello_thumbprint(&bound, certificate.data(), certificate.size()),
              0);
    EXPECT_EQ(quil_xml_validate_hello_thumbprint(&bound, certificate.data(), 5), -608);
}

TEST_F(HostHello, BadHellosAreRefused) {
    const std::string sig(64, 'a');
    const std::string thumb(64, 'b');
    const auto hello = [&](const std::string& attrs, const std::string& inner) {
        return "<VORNA><HELLO " + attrs + ">" + inner + "</HELLO></VORNA>";
    };
    const std::string session = "<SESSION thumbprint=\"" + thumb + "\" serverName=\"h\" />";
    const std::string signature = "<SIGNATURE>" + sig + "</SIGNATURE>";
    const std::string good = "version=\"1.0\" sessionID=\"0102030405060708\" spi=\"0\"";
    struct Case {
        std::string text;
        int32_t result;
        int32_t type;
    };
    const Case cases[] = {
        {hello(good, session + signature), 0, QUIL_XML_STANZA_HELLO},
        {hello(good, session), -501, QUIL_XML_STANZA_HELLO},
        {hello(good, signature), -501, QUIL_XML_STANZA_HELLO},
        {hello("version=\"1.0\" sessionID=\"01020304050607\" spi=\"0\"", session + signature), -501,
         QUIL_XML_STANZA_HELLO},
        {hello(good + " sessionIDHash=\"" + sig + "\"", session + signature), -501,
         QUIL_XML_STANZA_HELLO},
        {hello("version=\"1.0\" sessionID=\"0102030405060708\" spi=\"255\"", session + signature),
         -501, QUIL_XML_STANZA_HELLO},
        {hello("version=\"0.9\" sessionID=\"0102030405060708\" spi=\"0\"", session + signature),
         -501, QUIL_XML_STANZA_UNKNOWN_VORNA},
        {"<VORNA><HELLO", -501, QUIL_XML_STANZA_UNPARSEABLE},
        {"nothing", -501, QUIL_XML_STANZA_UNPARSEABLE},
        {"<VORNA></VORNA>", -501, QUIL_XML_STANZA_UNKNOWN_VORNA},
    };
    for (const Case& c : cases) {
        int32_t type = 0;
        quil_xml_hello_info info{};
        EXPECT_EQ(quil_xml_parse_hello(c.text.data(), c.text.size(), &type, &info), c.result)
            << c.text;
        EXPECT_EQ(type, c.type) << c.text;
    }
}

}  // namespace
