// Test equipment of the transport tests: the checked-in certificate chains, openssl s_server
// serving them, an in-process scripted TLS peer, and helpers that drive the client. Log
// capture, temporary folders, child processes and the TLS peer itself are the shared ones.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/transport/cert_chain.h"
#include "broker/transport/https_xml_client.h"
#include "broker/transport/transport_log.h"
#include "core/runtime/rtos_clock.h"
#include "testing/support/broker_log_capture.h"
#include "testing/support/child_process.h"
#include "testing/support/eventually.h"
#include "testing/support/loopback.h"
#include "testing/support/temp_folder.h"
#include "testing/support/tls_peer.h"

namespace broker_link::testing {

// ---- log capture ---------------------------------------------------------------------

using LogCapture = vorna::testing::BrokerLogCapture;
using vorna::testing::LogLine;

// ---- files and chains ------------------------------------------------------------------

inline std::filesystem::path chains_dir() {
    if (const char* source = std::getenv("VORNA_SOURCE_DIR")) {
        return std::filesystem::path(source) / "broker/transport/testdata/chains";
    }
    return std::filesystem::path(__FILE__).parent_path() / "testdata/chains";
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string chain_file(const std::string& name) {
    return (chains_dir() / name).string();
}
inline std::string pem(const std::string& name) {
    return read_file(chains_dir() / (name + ".pem"));
}
inline std::string key(const std::string& name) {
    return read_file(chains_dir() / (name + ".key"));
}

inline Security::cX509_CERT_CHAIN ca_list(std::initializer_list<const char*> names) {
    Security::cX509_CERT_CHAIN list;
    for (const char* name : names) {
        list.set_cert(list.size(), std::string_view(pem(name)));
    }
    return list;
}

using TempDir = vorna::testing::TempFolder;

// ---- sockets ---------------------------------------------------------------------------

using vorna::testing::free_loopback_port;
using vorna::testing::listen_loopback;
using vorna::testing::port_accepts;

// Listens on a loopback port and never accepts: the kernel completes the TCP handshake,
// and then nothing is ever said.
class SilentListener {
public:
    explicit SilentListener(int family = AF_INET) {
        fd_ = socket(family, SOCK_STREAM, 0);
        if (family == AF_INET6) {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            socklen_t length = sizeof address;
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
            port_ = ntohs(address.sin6_port);
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            socklen_t length = sizeof address;
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
            port_ = ntohs(address.sin_port);
        }
        ok_ = ok_ && listen(fd_, 8) == 0;
    }
    ~SilentListener() {
        if (accepted_ >= 0) close(accepted_);
        close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }

    // Takes the first connection and waits (up to 10 s) for its first bytes: a TLS client is
    // then past its TCP connect and waiting in the handshake.
    bool clientBytesArrived() {
        pollfd listening{fd_, POLLIN, 0};
        if (poll(&listening, 1, 10000) != 1) return false;
        accepted_ = accept(fd_, nullptr, nullptr);
        pollfd connection{accepted_, POLLIN, 0};
        return accepted_ >= 0 && poll(&connection, 1, 10000) == 1;
    }

private:
    int fd_ = -1;
    int accepted_ = -1;
    bool ok_ = false;
    uint16_t port_ = 0;
};

// ---- child processes -------------------------------------------------------------------

using vorna::testing::ChildProcess;

// openssl s_server serving one of the checked-in chains, on a port it picks itself; extra
// arguments as given.
class SServer : public vorna::testing::OpenSslServer {
public:
    explicit SServer(const std::string& cert, std::vector<std::string> extra = {})
        : OpenSslServer(chain_file(cert + ".pem"), chain_file(cert + ".key"), std::move(extra)) {}
    std::string port_text() const { return portText(); }
};

// ---- in-process scripted TLS peer ------------------------------------------------------

// The shared TLS test peer serving one of the checked-in chains: for each request it reads
// (the header block and a Content-Length body) it writes the next scripted answer, in TLS
// records of at most `record_size` bytes (0: each part of an answer in one). A connection
// whose script runs out is left open in silence until the server stops.
class ScriptedTlsServer {
public:
    struct Answer {
        Answer(std::string bytes_, std::chrono::milliseconds delay_ = {}, bool close_after_ = false,
               std::string more_ = {}, std::chrono::milliseconds more_delay_ = {})
            : bytes(std::move(bytes_)),
              delay(delay_),
              close_after(close_after_),
              more(std::move(more_)),
              more_delay(more_delay_) {}
        std::string bytes;
        std::chrono::milliseconds delay;
        bool close_after;
        std::string more;  // written after more_delay, as a second TLS record
        std::chrono::milliseconds more_delay;
    };

    explicit ScriptedTlsServer(std::vector<Answer> answers, const std::string& cert = "leaf",
                               bool ipv6 = false, size_t record_size = 0)
        : answers_(std::move(answers)),
          record_size_(record_size),
          peer_(options(cert, ipv6), [this](vorna::testing::TlsConnection& c) { serve(c); }) {}
    ~ScriptedTlsServer() { peer_.stop(); }
    ScriptedTlsServer(const ScriptedTlsServer&) = delete;
    ScriptedTlsServer& operator=(const ScriptedTlsServer&) = delete;

    uint16_t port() const { return peer_.port(); }
    std::string port_text() const { return std::to_string(port()); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int connections() const { return peer_.connections(); }

private:
    static vorna::testing::TlsPeer::Options options(const std::string& cert, bool ipv6) {
        vorna::testing::TlsPeer::Options options;
        options.ipv6 = ipv6;
        options.identity = vorna::testing::TlsIdentity::fromFiles(chain_file(cert + ".pem"),
                                                                  chain_file(cert + ".key"));
        return options;
    }

    void serve(vorna::testing::TlsConnection& connection) {
        std::string pending;
        while (auto request = vorna::testing::readHttpRequest(connection, pending)) {
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request->head + "\r\n\r\n" + request->body);
            }
            if (next_answer_ >= answers_.size()) {
                continue;  // silence: keep reading until the peer goes
            }
            const Answer& answer = answers_[next_answer_++];
            std::this_thread::sleep_for(answer.delay);
            write(connection, answer.bytes);
            if (!answer.more.empty()) {
                std::this_thread::sleep_for(answer.more_delay);
                write(connection, answer.more);
            }
            if (answer.close_after) {
                return;
            }
        }
    }

    void write(vorna::testing::TlsConnection& connection, std::string_view bytes) const {
        const size_t step = record_size_ == 0 ? bytes.size() : record_size_;
        for (size_t at = 0; at < bytes.size(); at += step) {
            if (!connection.write(bytes.substr(at, step))) return;
        }
    }

    const std::vector<Answer> answers_;
    const size_t record_size_;
    size_t next_answer_ = 0;  // the peer's thread only
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    vorna::testing::TlsPeer peer_;  // last: its thread uses the members above
};

// ---- driving the client ----------------------------------------------------------------

// On the test clock: true once the client's pending deadline is parked in its timed wait,
// so that the next quil_rtos_test_clock_advance() counts against it.
inline bool deadline_parked(const HttpsXmlClient& client) {
    return vorna::testing::eventually([&] { return client.deadline_measuring(); }) &&
           quil_rtos_test_clock_wait_for_timed_waiters(1, 10000);
}

// Ends the client's pending operation when a test leaves early, so that a thread still
// running the client's loop returns (declare it after the future that waits for that thread).
class CancelOnExit {
public:
    explicit CancelOnExit(HttpsXmlClient& client) : client_(client) {}
    ~CancelOnExit() { client_.cancel(); }
    CancelOnExit(const CancelOnExit&) = delete;
    CancelOnExit& operator=(const CancelOnExit&) = delete;

private:
    HttpsXmlClient& client_;
};

// The runtime's test clock for the life of a test: the transport's deadlines then pass only
// when the test advances it.
class RuntimeTestClock {
public:
    RuntimeTestClock() { quil_rtos_test_clock_install(nullptr); }
    ~RuntimeTestClock() { quil_rtos_test_clock_reset(); }
    RuntimeTestClock(const RuntimeTestClock&) = delete;
    RuntimeTestClock& operator=(const RuntimeTestClock&) = delete;
};

struct ConnectOutcome {
    std::optional<cert_validation::ConnectResult> result;
    int calls = 0;
};

inline ConnectOutcome connect_and_run(HttpsXmlClient& client, const std::string& address,
                                      const std::string& port,
                                      const Security::cX509_CERT_CHAIN& cas,
                                      cert_validation::CertValidationHandler validator,
                                      bool securely = true, int64_t timeout_ms = 10000,
                                      const ClientCertificate& client_cert = {}) {
    ConnectOutcome outcome;
    client.connect(
        address, securely, cas,
        [&outcome](cert_validation::ConnectResult result) {
            outcome.result = std::move(result);
            ++outcome.calls;
        },
        std::move(validator), client_cert, timeout_ms, port);
    client.run(true);
    return outcome;
}

struct PostOutcome {
    std::optional<PostResult> result;
    int calls = 0;
};

inline PostOutcome post_and_run(HttpsXmlClient& client, const std::string& path,
                                const std::string& body, int64_t timeout_ms = 10000) {
    PostOutcome outcome;
    client.post(
        path, body,
        [&outcome](PostResult result) {
            outcome.result = std::move(result);
            ++outcome.calls;
        },
        "text/xml", timeout_ms);
    client.run(true);
    return outcome;
}

}  // namespace broker_link::testing

