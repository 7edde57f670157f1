#include "broker/api/broker_type_finder.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "broker/api/region_download.h"
#include "broker/api/region_service_fake.h"
#include "broker/api/region_table.h"
#include "broker/api/vorna_broker.h"
#include "broker/runtime/broker_log.h"
#include "testing/support/broker_log_capture.h"

namespace vorna::broker {
namespace {

namespace cv = broker_link::cert_validation;
using broker_link::PostResult;
using Type = QueryBrokerLink::BROKER_TYPE;

struct Attempt {
    std::string port;
    int64_t timeout_ms;
    bool operator==(const Attempt&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Attempt& a) {
    return out << a.port << "/" << a.timeout_ms;
}

// What the fake transports of one search see and answer.
struct Network {
    std::function<cv::ConnectResultCode(const std::string& port)> connect = [](const auto&) {
        return cv::CONNECT_RESULT_CONNECT_REFUSED;
    };
    std::function<PostResult(const std::string& port, const std::string& path)> answer =
        [](const auto&, const auto&) {
            return PostResult(broker_link::POST_RESULT_NOT_HTTP_OK, 404);
        };
    std::string local_host_name = "client-host";
    std::vector<Attempt> attempts;
    std::vector<std::string> urls;
    std::vector<std::pair<std::string, std::string>> posts;  // path, body
    int post_timeouts_wrong = 0;
    int certificate_rejections = 0;
};

// A transport whose completions run at the next poll, as the real one's do.
class FakeTransport final : public broker_link::iHttpsXmlClient {
public:
    explicit FakeTransport(Network& network) : network_(network) {}

    void connect(const std::string& host, bool, const Security::cX509_CERT_CHAIN&,
                 broker_link::ConnectHandler handler, cv::CertValidationHandler validation,
                 const broker_link::ClientCertificate&, int64_t timeout_ms,
                 const std::string& port) override {
        network_.attempts.push_back({port, timeout_ms});
        network_.urls.push_back(host);
        cv::CertValidatorState state;
        if (!validation || !validation(false, nullptr, state)) ++network_.certificate_rejections;
        port_ = port;
        const cv::ConnectResultCode code = network_.connect(port);
        queue_.push_back([handler, code, host] { handler(cv::ConnectResult(code, host, false)); });
    }
    void post(std::string_view path, std::string body, broker_link::PostHandler handler,
              std::string_view, int64_t timeout_ms) override {
        network_.posts.emplace_back(std::string(path), body);
        if (timeout_ms != QueryBrokerLink::kPostTimeoutMs) ++network_.post_timeouts_wrong;
        PostResult result = network_.answer(port_, std::string(path));
        queue_.push_back([handler, result] { handler(result); });
    }
    void run(bool) override {
        std::deque<std::function<void()>> ready = std::move(queue_);
        for (auto& work : ready) work();
    }
    std::string get_local_host_name() override { return network_.local_host_name; }
    std::string get_local_address() override { return "127.0.0.1"; }

