#include "core/imaging/capability_matcher.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/imaging/json_utils.h"
#include "core/imaging/test_logger.h"

namespace vorna::imaging {
namespace {

using testing::LogLine;
using testing::LogRecord;
using testing::makeRecordingLogger;

const std::vector<std::string> kKeys{"ColorSpace", "BitDepth", "Subsampling", "Scale"};
const std::vector<std::string> kGroups{"Hardware", "Software"};

constexpr const char* kFlatLocal = R"({
  "ColorSpace": ["BT709"], "BitDepth": ["8BPP"], "Scale": ["Full"],
  "Subsampling": ["4:4:4", "4:2:0"]})";
constexpr const char* kFlatPeer420 = R"({
  "ColorSpace": ["BT709"], "BitDepth": ["8BPP"], "Scale": ["Full"],
  "Subsampling": ["4:2:0"]})";

struct MatcherFixture {
    std::shared_ptr<LogRecord> log = std::make_shared<LogRecord>();
    CapabilityMatcher matcher{makeRecordingLogger(log), kKeys, kGroups};
};

Json::Value negotiated(const CapabilityMatcher& m) {
    return parseJsonString(m.getNegotiatedCapabilities());
}

TEST(CapabilityMatcher, RequiresALogger) {
    try {
        CapabilityMatcher m(nullptr, kKeys, kGroups);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Capability Matcher requires a logger");
    }
}

TEST(CapabilityMatcher, FlatDocumentsNegotiateCommonValues) {
    MatcherFixture f;
    f.matcher.setLocalCapabilities(std::string(kFlatLocal));
    ASSERT_TRUE(f.matcher.match(kFlatPeer420));
    EXPECT_TRUE(f.matcher.isNegotiated());
    const Json::Value doc = negotiated(f.matcher);
    EXPECT_EQ(doc.size(), 4u);
    EXPECT_EQ(doc["Subsampling"], parseJsonString(R"(["4:2:0"])"));
    EXPECT_EQ(doc["ColorSpace"], parseJsonString(R"(["BT709"])"));
    EXPECT_TRUE(f.matcher.hasNegotiatedValue("Subsampling", "4:2:0"));
    EXPECT_FALSE(f.matcher.hasNegotiatedValue("Subsampling", "4:4:4"));
    EXPECT_TRUE(f.matcher.hasNegotiatedValue("Scale", "Full"));
    EXPECT_FALSE(f.matcher.hasNegotiatedValue("Missing", "Full")) << "a key nobody offered";
    EXPECT_TRUE(f.log->contains(
        "Capability match: this and peer codecs do not have distinct capability groups"));
    EXPECT_TRUE(f.log->contains(
        "vorna::imaging::CapabilityMatcher::match Successfully matched capabilities"));
}

// The peer's writer is not ours: any spelling of its document negotiates as the plain one.
TEST(CapabilityMatcher, EverySpellingOfThePeerDocumentNegotiatesAlike) {
    MatcherFixture plain;
    plain.matcher.setLocalCapabilities(std::string(kFlatLocal));
    ASSERT_TRUE(plain.matcher.match(kFlatPeer420));
    const char* spellings[] = {
        "\xEF\xBB\xBF{\"ColorSpace\":[\"BT709\"],\"BitDepth\":[\"8BPP\"],\"Scale\":[\"Full\"],"
        "\"Subsampling\":[\"4:2:0\"]}",
        "{\r\n\t\"Scale\" : [ \"Full\" ] ,\r\n\t\"Subsampling\"\t:\t[\"4:2:0\"],\r\n"
        "\t\"BitDepth\":[\"8BPP\"] , \"ColorSpace\" : [\"BT709\"]\r\n}\r\n",
        R"({"\u0043olorSpace":["BT\u0037\u00309"],"BitDepth":["8BPP"],"Scale":["Full"],)"
        R"("Subsampling":["4:2\u003a0"],"Other":{"x":[1.0e0,null,"\ud83d\ude00\/"]}})",
    };
    for (const char* peer : spellings) {
        SCOPED_TRACE(peer);
        MatcherFixture f;
        f.matcher.setLocalCapabilities(std::string(kFlatLocal));
        ASSERT_TRUE(f.matcher.match(peer));
        EXPECT_EQ(f.matcher.getNegotiatedCapabilities(), plain.matcher.getNegotiatedCapabilities());
        EXPECT_TRUE(f.matcher.checkPeerCompatibility(peer));
    }
}

