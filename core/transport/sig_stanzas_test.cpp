// The HELLO and REJECT writers and the classifier of received texts.
#include "core/transport/sig_stanzas.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/transport/sig_stanzas_testing.h"
#include "testing/support/event_log_capture.h"

namespace {

using namespace vorna::stanzas::testing;

const std::string kPostHead =
    "POST /vorna-client HTTP/1.1\r\nFrom: vorna-client@vorna.invalid\r\n"
    "User-Agent: VornaClient/1.0\r\nContent-Type: text/xml\r\nContent-Length: ";

TEST_F(Stanzas, RejectIsByteExact) {
    char out[512];
    ASSERT_EQ(quil_xml_create_reject(out, sizeof out), 0);
    EXPECT_EQ(std::string(out), kPostHead + "  25\r\n\r\n<VORNA><REJECT /></VORNA>");
    EXPECT_EQ(quil_xml_create_reject(out, 100), QUIL_XML_ERR_BAD_HELLO);
    EXPECT_EQ(quil_xml_create_reject(nullptr, 0), 0);
}

// A message goes out whole with its terminating zero, or not at all: a buffer one byte short
// is refused and left as it was.
TEST_F(Stanzas, MessagesNeedRoomForTheirZero) {
    char reject[512];
    ASSERT_EQ(quil_xml_create_reject(reject, sizeof reject), 0);
    quil_xml_hello_info info = clientHello();
    char hello[4024];
    ASSERT_EQ(quil_xml_create_hello(&info, kTag, hello, sizeof hello), 0);
    for (const std::string& message : {std::string(reject), std::string(hello)}) {
        const bool isHello = message == hello;
        for (const size_t room : {message.size(), message.size() + 1}) {
            std::vector<char> out(room + 8, '#');
            quil_xml_hello_info again = clientHello();
            const int32_t rc = isHello ? quil_xml_create_hello(&again, kTag, out.data(), room)
                                       : quil_xml_create_reject(out.data(), room);
            const bool fits = room == message.size() + 1;
            EXPECT_EQ(rc, fits ? 0 : QUIL_XML_ERR_BAD_HELLO) << room;
            if (fits) {
                EXPECT_EQ(std::string(out.data()), message);
            }
            const size_t untouched = fits ? room : 0;
            for (size_t i = untouched; i < out.size(); ++i) {
                ASSERT_EQ(out[i], '#')
                    << (isHello ? "HELLO" : "REJECT") << " room " << room << " byte " << i;
            }
        }
    }
}

// Escaping can make a body of fields within their sizes longer than the four-digit length
// field allows: such a HELLO is refused whatever room the caller has.
TEST_F(Stanzas, HelloWhoseEscapedBodyPassesItsLimitIsRefused) {
    quil_xml_hello_info info = clientHello();
    std::memset(info.server_name, '"', 79);
    info.mitm_count = QUIL_XML_MAX_MITM;
    for (quil_xml_mitm& m : info.mitm) {
        m = {"", "", 0};
        std::memset(m.version, '"', 7);
        std::memset(m.name, '"', 79);
    }
    std::vector<char> out(16384);
    EXPECT_EQ(quil_xml_create_hello(&info, kTag, out.data(), out.size()), QUIL_XML_ERR_BAD_HELLO);
    std::lock_guard lock(g_logMutex);
    ASSERT_FALSE(g_log.empty());
    EXPECT_NE(g_log.back().find("is too long"), std::string::npos) << g_log.back();
}

TEST_F(Stanzas, HelloIsByteExactAndSignedOverTagThumbprintAndServerName) {
    const auto sha = pythonSha256({{kTag, std::string("hex:") + kThumbHex, "host.example"}});
    ASSERT_EQ(sha.size(), 1u);
    quil_xml_hello_info info = clientHello();
    char out[4024];
    ASSERT_EQ(quil_xml_create_hello(&info, kTag, out, sizeof out), 0);
    EXPECT_EQ(hex(info.signature, 32), sha[0]);
    const std::string body =
        std::string("<VORNA><HELLO version=\"1.0\" sessionID=\"0102030405060708\" spi=\"0\">") +
        "<SESSION thumbprint=\"" + kThumbHex + "\" serverName=\"host.example\" />" + "<SIGNATURE>" +
        sha[0] + "</SIGNATURE></HELLO></VORNA>";
    EXPECT_EQ(std::string(out), kPostHead + " " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(Stanzas, HelloWithHashedSessionIdSpiAndIntermediaries) {
    quil_xml_hello_info info = clientHello();
    info.session_id_hash_flag = 1;
    std::memset(info.session_id_hash, 0xAB, 32);
    info.spi_preference = 256;
    info.mitm_count = 2;
    info.mitm[0] = {"2.0", "gate-1", 300};
    info.mitm[1] = {"1.1", "gate-2", 0};
    char out[4024];
    ASSERT_EQ(quil_xml_create_hello(&info, kTag, out, sizeof out), 0);
    const std::string text = out;
    std::string hashDigits;
    for (int i = 0; i < 32; ++i) hashDigits += "ab";
    EXPECT_NE(text.find("sessionIDHash=\"" + hashDigits + "\""), std::string::npos) << text;
    EXPECT_NE(text.find(" spi=\"256\">"), std::string::npos);
    EXPECT_NE(text.find("</HELLO><MITM><HELLO version=\"2.0\" name=\"gate-1\" spi=\"300\" />"
                        "<HELLO version=\"1.1\" name=\"gate-2\" /></MITM></VORNA>"),
              std::string::npos)
        << text;
}

TEST_F(Stanzas, HelloAttributeValuesAreEscaped) {
    quil_xml_hello_info info = clientHello();
    std::strcpy(info.server_name, "a\"b<c>&'d");
    info.mitm_count = 1;
    info.mitm[0] = {"1<0", "x&\"y", 0};
    char out[4024];
    ASSERT_EQ(quil_xml_create_hello(&info, kTag, out, sizeof out), 0);
    const std::string text = out;
    EXPECT_NE(text.find("serverName=\"a&quot;b&lt;c&gt;&amp;&apos;d\""), std::string::npos) << text;
    EXPECT_NE(text.find("<HELLO version=\"1&lt;0\" name=\"x&amp;&quot;y\" />"), std::string::npos);
    EXPECT_EQ(text.find("a\"b"), std::string::npos);
}

TEST_F(Stanzas, HelloWritesWhiteSpaceAsReferencesAndRefusesOtherControlBytes) {
    // A parser turns a raw tab, LF or CR in an attribute value into a blank, so the host would
    // read another server name than the one signed; the other control bytes XML cannot carry.
    quil_xml_hello_info info = clientHello();
    std::strcpy(info.server_name, "a\tb\nc\rd");
    info.mitm_count = 1;
    info.mitm[0] = {"1.0", "g\tw", 0};
    char out[4024];
    ASSERT_EQ(quil_xml_create_hello(&info, kTag, out, sizeof out), 0);
    const std::string text = out;
    EXPECT_NE(text.find("serverName=\"a&#9;b&#10;c&#13;d\""), std::string::npos) << text;
    EXPECT_NE(text.find("name=\"g&#9;w\""), std::string::npos) << text;

    for (const char* refused : {"a\x01z", "a\x1fz", "a\x0bz", "1\x02"}) expectHelloRefuses(refused);
    EXPECT_TRUE(
        logged("(quil_xml_create_hello) -- input hello_info has a control character that XML "
               "cannot carry"));
}

// The HELLO body as a host's XML parser reads it: the serverName of SESSION and the name of
// each intermediary, or nothing when the body is not well-formed XML.
struct ReadHello {
    std::string serverName;
    std::vector<std::string> mitmNames;
};

std::optional<ReadHello> readHelloAsXml(const std::string& message) {
    const size_t body = message.find("\r\n\r\n");
    if (body == std::string::npos) return std::nullopt;
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                        XML_ParserFree);
    ReadHello read;
    XML_SetUserData(parser.get(), &read);
    XML_SetStartElementHandler(
        parser.get(), [](void* data, const XML_Char* name, const XML_Char** attributes) {
            auto& out = *static_cast<ReadHello*>(data);
            for (size_t i = 0; attributes[i] != nullptr; i += 2) {
                const std::string attribute = attributes[i];
                if (std::strcmp(name, "SESSION") == 0 && attribute == "serverName") {
                    out.serverName = attributes[i + 1];
                }
                if (std::strcmp(name, "HELLO") == 0 && attribute == "name") {
                    out.mitmNames.emplace_back(attributes[i + 1]);
                }
            }
        });
    const std::string xml = message.substr(body + 4);
    if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), 1) != XML_STATUS_OK) {
        return std::nullopt;
    }
    return read;
}