    void cancel() override {}
    void disconnect() override {}
    void clear_cookies() override {}
    void complete_post(std::string, broker_link::PostHandler) override {}
    void enqueue(std::function<void()> function) override { queue_.push_back(std::move(function)); }
    void set_reserved_flag() override {}
    std::string get_host_name() override { return {}; }
    std::string get_remote_address() override { return {}; }
    void set_client_log_id(const std::string&) override {}
    std::string get_client_log_id() override { return {}; }
    vorna::broker::SecureString get_first_cookie_value() override { return {}; }
    void set_cipher_lists(const std::string&, const std::string&) override {}
    void resolve_name(const std::string&, std::function<void(const std::string&)>) override {}
    bool is_remote_ipv6() override { return false; }

private:
    Network& network_;
    std::string port_;
    std::deque<std::function<void()>> queue_;
};

struct SearchResult {
    int calls = 0;
    Type type = QueryBrokerLink::UNKNOWN_BROKER;
    std::string port;
    std::string resolved;
};

SearchResult search(Network& network, const std::string& url, const std::string& port = "") {
    SearchResult result;
    QueryBrokerLink link(url, port,
                         [&network] { return std::make_unique<FakeTransport>(network); });
    link.get_broker_type([&](Type type, const std::string& found, const std::string& resolved) {
        ++result.calls;
        result.type = type;
        result.port = found;
        result.resolved = resolved;
    });
    for (int polls = 0; result.calls == 0 && polls < 100; ++polls) link.poll();
    return result;
}

PostResult answerWith(const std::string& body) {
    return PostResult(broker_link::POST_RESULT_SUCCESS, 200, {}, SecureString(body));
}

class BrokerTypeFinderTest : public ::testing::Test {
protected:
    NoRegionService noRegionService_;
};

TEST_F(BrokerTypeFinderTest, NothingAnswersTwoPassesOverTheWellKnownPorts) {
    Network network;
    testing::BrokerLogCapture log;
    const SearchResult result = search(network, "https://broker.example");
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.type, QueryBrokerLink::UNKNOWN_BROKER);
    const std::vector<Attempt> expected = {{"443", 1000},  {"60443", 1000}, {"443", 1000},
                                           {"4172", 1000}, {"443", 3000},   {"60443", 3000},
                                           {"443", 3000},  {"4172", 3000}};
    EXPECT_EQ(network.attempts, expected);
    for (const std::string& url : network.urls) EXPECT_EQ(url, "https://broker.example");
    EXPECT_EQ(network.certificate_rejections, 0);  // the probe judges no certificate
    EXPECT_EQ(log.count("No Vorna broker found on port 443, retrying on port 60443."), 2u);
    EXPECT_EQ(log.count("Cannot determine connection type.  Try longer timeout 3000 msec per "
                        "protocol..."),
              1u);
    EXPECT_EQ(log.count("Cannot determine connection type.  Abort connection."), 1u);
    EXPECT_EQ(log.count("QueryBrokerLink result: UNKNOWN_BROKER on port 4172"), 1u);
    // What the search says goes out as information, its steps as debug lines, all under the
    // type finder's module with no result code.
    const struct {
        const char* text;
        int32_t level;
    } levels[] = {
        {"No Vorna broker found on port 443, retrying on port 60443.", BROKER_LOG_INFO},
        {"Cannot determine connection type.  Try longer timeout 3000 msec per protocol...",
         BROKER_LOG_INFO},
        {"Cannot determine connection type.  Abort connection.", BROKER_LOG_INFO},
        {"QueryBrokerLink result: UNKNOWN_BROKER on port 4172", BROKER_LOG_INFO},
        {"ENTRY: QueryBrokerLink::QueryBrokerLink", BROKER_LOG_DEBUG},
        {"ENTRY: QueryBrokerLink::get_broker_type", BROKER_LOG_DEBUG},
        {"ENTRY: QueryBrokerLink::try_next auto probe", BROKER_LOG_DEBUG},
        {"ENTRY: QueryBrokerLink::try_next", BROKER_LOG_DEBUG},
        {"ENTRY: operator ++ -1", BROKER_LOG_DEBUG},
        {"ENTRY: operator ++ 2", BROKER_LOG_DEBUG},
        {"ENTRY: QueryBrokerLink::handle_connect, Result.connect_result   = 6,", BROKER_LOG_DEBUG},
        {"ENTRY: QueryBrokerLink::~QueryBrokerLink", BROKER_LOG_DEBUG},
    };
    for (const auto& l : levels) {
        const auto line = log.find(l.text);
        ASSERT_TRUE(line) << l.text << "\n" << log.allText();
        EXPECT_EQ(line->level, l.level) << l.text;
        EXPECT_EQ(line->module, BROKER_LOG_MODULE_TYPE_FINDER) << l.text;
        EXPECT_EQ(line->code, 0) << l.text;
    }
}

// A port given, 443 too, is kept: only the automatic port moves to 60443 and 4172.
TEST_F(BrokerTypeFinderTest, GivenPortIsKeptForEveryProbe) {
    for (const std::string port : {"8443", "443"}) {
        Network network;
        const SearchResult result = search(network, "https://broker.example", port);
        EXPECT_EQ(result.type, QueryBrokerLink::UNKNOWN_BROKER);
        const std::vector<Attempt> expected = {{port, 1000}, {port, 1000}, {port, 1000},
                                               {port, 3000}, {port, 3000}, {port, 3000}};
        EXPECT_EQ(network.attempts, expected) << port;
    }
}

TEST_F(BrokerTypeFinderTest, ConnectFailuresEitherMoveOnOrEndTheSearch) {
    const struct {
        cv::ConnectResultCode code;
        size_t attempts;
        Type type;
    } cases[] = {
        {cv::CONNECT_RESULT_TIMEOUT, 8, QueryBrokerLink::UNKNOWN_BROKER},
        {cv::CONNECT_RESULT_CONNECT_FAILED, 8, QueryBrokerLink::UNKNOWN_BROKER},
        {cv::CONNECT_RESULT_CONNECT_REFUSED, 8, QueryBrokerLink::UNKNOWN_BROKER},
        {cv::CONNECT_RESULT_TLS_HANDSHAKE_FAILED, 8, QueryBrokerLink::UNKNOWN_BROKER},
        {cv::CONNECT_RESULT_INVALID_PARAMS, 1, QueryBrokerLink::NON_EXISTENT_BROKER},
        {cv::CONNECT_RESULT_CANCELLED, 1, QueryBrokerLink::NON_EXISTENT_BROKER},
        {cv::CONNECT_RESULT_RESOLVE_FAILED, 1, QueryBrokerLink::NON_EXISTENT_BROKER},
        {cv::CONNECT_RESULT_SOCKET_OR_SYS_FAILURE, 1, QueryBrokerLink::NON_EXISTENT_BROKER},
        {cv::CONNECT_RESULT_CERTIFICATE_FAILED, 1, QueryBrokerLink::NON_EXISTENT_BROKER},
        {cv::CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE, 1,
         QueryBrokerLink::NON_EXISTENT_BROKER},
    };
    for (const auto& c : cases) {
        Network network;
        network.connect = [&c](const std::string&) { return c.code; };
        network.answer = [](const auto&, const auto&) {
            return PostResult(broker_link::POST_RESULT_TIMEOUT, 0);
        };
        const SearchResult result = search(network, "https://broker.example");
        EXPECT_EQ(result.calls, 1) << c.code;
        EXPECT_EQ(result.type, c.type) << c.code;
        EXPECT_EQ(network.attempts.size(), c.attempts) << c.code;
    }
}

TEST_F(BrokerTypeFinderTest, AnswersDecideTheType) {
    const std::string vornaAnswer =
        "<?xml version=\"1.0\"?>\n<vorna-client version=\"2.1\"><hello/></vorna-client>";
    // Well-formed and under the size bound, but far deeper than any broker answer: reading it
    // into a tree would recurse once per level, off the end of the stack.
    constexpr size_t kLevels = 140000;
    std::string deepAnswer = "<vorna-client>";
    for (size_t i = 0; i < kLevels; ++i) deepAnswer += "<a>";
    for (size_t i = 0; i < kLevels; ++i) deepAnswer += "</a>";
    deepAnswer += "</vorna-client>";
    const struct {
        const char* name;
        std::string listening;  // the one port that accepts connections
        std::function<PostResult(const std::string& path)> answer;
        Type type;
        std::string port;
        std::vector<std::string> paths;
    } cases[] = {
        {"Vorna broker on 443",
         "443",
         [&](const auto&) { return answerWith(vornaAnswer); },
         QueryBrokerLink::VORNA_BROKER,
         "443",
         {"/vorna-broker/xml"}},
        {"Vorna broker only on 60443",
         "60443",
         [&](const auto&) { return answerWith(vornaAnswer); },
         QueryBrokerLink::VORNA_BROKER,
         "60443",
         {"/vorna-broker/xml"}},
        {"View broker on 443",
         "443",
         [](const std::string& path) {
             return path == "/broker/xml" ? answerWith("<broker version=\"2.0\"><result/></broker>")
                                          : PostResult(broker_link::POST_RESULT_NOT_HTTP_OK, 404);
         },
         QueryBrokerLink::VIEW_BROKER,
         "443",
         {"/vorna-broker/xml", "/broker/xml"}},
        {"View answer to the Vorna probe does not count",
         "443",
         [](const auto&) { return answerWith("<broker/>"); },
         QueryBrokerLink::VIEW_BROKER,
         "443",
         {"/vorna-broker/xml", "/broker/xml"}},
        {"root names compare exactly",
         "443",
         [](const auto&) { return answerWith("<Vorna-Client/>"); },
         QueryBrokerLink::UNKNOWN_BROKER,
         "4172",
         {"/vorna-broker/xml", "/broker/xml", "/vorna-broker/xml", "/broker/xml"}},
        {"answer that is not XML",
         "443",
         [](const auto&) { return answerWith("<vorna-client"); },
         QueryBrokerLink::UNKNOWN_BROKER,
         "4172",
         {"/vorna-broker/xml", "/broker/xml", "/vorna-broker/xml", "/broker/xml"}},
        {"answer nested too deeply",
         "443",
         [&](const auto&) { return answerWith(deepAnswer); },
         QueryBrokerLink::UNKNOWN_BROKER,
         "4172",
         {"/vorna-broker/xml", "/broker/xml", "/vorna-broker/xml", "/broker/xml"}},
        {"host agent on 4172",
         "4172",
         [](const auto&) { return answerWith(""); },
         QueryBrokerLink::DIRECT_HARD_HOST,
         "4172",
         {}},
    };
    for (const auto& c : cases) {
        Network network;
        network.connect = [&c](const std::string& port) {
            return port == c.listening ? cv::CONNECT_RESULT_SUCCESS
                                       : cv::CONNECT_RESULT_CONNECT_REFUSED;
        };
        network.answer = [&c](const std::string&, const std::string& path) {
            return c.answer(path);
        };
        const SearchResult result = search(network, "https://broker.example");
        EXPECT_EQ(result.calls, 1) << c.name;
        EXPECT_EQ(result.type, c.type) << c.name;
        EXPECT_EQ(result.port, c.port) << c.name;
        std::vector<std::string> paths;
        for (const auto& post : network.posts) paths.push_back(post.first);
        EXPECT_EQ(paths, c.paths) << c.name;
        EXPECT_EQ(network.post_timeouts_wrong, 0) << c.name;
    }
}

// Whatever way a probe's post fails, the failure is logged by its code and name, and the
// search moves on to the next probe.
TEST_F(BrokerTypeFinderTest, FailedPostIsLoggedByNameAndMovesOn) {
    const struct {
        broker_link::PostResultCode code;
        const char* line;
    } cases[] = {
        {broker_link::POST_RESULT_INVALID_PARAMS,
         "QueryBrokerLink::handle_post_resp: 1 (POST_RESULT_INVALID_PARAMS)"},
        {broker_link::POST_RESULT_TIMEOUT,
         "QueryBrokerLink::handle_post_resp: 2 (POST_RESULT_TIMEOUT)"},
        {broker_link::POST_RESULT_CANCELLED,
         "QueryBrokerLink::handle_post_resp: 3 (POST_RESULT_CANCELLED)"},
        {broker_link::POST_RESULT_TLS_PROTOCOL_ERROR,
         "QueryBrokerLink::handle_post_resp: 4 (POST_RESULT_TLS_PROTOCOL_ERROR)"},
        {broker_link::POST_RESULT_SOCKET_OR_SYS_FAILURE,
         "QueryBrokerLink::handle_post_resp: 5 (POST_RESULT_SOCKET_OR_SYS_FAILURE)"},
        {broker_link::POST_RESULT_MANGLED_RESPONSE,
         "QueryBrokerLink::handle_post_resp: 6 (POST_RESULT_MANGLED_RESPONSE)"},
        {broker_link::POST_RESULT_NOT_HTTP_OK,
         "QueryBrokerLink::handle_post_resp: 7 (POST_RESULT_NOT_HTTP_OK)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Network network;
        network.connect = [](const std::string& port) {
            return port == "443" ? cv::CONNECT_RESULT_SUCCESS : cv::CONNECT_RESULT_CONNECT_REFUSED;
        };
        network.answer = [&c](const std::string&, const std::string&) {
            return PostResult(c.code, 0);
        };
        testing::BrokerLogCapture log;
        const SearchResult result = search(network, "https://broker.example");
        EXPECT_EQ(result.calls, 1);
        EXPECT_EQ(result.type, QueryBrokerLink::UNKNOWN_BROKER);
        EXPECT_EQ(log.count(c.line), 4u);
        EXPECT_EQ(network.posts.size(), 4u);
    }
}

TEST_F(BrokerTypeFinderTest, ProbeRequestsAreExactAndTheHelloIsEscaped) {
    Network network;
    network.local_host_name = "lab<1>&co";
    network.connect = [](const std::string& port) {
        return port == "443" ? cv::CONNECT_RESULT_SUCCESS : cv::CONNECT_RESULT_CONNECT_REFUSED;
    };
    search(network, "https://broker.example");
    ASSERT_GE(network.posts.size(), 2u);
    EXPECT_EQ(network.posts[0].second,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
              "<vorna-client version=\"2.1\">\r\n<hello>\r\n<client-info>\r\n"
              "<product-name>QueryBrokerLink</product-name>\r\n"
              "<product-version>1.0</product-version>\r\n<platform>Vorna</platform>\r\n"
              "<locale>en_US</locale>\r\n<hostname>lab&lt;1&gt;&amp;co</hostname>\r\n"
              "<serial-number>00:00:00:00:00:00</serial-number>\r\n"
              "<device-name>lab&lt;1&gt;&amp;co</device-name>\r\n"
              "<vorna-unique-id>00:00:00:00:00:00</vorna-unique-id>\r\n"
              "</client-info>\r\n</hello>\r\n</vorna-client>\r\n");
    EXPECT_EQ(network.posts[1].second,
              "<?xml version=\"1.0\"?>\r\n<broker version=\"2.0\">\r\n<set-locale>\r\n"
              "<locale>en_US</locale>\r\n</set-locale>\r\n</broker>\r\n");
}

TEST_F(BrokerTypeFinderTest, HelloWithoutHostNameSaysLocalhost) {
    Network network;
    network.local_host_name = "";
    network.connect = [](const std::string&) { return cv::CONNECT_RESULT_SUCCESS; };
    search(network, "https://broker.example");
    ASSERT_FALSE(network.posts.empty());
    EXPECT_NE(network.posts[0].second.find("<hostname>localhost</hostname>"), std::string::npos);
}

TEST_F(BrokerTypeFinderTest, RegistrationCodeEndsTheSearchWithoutProbing) {
    for (const std::string port : {"", "8443"}) {
        Network network;
        const SearchResult result = search(network, "https://wspdt+ABCD-1234", port);
        EXPECT_EQ(result.calls, 1);
        EXPECT_EQ(result.type, QueryBrokerLink::AWS_VORNA_BROKER);
        EXPECT_EQ(result.port, port.empty() ? "443" : port);
        EXPECT_EQ(result.resolved, "https://wspdt.brokers.vorna-cloud.example");
        EXPECT_TRUE(network.attempts.empty());
    }
}

TEST_F(BrokerTypeFinderTest, TypeNamesAndTags) {
    const struct {
        int32_t type;
        const char* name;
        uint32_t tag;
    } cases[] = {
        {-3, "AWS_VORNA_BROKER", VORNA_BROKER_TYPE_AWSV},
        {-2, "NON_EXISTENT_BROKER", VORNA_BROKER_TYPE_NONE},
        {-1, "UNKNOWN_BROKER", VORNA_BROKER_TYPE_NONE},
        {0, "VORNA_BROKER", VORNA_BROKER_TYPE_VORN},
        {1, "VIEW_BROKER", VORNA_BROKER_TYPE_VIEW},
        {2, "DIRECT_HARD_HOST", VORNA_BROKER_TYPE_HARD},
        {3, "**UNDEFINED BROKER TYPE**", VORNA_BROKER_TYPE_NONE},
        {-4, "**UNDEFINED BROKER TYPE**", VORNA_BROKER_TYPE_NONE},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(QueryBrokerLink::type_name(c.type), c.name);
        EXPECT_EQ(broker_type_tag(c.type), c.tag) << c.type;
    }
    EXPECT_EQ(VORNA_BROKER_TYPE_HARD, 0x48415244u);
}

TEST_F(BrokerTypeFinderTest, AskingForTheRequestOfNoProbeIsAnInvariantBreak) {
    Network network;
    QueryBrokerLink link("https://broker.example", "",
                         [&network] { return std::make_unique<FakeTransport>(network); });
    EXPECT_DEATH(link.resourcePath(), "");
    EXPECT_DEATH(link.helloRequest(), "");
}

// A well-formed answer may hold no element at all (an empty body, a declaration or a comment
// only): it names no protocol.
TEST(AnswerRoot, ADocumentWithoutAnElementNamesNoProtocol) {
    const struct {
        const char* body;
        bool matches;
    } cases[] = {
        {"<broker/>", true},
        {"<?xml version=\"1.0\"?>\r\n<broker version=\"2.0\"></broker>", true},
        {"<brokers/>", false},
        {"", false},
        {"<?xml version=\"1.0\"?>", false},
        {"<!-- broker -->", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answer_root_is(c.body, "broker"), c.matches) << c.body;
    }
}

}  // namespace
}  // namespace vorna::broker
