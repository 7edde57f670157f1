#include "core/transport/sig_stanzas.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/allocation_failure_control.h"
#include "testing/support/child_process.h"
#include "testing/support/constant_time_compares.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/temp_folder.h"

namespace {

using vorna::testing::runCommand;
using vorna::testing::TempFolder;

constexpr char kTag[] = "SCS1-the-whole-session-tag-as-received";
constexpr char kThumbHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::mutex g_logMutex;
std::vector<std::string> g_log;
std::vector<int32_t> g_logLevels;  // of each line of g_log

void keepLog(int32_t level, const char* text) {
    std::lock_guard lock(g_logMutex);
    g_log.push_back(text);
    g_logLevels.push_back(level);
}

std::string hex(const uint8_t* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

void fromHex(const std::string& text, uint8_t* out) {
    for (size_t i = 0; i < text.size() / 2; ++i) {
        out[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    }
}

// SHA-256 of a concatenation of parts (each "text" or "hex:...") computed by Python.
std::vector<std::string> pythonSha256(const std::vector<std::vector<std::string>>& inputs) {
    TempFolder folder("sig_stanzas_sha");
    std::string script = "import hashlib\n";
    for (const auto& parts : inputs) {
        script += "h = hashlib.sha256()\n";
        for (const std::string& part : parts) {
            if (part.rfind("hex:", 0) == 0) {
                script += "h.update(bytes.fromhex('" + part.substr(4) + "'))\n";
            } else {
                script += "h.update(" + std::string("'") + part + "'.encode())\n";
            }
        }
        script += "print(h.hexdigest())\n";
    }
    folder.write("sha.py", script);
    const auto result = runCommand("python3 " + folder.file("sha.py").string());
    EXPECT_EQ(result.status, 0);
    return result.lines();
}

class Stanzas : public ::testing::Test {
protected:
    void SetUp() override {
        quil_xml_hooks hooks = *quil_xml_system_hooks();
        hooks.log = keepLog;
        ASSERT_EQ(quil_xml_init(&hooks), 0);
        clearLog();
    }
    void TearDown() override { quil_xml_exit(); }

    static void clearLog() {
        std::lock_guard lock(g_logMutex);
        g_log.clear();
        g_logLevels.clear();
    }
    // The level of the first line that reads `text`, if one does.
    static std::optional<int32_t> loggedLevel(const std::string& text) {
        std::lock_guard lock(g_logMutex);
        for (size_t i = 0; i < g_log.size(); ++i) {
            if (g_log[i] == text) return g_logLevels[i];
        }
        return std::nullopt;
    }
    static std::string allLogged() {
        std::lock_guard lock(g_logMutex);
        std::string all;
        for (const std::string& line : g_log) all += line + "\n";
        return all;
    }
    static bool logged(const std::string& text) {
        std::lock_guard lock(g_logMutex);
        for (const std::string& line : g_log) {
            if (line == text) return true;
        }
        return false;
    }

    static quil_xml_hello_info clientHello() {
        quil_xml_hello_info info{};
        for (uint8_t i = 0; i < 8; ++i) info.session_id[i] = static_cast<uint8_t>(i + 1);
        fromHex(kThumbHex, info.thumbprint_hash);
        std::strcpy(info.server_name, "host.example");
        return info;
    }

    // A HELLO refuses `text` (at most 7 bytes) as its server name, as an intermediary's name and
    // as its version.
    static void expectHelloRefuses(const char* text) {
        SCOPED_TRACE(text);
        char out[4024];
        quil_xml_hello_info bad = clientHello();
        std::strcpy(bad.server_name, text);
        EXPECT_EQ(quil_xml_create_hello(&bad, kTag, out, sizeof out), -601);
        bad = clientHello();
        bad.mitm_count = 1;
        bad.mitm[0] = {"1.0", "g", 0};
        std::strcpy(bad.mitm[0].name, text);
        EXPECT_EQ(quil_xml_create_hello(&bad, kTag, out, sizeof out), -601);
        bad = clientHello();
        std::strcpy(bad.version, text);
        EXPECT_EQ(quil_xml_create_hello(&bad, kTag, out, sizeof out), -601);
    }
};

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

    for (const char* text : {"a\x01z", "a\x1fz", "a\x0bz", "1\x02"}) expectHelloRefuses(text);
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
}

std::string http200(const std::string& body, const std::string& type = "Content-Type: text/xml") {
    return "HTTP/1.1 200 OK\r\n" + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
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

struct Signed {
    std::string request;
    std::string negotiated;
};

std::string versionStanza(const std::string& negotiated, const Signed& s,
                          const std::string& extra = "", const std::string& mitm = "") {
    return "<VORNA><VERSION" + extra + "><NEGOTIATION requested=\"1.0\" version=\"" + negotiated +
           "\">" + mitm + "</NEGOTIATION><SIGNATURES><REQUESTED>\n  " + s.request +
           "\t</REQUESTED><NEGOTIATED>" + s.negotiated +
           "</NEGOTIATED></SIGNATURES></VERSION></VORNA>";
}

TEST_F(Stanzas, VersionSignedByPythonIsAccepted) {
    const auto sha = pythonSha256({{kTag, "1.0"},
                                   {kTag, "1.0", "1.1"},
                                   {kTag, "1.0", "gw-a", "2.0", "gw-b", "3.1"},
                                   {kTag, "1.0", "1.1", "gw-a", "2.0", "gw-b", "3.1"},
                                   {kTag, "1.0", "1.2"}});
    ASSERT_EQ(sha.size(), 5u);
    struct Case {
        std::string text;
        int32_t validation;
        uint32_t spi;
        uint8_t mitm;
    };
    const std::string mitm =
        "<MITM><HELLO version=\"2.0\" name=\"gw-a\" spi=\"300\"/><HELLO version=\"3.1\" "
        "name=\"gw-b\"/></MITM>";
    Signed upper{sha[0], sha[1]};
    for (char& c : upper.request)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Case cases[] = {
        {versionStanza("1.1", {sha[0], sha[1]}), 0, 0, 0},
        {http200(versionStanza("1.1", upper, " spi=\"0x1000\"")), 0, 4096, 0},
        {versionStanza("1.1", {sha[2], sha[3]}, " spi=\"0400\"", mitm), 0, 256, 2},
        {versionStanza("1.1", {sha[1], sha[1]}), -606, 0, 0},
        {versionStanza("1.1", {sha[0], sha[0]}), -605, 0, 0},
        {versionStanza("1.2", {sha[0], sha[4]}), -603, 0, 0},
    };
    for (const Case& c : cases) {
        int32_t type = 0;
        quil_xml_version_info info{};
        ASSERT_EQ(quil_xml_parse_version(c.text.data(), c.text.size(), &type, &info), 0) << c.text;
        EXPECT_EQ(type, QUIL_XML_STANZA_VERSION);
        EXPECT_EQ(info.spi_preference, c.spi) << c.text;
        EXPECT_EQ(info.mitm_count, c.mitm);
        EXPECT_EQ(quil_xml_validate_version(&info, kTag), c.validation) << c.text;
    }
    EXPECT_TRUE(logged("(quil_xml_validate_version): MITM#2 gw-b"));
}

// The signatures are keyed by the session tag: a peer that could time how far a forged one
// matched could learn a valid one byte by byte, so each is compared in constant time.
TEST_F(Stanzas, VersionSignaturesAreComparedInConstantTime) {
    quil_xml_version_info signed_info{};
    std::memcpy(signed_info.requested_version, "1.0", 4);
    std::memcpy(signed_info.negotiated_version, "1.1", 4);
    ASSERT_EQ(quil_xml_version_signatures(
                  kTag, signed_info.requested_version, signed_info.negotiated_version, nullptr, 0,
                  signed_info.request_signature, signed_info.negotiated_signature),
              0);
    struct Case {
        const char* name;
        size_t flipped_request_byte;     // QUIL_XML_HASH_SIZE: none
        size_t flipped_negotiated_byte;  // QUIL_XML_HASH_SIZE: none
        int32_t validation;
        bool negotiated_compared;
    };
    constexpr size_t kNone = QUIL_XML_HASH_SIZE;
    const Case cases[] = {
        {"both match", kNone, kNone, 0, true},
        {"request differs first", 0, kNone, QUIL_XML_ERR_REQUEST_SIGNATURE, false},
        {"request differs last", kNone - 1, kNone, QUIL_XML_ERR_REQUEST_SIGNATURE, false},
        {"negotiated differs last", kNone, kNone - 1, QUIL_XML_ERR_SIGNATURE, true},
    };
    for (const Case& c : cases) {
        quil_xml_version_info info = signed_info;
        if (c.flipped_request_byte != kNone) info.request_signature[c.flipped_request_byte] ^= 1;
        if (c.flipped_negotiated_byte != kNone) {
            info.negotiated_signature[c.flipped_negotiated_byte] ^= 1;
        }
        int32_t validation = 1;
        const auto compares = vorna::testing::constantTimeComparesBy(
            [&] { validation = quil_xml_validate_version(&info, kTag); });
        EXPECT_EQ(validation, c.validation) << c.name;
        EXPECT_TRUE(vorna::testing::anyCovers(compares, info.request_signature, kNone)) << c.name;
        EXPECT_EQ(vorna::testing::anyCovers(compares, info.negotiated_signature, kNone),
                  c.negotiated_compared)
            << c.name;
    }
}

TEST_F(Stanzas, VersionParserRefusesBadStanzas) {
    const Signed s{std::string(64, 'a'), std::string(64, 'b')};
    std::string elevenMitm = "<MITM>";
    for (int i = 0; i < 11; ++i) elevenMitm += "<HELLO version=\"1.0\" name=\"g\"/>";
    elevenMitm += "</MITM>";
    struct Case {
        std::string text;
        int32_t type;
    };
    const Case cases[] = {
        {versionStanza("1.1", s, " spi=\"255\""), 1},
        {versionStanza("1.1", s, " spi=\"300\" spi=\"300\""), -100},  // expat: duplicate attribute
        {versionStanza("1.1", s, " spi=\"abc\""), 1},
        // A blank or a sign that a character reference puts before the digits.
        {versionStanza("1.1", s, " spi=\"&#9;300\""), 1},
        {versionStanza("1.1", s, " spi=\"&#10;+300\""), 1},
        {versionStanza("1.1", s, " spi=\"&#13;-18446744073709551360\""), 1},  // -(2^64 - 256)
        {versionStanza("1.1", s, "",
                       "<MITM><HELLO version=\"1\" name=\"g\" spi=\"&#9;-18446744073709551360\"/>"
                       "</MITM>"),
         1},
        {versionStanza("1.12345678", s), 1},
        {versionStanza("1.01", s), -98},  // the version rule
        {"<VORNA><VERSION><NEGOTIATION version=\"1.1\"/></VERSION></VORNA>", 1},
        {"<VORNA><VERSION><NEGOTIATION version=\"1.1\"/><SIGNATURES><REQUESTED>" + s.request +
             "</REQUESTED><NEGOTIATED>" + s.negotiated +
             "</NEGOTIATED></SIGNATURES></VERSION></VORNA>",
         1},  // signed, but without the requested version
        {"<VORNA><VERSION><NEGOTIATION requested=\"1.0\"/><SIGNATURES><REQUESTED>" + s.request +
             "</REQUESTED><NEGOTIATED>" + s.negotiated +
             "</NEGOTIATED></SIGNATURES></VERSION></VORNA>",
         1},  // signed, but without the negotiated version
        {"<VORNA><VERSION><NEGOTIATION requested=\"1.0\" version=\"1.1\"/><SIGNATURES><REQUESTED>" +
             s.request + "</REQUESTED></SIGNATURES></VERSION></VORNA>",
         1},
        // A VERSION that ends with no signatures at all, one whose REQUESTED sits inside an
        // element the reader skips, and one whose signature text runs past what it keeps.
        {"<VORNA><VERSION><NEGOTIATION requested=\"1.0\" version=\"1.1\"/></VERSION></VORNA>", 1},
        {"<VORNA><VERSION><NEGOTIATION requested=\"1.0\" version=\"1.1\"/><SIGNATURES><ODD>"
         "<REQUESTED>" +
             s.request + "</REQUESTED></ODD><NEGOTIATED>" + s.negotiated +
             "</NEGOTIATED></SIGNATURES></VERSION></VORNA>",
         1},
        {versionStanza("1.1", {std::string(600, ' ') + s.request, s.negotiated}), 1},
        {versionStanza("1.1", {s.request + " " + s.request, s.negotiated}), 1},
        {versionStanza("1.1", {s.request.substr(1), s.negotiated}), 1},
        {versionStanza("1.1", {std::string(63, 'a') + "g", s.negotiated}), 1},
        {versionStanza("1.1", {"", s.negotiated}), 1},
        {versionStanza("1.1", s, "", elevenMitm), 1},
        {versionStanza("1.1", s, "", "<MITM><HELLO name=\"g\"/></MITM>"), 1},
        {versionStanza("1.1", s, "", "<MITM><HELLO version=\"1\"/></MITM>"), 1},
        {versionStanza("1.1", s, "", "<MITM><HELLO/></MITM>"), 1},
        {versionStanza("1.1", s, "", "<MITM><HELLO version=\"1\" name=\"g\" spi=\"12\"/></MITM>"),
         1},
        {http200("<VORNAX><VERSION/></VORNAX>"), -99},
        {"<VORNA><HELLO version=\"1.0\"/></VORNA>", 0},
        {"<VORNA><REJECTED/></VORNA>", 4},
        {"<VORNA><REJECTED/>" + versionStanza("1.1", s).substr(7), 4},  // no VERSION after it
        {"<VORNA><VERSION>", -100},
        {"<VORNA><UNKNOWN/></VORNA>", -98},
        {"plain text, not a stanza", -100},
    };
    for (const Case& c : cases) {
        int32_t type = 0;
        quil_xml_version_info info{};
        EXPECT_EQ(quil_xml_parse_version(c.text.data(), c.text.size(), &type, &info), -600)
            << c.text;
        EXPECT_EQ(type, c.type) << c.text;
    }
    EXPECT_TRUE(logged("Parsing for VORNA_VERSION, expected (optional) spi."));
    EXPECT_TRUE(logged("Parsing for VORNA_VERSION, expected attribs for requested and version"));
    EXPECT_TRUE(logged("Hex SHA-256 string was wrong length, expected 64, received 63."));
    EXPECT_TRUE(logged(
        "Parsing for VORNA_VERSION, reached the end of <VERSION> without seeing both signatures."));
    EXPECT_TRUE(
        logged("Parsing for VORNA_VERSION, reached the end of <SIGNATURES> without seeing both "
               "signatures."));
    EXPECT_TRUE(
        logged("Parsing for a SHA-256 hash value, expected exactly one value, received too "
               "much data"));
    EXPECT_TRUE(
        logged("Parsing for VORNA_VERSION, reached the end of <VORNA> without seeing "
               "<SIGNED_VERSION> tag."));
}

// Each way a VERSION or a FAIL breaks its grammar is told by its own lines: the refusals at
// level 1, what is skipped on the way at level 2.
TEST_F(Stanzas, ReadersTellWhyWithTheirLines) {
    const Signed s{std::string(64, 'a'), std::string(64, 'b')};
    const std::string mitmEnd = "</MITM></NEGOTIATION>";
    struct Line {
        int32_t level;
        const char* text;
    };
    struct Case {
        bool fail;  // read as a FAIL, else as a VERSION
        std::string text;
        std::vector<Line> lines;
    };
    const Case cases[] = {
        {false,
         "<VORNA><HELLO version=\"1.0\"/></VORNA>",
         {{1, "Parsing for VORNA_VERSION or VORNA_REJECTED type = 0."}}},
        {false,
         "<VORNA><ODD><X/></ODD></VORNA>",
         {{2, "Parsing for VORNA_VERSION, received unexpected VORNA-level tag"},
          {2, "Parsing for VORNA_VERSION, in Unknown territory, received unexpected tag."},
          {1,
           "Parsing for VORNA_VERSION, reached the end of <VORNA> without seeing "
           "<SIGNED_VERSION> tag."}}},
        {false,
         http200("<VORNAX><VERSION/></VORNAX>"),
         {{1, "Parsing for VORNA_VERSION, expected \"VORNA\" as root node."}}},
        {false,
         "<VORNA><VERSION>",
         {{1,
           "Error no element found. Expected VORNA_VERSION XML stanza, input buffer was not "
           "XML..."}}},
        {false,
         versionStanza("1.1", s, "", "<MITM><ODD/><HELLO version=\"1\"/></MITM>"),
         {{2, "Parsing for VORNA_VERSION, received unexpected <VORNA><MITM>-level tag."},
          {1,
           "Parsing for VORNA_VERSION MITM-HELLO, expected attribs for version, name and "
           "(optionally) spi"}}},
        {false,
         versionStanza("1.1", s, "", "<MITM><HELLO/></MITM>"),
         {{1,
           "Parsing for VORNA_VERSION MITM-HELLO, expected attribs for version, name and "
           "(optionally) spi, received nothing"}}},
        {false,
         versionStanza("1.1", {s.request + " " + s.request, s.negotiated}),
         {{1,
           "Parsing for a SHA-256 hash value, expected exactly one value, received a second one."},
          {1, "Parsing for a SHA-256 hash value, it was unparseable."},
          {1, "Parsing VORNA_VERSION for version-request signature failed."}}},
        {false,
         versionStanza("1.1", {s.request, std::string(63, 'b') + "g"}),
         {{1, "Hex SHA-256 string was not valid length, expected 32 parses, performed 31."},
          {1, "Parsing for a SHA-256 hash value, it was unparseable."},
          {1, "Parsing VORNA_VERSION for version-reply signature failed."}}},
        {false,
         versionStanza("1.1", {s.request, " \n\t"}),
         {{1,
           "Parsing for VORNA_VERSION, reached the end of <SIGNATURES><NEGOTIATED> without seeing "
           "a signature."}}},
        {false,
         versionStanza("1.1", {"", s.negotiated}),
         {{1,
           "Parsing for VORNA_VERSION, reached the end of <SIGNATURES><REQUESTED> without seeing "
           "a signature."}}},
        {true,
         "<VORNA><VERSION/></VORNA>",
         {{1, "Parsing for VORNA_FAIL, received type = 1 instead"}}},
        {true,
         http200("<VORNAX><FAIL code=\"1\"/></VORNAX>"),
         {{1, "Parsing for VORNA_FAIL, expected \"VORNA\" as root node"}}},
        {true,
         "<VORNA><FAIL code=\"1\"",
         {{1,
           "Error unclosed token. Expected VORNA_FAIL XML stanza, input buffer was not XML..."}}},
        {true,
         "<VORNA><ODD><X/></ODD><FAIL code=\"1\"><MITM><ODD/><HELLO version=\"1\" "
         "name=\"g\"><X/></HELLO><HELLO name=\"g\"/></MITM></FAIL></VORNA>",
         {{2, "Parsing for VORNA_FAIL, received unexpected VORNA-level tag"},
          {2, "Parsing for VORNA_FAIL, in Unknown territory, received unexpected tag"},
          {2, "Parsing for VORNA_FAIL, received unexpected <VORNA><MITM>-level tag"},
          {2, "Parsing for VORNA_FAIL, received unexpected <VORNA><FAIL><MITM><HELLO>-level tag"},
          {1,
           "Parsing for VORNA_FAIL MITM-HELLO, expected attribs for version, name and "
           "(optionally) spi"}}},
        {true,
         "<VORNA><FAIL code=\"1\"><MITM><HELLO/></MITM></FAIL></VORNA>",
         {{1,
           "Parsing for VORNA_FAIL MITM-HELLO, expected attribs for version, name and "
           "(optionally) spi, received nothing"}}},
        {true,
         "<VORNA><FAIL code=\"0\"/></VORNA>",
         {{1, "Trying to parse VORNA_FAIL, given failure code was 0"},
          {1, "Parsing for VORNA_FAIL, expected attribs for version and session_id"}}},
    };
    for (const Case& c : cases) {
        clearLog();
        int32_t type = 0;
        if (c.fail) {
            quil_xml_fail_info info{};
            EXPECT_EQ(quil_xml_parse_fail(c.text.data(), c.text.size(), &type, &info), -600)
                << c.text;
        } else {
            quil_xml_version_info info{};
            EXPECT_EQ(quil_xml_parse_version(c.text.data(), c.text.size(), &type, &info), -600)
                << c.text;
        }
        for (const Line& line : c.lines) {
            EXPECT_EQ(loggedLevel(line.text), line.level) << line.text << "\nof " << c.text << "\n"
                                                          << allLogged();
        }
    }
}

// The version's own SPI and each intermediary's lie in 256 .. 2^31-1, both ends included.
TEST_F(Stanzas, SpiBoundsOfTheVersionAndOfEachIntermediary) {
    const Signed s{std::string(64, 'a'), std::string(64, 'b')};
    const auto mitm = [](const char* spi) {
        return std::string("<MITM><HELLO version=\"1\" name=\"g\" spi=\"") + spi + "\"/></MITM>";
    };
    struct Case {
        std::string text;
        uint32_t spi;  // 0: refused
    };
    const Case cases[] = {
        {versionStanza("1.1", s, " spi=\"256\""), 256},
        {versionStanza("1.1", s, " spi=\"2147483647\""), 2147483647u},
        {versionStanza("1.1", s, " spi=\"2147483648\""), 0},
        {versionStanza("1.1", s, "", mitm("255")), 0},
        {versionStanza("1.1", s, "", mitm("256")), 256},
        {versionStanza("1.1", s, "", mitm("2147483647")), 2147483647u},
        {versionStanza("1.1", s, "", mitm("2147483648")), 0},
    };
    for (const Case& c : cases) {
        int32_t type = 0;
        quil_xml_version_info info{};
        const int32_t result = quil_xml_parse_version(c.text.data(), c.text.size(), &type, &info);
        EXPECT_EQ(result, c.spi != 0 ? 0 : -600) << c.text;
        if (result != 0) continue;
        EXPECT_EQ(info.mitm_count != 0 ? info.mitm[0].spi_preference : info.spi_preference, c.spi)
            << c.text;
    }
}

// Versions are read up to 7 characters and names and reasons up to 79, both ends included.
TEST_F(Stanzas, TextAttributesAreReadUpToTheirLimits) {
    const Signed s{std::string(64, 'a'), std::string(64, 'b')};
    const auto mitm = [](const std::string& version, const std::string& name) {
        return "<MITM><HELLO version=\"" + version + "\" name=\"" + name + "\"/></MITM>";
    };
    const std::string requested7 =
        "<VORNA><VERSION><NEGOTIATION requested=\"1.23456\" "
        "version=\"1.1\"/><SIGNATURES><REQUESTED>" +
        s.request + "</REQUESTED><NEGOTIATED>" + s.negotiated +
        "</NEGOTIATED></SIGNATURES></VERSION></VORNA>";
    std::string requested8 = requested7;
    requested8.replace(requested8.find("1.23456"), 7, "1.234567");
    struct Case {
        std::string text;
        bool read;
    };
    const Case cases[] = {
        {versionStanza("1.23456", s), true},
        {versionStanza("1.234567", s), false},
        {requested7, true},
        {requested8, false},
        {versionStanza("1.1", s, "", mitm("1.23456", "g")), true},
        {versionStanza("1.1", s, "", mitm("1.234567", "g")), false},
        {versionStanza("1.1", s, "", mitm("1", std::string(79, 'n'))), true},
        {versionStanza("1.1", s, "", mitm("1", std::string(80, 'n'))), false},
    };
    for (const Case& c : cases) {
        int32_t type = 0;
        quil_xml_version_info info{};
        EXPECT_EQ(quil_xml_parse_version(c.text.data(), c.text.size(), &type, &info),
                  c.read ? 0 : -600)
            << c.text;
    }
    const std::string reason = "<VORNA><FAIL code=\"7\" reason=\"" + std::string(79, 'r') +
                               "\"><MITM><HELLO version=\"1.23456\" name=\"" +
                               std::string(79, 'n') + "\"/></MITM></FAIL></VORNA>";
    int32_t type = 0;
    quil_xml_fail_info fail{};
    ASSERT_EQ(quil_xml_parse_fail(reason.data(), reason.size(), &type, &fail), 0);
    EXPECT_EQ(std::string(fail.reason), std::string(79, 'r'));
    EXPECT_EQ(std::string(fail.mitm[0].name), std::string(79, 'n'));
    EXPECT_STREQ(fail.mitm[0].version, "1.23456");
}

// A signature's text, white space included, is kept up to 512 characters: the stanza writes
// "\n  " before the hash and a tab after it.
TEST_F(Stanzas, SignatureTextIsReadUpToItsLimit) {
    const std::string hash(64, 'a');
    for (size_t blanks : {size_t{444}, size_t{445}}) {
        const std::string text =
            versionStanza("1.1", {std::string(blanks, ' ') + hash, std::string(64, 'b')});
        int32_t type = 0;
        quil_xml_version_info info{};
        EXPECT_EQ(quil_xml_parse_version(text.data(), text.size(), &type, &info),
                  blanks == 444 ? 0 : -600)
            << blanks + 68 << " characters";
    }
}

// The readers run inside expat's callbacks, which nothing may leave by an exception: a stanza
// read without memory for a signature's text, or for anything of expat's, is refused (-600)
// or read whole, and keeps nothing. Each allocation of the read fails in turn.
TEST_F(Stanzas, AStanzaReadWithoutMemoryIsRefusedAndKeepsNothing) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    // The log lines go nowhere: the fixture's list would keep blocks of its own.
    quil_xml_exit();
    quil_xml_hooks hooks = *quil_xml_system_hooks();
    hooks.log = [](int32_t, const char*) {};
    ASSERT_EQ(quil_xml_init(&hooks), 0);
    const std::string version = versionStanza("1.1", {std::string(64, 'a'), std::string(64, 'b')});
    const std::string fail =
        "<VORNA><FAIL code=\"7\" reason=\"r\"><MITM><HELLO version=\"1.0\" name=\"g\"/></MITM>"
        "</FAIL></VORNA>";
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        int32_t results[2] = {1, 1};
        bool threw = false;
        bool failed = false;
        const long kept = vorna::testing::blocksKeptBy([&] {
            int32_t type = 0;
            quil_xml_version_info versionInfo{};
            quil_xml_fail_info failInfo{};
            try {
                vorna::testing::failAllocationNumber(nth);
                results[0] =
                    quil_xml_parse_version(version.data(), version.size(), &type, &versionInfo);
                failed = vorna::testing::stopFailingAllocations();
                vorna::testing::failAllocationNumber(nth);
                results[1] = quil_xml_parse_fail(fail.data(), fail.size(), &type, &failInfo);
                failed = vorna::testing::stopFailingAllocations() || failed;
            } catch (const std::bad_alloc&) {
                failed = vorna::testing::stopFailingAllocations() || true;
                threw = true;
            }
        });
        EXPECT_FALSE(threw);
        EXPECT_EQ(kept, 0);
        for (int32_t result : results) EXPECT_TRUE(result == 0 || result == -600) << result;
        if (!failed) {
            ASSERT_GT(nth, 1) << "no allocation of the reads was failed";
            EXPECT_EQ(results[0], 0);
            EXPECT_EQ(results[1], 0);
            break;
        }
    }
}

TEST_F(Stanzas, VersionParserSkipsUnknownElementsWithTheirContent) {
    const Signed s{std::string(64, 'a'), std::string(64, 'B')};
    const std::string text =
        "<VORNA><EXTRA><SIGNATURES/></EXTRA><VERSION other=\"x\"><ODD><Y/><SIGNATURES/></ODD>"
        "<NOTE><NEGOTIATION/></NOTE>"
        "<NEGOTIATION requested=\"1.0\" version=\"1.1\"><MITM><ODD/><HELLO version=\"1.0\" "
        "name=\"g\">"
        "<INNER/></HELLO></MITM></NEGOTIATION><SIGNATURES><REQUESTED><X>zz</X>" +
        s.request + "</REQUESTED><NEGOTIATED>" + s.negotiated +
        "</NEGOTIATED></SIGNATURES></VERSION></VORNA>";
    int32_t type = 0;
    quil_xml_version_info info{};
    ASSERT_EQ(quil_xml_parse_version(text.data(), text.size(), &type, &info), 0);
    EXPECT_STREQ(info.requested_version, "1.0");
    EXPECT_STREQ(info.negotiated_version, "1.1");
    EXPECT_EQ(info.mitm_count, 1);
    EXPECT_EQ(info.negotiated_signature[0], 0xBB);
}

TEST_F(Stanzas, FailParserTable) {
    struct Case {
        std::string text;
        int32_t result;
        uint32_t code;
        const char* reason;
        uint8_t mitm;
    };
    const Case cases[] = {
        {"<VORNA><FAIL code=\"7\" reason=\"no licence\"/></VORNA>", 0, 7, "no licence", 0},
        {http200("<VORNA><FAIL code=\"12\"><MITM><HELLO version=\"1.0\" "
                 "name=\"g\"/></MITM><X/></FAIL></VORNA>"),
         0, 12, "", 1},
        {"<VORNA><FAIL code=\"0\"/></VORNA>", -600, 0, "", 0},
        {"<VORNA><FAIL/></VORNA>", -600, 0, "", 0},
        {"<VORNA><FAIL reason=\"r\"/></VORNA>", -600, 0, "r", 0},
        {"<VORNA><FAIL code=\"x7\"/></VORNA>", -600, 0, "", 0},
        {"<VORNA><FAIL code=\"7x\"/></VORNA>", -600, 0, "", 0},
        {"<VORNA><FAIL code=\"4294967295\"/></VORNA>", 0, 4294967295u, "", 0},
        {"<VORNA><FAIL code=\"4294967296\"/></VORNA>", -600, 0, "", 0},
        {"<VORNA><FAIL code=\"&#9;7\"/></VORNA>", -600, 0, "", 0},
        {"<VORNA><FAIL code=\"&#10;-18446744073709551609\"/></VORNA>", -600, 0, "", 0},
        {"<VORNA><FAIL code=\"7\" reason=\"" + std::string(80, 'r') + "\"/></VORNA>", -600, 7, "",
         0},
        {"<VORNA><VERSION/></VORNA>", -600, 0, "", 0},
        {"<VORNA><REJECTED/><FAIL code=\"7\"/></VORNA>", -600, 0, "", 0},
        {"<VORNA></VORNA>", -600, 0, "", 0},
    };
    for (const Case& c : cases) {
        int32_t type = 0;
        quil_xml_fail_info info{};
        EXPECT_EQ(quil_xml_parse_fail(c.text.data(), c.text.size(), &type, &info), c.result)
            << c.text;
        if (c.result == 0) {
            EXPECT_EQ(type, QUIL_XML_STANZA_FAIL);
            EXPECT_EQ(info.failure_code, c.code);
            EXPECT_STREQ(info.reason, c.reason);
            EXPECT_EQ(info.mitm_count, c.mitm);
        }
    }
    EXPECT_TRUE(logged("Trying to parse VORNA_FAIL, given failure code was 0"));
    EXPECT_TRUE(logged(
        "Parsing for VORNA_FAIL, expected attribs for version and session_id, received nothing"));
    EXPECT_TRUE(
        logged("Parsing for VORNA_FAIL, reached the end of <VORNA> without seeing <FAIL> tag."));
}

// A hash text is exactly 64 hexadecimal digits among blanks.
TEST_F(Stanzas, HashTextIsSixtyFourDigits) {
    const std::string digits(64, 'a');
    const std::pair<std::string, bool> cases[] = {
        {digits, true},          {" \t" + digits + "\r\n", true},
        {digits + "aa", false},  {digits.substr(2), false},
        {digits + " aa", false}, {"g" + digits.substr(1), false},
    };
    for (const auto& [text, read] : cases) {
        uint8_t out[QUIL_XML_HASH_SIZE] = {};
        EXPECT_EQ(quil_xml_read_hash_text(text.data(), text.size(), out), read) << text;
        if (read) {
            EXPECT_EQ(out[31], 0xAA);
        }
    }
}

// A refused version enters its line cut to 7 characters, with ':', '/', '<' and '>' as '_'.
TEST_F(Stanzas, RefusedVersionIsLoggedSafely) {
    quil_xml_version_info info{};
    std::memcpy(info.negotiated_version, "9/:<>xyz", 8);
    EXPECT_EQ(quil_xml_validate_version(&info, kTag), QUIL_XML_ERR_VERSION);
    EXPECT_TRUE(
        logged("(quil_xml_validate_version): version is invalid, expected version \"1.0\" "
               "or \"1.1\", got \"9____xy\""));
}

TEST_F(Stanzas, VersionRule) {
    const std::pair<const char*, int64_t> cases[] = {
        {"1.0", 0x10000},   {"1.1", 0x10001}, {"1.2", 0x10002}, {"2.0", 0x20000},
        {"10.15", 0xA000F}, {"0.9", -501},    {"1.01", -501},   {"01.2", -501},
        {".1", -501},       {"1.", -501},     {"1.02", -501},   {"2.00", -501},
        {"1.2.3", -501},    {"1.a", -501},    {"", -501},       {"12", -501},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(quil_xml_version_value(text), value) << text;
}

}  // namespace
