// The target locator: the gateway list, provider order, latency order, exclusive groups,
// the grace period after the first reachable gateway, the direct bypass (tokens made by
// PyJWT) and its "disable after failure", with a scripted network; and one run against
// nginx.
#include "core/transport/target_locator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <system_error>

#include "core/runtime/rtos_clock.h"
#include "core/transport/gateway_test_logger.h"
#include "core/transport/null_http_client_testing.h"
#include "core/transport/token_claims.h"
#include "testing/support/child_process.h"
#include "testing/support/eventually.h"
#include "testing/support/freed_blocks_watch.h"
#include "testing/support/gateway_nginx.h"
#include "testing/support/scoped_env.h"
#include "testing/support/thread_limit.h"

namespace vorna::transport {
namespace {

using namespace std::chrono_literals;
using testing::BookLogger;
using testing::LogBook;
using testing::LoggedLine;

// ---- the gateway list -------------------------------------------------------------------

XmlElement element(std::string name, std::string text = {},
                   std::vector<std::pair<std::string, std::string>> attributes = {},
                   std::vector<XmlElement> children = {}) {
    return XmlElement{std::move(name), std::move(text), std::move(attributes), std::move(children)};
}

XmlElement gatewayElement(const std::string& host, const std::string& group,
                          std::vector<XmlElement> more = {}) {
    std::vector<XmlElement> children = {element("hostname", host), element("port", "443")};
    if (!group.empty()) children.push_back(element("group", group));
    for (XmlElement& e : more) children.push_back(std::move(e));
    return element("gateway", {}, {}, std::move(children));
}

struct GroupShape {
    std::string id;
    bool exclusive;
    std::vector<std::string> hosts;
    bool operator==(const GroupShape&) const = default;
};

std::vector<GroupShape> shape(const std::vector<GatewayGroup>& groups) {
    std::vector<GroupShape> out;
    for (const GatewayGroup& g : groups) {
        GroupShape s{g.id, g.exclusive, {}};
        for (const auto& gw : g.gateways) s.hosts.push_back(gw.host());
        out.push_back(s);
    }
    return out;
}

TEST(GatewayList, GroupsInDeclarationOrderWithUnassignedLast) {
    const XmlElement gateways = element(
        "gateways", {}, {},
        {element("grouping", {}, {},
                 {element("group", {}, {{"id", "b"}, {"exclusive", "true"}}),
                  element("group", {}, {{"id", "unused"}}),
                  element("group", {}, {{"id", "a"}, {"exclusive", "True"}}),
                  element("group", {}, {{"id", "b"}, {"exclusive", "false"}}),
                  element("group", {}, {{"exclusive", "true"}}),
                  element("group", {}, {{"id", "c"}, {"exclusive", "1"}})}),
         element("grouping", {}, {}, {element("group", {}, {{"id", "late"}})}),
         gatewayElement("g1", "a"), gatewayElement("g2", ""), gatewayElement("g3", "b"),
         gatewayElement("g4", "c"), gatewayElement("g5", "late"), gatewayElement("g1", "b")});
    const std::vector<GroupShape> expected = {
        {"b", true, {"g3", "g1"}},     {"a", false, {"g1"}},    {"c", false, {"g4"}},
        {"unassigned", false, {"g2"}}, {"late", false, {"g5"}},
    };
    EXPECT_EQ(shape(parseGatewayList(&gateways, false)), expected);
    EXPECT_TRUE(parseGatewayList(nullptr, false).empty());
    const XmlElement empty = element("gateways");
    EXPECT_TRUE(parseGatewayList(&empty, true).empty());
}

TEST(GatewayList, DuplicateHostsAreKeptOnlyWhenAsked) {
    XmlElement byAddress =
        element("gateway", {}, {}, {element("ip-address", "10.0.0.1"), element("port", "1")});
    const XmlElement gateways = element("gateways", {}, {},
                                        {gatewayElement("same", "a"), gatewayElement("same", "a"),
                                         byAddress, byAddress, gatewayElement("same", "b")});
    EXPECT_EQ(shape(parseGatewayList(&gateways, true)),
              (std::vector<GroupShape>{{"a", false, {"same", "same"}},
                                       {"unassigned", false, {"10.0.0.1", "10.0.0.1"}},
                                       {"b", false, {"same"}}}));
    EXPECT_EQ(
        shape(parseGatewayList(&gateways, false)),
        (std::vector<GroupShape>{
            {"a", false, {"same"}}, {"unassigned", false, {"10.0.0.1"}}, {"b", false, {"same"}}}));
}

// A broker's list may hold thousands of gateways: each is checked against the hosts its group
// holds already without a copy of every host before it. Host names too long to be kept in the
// string object itself leave a freed block behind each copy.
TEST(GatewayList, ALongListIsCheckedForDuplicatesInOnePass) {
    constexpr int kGateways = 400;
    std::vector<XmlElement> children;
    for (int i = 0; i < kGateways; ++i) {
        children.push_back(
            gatewayElement("gateway-host-" + std::to_string(i) + ".example.net", ""));
    }
    children.push_back(gatewayElement("gateway-host-7.example.net", ""));
    const XmlElement gateways = element("gateways", {}, {}, std::move(children));
    vorna::testing::FreedSecretWatch watch("gateway-host-");
    const std::vector<GatewayGroup> groups = parseGatewayList(&gateways, false);
    EXPECT_LE(watch.stop(), 4 * kGateways);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].gateways.size(), static_cast<size_t>(kGateways));
}