namespace broker_link::testing {
// Prints every captured line when VORNA_TEST_LOG is set; for debugging a failing test.
inline void dump(const LogCapture& log) {
    if (std::getenv("VORNA_TEST_LOG") == nullptr) return;
    for (const LogLine& line : log.lines())
        std::fprintf(stderr, "LOG %d %d %s\n", line.level, line.code, line.text.c_str());
}

// A client that connects to a local test server trusted through the test root and posts to the
// broker's path; every line it logs is captured.
class LocalPostTest : public ::testing::Test {
protected:
    void TearDown() override { dump(log); }

    void connect_to(uint16_t port, const std::string& host = "https://localhost") {
        client.set_cipher_lists(kVornaTls12CipherList, kVornaTls13Suites);
        ConnectOutcome outcome = connect_and_run(client, host, std::to_string(port),
                                                 ca_list({"root"}), validator.handler());
        ASSERT_TRUE(outcome.result);
        ASSERT_EQ(outcome.result->code, cert_validation::CONNECT_RESULT_SUCCESS);
    }

    PostResult post(const std::string& body = "<x/>", int64_t timeout_ms = 10000) {
        PostOutcome outcome = post_and_run(client, "/vorna-broker/xml", body, timeout_ms);
        EXPECT_EQ(outcome.calls, 1);
        return outcome.result.value_or(PostResult(static_cast<PostResultCode>(-1), -1));
    }