TEST(CapabilityMatcher, ValuesComeOutSortedWhateverTheInputOrder) {
    MatcherFixture f;
    f.matcher.setLocalCapabilities(parseJsonString(
        R"({"ColorSpace":["BT709","BT601"],"BitDepth":["8BPP"],"Subsampling":["4:4:4","4:2:0","4:2:0"],"Scale":["Limited","Full"]})"));
    ASSERT_TRUE(f.matcher.match(
        R"({"ColorSpace":["BT601","BT709"],"BitDepth":["8BPP"],"Subsampling":["4:2:0","4:4:4"],"Scale":["Full","Limited"]})"));
    const Json::Value doc = negotiated(f.matcher);
    EXPECT_EQ(doc["Subsampling"], parseJsonString(R"(["4:2:0","4:4:4"])"));
    EXPECT_EQ(doc["ColorSpace"], parseJsonString(R"(["BT601","BT709"])"));
    EXPECT_EQ(doc["Scale"], parseJsonString(R"(["Full","Limited"])"));
}

TEST(CapabilityMatcher, MeaninglessValuesNeverMatch) {
    for (const char* value : {"*", "Supported", "Unsupported", ""}) {
        MatcherFixture f;
        Json::Value local = parseJsonString(kFlatPeer420);
        local["Scale"] = Json::Value(Json::arrayValue);
        local["Scale"].append(value);
        f.matcher.setLocalCapabilities(local);
        EXPECT_FALSE(f.matcher.match(writeJson(local))) << value;
        EXPECT_EQ(f.matcher.getNegotiatedCapabilities(), "{}");
        const auto* line =
            f.log->find("vorna::imaging::CapabilityMatcher::match Failed to match capabilities");
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->level, 2);
        EXPECT_TRUE(f.log->contains("#### Local capabilities:"));
        EXPECT_TRUE(f.log->contains("#### Peer capabilities:"));
    }
}

TEST(CapabilityMatcher, SingleStringIsNoValue) {
    MatcherFixture f;
    Json::Value local = parseJsonString(kFlatPeer420);
    local["Scale"] = "Full";
    f.matcher.setLocalCapabilities(local);
    EXPECT_FALSE(f.matcher.match(kFlatPeer420));
}

TEST(CapabilityMatcher, ObjectMemberValuesCount) {
    MatcherFixture f;
    Json::Value local = parseJsonString(kFlatPeer420);
    local["Scale"] = parseJsonString(R"({"a":"Full","b":7})");
    f.matcher.setLocalCapabilities(local);
    EXPECT_TRUE(f.matcher.match(kFlatPeer420));
}

TEST(CapabilityMatcher, GroupedLocalAgainstFlatPeerPrefersHardware) {
    MatcherFixture f;
    f.matcher.setLocalCapabilities(parseJsonString(R"({
      "Hardware": {"ColorSpace":["BT709"],"BitDepth":["8BPP"],"Subsampling":["4:2:0"],"Scale":["Limited"]},
      "Software": {"ColorSpace":["BT709"],"BitDepth":["8BPP"],"Subsampling":["4:4:4","4:2:0"],"Scale":["Full","Limited"]}})"));
    ASSERT_TRUE(f.matcher.match(
        R"({"ColorSpace":["BT709"],"BitDepth":["8BPP"],"Subsampling":["4:4:4","4:2:0"],"Scale":["Full","Limited"]})"));
    EXPECT_TRUE(f.log->contains(
        "Capability match: this codec has distinct capability groups, peer codec does not"));
    EXPECT_TRUE(f.matcher.hasNegotiatedValue("Scale", "Limited"));
    EXPECT_FALSE(f.matcher.hasNegotiatedValue("Scale", "Full"));  // Hardware won
}