// Names beyond ASCII reach the host as the very characters given; a text that is no UTF-8 an
// XML parser accepts would make the whole HELLO ill-formed for the host, so it is refused.
TEST_F(Stanzas, HelloCarriesUtf8TextsExactlyAndRefusesOthers) {
    const char* carried[] = {
        "caf\xC3\xA9.example",                           // two-byte
        "\xE2\x82\xAC.example",                          // three-byte
        "\xF0\x9D\x84\x9E.example",                      // U+1D11E, four-byte
        "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB",  // emoji joined by ZWJ
        "\xEF\xBB\xBFhost",                              // byte-order mark first
        "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",              // right-to-left
        "e\xCC\x81",                                     // combining mark
        "\xEF\xBF\xBD",                                  // U+FFFD itself
        "\xF4\x8F\xBF\xBF",                              // U+10FFFF
    };
    char out[4024];
    for (const char* name : carried) {
        SCOPED_TRACE(name);
        quil_xml_hello_info info = clientHello();
        std::strcpy(info.server_name, name);
        info.mitm_count = 1;
        info.mitm[0] = {"1.0", "", 0};
        std::strcpy(info.mitm[0].name, name);
        ASSERT_EQ(quil_xml_create_hello(&info, kTag, out, sizeof out), 0);
        const auto read = readHelloAsXml(out);
        ASSERT_TRUE(read) << out;
        EXPECT_EQ(read->serverName, name);
        EXPECT_EQ(read->mitmNames, std::vector<std::string>{name});
    }

    const char* refused[] = {
        "a\xC0\xAFz",          // overlong
        "a\xED\xA0\x80z",      // encoded surrogate
        "a\xF4\x90\x80\x80z",  // above U+10FFFF
        "a\xE2\x82",           // cut off at the end
        "a\xE2\x82z",          // cut off inside
        "caf\xE9",             // Latin-1
        "a\x80z",              // a lone continuation byte
        "a\xEF\xBF\xBEz",      // U+FFFE, no XML character
        "a\xEF\xBF\xBFz",      // U+FFFF, no XML character
        "1\xC3",               // cut off, as a version
    };
    for (const char* text : refused) expectHelloRefuses(text);
    EXPECT_TRUE(
        logged("(quil_xml_create_hello) -- input hello_info has a text that is not UTF-8 "
               "XML can carry"));
}

