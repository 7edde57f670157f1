// The session's target locator over the transport's: the direct bypass and the gateway groups
// asked through a network stand-in, the admitted target in the session's terms, and the tag
// binding in the PRI context.
#include "core/api/gateway_locator.h"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "core/api/pri.h"
#include "core/runtime/base64.h"
#include "core/transport/gateway_test_logger.h"
#include "testing/support/eventually.h"

namespace vorna::session {
namespace {

// A connection that is never used: the scripted network answers in its place.
class UnusedGatewayConnection final : public transport::IHttpClient {
public:
    transport::HttpResponse get(const std::string&, const transport::NameValueList&, int64_t,
                                bool) override {
        return {};
    }
    transport::HttpResponse postForm(const std::string&, const transport::NameValueList&,
                                     const transport::NameValueList&, int64_t) override {
        return {};
    }
    std::string buildUrl(const std::string& base, const transport::NameValueList&) override {
        return base;
    }
    void setVerifyCallback(VerifyCallback) override {}
    bool connect(const std::string&, int64_t) override { return true; }
    int64_t connectTime() const override { return 0; }
};

// Gateways answer as the test's table says: reachable or not, and the endpoint they admit to.
class ScriptedGatewayNetwork final : public transport::IGatewayNetwork {
public:
    struct Gateway {
        bool reachable = true;
        int64_t latency = 10;
        std::optional<transport::TargetEndpoint> admits;
    };
    std::map<std::string, Gateway> gateways;  // by url

