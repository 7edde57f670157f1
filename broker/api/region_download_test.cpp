#include "broker/api/region_download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/api/region_service_fake.h"
#include "broker/runtime/broker_log.h"
#include "testing/support/broker_log_capture.h"
#include "testing/support/loopback.h"
#include "testing/support/open_descriptors.h"

namespace vorna::broker {
namespace {

const std::string kJson = R"({"wspdt": "https://a.example", "Zone9": "https://b.example"})";

struct DownloadOutcome {
    bool ok = false;
    RegionTree table;
    std::string error;
};

bool logged(const testing::LogCapture& log, const std::string& part) {
    return !log.texts(part).empty();
}

DownloadOutcome download(const RegionServiceSettings& settings) {
    DownloadOutcome outcome;
    try {
        RegionDownloader downloader(settings);
        outcome.table = downloader.download();
        outcome.ok = true;
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    return outcome;
}

TEST(RegionDownload, SendsOneGetForTheTableWithTheHostHeader) {
    RegionServiceFake service({RegionServiceFake::answer(kJson)});
    const DownloadOutcome outcome = download(service.settings());
    ASSERT_TRUE(outcome.ok) << outcome.error;
    ASSERT_EQ(service.requestHeads().size(), 1u);
    EXPECT_EQ(service.requestHeads()[0], "GET /cm-lookup.cfg HTTP/1.1\r\nHost: localhost");
    EXPECT_EQ(service.serverNames(), std::vector<std::string>{"localhost"});  // and in the hello
    EXPECT_EQ(outcome.table.get<std::string>("wspdt"), "https://a.example");
    EXPECT_EQ(outcome.table.get<std::string>("Zone9"), "https://b.example");
    EXPECT_EQ(outcome.table.size(), 2u);
}

// A program the application starts while the download's connection is open gets no copy of it.
TEST(RegionDownload, AProgramStartedMeanwhileDoesNotInheritTheConnection) {
    RegionServiceFake service({RegionServiceFake::answer(kJson)});
    const RegionServiceSettings settings = service.settings();
    RegionDownloader downloader(settings);
    EXPECT_EQ(downloader.download().size(), 2u);
    EXPECT_EQ(
        vorna::testing::inheritableConnectionsTo(static_cast<uint16_t>(std::stoi(settings.port))),
        0);
}

TEST(RegionDownload, ReadsTheTableHoweverTheAnswerArrives) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kJson.size()) + "\r\n\r\n";
    const std::string big = "{\"wspdt\": \"https://" + std::string(5000, 'a') + ".example\"}";
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::string expected;
    } cases[] = {
        {"all in one piece", {head + kJson}, "https://a.example"},
        {"head, then body", {head, kJson}, "https://a.example"},
        {"body cut after its first byte", {head + "{", kJson.substr(1)}, "https://a.example"},
        {"body cut in three",
         {head + kJson.substr(0, 10), kJson.substr(10, 20), kJson.substr(30)},
         "https://a.example"},
        {"length field in small letters",
         {"content-length: " + std::to_string(kJson.size()) + "\r\n\r\n" + kJson},
         "https://a.example"},
        // HTTP allows no blank after the colon; a number later in the header is no length.
        {"length field without a blank",
         {"HTTP/1.1 200 OK\r\nContent-Length:" + std::to_string(kJson.size()) +
          "\r\nAge: 5\r\n\r\n" + kJson},
         "https://a.example"},
        {"length word without colon",
         {"Content-Length " + std::to_string(kJson.size()) + "\r\n\r\n" + kJson},
         "https://a.example"},
        {"remaining body larger than the receive buffer",
         {"Content-Length: " + std::to_string(big.size()) + "\r\n\r\n{", big.substr(1)},
         "https://" + std::string(5000, 'a') + ".example"},
    };
    for (const auto& c : cases) {
        RegionServiceFake service(c.pieces);
        const DownloadOutcome outcome = download(service.settings());
        ASSERT_TRUE(outcome.ok) << c.name << ": " << outcome.error;
        EXPECT_EQ(outcome.table.get<std::string>("wspdt"), c.expected) << c.name;
    }
}