TEST(GatewayList, ReadsEachGatewaysFields) {
    const std::pair<const char*, int32_t> latencies[] = {
        {"25", 25},
        {"  42ms", 42},
        {"-7", -7},
        {"abc", 65536},
        {"", 65536},
        {"2147483647", 2147483647},
        {"2147483648", 65536},
        {"-2147483649", 65536},
        {"+9", 9},
    };
    for (const auto& [text, value] : latencies) {
        const XmlElement gateways =
            element("gateways", {}, {},
                    {element("gateway", {}, {},
                             {element("ip-address", "fd00::2"), element("port", "60443"),
                              element("connect-token", "tok"), element("connect-tag", "tag"),
                              element("latency", text), element("latency", "1")})});
        const auto groups = parseGatewayList(&gateways, false);
        ASSERT_EQ(groups.size(), 1u);
        const TargetConnectionParameters& g = groups[0].gateways.at(0);
        EXPECT_EQ(g.latencyOffset, value) << text;
        EXPECT_EQ(g.url(), "https://[fd00::2]:60443");
        EXPECT_EQ(g.connectToken, "tok");
        EXPECT_EQ(g.connectTag, "tag");
        EXPECT_EQ(g.group, "unassigned");
        EXPECT_EQ(g.gatewayEndpoint.mode, kConnectionRelay);
        EXPECT_FALSE(g.sessionEndpoint);
    }
}

// ---- tokens -------------------------------------------------------------------------------

std::string pyJwt(const std::string& claimsPython) {
    const auto result =
        vorna::testing::runCommand("/usr/bin/python3 -c 'import jwt; print(jwt.encode(" +
                                   claimsPython + ", \"secret\", algorithm=\"HS256\"))'");
    EXPECT_EQ(result.status, 0) << result.output;
    std::string token = result.output;
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    return token;
}

TEST(DirectToken, ReadsTheClaimsOfAPyJwtToken) {
    const DirectTokenClaims claims = readDirectTokenClaims(
        pyJwt(R"({"ip": "10.9.8.7", "port": "4173", "ctag": "t\u00e9g", "x": 1})"));
    EXPECT_EQ(claims.ip, "10.9.8.7");
    EXPECT_EQ(claims.port, "4173");
    EXPECT_EQ(claims.ctag, "t\xC3\xA9g");
    const DirectTokenClaims none = readDirectTokenClaims(pyJwt(R"({"sub": "a"})"));
    EXPECT_EQ(none.ip, "");
    EXPECT_EQ(none.ctag, "");
    EXPECT_THROW(readDirectTokenClaims(pyJwt(R"({"ip": "1.2.3.4", "port": 4172})")), TokenError);
}

// The two characters in which base64url differs from base64 ("-" and "_") decode as "+" and
// "/" would: claims whose bytes encode to them read whole.
TEST(DirectToken, ReadsTheCharactersProperToBase64Url) {
    const std::string ctag = "~~~?>?>>>~?>?~>";
    const std::string token = pyJwt(R"({"ctag": ")" + ctag + R"(", "ip": "1"})");
    const std::string payload = token.substr(0, token.rfind('.'));
    ASSERT_NE(payload.find('-'), std::string::npos) << token;
    ASSERT_NE(payload.find('_'), std::string::npos) << token;
    const DirectTokenClaims claims = readDirectTokenClaims(token);
    EXPECT_EQ(claims.ctag, ctag);
    EXPECT_EQ(claims.ip, "1");
}

TEST(DirectToken, RejectsWhatDoesNotDecode) {
    const std::string good = pyJwt(R"({"ip": "1"})");
    const std::string payload = good.substr(good.find('.') + 1);
    for (const std::string& token :
         {std::string(""), std::string("a.b"), good + ".x", std::string("e30.e3.x"),
          std::string("e30.W10.x") /* payload [] */, std::string("e30.!!!!.x"),
          std::string("e30.e30=.x"), std::string("e30.eyJpcCI6.x") /* cut JSON */}) {
        EXPECT_THROW(readDirectTokenClaims(token), TokenError) << token;
    }
    EXPECT_NO_THROW(readDirectTokenClaims("e30.e30.")) << "{} payload, empty signature";
}

