// A session through a security gateway, through the shipped core library: nginx on loopback
// with a test CA plays the gateway, answering "/health" and admitting the session on
// "/add-connection" with the test host's address and signalling port; the walk program
// (vorna_session_walk.cpp) connects with a connect text that names only that gateway.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/e2e/loopback_host.h"
#include "testing/support/built_file.h"
#include "testing/support/child_process.h"
#include "testing/support/gateway_nginx.h"
#include "testing/support/loopback.h"
#include "testing/support/private_home.h"
#include "testing/support/temp_folder.h"

namespace {

using vorna::testing::addPrivateHome;
using vorna::testing::builtFile;
using vorna::testing::ChildProcess;
using vorna::testing::e2eHasLine;
using vorna::testing::e2eLinesOf;
using vorna::testing::e2eRandom;
using vorna::testing::GatewayNginx;
using vorna::testing::LoopbackTestHost;
using vorna::testing::TempFolder;

bool gatewayHasLineEnding(const std::vector<std::string>& lines, const std::string& suffix) {
    for (const std::string& line : lines)
        if (line.size() >= suffix.size() &&
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    return false;
}

std::string gatewayReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class VornaGatewayEndToEnd : public ::testing::Test {
protected:
    // The address the gateway and the host are named by: the gateway in the connect text, the
    // host in the gateway's answer.
    virtual std::string loopbackAddress() const { return "127.0.0.1"; }
    virtual bool ipv6() const { return false; }
    // The address as a URL names it.
    std::string urlHost() const {
        return ipv6() ? "[" + loopbackAddress() + "]" : loopbackAddress();
    }

    // Options of the test host beyond its address.
    virtual std::vector<std::string> extraHostOptions() const { return {}; }

    void SetUp() override {
        std::vector<std::string> hostOptions = extraHostOptions();
        if (ipv6()) hostOptions.insert(hostOptions.end(), {"--address", "::1"});
        host_.start(folder_, hostOptions);
        if (::testing::Test::HasFatalFailure()) return;

        GatewayNginx::Options options;
        options.token = "gateway-token-" + std::to_string(e2eRandom());
        options.addConnectionAnswer = R"({"data":{"ip-address":")" + loopbackAddress() +
                                      R"(","port":")" + host_.port() +
                                      R"(","region":"loopback","fqdn":"localhost"}})";
        options.logRequests = true;
        options.ipv6 = ipv6();
        token_ = options.token;
        gateway_.emplace(options);
        ASSERT_TRUE(gateway_->running()) << "nginx did not start: " << gateway_->error();
    }

    void TearDown() override { host_.stop(); }

    // The connect text: one exclusive group holding the gateway, with its token and the host's
    // session tag; no target.
    std::string connectText() const { return connectText(gateway_->mainPort(), token_); }
    std::string connectText(uint16_t port, const std::string& token) const {
        return "<gateways><grouping><group id=\"loopback\" exclusive=\"true\"/></grouping>"
               "<gateway><ip-address>" +
               loopbackAddress() + "</ip-address><port>" + std::to_string(port) +
               "</port><connect-token>" + token + "</connect-token><connect-tag>" + host_.tag() +
               "</connect-tag><group>loopback</group></gateway></gateways>";
    }

    std::optional<int> runWalk() { return runWalk(connectText()); }
    std::optional<int> runWalk(const std::string& text, std::vector<std::string> environment = {}) {
        const std::string connectFile = folder_.write("connect.xml", text).string();
        addPrivateHome(environment, folder_.path());
        environment.push_back("SSL_CERT_FILE=" + gateway_->caFile());
        ChildProcess walk(
            {builtFile(VORNA_SESSION_WALK), builtFile(VORNA_CORE_LIBRARY), "--connect-file",
             connectFile},
            ChildProcess::Options{
                environment, folder_.file("walk.out"), folder_.file("walk.err"), false, {}});
        const std::optional<int> status = walk.waitFor(std::chrono::seconds(150));
        const std::string output = walk.output();
        std::printf("%s", output.c_str());
        walkLines_ = e2eLinesOf(output);
        return status;
    }

    // The whole session through the gateway, against the host, as the walk, the library, the
    // gateway and the host each tell it.
    void expectASessionAdmittedByTheGateway() {
        const std::optional<int> status = runWalk();
        ASSERT_TRUE(status.has_value()) << "the walk did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        for (const char* line :
             {"init 0", "state INIT: transition 1 to SIGNALING_CHANNEL",
              "state OPEN.MEDIA_ACTIVATION: transition 34 into OPEN.ACTIVE", "state SESSION ACTIVE",
              "walk active", "connection CONNECTED cause 0", "fcc answer 00a4040005766f726e61",
              "connection UNCONNECTED cause 768", "exit"}) {
            EXPECT_TRUE(e2eHasLine(walkLines_, line)) << line;
        }

        // The library's own account: the gateway's endpoint was chosen and the host reached there.
        const std::vector<std::string> libraryLines =
            e2eLinesOf(gatewayReadFile(folder_.file("walk.err")));
        const std::string gatewayUrl =
            "https://" + urlHost() + ":" + std::to_string(gateway_->mainPort());
        EXPECT_TRUE(gatewayHasLineEnding(
            libraryLines, "Target " + gatewayUrl + "/add-connection is valid and selected"));
        EXPECT_TRUE(gatewayHasLineEnding(libraryLines,
                                         "Session Addr found as '" + loopbackAddress() + "'"));
        EXPECT_TRUE(
            gatewayHasLineEnding(libraryLines, "Session Port found as '" + host_.port() + "'"));

        // The gateway was probed and asked to admit the session with the connect token.
        const std::vector<std::string> requests = e2eLinesOf(gateway_->requestLog());
        EXPECT_TRUE(e2eHasLine(requests, "GET /health -")) << gateway_->requestLog();
        EXPECT_TRUE(e2eHasLine(requests, "POST /add-connection Bearer " + token_))
            << gateway_->requestLog();

        host_.stop();
        const std::vector<std::string> hostLines = host_.lines();
        for (const char* line : {"APDU INVITE", "media invite_ok sent", "bye received 768"}) {
            EXPECT_TRUE(e2eHasLine(hostLines, line)) << line;
        }
    }

    TempFolder folder_{"vorna-gateway-e2e"};
    LoopbackTestHost host_;
    std::optional<GatewayNginx> gateway_;
    std::string token_;
    std::vector<std::string> walkLines_;
};

