// The VERSION and FAIL readers, the VERSION check against the session tag and the version rule.
#include "core/transport/sig_stanzas.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/transport/sig_stanzas_testing.h"
#include "testing/support/allocation_failure_control.h"
#include "testing/support/constant_time_compares.h"

namespace {

using namespace vorna::stanzas::testing;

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
        // Past 32 bits a code is refused, not read as its low bits (here 7).
        {"<VORNA><FAIL code=\"4294967303\"/></VORNA>", -600, 0, "", 0},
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