TEST_F(Stanzas, HelloChecksItsInformation) {
    struct Case {
        const char* what;
        void (*change)(quil_xml_hello_info&);
        int32_t result;
    };
    const Case cases[] = {
        {"valid", [](quil_xml_hello_info&) {}, 0},
        {"spi 255", [](quil_xml_hello_info& i) { i.spi_preference = 255; }, -601},
        {"spi 256", [](quil_xml_hello_info& i) { i.spi_preference = 256; }, 0},
        {"spi at the top", [](quil_xml_hello_info& i) { i.spi_preference = 0x7FFFFFFFu; }, 0},
        {"spi above range", [](quil_xml_hello_info& i) { i.spi_preference = 0x80000000u; }, -601},
        {"zero session id", [](quil_xml_hello_info& i) { std::memset(i.session_id, 0, 8); }, -601},
        {"zero hash", [](quil_xml_hello_info& i) { i.session_id_hash_flag = 1; }, -601},
        {"zero thumbprint", [](quil_xml_hello_info& i) { std::memset(i.thumbprint_hash, 0, 32); },
         -601},
        {"no server", [](quil_xml_hello_info& i) { i.server_name[0] = 0; }, -601},
        {"long server", [](quil_xml_hello_info& i) { std::memset(i.server_name, 'x', 80); }, -601},
        {"long version", [](quil_xml_hello_info& i) { std::memset(i.version, '1', 8); }, -601},
        {"mitm without name",
         [](quil_xml_hello_info& i) {
             i.mitm_count = 1;
             i.mitm[0] = {"1.0", "", 0};
         },
         -601},
        {"mitm without version",
         [](quil_xml_hello_info& i) {
             i.mitm_count = 1;
             i.mitm[0] = {"", "g", 0};
         },
         -601},
        {"mitm name of 79",
         [](quil_xml_hello_info& i) {
             i.mitm_count = 1;
             i.mitm[0] = {"1.0", "", 0};
             std::memset(i.mitm[0].name, 'n', 79);
         },
         0},
        {"mitm name of 80",
         [](quil_xml_hello_info& i) {
             i.mitm_count = 1;
             i.mitm[0] = {"1.0", "", 0};
             std::memset(i.mitm[0].name, 'n', 80);
         },
         -601},
        {"mitm spi 100",
         [](quil_xml_hello_info& i) {
             i.mitm_count = 1;
             i.mitm[0] = {"1.0", "g", 100};
         },
         -601},
        {"too many mitm", [](quil_xml_hello_info& i) { i.mitm_count = 11; }, -601},
    };
    for (const Case& c : cases) {
        quil_xml_hello_info info = clientHello();
        c.change(info);
        char out[4024];
        EXPECT_EQ(quil_xml_create_hello(&info, kTag, out, sizeof out), c.result) << c.what;
    }
    EXPECT_TRUE(
        logged("(quil_xml_create_hello) -- input hello_info did not have valid non-zero SPI "
               "preference = 255 (valid range is [256..2147483647])"));
    quil_xml_hello_info info = clientHello();
    char small[100];
    EXPECT_EQ(quil_xml_create_hello(&info, kTag, small, sizeof small), -601);
    EXPECT_EQ(quil_xml_create_hello(nullptr, kTag, small, sizeof small), -601);
    EXPECT_EQ(quil_xml_create_hello(&info, nullptr, nullptr, 0), 0);  // completes only
    EXPECT_STREQ(info.version, "1.0");
    // Without a tag the HELLO is written with the signature it holds, which must be one.
    quil_xml_hello_info unsigned_ = clientHello();
    char out[4024];
    EXPECT_EQ(quil_xml_create_hello(&unsigned_, nullptr, out, sizeof out), -601);
    EXPECT_TRUE(logged("(quil_xml_create_hello) -- input hello_info did not have valid signature"));
    EXPECT_TRUE(
        logged("(xml_create_mitm_hellos) -- input hello_info did not have valid mitm[0] version "
               "(length = 0)"));
}