// The header is decoded as the payload is: a part one character past a whole group, a byte
// outside the alphabet, or the "+" and "/" of plain base64 refuse the token.
TEST(DirectToken, RejectsAHeaderOrPayloadOutsideBase64Url) {
    for (const char* token : {"a.e30.x", "e30a1.e30.x", "e3!.e30.x", "e3+.e30.x",
                              // {"c":"~~~?>?>>>~?>?~>"} in plain base64
                              "e30.eyJjIjoifn5+Pz4/Pj4+fj8+P34+In0.x"}) {
        EXPECT_THROW(readDirectTokenClaims(token), TokenError) << token;
    }
}

// The unused low bits of a part's last character are not data: "e31" decodes to "{}" as it
// does in Python's base64.urlsafe_b64decode("e31=").
TEST(DirectToken, IgnoresTheUnusedBitsOfTheLastCharacter) {
    EXPECT_NO_THROW(readDirectTokenClaims("e30.e31.x"));
    EXPECT_EQ(readDirectTokenClaims("e30.eyJpcCI6IjEifR.x").ip, "1");  // ...fQ with bits set
}

TEST(DirectToken, RejectsAClaimOfAnyTypeButString) {
    for (const char* value : {"True", "None", "[\"1\"]", "{\"a\": \"1\"}", "1.5"}) {
        for (const char* name : {"ip", "port", "ctag"}) {
            const std::string claims = std::string("{\"") + name + "\": " + value + "}";
            EXPECT_THROW(readDirectTokenClaims(pyJwt(claims)), TokenError) << claims;
        }
    }
}

// A token is at most 64 KiB of text; the signature, never decoded, fills it out here.
TEST(DirectToken, ReadsATokenUpTo64KiB) {
    const std::string head = "e30.eyJpcCI6IjEifQ.";
    const std::string full = head + std::string(64 * 1024 - head.size(), 'A');
    EXPECT_EQ(readDirectTokenClaims(full).ip, "1");
    EXPECT_THROW(readDirectTokenClaims(full + "A"), TokenError);
}

// ---- a scripted network ------------------------------------------------------------------

// Gateways by host: reachable or not, their latency, whether they admit; a held gateway's
// connect waits until the test releases it.
class ScriptedNetwork final : public IGatewayNetwork {
public:
    struct Gateway {
        bool reachable = true;
        int64_t latency = 0;
        bool admits = false;
        bool throws = false;
        bool held = false;
        int32_t status = 200;  // of an admitting answer
        bool connectThrows = false;
    };

    void add(const std::string& host, Gateway g) { gateways_[host] = g; }
    void release(const std::string& host) {
        std::lock_guard lock(mutex_);
        gateways_[host].held = false;
        changed_.notify_all();
    }
    void releaseAll() {
        std::lock_guard lock(mutex_);
        for (auto& [host, gateway] : gateways_) gateway.held = false;
        changed_.notify_all();
    }
    std::vector<std::string> connects() {
        std::lock_guard lock(mutex_);
        return connects_;
    }
    std::vector<int64_t> timeouts() {
        std::lock_guard lock(mutex_);
        return timeouts_;
    }
    std::vector<std::string> admissions() {
        std::lock_guard lock(mutex_);
        return admissions_;
    }

    std::shared_ptr<IHttpClient> connect(const TargetConnectionParameters& target,
                                         int64_t timeoutMs, LocatingRun&) override {
        std::unique_lock lock(mutex_);
        connects_.push_back(target.host());
        timeouts_.push_back(timeoutMs);
        changed_.wait(lock, [&] { return !gateways_[target.host()].held; });
        if (gateways_[target.host()].connectThrows) throw std::runtime_error("resolver gone");
        return gateways_[target.host()].reachable ? std::make_shared<NullHttpClient>() : nullptr;
    }
    int64_t measureLatency(IHttpClient&, const TargetConnectionParameters& target,
                           logging::LoggerBase&) override {
        std::lock_guard lock(mutex_);
        return gateways_[target.host()].latency;
    }
    AddConnectionResult addConnection(IHttpClient&, const TargetConnectionParameters& target,
                                      logging::LoggerBase&) override {
        std::lock_guard lock(mutex_);
        admissions_.push_back(target.host());
        const Gateway& g = gateways_[target.host()];
        if (g.throws) throw std::runtime_error("Failed to read HTTP response: reset");
        if (!g.admits) return {409, std::nullopt};
        // The answer's mode is not the target's: an admitted gateway target is relayed.
        return {g.status, TargetEndpoint{"10.0.0.99", "session." + target.host(), "4172", "r",
                                         kConnectionDirect}};
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Gateway> gateways_;
    std::vector<std::string> connects_;
    std::vector<int64_t> timeouts_;
    std::vector<std::string> admissions_;
};

TargetConnectionParameters gatewayTo(const std::string& host, const std::string& group,
                                     int32_t offset = 0) {
    TargetConnectionParameters target;
    target.gatewayEndpoint.hostname = host;
    target.gatewayEndpoint.port = "443";
    target.group = group;
    target.latencyOffset = offset;
    target.connectToken = "token-of-" + host;
    return target;
}

class Locator : public ::testing::Test {
protected:
    std::unique_ptr<TargetLocator> build(std::vector<GatewayGroup> groups, bool asynchronous,
                                         bool directBypass = false) {
        TargetLocatorBuilder builder(network);
        builder.setAsynchronous(asynchronous);
        builder.setDirectBypass(directBypass);
        builder.setLogger(std::make_unique<BookLogger>(book));
        return builder.createTargetLocator(std::move(groups));
    }
    std::vector<GatewayGroup> aNonExclusiveBExclusive() {
        network->add("a80", {true, 80, false});
        network->add("a30", {true, 30, false});
        network->add("b50", {true, 50, false});
        return {{"A", false, {gatewayTo("a80", "A"), gatewayTo("a30", "A")}},
                {"B", true, {gatewayTo("b50", "B")}}};
    }