// A service behind a newer front may add header lines whose values are JSON (the reporting
// headers NEL and Report-To): the table is the body's, whatever the header lines hold.
TEST(RegionDownload, BracesInHeaderLinesAreNotTheTable) {
    const std::string length = "Content-Length: " + std::to_string(kJson.size()) + "\r\n";
    const std::string nel = "NEL: {\"report_to\": \"default\", \"max_age\": 604800}\r\n";
    const std::string reportTo =
        "Report-To: {\"group\": \"default\", \"endpoints\": [{\"url\": "
        "\"https://r.example\"}]}\r\n";
    const struct {
        const char* name;
        std::vector<std::string> writes;  // as the service sends them
    } cases[] = {
        {"flat JSON in a header", {"HTTP/1.1 200 OK\r\n" + length + nel + "\r\n" + kJson}},
        {"nested JSON in a header",
         {"HTTP/1.1 200 OK\r\n" + length + reportTo + nel + "\r\n" + kJson}},
        {"the header before the length", {"HTTP/1.1 200 OK\r\n" + nel + length + "\r\n" + kJson}},
        {"the head in several writes",
         {"HTTP/1.1 200 OK\r\n" + length + "NEL: {", "\"a\": \"b\"}\r\n\r", "\n", kJson}},
    };
    for (const auto& c : cases) {
        RegionServiceFake service(c.writes);
        const DownloadOutcome outcome = download(service.settings());
        EXPECT_TRUE(outcome.ok) << c.name << ": " << outcome.error;
        EXPECT_EQ(outcome.table.size(), 2u) << c.name;
        EXPECT_EQ(outcome.table.get<std::string>("wspdt", ""), "https://a.example") << c.name;
    }
}