TEST(CapabilityMatcher, GroupPairsAreTriedInPreferenceOrder) {
    MatcherFixture f;
    // Hardware-Hardware fails, Hardware-Software matches with 4:4:4.
    f.matcher.setLocalCapabilities(parseJsonString(R"({
      "Hardware": {"ColorSpace":["BT709"],"BitDepth":["8BPP"],"Subsampling":["4:4:4"],"Scale":["Full"]},
      "Software": {"ColorSpace":["BT709"],"BitDepth":["8BPP"],"Subsampling":["4:2:0"],"Scale":["Full"]}})"));
    ASSERT_TRUE(f.matcher.match(R"({
      "Hardware": {"ColorSpace":["BT709"],"BitDepth":["8BPP"],"Subsampling":["4:2:0"],"Scale":["Full"]},
      "Software": {"ColorSpace":["BT709"],"BitDepth":["8BPP"],"Subsampling":["4:4:4","4:2:0"],"Scale":["Full"]}})"));
    EXPECT_TRUE(
        f.log->contains("Capability match: this and peer codecs have distinct capability groups"));
    EXPECT_TRUE(f.matcher.hasNegotiatedValue("Subsampling", "4:4:4"));
    EXPECT_FALSE(f.matcher.hasNegotiatedValue("Subsampling", "4:2:0"));
}

TEST(CapabilityMatcher, FlatLocalAgainstGroupedPeerIsLogged) {
    MatcherFixture f;
    f.matcher.setLocalCapabilities(std::string(kFlatLocal));
    EXPECT_TRUE(f.matcher.match(std::string(R"({"Software":)") + kFlatPeer420 + "}"));
    EXPECT_TRUE(f.log->contains(
        "Capability match: peer codec has distinct capability groups, this codec does not"));
}

TEST(CapabilityMatcher, UnparsablePeerLeavesStateAlone) {
    MatcherFixture f;
    f.matcher.setLocalCapabilities(std::string(kFlatLocal));
    ASSERT_TRUE(f.matcher.match(kFlatPeer420));
    EXPECT_FALSE(f.matcher.match("{not json"));
    EXPECT_TRUE(f.matcher.isNegotiated());
    const auto* line = f.log->find("Parsing peer capabilities failed");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, 1);
    EXPECT_EQ(line->resultCode, -500);
}

TEST(CapabilityMatcher, ParsablePeerThatMatchesNothingDropsAnEarlierResult) {
    MatcherFixture f;
    f.matcher.setLocalCapabilities(std::string(kFlatLocal));
    ASSERT_TRUE(f.matcher.match(kFlatPeer420));
    EXPECT_FALSE(f.matcher.match(R"({"ColorSpace":["BT601"]})"));
    EXPECT_FALSE(f.matcher.isNegotiated());
    EXPECT_EQ(f.matcher.getNegotiatedCapabilities(), "{}");
    EXPECT_FALSE(f.matcher.hasNegotiatedValue("Scale", "Full"));
}

TEST(CapabilityMatcher, PeerTopLevelThatIsNoObjectFindsNothing) {
    MatcherFixture f;
    f.matcher.setLocalCapabilities(std::string(kFlatLocal));
    EXPECT_FALSE(f.matcher.match(R"(["ColorSpace"])"));
    EXPECT_FALSE(f.matcher.match(R"({"Hardware": 3})"));
    EXPECT_FALSE(f.matcher.match("42"));
}

TEST(CapabilityMatcher, OddlyShapedDocumentsNeverThrow) {
    const char* shapes[] = {
        "null",
        "[]",
        "[[1]]",
        "\"text\"",
        "true",
        "{}",
        R"({"Hardware":null})",
        R"({"Hardware":[{"ColorSpace":["BT709"]}]})",
        R"({"ColorSpace":{"x":{"y":1}}})",
        R"({"ColorSpace":[null,[],{},"BT709"],"Software":"flat"})",
    };
    for (const char* local : shapes) {
        for (const char* peer : shapes) {
            MatcherFixture f;
            f.matcher.setLocalCapabilities(std::string(local));
            EXPECT_NO_THROW(f.matcher.match(peer)) << local << " / " << peer;
            EXPECT_NO_THROW(f.matcher.checkPeerCompatibility(peer));
        }
    }
}

// Nesting deeper than the reader allows is a text that does not parse, whichever side sent it.
TEST(CapabilityMatcher, TooDeeplyNestedDocumentsAreUnparsable) {
    const std::string deep =
        "{\"ColorSpace\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
    MatcherFixture f;
    f.matcher.setLocalCapabilities(std::string(kFlatLocal));
    ASSERT_TRUE(f.matcher.match(kFlatPeer420));
    bool matched = true;
    EXPECT_NO_THROW(matched = f.matcher.match(deep));
    EXPECT_FALSE(matched);
    EXPECT_TRUE(f.matcher.isNegotiated());
    EXPECT_TRUE(f.log->contains("Parsing peer capabilities failed"));
    bool compatible = true;
    EXPECT_NO_THROW(compatible = f.matcher.checkPeerCompatibility(deep));
    EXPECT_FALSE(compatible);
    EXPECT_NO_THROW(f.matcher.setLocalCapabilities(deep));
    EXPECT_TRUE(f.log->contains("Parsing local capabilities failed"));
    EXPECT_EQ(f.matcher.getLocalCapabilities(), "null\n");
}