    std::shared_ptr<ScriptedNetwork> network = std::make_shared<ScriptedNetwork>();
    std::shared_ptr<LogBook> book = std::make_shared<LogBook>();
};

TEST_F(Locator, CandidatesOfAllWalkedGroupsAreTriedInLatencyOrder) {
    // Probing all at once, group A offers both gateways; one after the other, it stops at
    // the first reachable one.
    const std::pair<bool, std::vector<std::string>> cases[] = {
        {true, {"a30", "b50", "a80"}},
        {false, {"b50", "a80"}},
    };
    for (const auto& [asynchronous, order] : cases) {
        SCOPED_TRACE(asynchronous);
        network = std::make_shared<ScriptedNetwork>();
        book = std::make_shared<LogBook>();
        auto locator = build(aNonExclusiveBExclusive(), asynchronous);
        EXPECT_FALSE(locator->run());
        EXPECT_EQ(network->admissions(), order);
        EXPECT_EQ(book->count("Target failed on add-connection"), order.size());
    }
    EXPECT_TRUE(
        book->contains("Ordered results: https://b50:443/add-connection:50, "
                       "https://a80:443/add-connection:80, "));
    EXPECT_TRUE(book->contains("Checking next provider since this provider is not exclusive"));
}

TEST_F(Locator, TheFirstAdmittingCandidateIsTheResult) {
    auto groups = aNonExclusiveBExclusive();
    network->add("b50", {true, 50, true});
    network->add("a30", {true, 30, false, true});
    auto locator = build(std::move(groups), true);
    const auto result = locator->run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->host(), "b50");
    EXPECT_EQ(result->sessionEndpoint,
              (TargetEndpoint{"10.0.0.99", "session.b50", "4172", "r", kConnectionRelay}));
    EXPECT_EQ(network->admissions(), (std::vector<std::string>{"a30", "b50"}));
    const auto errors = book->starting("Error sending add-connection: ");
    EXPECT_EQ(errors, std::vector<std::string>{
                          "Error sending add-connection: Failed to read HTTP response: reset"});
    EXPECT_TRUE(book->contains("Target https://b50:443/add-connection is valid and selected"));
}

// The measured latency plus the gateway's offset orders the candidates.
TEST_F(Locator, EachGatewaysLatencyOffsetCountsInTheOrder) {
    network->add("near", {true, 10, false});
    network->add("far", {true, 90, false});
    auto locator =
        build({{"A", false, {gatewayTo("near", "A", 100), gatewayTo("far", "A", -50)}}}, true);
    EXPECT_FALSE(locator->run());
    EXPECT_EQ(network->admissions(), (std::vector<std::string>{"far", "near"}));
    EXPECT_TRUE(
        book->contains("Ordered results: https://far:443/add-connection:40, "
                       "https://near:443/add-connection:110, "));
}

// An endpoint counts only in an answer of status 200.
TEST_F(Locator, AnEndpointInAnAnswerOtherThan200IsNoAdmission) {
    network->add("odd", {true, 10, true, false, false, 201});
    network->add("ok", {true, 20, true});
    auto locator = build({{"A", false, {gatewayTo("odd", "A"), gatewayTo("ok", "A")}}}, true);
    const auto result = locator->run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->host(), "ok");
    EXPECT_EQ(network->admissions(), (std::vector<std::string>{"odd", "ok"}));
}