    // Posts once for each of `bodies`, in turn on the one connection: each post succeeds with
    // that body.
    void expect_answers(std::initializer_list<std::string_view> bodies) {
        for (std::string_view body : bodies) {
            SCOPED_TRACE(body);
            const PostResult result = post();
            EXPECT_EQ(result.code, POST_RESULT_SUCCESS);
            EXPECT_EQ(std::string_view(result.body.data(), result.body.size()), body);
        }
    }

    // Posts `body` with a deadline of 30 s on the runtime's test clock (a RuntimeTestClock the
    // test holds): the post is still pending a millisecond before the deadline and ends as
    // timed out at it.
    void expect_post_ends_at_its_deadline(const std::string& body) {
        auto result = std::async(std::launch::async, [&] { return post(body, 30000); });
        CancelOnExit cancel_on_failure(client);
        ASSERT_TRUE(deadline_parked(client));
        quil_rtos_test_clock_advance(29999);
        EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        quil_rtos_test_clock_advance(1);
        ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(result.get().code, POST_RESULT_TIMEOUT);
        EXPECT_TRUE(log.contains("POST result timeout"));
    }

    LogCapture log;
    cert_validation::CertValidatorHandlerVbp validator;
    HttpsXmlClient client;
};
}  // namespace broker_link::testing