TEST(CapabilityMatcher, UnparsableLocalTextClearsTheDocument) {
    MatcherFixture f;
    f.matcher.setLocalCapabilities(std::string("{broken"));
    const auto* line = f.log->find("Parsing local capabilities failed");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->resultCode, -500);
    EXPECT_EQ(f.matcher.getLocalCapabilities(), "null\n");
    EXPECT_FALSE(f.matcher.match(kFlatPeer420));
}

TEST(CapabilityMatcher, EmptyKeyListAcceptsAnyPair) {
    auto log = std::make_shared<LogRecord>();
    CapabilityMatcher m(makeRecordingLogger(log), {}, kGroups);
    EXPECT_TRUE(m.match("{}"));
    EXPECT_EQ(negotiated(m), Json::Value(Json::objectValue));
}

TEST(CapabilityMatcher, NegotiationStateTransitions) {
    MatcherFixture f;
    EXPECT_EQ(f.matcher.getNegotiatedCapabilities(), "{}");
    EXPECT_FALSE(f.matcher.hasNegotiatedValue("Scale", "Full"));
    f.matcher.setLocalCapabilities(std::string(kFlatLocal));
    ASSERT_TRUE(f.matcher.match(kFlatPeer420));
    f.matcher.resetNegotiation();
    EXPECT_FALSE(f.matcher.isNegotiated());
    EXPECT_EQ(f.matcher.getNegotiatedCapabilities(), "{}");
    ASSERT_TRUE(f.matcher.match(kFlatPeer420));
    f.matcher.setLocalCapabilities(parseJsonString(kFlatLocal));
    EXPECT_FALSE(f.matcher.isNegotiated());
    ASSERT_TRUE(f.matcher.match(kFlatPeer420));
    f.matcher.setLocalCapabilities(std::string(kFlatLocal));  // the text form too
    EXPECT_FALSE(f.matcher.isNegotiated());
    EXPECT_EQ(f.matcher.getNegotiatedCapabilities(), "{}");
}

TEST(CapabilityMatcher, LocalCapabilitiesAreStyledText) {
    MatcherFixture f;
    f.matcher.setLocalCapabilities(parseJsonString(R"({"Scale":["Full"]})"));
    EXPECT_EQ(f.matcher.getLocalCapabilities(), "{\n   \"Scale\" : [ \"Full\" ]\n}\n");
}

// Every line of a negotiation, in order, with its level and result code: failures to parse at
// error level with code -500, the rest with the logger's own code.
TEST(CapabilityMatcher, EachLineHasItsLevelAndCode) {
    MatcherFixture f;
    f.matcher.setLocalCapabilities(std::string(kFlatLocal));
    ASSERT_TRUE(f.matcher.match(kFlatPeer420));
    ASSERT_TRUE(f.matcher.checkPeerCompatibility(kFlatPeer420));
    constexpr const char* kPeerWithout420 = R"({"ColorSpace":["BT601"]})";
    ASSERT_FALSE(f.matcher.match(kPeerWithout420));
    ASSERT_FALSE(f.matcher.match("not a document"));
    f.matcher.setLocalCapabilities(std::string("{"));

    const std::string kNoGroups =
        "Capability match: this and peer codecs do not have distinct capability groups";
    const std::vector<LogLine> expected = {
        {"Performing capability match", 3, 0},
        {kNoGroups, 3, 0},
        {"vorna::imaging::CapabilityMatcher::match Successfully matched capabilities", 3, 0},
        {"Checking peer codec capabilities for compatibility", 3, 0},
        {kNoGroups, 3, 0},
        {"Peer codec is compatible", 3, 0},
        {"Performing capability match", 3, 0},
        {kNoGroups, 3, 0},
        {"vorna::imaging::CapabilityMatcher::match Failed to match capabilities", 2, 0},
        {"#### Local capabilities:", 3, 0},
        {styledJson(parseJsonString(kFlatLocal)), 3, 0},
        {"#### Peer capabilities:", 3, 0},
        {styledJson(parseJsonString(kPeerWithout420)), 3, 0},
        {"Parsing peer capabilities failed", 1, -500},
        {"Parsing local capabilities failed", 1, -500},
    };
    EXPECT_EQ(f.log->snapshot(), expected);
}