// The direct bypass takes its token from the first gateway: without one there is no bypass,
// and the empty group is no provider either.
TEST_F(Locator, ADirectBypassWithAnEmptyFirstGroupIsLeftOut) {
    auto locator = build({{"A", false, {}}}, true, true);
    EXPECT_FALSE(locator->run());
    EXPECT_TRUE(network->connects().empty());
    const auto refused = book->starting("Failed to create target provider[");
    EXPECT_EQ(refused, std::vector<std::string>{"Failed to create target provider["
                                                "SessionGatewayListProvider]: Gateway list must "
                                                "not be empty"});
    for (const LoggedLine& line : book->copy()) {
        if (line.text.rfind("Failed to create target provider[", 0) != 0) continue;
        EXPECT_EQ(line.level, 1);
        EXPECT_EQ(line.code, -500);
    }
}

// A probe that fails with an exception logs it as an error and offers no target; the walk goes
// on to the next gateway.
TEST_F(Locator, AProbeThatThrowsOffersNoTarget) {
    ScriptedNetwork::Gateway broken;
    broken.connectThrows = true;
    network->add("broken", broken);
    network->add("fine", {true, 4, true});
    for (const bool asynchronous : {false, true}) {
        SCOPED_TRACE(asynchronous);
        book = std::make_shared<LogBook>();
        auto locator =
            build({{"G", true, {gatewayTo("broken", "G"), gatewayTo("fine", "G")}}}, asynchronous);
        const auto result = locator->run();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->host(), "fine");
        locator.reset();  // waits for a launched probe that is still logging
        std::vector<LoggedLine> errors;
        for (const LoggedLine& line : book->copy()) {
            if (line.level != 2) errors.push_back(line);
        }
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].text,
                  "Encountered error while attempting to find next available session gateway: "
                  "resolver gone");
        EXPECT_EQ(errors[0].level, 1);
        EXPECT_EQ(errors[0].code, -500);
        EXPECT_TRUE(book->contains("Ordered results: https://fine:443/add-connection:4, "));
    }
}

TEST_F(Locator, AnExclusiveGroupWithAReachableGatewayEndsTheWalk) {
    network->add("x1", {false});
    network->add("x2", {true, 5, true});
    network->add("x3", {true, 1, true});
    network->add("later", {true, 0, true});
    auto locator =
        build({{"X", true, {gatewayTo("x1", "X"), gatewayTo("x2", "X"), gatewayTo("x3", "X")}},
               {"Y", false, {gatewayTo("later", "Y")}}},
              false);
    const auto result = locator->run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->host(), "x2");
    // Deferred probes stop at the first reachable gateway; group Y is never probed.
    EXPECT_EQ(network->connects(), (std::vector<std::string>{"x1", "x2"}));
    EXPECT_EQ(network->timeouts(), (std::vector<int64_t>{7000, 7000}));
    EXPECT_TRUE(book->contains("This group is exclusive so ending target result search"));
    EXPECT_TRUE(book->contains("Connection attempt to https://x1:443/add-connection failed"));
}

TEST_F(Locator, AProviderWithoutReachableGatewaysPassesToTheNext) {
    network->add("down", {false});
    network->add("up", {true, 3, true});
    auto locator =
        build({{"X", true, {gatewayTo("down", "X")}}, {"Y", false, {gatewayTo("up", "Y")}}}, false);
    const auto result = locator->run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->host(), "up");
    EXPECT_EQ(network->timeouts(), (std::vector<int64_t>{7000, 500}));
    EXPECT_TRUE(book->contains("Provider SessionGatewayListProvider[X] has 0 available targets"));
    EXPECT_TRUE(book->contains("Checking next provider since this one had no valid targets"));
}