TEST_F(VornaGatewayEndToEnd, TheGatewayAdmitsTheSessionWhichBecomesActiveAgainstTheHost) {
    expectASessionAdmittedByTheGateway();
}

// An application may end its process while the gateway is being looked up or the session it
// admitted is up, never calling the library's exit: the process keeps its exit code. Freed
// blocks are filled in a sanitized build, so that a use of a static already gone crashes.
TEST_F(VornaGatewayEndToEnd, AnApplicationEndingDuringTheGatewayLookupKeepsItsExitCode) {
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string filled = std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") +
                               ":max_free_fill_size=4096:free_fill_byte=190";
    for (const char* hold :
         {"Determining latency for", "is valid and selected", "SESSION ACTIVE"}) {
        SCOPED_TRACE(hold);
        const std::optional<int> status =
            runWalk(connectText(),
                    {std::string("VORNA_WALK_HOLD=") + hold, "VORNA_WALK_STOP=leave", filled});
        ASSERT_TRUE(status.has_value()) << "the walk did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_TRUE(e2eHasLine(walkLines_, "walk held"));
        EXPECT_TRUE(e2eHasLine(walkLines_, "walk leaving"));
    }
}

// A gateway that does not admit the session: the application hears the gateways' cause, once,
// and the host is never reached.
TEST_F(VornaGatewayEndToEnd, AGatewayThatDoesNotAdmitTheSessionEndsItWithTheGatewaysCause) {
    struct Row {
        const char* point;
        uint16_t port;
        std::string token;
    };
    const std::vector<Row> rows{
        {"the gateway refuses the token", gateway_->mainPort(), "not-" + token_},
        {"the gateway's certificate is not trusted", gateway_->selfSignedPort(), token_},
        {"nothing listens at the gateway's port", vorna::testing::free_loopback_port(), token_},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.point);
        std::filesystem::remove(folder_.file("walk.out"));  // this row's account only
        const std::optional<int> status = runWalk(connectText(row.port, row.token));
        ASSERT_TRUE(status.has_value()) << "the walk did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
        EXPECT_EQ(std::count_if(
                      walkLines_.begin(), walkLines_.end(),
                      [](const std::string& line) { return line.rfind("connection ", 0) == 0; }),
                  1);
        EXPECT_TRUE(e2eHasLine(walkLines_, "connection UNCONNECTED cause 1045"));
        EXPECT_TRUE(e2eHasLine(walkLines_, "walk ended"));
    }
    host_.stop();
    EXPECT_FALSE(e2eHasLine(host_.lines(), "APDU INVITE"));
}