// Below the debug level a failed match says only that it failed: neither document is written.
TEST(CapabilityMatcher, FailedMatchBelowTheDebugLevelWritesNoDocuments) {
    auto log = std::make_shared<LogRecord>();
    auto logger = makeRecordingLogger(log);
    logger->setThreshold(2);
    CapabilityMatcher matcher(std::move(logger), kKeys, kGroups);
    matcher.setLocalCapabilities(std::string(kFlatLocal));
    EXPECT_FALSE(matcher.match(R"({"ColorSpace":["BT601"]})"));
    const std::vector<LogLine> expected = {
        {"vorna::imaging::CapabilityMatcher::match Failed to match capabilities", 2, 0}};
    EXPECT_EQ(log->snapshot(), expected);
}

TEST(CapabilityMatcher, PeerCompatibilityAfterMatch) {
    MatcherFixture f;
    f.matcher.setLocalCapabilities(std::string(kFlatLocal));
    EXPECT_FALSE(f.matcher.checkPeerCompatibility(kFlatPeer420));  // not negotiated yet
    const auto* refused = f.log->find("Parsing peer capabilities failed");
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->level, 1);
    EXPECT_EQ(refused->resultCode, -500);
    EXPECT_FALSE(f.log->contains("Checking peer codec capabilities for compatibility"));
    ASSERT_TRUE(f.matcher.match(kFlatPeer420));
    EXPECT_TRUE(f.matcher.checkPeerCompatibility(kFlatPeer420));
    EXPECT_TRUE(f.log->contains("Checking peer codec capabilities for compatibility"));
    EXPECT_TRUE(f.log->contains("Peer codec is compatible"));
    EXPECT_FALSE(f.matcher.checkPeerCompatibility(
        R"({"ColorSpace":["BT709"],"BitDepth":["8BPP"],"Scale":["Full"],"Subsampling":["4:4:4"]})"));
    EXPECT_TRUE(f.log->contains("Peer codec is not compatible"));
    // A grouped restatement is compatible when one group offers everything.
    EXPECT_TRUE(f.matcher.checkPeerCompatibility(std::string(R"({"Hardware":{},"Software":)") +
                                                 kFlatLocal + "}"));
}

// --- JSON utilities ---

TEST(JsonUtils, ParseVariants) {
    Json::Value v;
    std::string errors;
    EXPECT_TRUE(parseJson(std::string(R"({"a":1})"), v));
    EXPECT_EQ(v["a"].asInt(), 1);
    EXPECT_FALSE(parseJson(std::string("{"), v, errors));
    EXPECT_FALSE(errors.empty());
    EXPECT_EQ(v["a"].asInt(), 1);  // a failed parse leaves the output alone
    const std::string text = "[1,2]";
    EXPECT_TRUE(parseJson(std::vector<char>(text.begin(), text.end()), v));
    EXPECT_EQ(v.size(), 2u);
    std::istringstream in(R"({"b":true})");
    EXPECT_TRUE(parseJsonStream(in, v));
    EXPECT_TRUE(v["b"].asBool());
    std::istringstream bad("{]");
    errors.clear();
    EXPECT_FALSE(parseJsonStream(bad, v, errors));
    EXPECT_FALSE(errors.empty());
}

// For a text ending in a carriage return, the reader's error position looks at the byte after
// it. A byte buffer's text is read as its own: a line feed in the vector's spare room, past its
// end, once moved the position to column 0 (and the byte past a full buffer was read).
TEST(JsonUtils, BytesPastTheEndOfABufferAreNotRead) {
    for (const std::string text : {"\r", "{\r", "[1,\r", "{\"a\":\r"}) {
        SCOPED_TRACE(::testing::PrintToString(text));
        std::vector<char> bytes(64, '\n');
        bytes.assign(text.begin(), text.end());  // the spare room keeps its line feeds
        ASSERT_GT(bytes.capacity(), bytes.size());
        Json::Value v;
        std::string fromText;
        std::string fromBytes;
        EXPECT_FALSE(parseJson(text, v, fromText));
        EXPECT_FALSE(parseJson(bytes, v, fromBytes));
        EXPECT_EQ(fromBytes, fromText);
    }
}