// One run probing one gateway after another logs each step of the walk, in order, as
// information; an IPv6 gateway without a host name is named by its bracketed address.
TEST_F(Locator, ARunLogsEachStepOfTheWalkInOrder) {
    network->add("10.7.7.4", {false});
    network->add("[fd00::5]", {false});
    network->add("up", {true, 5, false});
    network->add("h1", {true, 7, true});
    TargetConnectionParameters v6;
    v6.gatewayEndpoint.ipAddress = "fd00::5";
    v6.gatewayEndpoint.port = "443";
    v6.group = "G";
    v6.connectToken = pyJwt(R"({"ip": "10.7.7.4", "port": "4172"})");
    auto locator =
        build({{"G", false, {v6, gatewayTo("up", "G")}}, {"H", false, {gatewayTo("h1", "H")}}},
              false, true);
    const auto result = locator->run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->host(), "h1");
    std::vector<LoggedLine> lines = book->copy();
    ASSERT_FALSE(lines.empty());
    const LoggedLine last = lines.back();
    lines.pop_back();
    EXPECT_EQ(last.text.rfind("TargetLocator checked all targets in ", 0), 0u) << last.text;
    EXPECT_EQ(last.text.substr(last.text.size() - 2), "ms");
    const std::vector<std::string> expected = {
        "Target Locator created with providers: DirectConnectionProvider "
        "SessionGatewayListProvider[G] SessionGatewayListProvider[H] ",
        "Attempting Direct Connect[bypass] for https://10.7.7.4:60443",
        "Direct Connect[bypass] failed, disabling future attempts",
        "Provider DirectConnectionProvider has 0 available targets",
        "Checking next provider since this one had no valid targets",
        "Attempting gateway connection to : https://[fd00::5]:443/add-connection",
        "Connection attempt to https://[fd00::5]:443/add-connection failed",
        "Attempting gateway connection to : https://up:443/add-connection",
        "Connection to https://up:443/add-connection was successful",
        "Provider SessionGatewayListProvider[G] has 1 available targets",
        "Checking next provider since this provider is not exclusive",
        "Attempting gateway connection to : https://h1:443/add-connection",
        "Connection to https://h1:443/add-connection was successful",
        "Provider SessionGatewayListProvider[H] has 1 available targets",
        "Checking next provider since this provider is not exclusive",
        "Ordered results: https://up:443/add-connection:5, https://h1:443/add-connection:7, ",
        "Sending add-connection to https://up:443/add-connection",
        "Target failed on add-connection",
        "Sending add-connection to https://h1:443/add-connection",
        "Target https://h1:443/add-connection is valid and selected",
    };
    std::vector<std::string> texts;
    for (const LoggedLine& line : lines) {
        texts.push_back(line.text);
        EXPECT_EQ(line.level, 2) << line.text;
        EXPECT_EQ(line.code, 0) << line.text;
    }
    EXPECT_EQ(texts, expected);
}

// ---- the grace period, on the test clock ---------------------------------------------------

class LocatorOnTestClock : public Locator {
protected:
    void SetUp() override { quil_rtos_test_clock_install(nullptr); }
    void TearDown() override { quil_rtos_test_clock_reset(); }

    // Lets every held connect go when a test ends early, so a failed step fails the test
    // instead of leaving the run waiting for its probes.
    struct ReleaseHeldOnExit {
        ScriptedNetwork& network;
        ~ReleaseHeldOnExit() { network.releaseAll(); }
    };

    // The collector polls on the test clock, and a poll that began after the clock moved
    // waits for the next move: so the clock moves in 10 ms steps until the run has decided,
    // by at most `limitMs`.
    template <typename Result>
    static bool stepClockUntilDone(std::future<Result>& run, int64_t limitMs) {
        for (int64_t moved = 0; moved < limitMs; moved += 10) {
            if (run.wait_for(20ms) == std::future_status::ready) return true;
            quil_rtos_test_clock_advance(10);
        }
        return run.wait_for(10s) == std::future_status::ready;
    }
};

TEST_F(LocatorOnTestClock, GatewaysThatAnswerWithin200msOfTheFirstAreCandidatesToo) {
    network->add("first", {true, 100, false, false, true});
    network->add("grace", {true, 10, true, false, true});
    network->add("late", {true, 1, true, false, true});
    auto provider = std::make_unique<SessionGatewayListProvider>(
        GatewayGroup{
            "G", false, {gatewayTo("first", "G"), gatewayTo("grace", "G"), gatewayTo("late", "G")}},
        true, std::make_unique<BookLogger>(book), network);
    SessionGatewayListProvider* probes = provider.get();
    std::vector<std::unique_ptr<ITargetProvider>> providers;
    providers.push_back(std::move(provider));
    TargetLocator locator(std::make_unique<BookLogger>(book), std::move(providers));

    auto run = std::async(std::launch::async, [&] { return locator.run(); });
    const ReleaseHeldOnExit releaseHeld{*network};  // ends before the run is waited for
    ASSERT_TRUE(vorna::testing::eventually([&] { return network->connects().size() == 3; }));
    network->release("first");
    // The first answer ends the poll waits (50 ms each); the step lands in the grace wait.
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_wait_with(200, 5000));
    quil_rtos_test_clock_advance(150);
    network->release("grace");
    ASSERT_TRUE(vorna::testing::eventually([&] { return probes->finishedProbes() == 2; }));
    // "late" is still held: once the grace after the first answer is over, the run decides
    // between the two that answered, however far past the grace the clock has moved.
    const bool decided = stepClockUntilDone(run, 1000);
    network->release("late");
    ASSERT_TRUE(decided);
    const auto result = run.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->host(), "grace");
    EXPECT_EQ(network->admissions(), std::vector<std::string>{"grace"});
    EXPECT_TRUE(book->contains("Provider SessionGatewayListProvider[G] has 2 available targets"));
}