// A session through a gateway whose media stops once the host has answered the walk's APDU:
// the client reconnects, and each attempt locates its target through the gateway again. Once
// the host sends again the session resumes with the subsession tag of the host's answer.
class VornaGatewayResume : public VornaGatewayEndToEnd {
protected:
    std::vector<std::string> extraHostOptions() const override {
        return {"--on", "scp fcc user 5 sent=mute on", "--control-port", "0"};
    }
};

TEST_F(VornaGatewayResume, EachAttemptAsksTheGatewayAgainAndTheSessionResumes) {
    const std::filesystem::path settings = folder_.file("data") / "Quillmar";
    std::filesystem::create_directories(settings);
    std::ofstream(settings / "vorna_client_settings.txt") << "vorna.session_timeout = 5\n";
    const std::string connectFile = folder_.write("connect.xml", connectText()).string();
    std::vector<std::string> environment{"SSL_CERT_FILE=" + gateway_->caFile(),
                                         "XDG_DATA_HOME=" + folder_.file("data").string(),
                                         "VORNA_WALK_RESUME=await"};
    addPrivateHome(environment, folder_.path());
    ChildProcess walk(
        {builtFile(VORNA_SESSION_WALK), builtFile(VORNA_CORE_LIBRARY), "--connect-file",
         connectFile},
        ChildProcess::Options{
            environment, folder_.file("walk.out"), folder_.file("walk.err"), false, {}});
    ASSERT_TRUE(vorna::testing::eventually(
        [&] { return walk.output().find("walk reconnecting\n") != std::string::npos; },
        std::chrono::seconds(60), std::chrono::milliseconds(20)));
    EXPECT_TRUE(host_.command("mute off"));
    const std::optional<int> status = walk.waitFor(std::chrono::seconds(150));
    std::printf("%s", walk.output().c_str());
    walkLines_ = e2eLinesOf(walk.output());
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    for (const char* line : {"walk active", "connection RECONNECTING cause 0", "walk resumed",
                             "connection UNCONNECTED cause 768"}) {
        EXPECT_TRUE(e2eHasLine(walkLines_, line)) << line;
    }
    EXPECT_EQ(std::count(walkLines_.begin(), walkLines_.end(), "fcc answer 00a4040005766f726e61"),
              2);
    const std::vector<std::string> requests = e2eLinesOf(gateway_->requestLog());
    EXPECT_GE(std::count(requests.begin(), requests.end(), "POST /add-connection Bearer " + token_),
              2)
        << gateway_->requestLog();
    host_.stop();
    const std::string record = "[\"stag\", 32, \"";
    std::vector<std::string> tags;
    for (const std::string& line : host_.lines()) {
        const size_t at = line.rfind("OFFER ", 0) == 0 ? line.find(record) : std::string::npos;
        if (at != std::string::npos) tags.push_back(line.substr(at + record.size(), 64));
    }
    ASSERT_GE(tags.size(), 2u);
    EXPECT_EQ(tags[0], std::string(64, '0'));
    for (size_t i = 1; i < tags.size(); ++i) {
        EXPECT_EQ(tags[i], "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")
            << "offer " << i;
    }
}

// The same session through a gateway and to a host both on the IPv6 loopback: the gateway is
// asked at its bracketed address, and the address it answers with is the session's.
class VornaGatewayOverIpv6 : public VornaGatewayEndToEnd {
protected:
    std::string loopbackAddress() const override { return "::1"; }
    bool ipv6() const override { return true; }
};

TEST_F(VornaGatewayOverIpv6, TheGatewayAtAnIpv6AddressAdmitsASessionToAnIpv6Host) {
    expectASessionAdmittedByTheGateway();
}

}  // namespace