TEST(RegionDownload, TextAfterTheFirstClosingBraceIsIgnored) {
    const std::string body = R"({"wspdt": "https://a.example"} and then {"other": "x"})";
    RegionServiceFake service(
        {"Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body});
    const DownloadOutcome outcome = download(service.settings());
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.table.size(), 1u);
    EXPECT_EQ(outcome.table.get<std::string>("wspdt"), "https://a.example");
}

TEST(RegionDownload, FaultyAnswersFailWithTheirLogLine) {
    const struct {
        const char* name;
        std::string answer;
        std::string logged;  // a logged line's text, or empty when none is expected
    } cases[] = {
        {"no length at all", "HTTP/1.1 200 OK\r\n\r\n" + kJson, ""},
        {"no number after the length", "Content-Length: many\r\n\r\n" + kJson,
         "There is no content to read"},
        {"no closing brace", "Content-Length: 10\r\n\r\n{\"a\": \"b\" ",
         "not found in AWS Regcode"},
        {"not JSON", "Content-Length: 12\r\n\r\n{\"a\" 1 2 3 }", "Failed to parse configuration"},
        {"empty object", "Content-Length: 2\r\n\r\n{}", ""},
        // More body arrived with the head than the length allows: never a negative remainder.
        {"length smaller than what arrived", "Content-Length: 5\r\n\r\n" + kJson, ""},
        {"length beyond the body limit",
         "Content-Length: " + std::to_string(kRegionBodyLimit + 1) + "\r\n\r\n" + kJson, ""},
        {"answer ends before its length", "Content-Length: 500\r\n\r\n" + kJson,
         "Read response body failed"},
        {"no brace within the header limit", std::string(kRegionHeaderLimit + 10, 'h') + kJson,
         "Read response header failed"},
    };
    for (const auto& c : cases) {
        RegionServiceFake service({c.answer});
        testing::BrokerLogCapture log;
        const DownloadOutcome outcome = download(service.settings());
        EXPECT_FALSE(outcome.ok) << c.name;
        EXPECT_FALSE(outcome.error.empty()) << c.name;
        // The failure ends the download at once, with its own text.
        EXPECT_NE(outcome.error, "Timeout while downloading the regcode table.") << c.name;
        if (!c.logged.empty()) {
            EXPECT_TRUE(logged(log, c.logged)) << c.name << "\n" << log.allText();
            for (const testing::LogLine& line : log.lines()) {
                if (line.text.find(c.logged) == std::string::npos) continue;
                EXPECT_EQ(line.level, BROKER_LOG_INFO) << c.name;
                EXPECT_EQ(line.module, BROKER_LOG_MODULE_TYPE_FINDER) << c.name;
                EXPECT_EQ(line.code, 0) << c.name;
            }
        }
    }
}

TEST(RegionDownload, UntrustedServerFailsTheHandshake) {
    RegionServiceFake service({RegionServiceFake::answer(kJson)});
    RegionServiceSettings settings = service.settings();
    settings.trusted_ca_pem = testing::TestCertificates::generate().caPem;  // another CA
    testing::BrokerLogCapture log;
    const DownloadOutcome outcome = download(settings);
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(logged(log, "Handshake failed")) << log.allText();
    EXPECT_TRUE(logged(log, "X509 cert name")) << log.allText();
    EXPECT_EQ(service.requests(), 0);
}

TEST(RegionDownload, CertificateForAnotherNameFails) {
    RegionServiceFake service({RegionServiceFake::answer(kJson)}, "DNS:localhost");
    RegionServiceSettings settings = service.settings();
    settings.host = "127.0.0.1";  // trusted issuer, but the certificate does not name it
    testing::BrokerLogCapture log;
    const DownloadOutcome outcome = download(settings);
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(logged(log, "Handshake failed")) << log.allText();
    EXPECT_EQ(service.requests(), 0);
}

// An empty host name resolves to this machine (where it has an address configured) and gives
// the certificate check no name to match: any certificate the trust store accepts would pass.
TEST(RegionDownload, EmptyHostNameFailsBeforeAnyRequest) {
    RegionServiceFake service({RegionServiceFake::answer(kJson)}, "DNS:other.example");
    RegionServiceSettings settings = service.settings();
    settings.host.clear();
    const DownloadOutcome outcome = download(settings);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(service.requests(), 0);
}

TEST(RegionDownload, SilentServerRunsIntoTheDeadline) {
    RegionServiceFake service;
    service.setSilent(true);
    const DownloadOutcome outcome = download(service.settings(std::chrono::milliseconds(300)));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "Timeout while downloading the regcode table.");
}

TEST(RegionDownload, TheServiceIsAskedOnPort443WithinTwentySeconds) {
    const RegionServiceSettings settings;
    EXPECT_EQ(settings.port, "443");
    EXPECT_EQ(settings.deadline, std::chrono::milliseconds(20000));
    EXPECT_TRUE(settings.trusted_ca_pem.empty());  // the platform's trusted roots
    EXPECT_STREQ(kRegionTablePath, "/cm-lookup.cfg");
}

TEST(RegionDownload, ARefusedConnectionFailsWithItsMessage) {
    testing::ClosedLoopbackPort closed;
    RegionServiceSettings settings;
    settings.host = "127.0.0.1";
    settings.port = std::to_string(closed.port());
    testing::BrokerLogCapture log;
    const DownloadOutcome outcome = download(settings);
    EXPECT_FALSE(outcome.ok);
    const auto line = log.find("Connection failed (" + outcome.error + ")");
    ASSERT_TRUE(line) << outcome.error << "\n" << log.allText();
    EXPECT_EQ(line->level, BROKER_LOG_INFO);
    EXPECT_EQ(line->module, BROKER_LOG_MODULE_TYPE_FINDER);
    EXPECT_EQ(line->code, 0);
    EXPECT_NE(outcome.error, "Timeout while downloading the regcode table.");
}

TEST(RegionDownload, UnresolvableHostThrowsAtOnce) {
    RegionServiceSettings settings;
    settings.host = "no-such-host.invalid";
    const DownloadOutcome outcome = download(settings);
    EXPECT_FALSE(outcome.ok);
}

}  // namespace
}  // namespace vorna::broker