TEST_F(LocatorOnTestClock, WithoutAReachableGatewayTheCollectorWaitsForEveryProbe) {
    network->add("slow", {false, 0, false, false, true});
    network->add("slower", {true, 4, true, false, true});
    auto locator = build({{"G", false, {gatewayTo("slow", "G"), gatewayTo("slower", "G")}}}, true);
    auto run = std::async(std::launch::async, [&] { return locator->run(); });
    const ReleaseHeldOnExit releaseHeld{*network};  // ends before the run is waited for
    ASSERT_TRUE(vorna::testing::eventually([&] { return network->connects().size() == 2; }));
    network->release("slow");
    // The collector has begun: it is parked in its poll wait, before or after taking "slow".
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_wait_with(50, 5000));
    quil_rtos_test_clock_advance(5000);  // no time limit before the first reachable one
    EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout);
    network->release("slower");
    ASSERT_TRUE(stepClockUntilDone(run, 1000));
    const auto result = run.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->host(), "slower");
}

// ---- the direct bypass --------------------------------------------------------------------

TEST_F(Locator, DirectBypassToAReachableHostIsTheOnlyCandidate) {
    auto groups = aNonExclusiveBExclusive();
    network->add("a30", {true, 30, true});
    groups[0].gateways[1].connectToken = "not used";
    groups[0].gateways[0].connectToken =
        pyJwt(R"({"ip": "10.7.7.7", "port": "4172", "ctag": "direct-tag"})");
    network->add("10.7.7.7", {true, 900, false});
    auto locator = build(std::move(groups), true, true);
    const auto result = locator->run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->url(), "https://10.7.7.7:60443");
    EXPECT_EQ(result->sessionEndpoint,
              (TargetEndpoint{"10.7.7.7", "", "4172", "", kConnectionDirect}));
    EXPECT_EQ(result->connectTag, "direct-tag");
    EXPECT_TRUE(network->admissions().empty());
    EXPECT_TRUE(book->contains("Ordered results: https://10.7.7.7:60443:66436, "));
    EXPECT_TRUE(book->contains("Direct Connect[bypass] successful"));
}

TEST_F(Locator, AFailedDirectBypassIsNotTriedAgain) {
    auto groups = aNonExclusiveBExclusive();
    network->add("b50", {true, 50, true});
    groups[0].gateways[0].connectToken = pyJwt(R"({"ip": "10.7.7.8", "port": "4172"})");
    network->add("10.7.7.8", {false});
    auto locator = build(std::move(groups), false, true);
    for (int run = 0; run < 2; ++run) {
        const auto result = locator->run();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->host(), "b50");
    }
    EXPECT_EQ(book->count("Direct Connect[bypass] failed, disabling future attempts"), 1u);
    EXPECT_EQ(book->count("Previous direct connect had failed, skipping retry"), 1u);
    const auto connects = network->connects();
    EXPECT_EQ(std::count(connects.begin(), connects.end(), "10.7.7.8"), 1);
}

TEST_F(Locator, ABadTokenLeavesTheLocatorWithoutTheDirectProvider) {
    auto groups = aNonExclusiveBExclusive();
    groups[0].gateways[0].connectToken = "not-a-token";
    auto locator = build(std::move(groups), false, true);
    EXPECT_EQ(book->starting("Failed to create target provider[DirectConnectionProvider]: ").size(),
              1u);
    EXPECT_TRUE(
        book->contains("Target Locator created with providers: "
                       "SessionGatewayListProvider[A] SessionGatewayListProvider[B] "));
}

TEST_F(Locator, AGatewayGroupNamedLikeTheDirectBypassIsIgnored) {
    network->add("10.7.7.9", {true, 5});
    network->add("hidden", {true, 1, true});
    GatewayGroup group{"direct_bypass", false, {gatewayTo("hidden", "direct_bypass")}};
    group.gateways[0].connectToken = pyJwt(R"({"ip": "10.7.7.9", "port": "1"})");
    auto locator = build({group}, false, true);
    const auto result = locator->run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->sessionEndpoint->mode, kConnectionDirect);
    const auto connects = network->connects();
    EXPECT_EQ(std::count(connects.begin(), connects.end(), "hidden"), 0);
}