    std::shared_ptr<transport::IHttpClient> connect(
        const transport::TargetConnectionParameters& target, int64_t,
        transport::LocatingRun&) override {
        record("connect " + target.url() + " tag " + target.connectTag);
        const auto found = gateways.find(target.url());
        if (found == gateways.end() || !found->second.reachable) return nullptr;
        return std::make_shared<UnusedGatewayConnection>();
    }
    int64_t measureLatency(transport::IHttpClient&, const transport::TargetConnectionParameters& t,
                           logging::LoggerBase&) override {
        return gateways[t.url()].latency;
    }
    transport::AddConnectionResult addConnection(transport::IHttpClient&,
                                                 const transport::TargetConnectionParameters& t,
                                                 logging::LoggerBase&) override {
        record("add-connection " + t.url() + " token " + t.connectToken);
        const Gateway& gateway = gateways[t.url()];
        return {gateway.admits ? 200 : 401, gateway.admits};
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The payload names ip 10.9.9.9, port 4173 and ctag "direct-tag"; the signature is not read.
constexpr const char* kDirectToken =
    "eyJhbGciOiJub25lIn0.eyJpcCI6IjEwLjkuOS45IiwicG9ydCI6IjQxNzMiLCJjdGFnIjoiZGlyZWN0LXRhZyJ9.";

SessionGatewayList twoGroups(const std::string& firstToken) {
    return {{"near", false, {{"10.0.0.1", "", "443", firstToken, "tag-1", 0}}},
            {"far", false, {{"10.0.0.2", "", "443", "token-2", "tag-2", 0}}}};
}

TEST(GatewayLocatorBinding, TheAdmittingGatewaysEndpointAndTagBecomeTheSessionTarget) {
    for (const bool asynchronous : {false, true}) {
        auto network = std::make_shared<ScriptedGatewayNetwork>();
        network->gateways["https://10.0.0.1:443"] = {true, 5, std::nullopt};  // refuses
        network->gateways["https://10.0.0.2:443"] = {
            true, 50, transport::TargetEndpoint{"127.0.0.9", "host.example", "4172", "eu", 1}};
        auto locator = makeGatewayLocator({false, asynchronous}, twoGroups("token-1"), network);
        const std::optional<TargetLocatorResult> found = locator->run();
        ASSERT_TRUE(found.has_value()) << asynchronous;
        EXPECT_TRUE(found->hasEndpointInfo);
        EXPECT_EQ(found->endpointAddress, "127.0.0.9");
        EXPECT_EQ(found->fqdn, "host.example");
        EXPECT_EQ(found->port, "4172");
        EXPECT_EQ(found->region, "eu");
        EXPECT_EQ(found->connectionType, 1u);
        EXPECT_EQ(found->sessionTag, "tag-2");
        const std::vector<std::string> calls = network->calls();
        const std::vector<std::string> admissions(calls.end() - 2, calls.end());
        EXPECT_EQ(admissions,
                  (std::vector<std::string>{"add-connection https://10.0.0.1:443 token token-1",
                                            "add-connection https://10.0.0.2:443 token token-2"}))
            << asynchronous;
    }
}

TEST(GatewayLocatorBinding, TheDirectBypassComesFirstWhenAskedFor) {
    auto network = std::make_shared<ScriptedGatewayNetwork>();
    network->gateways["https://10.9.9.9:60443"] = {true, 100, std::nullopt};
    network->gateways["https://10.0.0.1:443"] = {
        true, 1, transport::TargetEndpoint{"127.0.0.9", "", "4172", "", 1}};
    auto locator = makeGatewayLocator({true, false}, twoGroups(kDirectToken), network);
    const std::optional<TargetLocatorResult> found = locator->run();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->endpointAddress, "10.9.9.9");
    EXPECT_EQ(found->port, "4173");
    EXPECT_EQ(found->connectionType, 0u);  // direct
    EXPECT_EQ(found->sessionTag, "direct-tag");
    EXPECT_EQ(network->calls(),
              (std::vector<std::string>{"connect https://10.9.9.9:60443 tag direct-tag"}));
}

// The locator and its providers write to the logger the session gives, not to the core log.
TEST(GatewayLocatorBinding, TheLocatorWritesToTheLoggerItIsGiven) {
    auto network = std::make_shared<ScriptedGatewayNetwork>();
    network->gateways["https://10.0.0.2:443"] = {
        true, 1, transport::TargetEndpoint{"127.0.0.9", "", "4172", "", 1}};
    auto book = std::make_shared<transport::testing::LogBook>();
    auto locator = makeGatewayLocator({false, false}, twoGroups("token-1"), network,
                                      std::make_unique<transport::testing::BookLogger>(book));
    ASSERT_TRUE(locator->run().has_value());
    EXPECT_FALSE(book->copy().empty());
}

TEST(GatewayLocatorBinding, NoGatewayOrNoAdmissionFindsNoTarget) {
    auto network = std::make_shared<ScriptedGatewayNetwork>();
    EXPECT_FALSE(makeGatewayLocator({}, {}, network)->run().has_value());
    network->gateways["https://10.0.0.1:443"] = {false, 0, std::nullopt};
    network->gateways["https://10.0.0.2:443"] = {true, 1, std::nullopt};
    EXPECT_FALSE(makeGatewayLocator({}, twoGroups("token-1"), network)->run().has_value());
}

TEST(GatewayLocatorBinding, ATargetWithoutSessionEndpointHasNoEndpointInformation) {
    transport::TargetConnectionParameters target;
    target.connectTag = "tag";
    const TargetLocatorResult result = toSessionTarget(target);
    EXPECT_FALSE(result.hasEndpointInfo);
    EXPECT_EQ(result.sessionTag, "tag");
    EXPECT_TRUE(result.endpointAddress.empty());
}

TEST(GatewayLocatorBinding, TheTagIsSetInThePriContextAndItsDecodedValuesReturned) {
    EXPECT_EQ(bindTagInPri("tag").digest, (std::array<uint8_t, 32>{}));  // no PRI context
    ASSERT_EQ(quil_pri_init(nullptr, nullptr), 0);
    const std::string longTag(200, 'q');
    const transport::TagData data = bindTagInPri(longTag);
    quil_pri_ctxt_lock();
    const quil_pri_ctxt* ctxt = quil_pri_ctxt_get();
    EXPECT_EQ(std::string(ctxt->session_id_text), longTag.substr(0, 127));
    EXPECT_EQ(0, std::memcmp(data.digest.data(), ctxt->peer_verification, 32));
    EXPECT_EQ(0, std::memcmp(data.value.data(), ctxt->session_id_value, 8));
    EXPECT_EQ(ctxt->session_flags, 0);  // set as a direct connection's tag
    quil_pri_ctxt_unlock();
    quil_pri_deinit();
}

// A version-1 tag ("SCS2": no magic number checked) whose two 33-byte values are filled with
// `fill`, so the digest it leaves in the PRI context is not all zeros.
std::string decodableVersion1Tag(uint8_t fill) {
    const std::vector<uint8_t> value(33, fill);
    const std::vector<uint8_t> sessionId(9, fill);
    return "SCS2" + quil_base64_encode(value) + quil_base64_encode(value) +
           quil_base64_encode(sessionId);
}

TEST(GatewayLocatorBinding, ATagThatDoesNotDecodeLeavesNoDigestOfTheTagBeforeIt) {
    ASSERT_EQ(quil_pri_init(nullptr, nullptr), 0);
    const transport::TagData first = bindTagInPri(decodableVersion1Tag(0x5C));
    ASSERT_NE(first.digest, (std::array<uint8_t, 32>{}));
    // The tag's own values: the peer verification from the second halves of its two values,
    // the session ID value from its session ID.
    std::array<uint8_t, 32> digest;
    digest.fill(0x5C);
    std::array<uint8_t, 8> value;
    value.fill(0x5C);
    EXPECT_EQ(first.digest, digest);
    EXPECT_EQ(first.value, value);
    // A version-1 tag whose values are not base64: its gateway's certificate check must not
    // accept the certificate the first tag's gateway is pinned to.
    const transport::TagData broken = bindTagInPri("SCS2" + std::string(100, '!'));
    EXPECT_EQ(broken.digest, (std::array<uint8_t, 32>{}));
    EXPECT_EQ(broken.value, (std::array<uint8_t, 8>{}));
    quil_pri_deinit();
}

// Holds every gateway probe as it starts, before its connect sets its tag, until released.
class ProbeHold {
public:
    ProbeHold() {
        transport::targetLocatorTestSetProbeHook(
            [](void* hold, const std::string&) { static_cast<ProbeHold*>(hold)->pass(); }, this);
    }
    ~ProbeHold() {
        release();
        transport::targetLocatorTestSetProbeHook(nullptr, nullptr);
    }
    int arrived() {
        std::lock_guard lock(mutex_);
        return arrived_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    void pass() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.wait(lock, [&] { return released_; });
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool released_ = false;
};

std::string priTag() {
    quil_pri_ctxt_lock();
    std::string tag = quil_pri_ctxt_get()->received_tag;
    quil_pri_ctxt_unlock();
    return tag;
}

TEST(GatewayLocatorBinding, AProbeThatStartsAfterTheLocatingLeavesTheSessionsTagInPlace) {
    ASSERT_EQ(quil_pri_init(nullptr, nullptr), 0);
    {
        auto network = transport::makeGatewayNetwork(
            bindTagInPri, [] { return std::make_unique<UnusedGatewayConnection>(); });
        auto locator = makeGatewayLocator({true, true}, twoGroups(kDirectToken), network);
        ProbeHold hold;  // released before the locator waits for its probes
        // The direct bypass is reachable and exclusive: the run ends with the gateway probes
        // of both groups still held before they set their tags.
        const std::optional<TargetLocatorResult> found = locator->run();
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->sessionTag, "direct-tag");
        ASSERT_TRUE(vorna::testing::eventually([&] { return hold.arrived() == 2; }));
        // As the session does with the admitted target, before it signs in.
        ASSERT_EQ(quil_pri_client_set_tag_wrap(found->sessionTag.c_str(), false), 0);
        hold.release();
        locator.reset();  // waits for the probes
        EXPECT_EQ(priTag(), "direct-tag");
    }
    quil_pri_deinit();
}

}  // namespace
}  // namespace vorna::session