TEST_F(Stanzas, ClassifierTable) {
    vorna::testing::EventLogCapture events(QUIL_EVENT_CAT_COMMON);
    const std::string rejected = "<VORNA><REJECTED /></VORNA>";
    struct Case {
        std::string text;
        int32_t framing;
        int32_t type;
    };
    const Case cases[] = {
        {rejected, QUIL_XML_FRAMING_XML, QUIL_XML_STANZA_REJECTED},
        {http200(rejected), QUIL_XML_FRAMING_XML, QUIL_XML_STANZA_REJECTED},
        {http200(rejected, "CONTENT-TYPE: TEXT/XML"), QUIL_XML_FRAMING_XML,
         QUIL_XML_STANZA_REJECTED},
        {http200("<VORNA><VERSION></VERSION></VORNA>"), QUIL_XML_FRAMING_XML,
         QUIL_XML_STANZA_VERSION},
        {http200("<VORNA><FAIL code=\"1\"/></VORNA>"), QUIL_XML_FRAMING_XML, QUIL_XML_STANZA_FAIL},
        {http200("<VORNA><HELLO/></VORNA>"), QUIL_XML_FRAMING_XML, QUIL_XML_STANZA_HELLO},
        {http200("<VORNA><REJECT /></VORNA>"), QUIL_XML_FRAMING_XML, QUIL_XML_STANZA_REJECT},
        {http200("<VORNA><OTHER /></VORNA>"), QUIL_XML_FRAMING_XML, QUIL_XML_STANZA_UNKNOWN_VORNA},
        {"HTTP/1.1 404 Not Found\r\nContent-Type: text/xml\r\nContent-Length: 27\r\n\r\n" +
             rejected,
         0, -100},
        {"HTTP/1.1 200 OK\r\nContent-Length: 27\r\n\r\n" + rejected, 0, -100},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + rejected, 0, -100},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 3990\r\n\r\n" + rejected, 0,
         -100},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 27\r\n\r\n", 0, -100},
        {http200("no xml here at all"), QUIL_XML_FRAMING_NONE, -100},
        {"SPDY 200\r\n\r\n" + rejected, 0, -100},
        {"HTTP/10 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 27\r\n\r\n" + rejected, 0,
         -100},  // the version must begin "HTTP/1."
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 27\r\n\r\n" + rejected, 0,
         -100},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 0\r\n\r\n" + rejected, 0,
         -100},
        // 2^64 + 27: no wrap to a small length
        {"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: "
         "18446744073709551643\r\n\r\n" +
             rejected,
         0, -100},
        {http200("<VORNA"), 0, -100},  // no '>' after the root's name
        {http200("<VORNA>"), QUIL_XML_FRAMING_XML, QUIL_XML_STANZA_UNKNOWN_VORNA},  // right after
        {std::string("\0\0\0\0ssigx", 9), QUIL_XML_FRAMING_APDU, -100},
        {"<VOR", 0, -100},
    };
    // A message of header and body of exactly 4000 bytes is still read.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: ";
    const size_t bodySize = 4000 - (head.size() + 4 + 4);
    const std::string body = "<VORNA><REJECTED />" + std::string(bodySize - 27, ' ') + "</VORNA>";
    ASSERT_EQ(body.size(), bodySize);
    const std::string full = head + std::to_string(bodySize) + "\r\n\r\n" + body;
    ASSERT_EQ(full.size(), 4000u);
    int32_t fullType = 99;
    quil_xml_get_stanza_type(full.data(), full.size(), nullptr, &fullType, nullptr);
    EXPECT_EQ(fullType, QUIL_XML_STANZA_REJECTED);
    for (const Case& c : cases) {
        int32_t framing = 99, type = 99;
        const char* start = nullptr;
        quil_xml_get_stanza_type(c.text.data(), c.text.size(), &framing, &type, &start);
        EXPECT_EQ(type, c.type) << c.text;
        EXPECT_EQ(framing, c.framing) << c.text;
        if (c.type != -100) {
            ASSERT_NE(start, nullptr);
            EXPECT_EQ(std::string(start, 6), "<VORNA");
        } else {
            EXPECT_EQ(start, nullptr) << c.text;
        }
    }
    // The classifier's lines go to the common category at level 2 with -510.
    events.close();
    for (const char* text :
         {"HTTP status code 200 not found.", "Couldn't find data after the HTTP header.",
          "Couldn't find a valid HTTP Content-Type.", "Couldn't find a valid HTTP Content-Length.",
          "Couldn't find a valid HTTP version header version."}) {
        const auto line = events.find(text);
        ASSERT_TRUE(line.has_value()) << text << "\n" << events.allText();
        EXPECT_EQ(line->category, "COMMON") << text;
        EXPECT_EQ(line->level, 2) << text;
        EXPECT_EQ(line->code, -510) << text;
    }
    EXPECT_STREQ(quil_xml_get_stanza_type_desc(4), "VORNA_REJECTED");
}

// A text too short to be anything is not looked at: no framing and no line about it. A frame
// of eight bytes is too short to be a signalling frame.
TEST_F(Stanzas, ClassifierStopsAtShortTexts) {
    vorna::testing::EventLogCapture events(QUIL_EVENT_CAT_COMMON);
    for (const std::string& text :
         {std::string("HTTP"), std::string(4, '\0'), std::string(8, '\0')}) {
        int32_t framing = 99, type = 99;
        quil_xml_get_stanza_type(text.data(), text.size(), &framing, &type, nullptr);
        EXPECT_EQ(framing, QUIL_XML_FRAMING_NONE) << text.size();
        EXPECT_EQ(type, -100) << text.size();
    }
    events.close();
    EXPECT_TRUE(events.texts("Couldn't").empty()) << events.allText();
    EXPECT_STREQ(quil_xml_get_stanza_type_desc(-98), "unknown VORNA XML");
}

}  // namespace