TEST_F(Locator, AProbeThatComesToItsTagAfterTheRunLeavesTheTagAlone) {
    // Every gateway probe is held as it starts; the direct bypass ends the run meanwhile.
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        int arrived = 0;
        bool released = false;
    } hold;
    targetLocatorTestSetProbeHook(
        [](void* context, const std::string&) {
            auto& h = *static_cast<Hold*>(context);
            std::unique_lock lock(h.mutex);
            ++h.arrived;
            h.changed.notify_all();
            h.changed.wait(lock, [&] { return h.released; });
        },
        &hold);
    auto bound = std::make_shared<std::vector<std::string>>();
    auto boundMutex = std::make_shared<std::mutex>();
    auto https = makeGatewayNetwork(
        [=](const std::string& tag) {
            std::lock_guard lock(*boundMutex);
            bound->push_back(tag);
            return TagData{};
        },
        [] { return std::make_unique<NullHttpClient>(); });
    auto groups = aNonExclusiveBExclusive();
    groups[0].gateways[0].connectToken =
        pyJwt(R"({"ip": "10.7.7.6", "port": "4172", "ctag": "direct-tag"})");
    groups[0].gateways[0].connectTag = "gateway-tag";
    TargetLocatorBuilder builder(https);
    builder.setAsynchronous(true);
    builder.setDirectBypass(true);
    builder.setLogger(std::make_unique<BookLogger>(book));
    auto locator = builder.createTargetLocator(std::move(groups));
    const auto result = locator->run();
    {
        std::unique_lock lock(hold.mutex);
        EXPECT_TRUE(hold.changed.wait_for(lock, 10s, [&] { return hold.arrived == 3; }));
        hold.released = true;
        hold.changed.notify_all();
    }
    locator.reset();  // waits for the probes
    targetLocatorTestSetProbeHook(nullptr, nullptr);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->connectTag, "direct-tag");
    EXPECT_EQ(*bound, std::vector<std::string>{"direct-tag"});
    EXPECT_EQ(book->count("Connection attempt to https://a80:443/add-connection failed"), 1u);
}

// ---- a thread shortage ----------------------------------------------------------------------

// A probe whose thread the system cannot give ends the run without a target, as a run whose
// gateways are all unreachable ends: the run is called below result-code calls (the connect
// export, the session's failover), which an exception would leave without their outcome.
class LocatorDeathTest : public Locator {
protected:
    // In the child: one asynchronous run of a group of two gateways (the first held in its
    // connect), after the direct probe when asked, with `threadsLeft` threads to give.
    void runShortOfThreads(bool directBypass, long threadsLeft, const std::string& directToken) {
        network->add("g1", {true, 10, true, false, true});
        network->add("g2", {true, 20, true});
        network->add("10.7.7.5", {true, 1, true});
        std::vector<GatewayGroup> groups = {
            {"G", false, {gatewayTo("g1", "G"), gatewayTo("g2", "G")}}};
        groups[0].gateways[0].connectToken = directToken;
        auto locator = build(std::move(groups), true, directBypass);
        if (!vorna::testing::allowOnlyMoreThreads(threadsLeft)) _exit(3);
        try {
            const auto result = locator->run();
            std::fprintf(stderr, "target %s, %zu lines\n", result ? result->host().c_str() : "none",
                         book->starting("Failed to start the target providers: ").size());
        } catch (const std::system_error&) {
            std::fprintf(stderr, "the run threw\n");
        }
        network->releaseAll();
        locator.reset();  // waits for the probes launched before the refused one
        _exit(0);
    }
};

TEST_F(LocatorDeathTest, AProbeThreadTheSystemCannotGiveEndsTheRunWithoutATarget) {
    VORNA_STAGE_THREAD_SHORTAGE_OR_SKIP();
    const std::string directToken = pyJwt(R"({"ip": "10.7.7.5", "port": "4172"})");
    struct Case {
        const char* name;
        bool directBypass;
        long threadsLeft;  // the probes before the one refused hold theirs
    };
    const Case cases[] = {
        {"the first gateway probe", false, 0},
        {"the second gateway probe", false, 1},
        {"the direct probe", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(runShortOfThreads(c.directBypass, c.threadsLeft, directToken),
                    ::testing::ExitedWithCode(0), "target none, 1 lines\n");
    }
}

// ---- against nginx --------------------------------------------------------------------------

TEST(LocatorAgainstNginx, AdmitsThroughTheGatewayAndReturnsItsEndpoint) {
    vorna::testing::GatewayNginx nginx;
    if (!nginx.running()) GTEST_SKIP() << "nginx did not start: " << nginx.error();
    vorna::testing::ScopedEnv trust("SSL_CERT_FILE", nginx.caFile().c_str());
    TargetConnectionParameters gateway;
    gateway.gatewayEndpoint.ipAddress = "127.0.0.1";
    gateway.gatewayEndpoint.port = std::to_string(nginx.mainPort());
    gateway.connectToken = vorna::testing::kGoodToken;
    gateway.connectTag = "tag";
    TargetConnectionParameters refused = gateway;
    refused.gatewayEndpoint.ipAddress = "localhost";
    refused.connectToken = "bad";
    auto book = std::make_shared<LogBook>();
    TargetLocatorBuilder builder(makeGatewayNetwork([](const std::string&) { return TagData{}; }));
    builder.setAsynchronous(true);
    builder.setLogger(std::make_unique<BookLogger>(book));
    auto locator = builder.createTargetLocator({{"G", false, {refused, gateway}}});
    const auto result = locator->run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->sessionEndpoint,
              (TargetEndpoint{"10.1.2.3", "host.example", "4172", "eu", kConnectionRelay}));
    EXPECT_EQ(book->starting("Determining latency for ").size(), 2u);
}

}  // namespace
}  // namespace vorna::transport