TEST(JsonUtils, ParseJsonStringThrowsWithReaderText) {
    try {
        parseJsonString("{\"a\":");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failure in parsing json typed string: ", 0), 0u);
        EXPECT_GT(std::string(e.what()).size(), 38u);
    }
}

TEST(JsonUtils, TooDeeplyNestedTextIsAParseFailure) {
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    Json::Value v(7);
    std::string errors;
    bool parsed = true;
    EXPECT_NO_THROW(parsed = parseJson(deep, v));
    EXPECT_FALSE(parsed);
    EXPECT_NO_THROW(parsed = parseJson(deep, v, errors));
    EXPECT_FALSE(parsed);
    EXPECT_FALSE(errors.empty());
    EXPECT_NO_THROW(parsed = parseJson(std::vector<char>(deep.begin(), deep.end()), v));
    EXPECT_FALSE(parsed);
    std::istringstream in(deep);
    EXPECT_NO_THROW(parsed = parseJsonStream(in, v));
    EXPECT_FALSE(parsed);
    EXPECT_EQ(v.asInt(), 7);  // left alone
    try {
        parseJsonString(deep);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failure in parsing json typed string: ", 0), 0u);
    }
    EXPECT_FALSE(isJsonText(deep));
}

TEST(JsonUtils, WriteUsesThreeSpaceIndent) {
    EXPECT_EQ(writeJson(parseJsonString(R"({"a":1})")), "{\n   \"a\" : 1\n}");
}

TEST(JsonUtils, IsJsonText) {
    struct Case {
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        {" [1, 2]\n", true},   {"{\"a\":1}", true}, {"\t{}\r\n", true}, {"{\"a\":1]", false},
        {"x{\"a\":1}", false}, {"{\"a\":}", false}, {"", false},        {"   ", false},
        {"42", false},         {"\"s\"", false},    {"[1]}", false},  // a bracket closed by a
                                                                      // brace, though the reader
                                                                      // stops at "]"
    };
    for (const auto& c : cases) EXPECT_EQ(isJsonText(c.text), c.expected) << '"' << c.text << '"';
}

// Each local group gets its turn: a first group that matches nothing leaves the choice to the
// next one.
TEST(CapabilityMatcher, LaterLocalGroupMatchesWhenTheFirstCannot) {
    MatcherFixture f;
    f.matcher.setLocalCapabilities(parseJsonString(R"({
      "Hardware": {"ColorSpace":["BT2020"],"BitDepth":["8BPP"],"Subsampling":["4:2:0"],"Scale":["Full"]},
      "Software": {"ColorSpace":["BT709"],"BitDepth":["8BPP"],"Subsampling":["4:2:0"],"Scale":["Full"]}})"));
    ASSERT_TRUE(f.matcher.match(kFlatPeer420));
    EXPECT_TRUE(f.matcher.hasNegotiatedValue("ColorSpace", "BT709"));
}

// A document with a group is its groups alone: capability keys beside the group are no group
// of their own, on either side.
TEST(CapabilityMatcher, KeysBesideTheOnlyGroupAreNoGroup) {
    const std::string lonelyGroup =
        std::string(R"({"Software":{"ColorSpace":["BT2020"]},)") + (kFlatLocal + 1);
    MatcherFixture local;
    local.matcher.setLocalCapabilities(lonelyGroup);
    EXPECT_FALSE(local.matcher.match(kFlatPeer420));
    MatcherFixture peer;
    peer.matcher.setLocalCapabilities(std::string(kFlatLocal));
    EXPECT_FALSE(peer.matcher.match(lonelyGroup));
}

// Compatible means offering every negotiated value: a peer that still matches, but with fewer
// values than were negotiated, is not.
TEST(CapabilityMatcher, PeerOfferingFewerThanTheNegotiatedValuesIsNotCompatible) {
    MatcherFixture f;
    f.matcher.setLocalCapabilities(std::string(kFlatLocal));
    ASSERT_TRUE(f.matcher.match(kFlatLocal));
    ASSERT_TRUE(f.matcher.hasNegotiatedValue("Subsampling", "4:4:4"));
    ASSERT_TRUE(f.matcher.hasNegotiatedValue("Subsampling", "4:2:0"));
    EXPECT_FALSE(f.matcher.checkPeerCompatibility(kFlatPeer420));
    EXPECT_TRUE(f.matcher.checkPeerCompatibility(kFlatLocal));
}

}  // namespace
}  // namespace vorna::imaging
