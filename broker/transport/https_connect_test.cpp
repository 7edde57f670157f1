// HttpsXmlClient::connect against loopback peers: openssl s_server, silent listeners,
// refused ports, in-process TLS peers.
#include <netdb.h>
#include <openssl/ssl.h>

#include <future>
#include <limits>

#include "broker/transport/https_connect_test_fixture.h"
#include "broker/transport/https_xml_client.h"
#include "broker/transport/tls_handles.h"
#include "broker/transport/transport_test_support.h"
#include "testing/support/child_process.h"
#include "testing/support/descriptor_shortage.h"
#include "testing/support/open_descriptors.h"
#include "testing/support/tls_server_kinds.h"

namespace broker_link {
namespace {

TEST_F(Connect, Success) {
    SServer server("leaf");
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(connect_code("https://localhost", server.port_text()), CONNECT_RESULT_SUCCESS);
    EXPECT_TRUE(last->connect_securely);
    EXPECT_EQ(last->host, "localhost");
    EXPECT_EQ(last->server_chain.size(), 2u);  // the leaf and the root it chains to
    EXPECT_TRUE(last->cert_errors.empty());
    EXPECT_EQ(client.get_remote_address(), "127.0.0.1");
    EXPECT_EQ(client.get_local_address(), "127.0.0.1");
    EXPECT_FALSE(client.get_local_host_name().empty());
    EXPECT_EQ(client.get_host_name(), "localhost");
    EXPECT_FALSE(client.is_remote_ipv6());
    EXPECT_TRUE(log.contains(
        "Adding certificates to SSL context: successfully added 1 of 1 certificates."));
    EXPECT_TRUE(log.contains("EXIT: HttpsXmlClient::connect"));
}

// A program the application starts while the connection is open gets no copy of it: it could
// read and write the broker's TLS stream, and would keep the connection up after the client
// closed it.
TEST_F(Connect, AProgramStartedMeanwhileDoesNotInheritTheConnection) {
    SServer server("leaf");
    ASSERT_NE(server.port(), 0);
    ASSERT_EQ(connect_code("https://localhost", server.port_text()), CONNECT_RESULT_SUCCESS);
    EXPECT_EQ(vorna::testing::inheritableConnectionsTo(server.port()), 0);
}

TEST_F(Connect, PortInTheAddressWins) {
    SServer server("leaf");
    EXPECT_EQ(connect_code("https://localhost:" + server.port_text() + "/vorna-broker/xml", "1"),
              CONNECT_RESULT_SUCCESS);
}

TEST_F(Connect, EmptyAddressIsInvalidAtTheNextRun) {
    client.run(true);  // a run that ends for want of work does not keep the answer back
    std::optional<ConnectResult> result;
    client.connect(
        "", true, ca_list({"root"}), [&](ConnectResult r) { result = std::move(r); },
        validator.handler(), {}, 1000, "443");
    EXPECT_FALSE(result);
    client.run(true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, CONNECT_RESULT_INVALID_PARAMS);
    EXPECT_EQ(result->host, "");
    EXPECT_TRUE(result->connect_securely);
    EXPECT_TRUE(result->server_chain.size() == 0 && result->cert_errors.empty());
    EXPECT_TRUE(log.contains("ENTRY: HttpsXmlClient::connect, connect_securely=TRUE"));
    EXPECT_TRUE(log.contains("Connecting to  (port 443) with timeout of 1000 milliseconds"));
    EXPECT_FALSE(log.contains("EXIT: HttpsXmlClient::connect"));
}

// The texts reach the caller's log and its result message, so they are the client's own and
// not whatever the C++ library happens to say.
TEST_F(Connect, IpLiteralWithNonNumericPortThrows) {
    try {
        client.connect(
            "127.0.0.1", true, {}, [](ConnectResult) {}, validator.handler(), {}, 0, "http");
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "invalid stoi argument");
    }
}

TEST_F(Connect, IpLiteralWithAPortBeyondAnIntThrowsOutOfRange) {
    try {
        client.connect(
            "127.0.0.1", true, {}, [](ConnectResult) {}, validator.handler(), {}, 0, "99999999999");
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "stoi argument out of range");
    }
}

// Cut to 16 bits, these would connect to another port (65979 to 443) instead of failing.
TEST_F(Connect, IpLiteralWithAPortOutOfRangeThrows) {
    for (const char* port : {"65536", "65979", "-1", "99999999999"}) {
        EXPECT_THROW(
            client.connect(
                "127.0.0.1", true, {}, [](ConnectResult) {}, validator.handler(), {}, 0, port),
            std::out_of_range)
            << port;
    }
}

// The deadline is measured on the runtime's clock: on the test clock it passes only when the
// test moves that clock, to the millisecond.
TEST_F(Connect, SilentListenerTimesOutDuringTheHandshakeOnTheRuntimeClock) {
    SilentListener silent;
    ASSERT_TRUE(silent.ok());
    testing::RuntimeTestClock clock;
    auto code = std::async(std::launch::async, [&] {
        return connect_code("127.0.0.1", std::to_string(silent.port()), true, 10000);
    });
    testing::CancelOnExit cancel_on_failure(client);
    ASSERT_TRUE(testing::deadline_parked(client));
    ASSERT_TRUE(silent.clientBytesArrived());  // the client hello: the handshake is under way
    quil_rtos_test_clock_advance(9999);
    EXPECT_EQ(code.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    quil_rtos_test_clock_advance(1);
    ASSERT_EQ(code.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(code.get(), CONNECT_RESULT_TIMEOUT);
    EXPECT_TRUE(log.contains("Deadline Timer timeout set to 10000 milliseconds."));
    EXPECT_TRUE(log.contains("Deadline Timer has expired!"));
    EXPECT_TRUE(log.contains("Connect result timeout during handshake"));
}

// The deadline passes while the handshake's last step is on its way: its expiry reaches the
// loop first and closes the connection, so the handshake that then completes is no success.
TEST_F(Connect, DeadlinePassingAsTheHandshakeCompletesIsATimeOut) {
    SServer server("leaf");
    ASSERT_NE(server.port(), 0);
    testing::RuntimeTestClock clock;
    auto vbp = validator.handler();
    bool expired = false;
    auto expiring_at_the_leaf = [&](bool preverified, X509_STORE_CTX* context,
                                    CertValidatorState& state) {
        const bool accepted = vbp(preverified, context, state);
        if (!expired && X509_STORE_CTX_get_error_depth(context) == 0) {
            // On the loop's thread, inside the handshake: the expiry is queued before the
            // handshake's completion.
            expired = true;
            EXPECT_TRUE(testing::deadline_parked(client));
            quil_rtos_test_clock_advance(10000);
            EXPECT_TRUE(
                vorna::testing::eventually([&] { return client.deadline_expiries_posted() == 1; }));
        }
        return accepted;
    };
    testing::ConnectOutcome outcome = connect_and_run(
        client, "https://localhost", server.port_text(), ca_list({"root"}), expiring_at_the_leaf);
    ASSERT_TRUE(expired);
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->code, CONNECT_RESULT_TIMEOUT);
    EXPECT_TRUE(log.contains("Deadline Timer has expired!"));
    EXPECT_TRUE(log.contains("Connect result timeout during handshake"));
    EXPECT_FALSE(log.contains_prefix("Failed to get socket local endpt ip"));
    EXPECT_EQ(client.get_local_address(), "");
}

// The shortest deadline still waits for its one millisecond to pass.
TEST_F(Connect, AOneMillisecondDeadlineWaitsForItsMillisecond) {
    SilentListener silent;
    ASSERT_TRUE(silent.ok());
    testing::RuntimeTestClock clock;
    auto code = std::async(std::launch::async, [&] {
        return connect_code("127.0.0.1", std::to_string(silent.port()), true, 1);
    });
    testing::CancelOnExit cancel_on_failure(client);
    ASSERT_TRUE(testing::deadline_parked(client)) << "expired before its time";
    quil_rtos_test_clock_advance(1);
    ASSERT_EQ(code.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(code.get(), CONNECT_RESULT_TIMEOUT);
}

// How many addresses a connect to "localhost" tries up to 127.0.0.1, where the loopback peers
// listen, asked as the connect asks: Debian's /etc/hosts names ::1 for it too, and the system's
// resolver may give that first.
size_t localhost_addresses_tried(const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    if (getaddrinfo("localhost", port.c_str(), &hints, &found) != 0) {
        return 0;
    }
    size_t tried = 0;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        ++tried;
        if (entry->ai_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr ==
                htonl(INADDR_LOOPBACK)) {
            break;
        }
    }
    freeaddrinfo(found);
    return tried;
}

// A name's lookup has its own arming of the deadline; each address the connection tries gets
// a fresh one. A literal address is connected under the first.
TEST_F(Connect, TheDeadlineIsArmedAgainAfterTheLookup) {
    SServer server("leaf");
    const size_t tried = localhost_addresses_tried(server.port_text());
    ASSERT_GE(tried, 1u) << "localhost does not resolve here";
    EXPECT_EQ(connect_code("https://localhost", server.port_text()), CONNECT_RESULT_SUCCESS);
    EXPECT_EQ(log.count("Deadline Timer timeout set to 10000 milliseconds."), 1u + tried);
    // Each arming ends the wait before it; the handshake's clearing ends the last.
    EXPECT_EQ(log.count("Deadline Timer was cancelled."), 1u + tried);
    client.disconnect();
    log.clear();
    EXPECT_EQ(connect_code("127.0.0.1", server.port_text()), CONNECT_RESULT_SUCCESS);
    EXPECT_EQ(log.count("Deadline Timer timeout set to 10000 milliseconds."), 1u);
}

// A time-out of 0 arms nothing for any phase of the connect; the handshake's clearing then
// finds no wait to end.
TEST_F(Connect, AZeroTimeOutArmsNoDeadline) {
    SServer server("leaf");
    EXPECT_EQ(connect_code("https://localhost", server.port_text(), true, 0),
              CONNECT_RESULT_SUCCESS);
    EXPECT_FALSE(log.contains_prefix("Deadline Timer timeout set to"));
    EXPECT_TRUE(log.contains("Deadline Timer timeout cleared."));
    EXPECT_FALSE(log.contains("Deadline Timer was cancelled."));
    EXPECT_FALSE(log.contains("Deadline Timer has expired!"));
}

TEST_F(Connect, ANegativeTimeOutExpiresAtOnceAndAHugeOneIsHeld) {
    SilentListener silent;
    ASSERT_TRUE(silent.ok());
    testing::RuntimeTestClock clock;  // no time passes unless the test moves it
    EXPECT_EQ(connect_code("127.0.0.1", std::to_string(silent.port()), true, -5),
              CONNECT_RESULT_TIMEOUT);

    std::optional<ConnectResult> result;
    auto done = std::async(std::launch::async, [&] {
        client.connect(
            "127.0.0.1", true, ca_list({"root"}), [&](ConnectResult r) { result = std::move(r); },
            validator.handler(), {}, std::numeric_limits<int64_t>::max(),
            std::to_string(silent.port()));
        client.run(true);
    });
    testing::CancelOnExit cancel_on_failure(client);
    ASSERT_TRUE(testing::deadline_parked(client));
    quil_rtos_test_clock_advance(0x7FFFFFFF);
    client.cancel();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, CONNECT_RESULT_CANCELLED);
}

TEST_F(Connect, AnAddressThatDoesNotParseFailsInsteadOfReachingTheLastBroker) {
    SServer server("leaf");
    ASSERT_NE(server.port(), 0);
    ASSERT_EQ(connect_code("https://localhost", server.port_text()), CONNECT_RESULT_SUCCESS);
    for (const std::string address : {"ftp://localhost", "https://localhost:99999", "https://",
                                      "[not-v6]:443", "https://localhost\r\nX-Injected: 1"}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(connect_code(address, server.port_text()), CONNECT_RESULT_INVALID_PARAMS);
        EXPECT_EQ(last->host, address);
        EXPECT_TRUE(
            log.contains("Connect refused: the broker address " + address + " does not parse"));
    }
    // Nothing of the earlier connection is left to send on.
    testing::PostOutcome post = testing::post_and_run(client, "/vorna-broker/xml", "<x/>");
    ASSERT_TRUE(post.result);
    EXPECT_NE(post.result->code, POST_RESULT_SUCCESS);
}

TEST_F(Connect, CancelFromAnotherThreadGivesExactlyOneCancelledResult) {
    SilentListener silent;
    ASSERT_TRUE(silent.ok());
    std::atomic<bool> done{false};
    int calls = 0;
    std::optional<ConnectResult> result;
    client.connect(
        "127.0.0.1", true, ca_list({"root"}),
        [&](ConnectResult r) {
            result = std::move(r);
            ++calls;
            done = true;
        },
        validator.handler(), {}, 0, std::to_string(silent.port()));
    std::thread canceller([&] {
        while (!done) {
            client.cancel();
            std::this_thread::yield();
        }
    });
    client.run(true);
    canceller.join();
    client.run(true);  // cancels still queued act on nothing
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, CONNECT_RESULT_CANCELLED);
    EXPECT_TRUE(log.contains("Connect result cancelled: operation aborted"));
}

TEST_F(Connect, CancelBetweenOperationsDoesNotCancelTheNextOne) {
    SServer server("leaf");
    client.cancel();
    EXPECT_EQ(connect_code("https://localhost", server.port_text()), CONNECT_RESULT_SUCCESS);
}

TEST_F(Connect, UnresolvableName) {
    EXPECT_EQ(connect_code("https://vorna-nonexistent.invalid", "443"),
              CONNECT_RESULT_RESOLVE_FAILED);
    const std::optional<vorna::testing::LogLine> line = log.find("Connect result resolved failed");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, 1);
    EXPECT_EQ(line->code, -500);
}

TEST_F(Connect, UnreachableAddressFails) {
    EXPECT_EQ(connect_code("255.255.255.255", "443"), CONNECT_RESULT_CONNECT_FAILED);
    EXPECT_TRUE(log.contains_prefix("cHTTPS_XML_CLIENT::handle_connect( e.catagory=system"));
    // An error line with the error's own value as its code.
    const std::vector<std::string> texts = log.texts("cHTTPS_XML_CLIENT::handle_connect(");
    ASSERT_EQ(texts.size(), 1u);
    const std::optional<vorna::testing::LogLine> line = log.find(texts.front());
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, 1);
    EXPECT_NE(line->code, 0);
    EXPECT_NE(line->text.find("e.value=" + std::to_string(line->code) + " (0x"), std::string::npos);
}

// With no descriptor left for the socket, the connect fails once, as a connection that could
// not be made, with the system's error in the log; once descriptors are free again the next
// connect goes through. (The first connect gives the client its event loop's descriptors.)
TEST_F(Connect, NoDescriptorForTheSocketFailsTheConnectOnce) {
    SServer server("leaf");
    ASSERT_EQ(connect_code("https://localhost", server.port_text()), CONNECT_RESULT_SUCCESS);
    client.disconnect();
    log.clear();
    testing::ConnectOutcome outcome;
    {
        vorna::testing::DescriptorShortage shortage;
        ASSERT_TRUE(shortage.inPlace());
        outcome = connect_and_run(client, "127.0.0.1", server.port_text(), ca_list({"root"}),
                                  validator.handler());
    }
    EXPECT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->code, CONNECT_RESULT_CONNECT_FAILED);
    const auto line = log.find(log.texts("cHTTPS_XML_CLIENT::handle_connect(").at(0));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->code, EMFILE);
    EXPECT_EQ(connect_code("https://localhost", server.port_text()), CONNECT_RESULT_SUCCESS);
}

TEST_F(Connect, RefusedPort) {
    const vorna::testing::ClosedLoopbackPort closed;
    EXPECT_EQ(connect_code("https://localhost", std::to_string(closed.port())),
              CONNECT_RESULT_CONNECT_REFUSED);
}

TEST_F(Connect, TlsVersionRefused) {
    SServer server("leaf", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
    EXPECT_EQ(connect_code("https://localhost", server.port_text()),
              CONNECT_RESULT_TLS_HANDSHAKE_FAILED);
    EXPECT_TRUE(log.contains_prefix(
        "HttpsXmlClient::handle_handshake, Handshake failure: e.category='asio.ssl'"));
}

TEST_F(Connect, CipherRefusedOnTls12) {
    SServer server("leaf", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"});
    EXPECT_EQ(connect_code("https://localhost", server.port_text()),
              CONNECT_RESULT_TLS_HANDSHAKE_FAILED);
}

TEST_F(Connect, CipherRefusedOnTls13) {
    SServer server("leaf", {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"});
    EXPECT_EQ(connect_code("https://localhost", server.port_text()),
              CONNECT_RESULT_TLS_HANDSHAKE_FAILED);
}

TEST_F(Connect, Tls12WithTheListedCipher) {
    if (auto why = vorna::testing::unmetByDefaults({"-tls1_2"}, vorna::testing::rsaKey())) {
        GTEST_SKIP() << *why;
    }
    SServer server("leaf", {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"});
    EXPECT_EQ(connect_code("https://localhost", server.port_text()), CONNECT_RESULT_SUCCESS);
}

TEST_F(Connect, Tls13WithTheListedSuite) {
    SServer server("leaf", {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"});
    EXPECT_EQ(connect_code("https://localhost", server.port_text()), CONNECT_RESULT_SUCCESS);
}

// The peer reads the client's hello and then ends the stream: a reset reaches the client as a
// socket error (8), an orderly end inside the TLS engine as a truncated handshake (7).
TEST_F(Connect, PeerEndingTheStreamDuringTheHandshake) {
    const std::pair<bool, ConnectResultCode> rows[] = {
        {true, CONNECT_RESULT_SOCKET_OR_SYS_FAILURE}, {false, CONNECT_RESULT_TLS_HANDSHAKE_FAILED}};
    for (const auto& [reset, expected] : rows) {
        SCOPED_TRACE(reset ? "reset" : "end of stream");
        uint16_t port = 0;
        int fd = testing::listen_loopback(1, &port);
        std::thread closer([fd, reset = reset] {
            int peer = accept(fd, nullptr, nullptr);
            if (peer < 0) return;
            const timeval limit{10, 0};
            setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            // All of the client's hello is read (unread bytes would turn a close into a reset);
            // the client then waits for the server's answer.
            char hello[16384];
            if (recv(peer, hello, sizeof hello, 0) > 0) {
                while (recv(peer, hello, sizeof hello, MSG_DONTWAIT) > 0) {
                }
            }
            if (reset) {
                linger abort{1, 0};
                setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
            close(peer);
        });
        EXPECT_EQ(connect_code("127.0.0.1", std::to_string(port)), expected);
        shutdown(fd, SHUT_RDWR);
        closer.join();
        close(fd);
    }
}

TEST_F(Connect, ExpiredCertificateFails) {
    SServer server("expired");
    EXPECT_EQ(connect_code("https://localhost", server.port_text()),
              CONNECT_RESULT_CERTIFICATE_FAILED);
    EXPECT_EQ(last->cert_errors, std::vector<int32_t>({9, 0}));
    EXPECT_EQ(last->server_chain.size(), 2u);  // the leaf and the trusted root it chains to
    EXPECT_EQ(client.get_remote_address(), "");
    // The connection to the refused server is closed: a request fails at the write.
    testing::PostOutcome post = testing::post_and_run(client, "/vorna-broker/xml", "<x/>");
    ASSERT_TRUE(post.result);
    EXPECT_EQ(post.result->code, POST_RESULT_SOCKET_OR_SYS_FAILURE);
}

// The errors a refused connect reports are its own chain's: none of an earlier connect's
// depths is left in them.
TEST_F(Connect, ACertificateFailureCarriesOnlyItsOwnChainsErrors) {
    {
        SServer unknown_root("unknown_ca", {"-cert_chain", testing::chain_file("other_root.pem")});
        ASSERT_EQ(connect_code("https://localhost", unknown_root.port_text()),
                  CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE);
        ASSERT_EQ(last->cert_errors, (std::vector<int32_t>{0, 14}));
    }
    SServer self_signed("self_signed");
    EXPECT_EQ(connect_code("https://localhost", self_signed.port_text()),
              CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE);
    EXPECT_EQ(last->cert_errors, std::vector<int32_t>{13});
}

// The handshake's verdict follows the validators' check result: a chain left unchecked
// connects as a passed one does.
TEST_F(Connect, TheCheckResultDecidesTheVerdict) {
    SServer server("leaf");
    const std::pair<CertCheckResult, ConnectResultCode> rows[] = {
        {NOT_CHECKED, CONNECT_RESULT_SUCCESS},
        {PASSED, CONNECT_RESULT_SUCCESS},
        {FAILED, CONNECT_RESULT_CERTIFICATE_FAILED},
    };
    for (const auto& [check, expected] : rows) {
        auto setting = [check = check](bool, X509_STORE_CTX*, CertValidatorState& state) {
            state.check_result = check;
            return true;
        };
        testing::ConnectOutcome outcome = connect_and_run(
            client, "https://localhost", server.port_text(), ca_list({"root"}), setting);
        ASSERT_TRUE(outcome.result);
        EXPECT_EQ(outcome.result->code, expected) << check;
        client.disconnect();  // s_server serves one connection at a time
    }
}

TEST_F(Connect, SelfSignedIsWarnable) {
    SServer server("self_signed");
    EXPECT_EQ(connect_code("https://localhost", server.port_text()),
              CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE);
    EXPECT_EQ(last->cert_errors, std::vector<int32_t>{13});
    ASSERT_EQ(last->server_chain.size(), 1u);
    EXPECT_EQ(last->host, "localhost");
    EXPECT_FALSE(client.validator_state().self_signed_single_chain);  // cleared after the handshake
    // No connection is taken up: the addresses stay unrecorded and nothing can be posted.
    EXPECT_EQ(client.get_remote_address(), "");
    EXPECT_EQ(client.get_local_address(), "");
    testing::PostOutcome post = testing::post_and_run(client, "/vorna-broker/xml", "<x/>");
    ASSERT_TRUE(post.result);
    EXPECT_EQ(post.result->code, POST_RESULT_SOCKET_OR_SYS_FAILURE);
}

TEST_F(Connect, HostMismatchFails) {
    SServer server("leaf_mismatch");
    EXPECT_EQ(connect_code("https://localhost", server.port_text()),
              CONNECT_RESULT_CERTIFICATE_FAILED);
    EXPECT_EQ(last->cert_errors.at(0), 28);
}

TEST_F(Connect, IpMismatchFails) {
    SServer server("leaf_mismatch");
    EXPECT_EQ(connect_code("127.0.0.1", server.port_text()), CONNECT_RESULT_CERTIFICATE_FAILED);
    EXPECT_EQ(last->cert_errors.at(0), 28);
}

TEST_F(Connect, IntermediateChainSucceeds) {
    SServer server("leaf_chain", {"-cert_chain", testing::chain_file("inter.pem")});
    EXPECT_EQ(connect_code("127.0.0.1", server.port_text()), CONNECT_RESULT_SUCCESS);
    EXPECT_EQ(last->server_chain.size(), 3u);
}

TEST_F(Connect, ANewCaListReplacesTheOldOne) {
    SServer server("leaf");
    testing::ConnectOutcome trusted = connect_and_run(
        client, "https://localhost", server.port_text(), ca_list({"root"}), validator.handler());
    EXPECT_EQ(trusted.result->code, CONNECT_RESULT_SUCCESS);
    testing::ConnectOutcome untrusted =
        connect_and_run(client, "https://localhost", server.port_text(), ca_list({"other_root"}),
                        validator.handler());
    EXPECT_EQ(untrusted.result->code, CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE);
}

TEST_F(Connect, CaListEntriesThatDoNotParseAreSkipped) {
    Security::cX509_CERT_CHAIN list = ca_list({"root", "other_root"});
    list.set_cert(1, reinterpret_cast<const uint8_t*>("not DER"), 7);
    list.set_cert(2, std::string_view(pem("inter")));
    SServer server("leaf");
    connect_and_run(client, "https://localhost", server.port_text(), list, validator.handler());
    EXPECT_TRUE(log.contains(
        "Adding certificates to SSL context: successfully added 2 of 3 certificates."));
    EXPECT_EQ(log.find("Adding certificates to SSL context: successfully added 2 of 3 "
                       "certificates.")
                  ->level,
              3);
    size_t added_lines = 0;
    for (const auto& line : log.lines()) {
        if (line.text.rfind("Adding certificates to SSL context: added subject", 0) == 0) {
            EXPECT_EQ(line.level, 4);
            EXPECT_EQ(line.code, 0);
            ++added_lines;
        }
    }
    EXPECT_EQ(added_lines, 2u);
    EXPECT_TRUE(log.contains_prefix(
        "Adding certificates to SSL context: added subject 'CN=Vorna Test Root', issuer "
        "'CN=Vorna Test Root', serial '"));
}

// ---- server name indication ------------------------------------------------------------

class SniRecorder {
public:
    SniRecorder() {
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(context_, testing::chain_file("leaf.pem").c_str(),
                                     SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(context_, testing::chain_file("leaf.key").c_str(),
                                    SSL_FILETYPE_PEM);
        fd_ = testing::listen_loopback(1, &port_);
        thread_ = std::thread([this] {
            int peer = accept(fd_, nullptr, nullptr);
            if (peer < 0) {
                return;  // the listener was shut down: no connection came
            }
            const timeval limit{10, 0};  // a client that connected and went quiet
            setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, peer);
            if (SSL_accept(ssl) == 1) {
                const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                server_name_ = name != nullptr ? name : "<none>";
            }
            SSL_free(ssl);
            close(peer);
        });
    }
    ~SniRecorder() {
        stop();
        close(fd_);
        SSL_CTX_free(context_);
    }
    std::string port_text() const { return std::to_string(port_); }
    // What the one connection sent, or "" when none came.
    std::string server_name() {
        stop();
        return server_name_;
    }

private:
    // Ends a wait in accept() (a connect that failed never comes) and joins the thread.
    void stop() {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }

public:
private:
    SSL_CTX* context_;
    int fd_;
    uint16_t port_ = 0;
    std::thread thread_;
    std::string server_name_;
};

TEST_F(Connect, SniIsSentForHostNames) {
    SniRecorder server;
    EXPECT_EQ(connect_code("https://localhost", server.port_text()), CONNECT_RESULT_SUCCESS);
    EXPECT_EQ(server.server_name(), "localhost");
}

TEST_F(Connect, NoSniForIpLiterals) {
    SniRecorder server;
    EXPECT_EQ(connect_code("127.0.0.1", server.port_text()), CONNECT_RESULT_SUCCESS);
    EXPECT_EQ(server.server_name(), "<none>");
}

// A TCP socket bound to a free port of the IPv6 loopback, the port in `address`; -1 if none.
int bindIpv6Loopback(sockaddr_in6& address) {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    address = {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

TEST_F(Connect, Ipv6Literal) {
    SilentListener probe(AF_INET6);
    if (!probe.ok()) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    sockaddr_in6 address{};
    const int fd = bindIpv6Loopback(address);
    ASSERT_GE(fd, 0);
    listen(fd, 1);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(context, testing::chain_file("leaf.pem").c_str(),
                                 SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context, testing::chain_file("leaf.key").c_str(), SSL_FILETYPE_PEM);
    std::string server_name;
    std::thread peer([&] {
        int connection = accept(fd, nullptr, nullptr);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, connection);
        if (SSL_accept(ssl) == 1) {
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            server_name = name != nullptr ? name : "<none>";
        }
        SSL_free(ssl);
        close(connection);
    });
    EXPECT_EQ(connect_code("[::1]", std::to_string(ntohs(address.sin6_port))),
              CONNECT_RESULT_SUCCESS);
    peer.join();
    close(fd);
    SSL_CTX_free(context);
    EXPECT_EQ(server_name, "<none>");
    EXPECT_EQ(client.get_host_name(), "::1");
    EXPECT_TRUE(client.is_remote_ipv6());
    EXPECT_EQ(client.get_remote_address(), "::1");
}

// A failed connect resets the remembered address: the next one starts afresh.
TEST_F(Connect, AFailedConnectForgetsItsAddress) {
    SilentListener probe(AF_INET6);
    if (!probe.ok()) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    // Bound but not listening: the port refuses.
    sockaddr_in6 address{};
    const int fd = bindIpv6Loopback(address);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(connect_code("[::1]", std::to_string(ntohs(address.sin6_port))),
              CONNECT_RESULT_CONNECT_REFUSED);
    close(fd);
    EXPECT_FALSE(client.is_remote_ipv6());
}

// ---- client certificates ---------------------------------------------------------------

TEST_F(Connect, ClientCertificateIsOfferedWhenAsked) {
    if (auto why = vorna::testing::unmetByDefaults({"-tls1_2"}, vorna::testing::rsaKey())) {
        GTEST_SKIP() << *why;
    }
    // A client certificate turns the server's certificate checks on whatever the security
    // flag says.
    for (bool securely : {true, false}) {
        SCOPED_TRACE(securely ? "securely" : "insecurely");
        SServer server("leaf",
                       {"-tls1_2", "-Verify", "1", "-CAfile", testing::chain_file("root.pem")});
        log.clear();
        int checked = 0;
        auto counting = [&, handler = validator.handler()](
                            bool preverified, X509_STORE_CTX* context, CertValidatorState& state) {
            ++checked;
            return handler(preverified, context, state);
        };
        HttpsXmlClient fresh;
        fresh.set_cipher_lists(kVornaTls12CipherList, kVornaTls13Suites);
        fresh.set_certificate_store(std::make_shared<CertThumbprintStore>(store_path()));
        testing::ConnectOutcome outcome =
            connect_and_run(fresh, "https://localhost", server.port_text(), ca_list({"root"}),
                            counting, securely, 10000, {pem("client"), key("client")});
        ASSERT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.result->code, CONNECT_RESULT_SUCCESS);
        EXPECT_EQ(outcome.result->connect_securely, securely);
        EXPECT_GE(checked, 1);
        const std::optional<vorna::testing::LogLine> line =
            log.find("Client certificate set in SSL context");
        ASSERT_TRUE(line);
        EXPECT_EQ(line->level, 3);
    }
}

TEST_F(Connect, MissingClientCertificateFailsTheHandshake) {
    if (auto why = vorna::testing::unmetByDefaults({"-tls1_2"}, vorna::testing::rsaKey())) {
        GTEST_SKIP() << *why;
    }
    SServer server("leaf", {"-tls1_2", "-Verify", "1", "-CAfile", testing::chain_file("root.pem")});
    EXPECT_EQ(connect_code("https://localhost", server.port_text()),
              CONNECT_RESULT_TLS_HANDSHAKE_FAILED);
}

TEST_F(Connect, ClientCertificateOfOneConnectIsNotOfferedByTheNext) {
    if (auto why = vorna::testing::unmetByDefaults({"-tls1_2"}, vorna::testing::rsaKey())) {
        GTEST_SKIP() << *why;
    }
    SServer server("leaf", {"-tls1_2", "-Verify", "1", "-CAfile", testing::chain_file("root.pem")});
    EXPECT_EQ(connect_code("https://localhost", server.port_text(), true, 10000,
                           {pem("client"), key("client")}),
              CONNECT_RESULT_SUCCESS);
    EXPECT_EQ(connect_code("https://localhost", server.port_text()),
              CONNECT_RESULT_TLS_HANDSHAKE_FAILED);
}

TEST_F(Connect, ClientCertificateProblemsAreInvalidParams) {
    struct Row {
        ClientCertificate cert;
        const char* log_line;
    };
    for (const Row& row : {Row{{"not a certificate", key("client")}, "Invalid client certificate"},
                           Row{{pem("client"), ""}, nullptr},
                           Row{{pem("client"), key("client_enc")}, "Invalid client private key"},
                           Row{{pem("client"), key("leaf")}, "Invalid client private key"}}) {
        for (bool securely : {true, false}) {
            SCOPED_TRACE(securely ? "securely" : "insecurely");
            log.clear();
            EXPECT_EQ(connect_code("https://localhost", "1", securely, 1000, row.cert),
                      CONNECT_RESULT_INVALID_PARAMS);
            EXPECT_EQ(last->host, "https://localhost");
            EXPECT_EQ(last->connect_securely, securely);
            EXPECT_EQ(last->server_chain.size(), 0u);
            EXPECT_TRUE(last->cert_errors.empty());
            // Nothing is resolved, connected or timed.
            EXPECT_FALSE(log.contains_prefix("Deadline Timer timeout set to"));
            EXPECT_FALSE(log.contains("EXIT: HttpsXmlClient::connect"));
            if (row.log_line != nullptr) {
                const std::optional<vorna::testing::LogLine> line = log.find(row.log_line);
                ASSERT_TRUE(line) << row.log_line;
                EXPECT_EQ(line->level, 1);
                EXPECT_EQ(line->code, -500);
            } else {
                EXPECT_FALSE(log.contains("Invalid client certificate"));
                EXPECT_FALSE(log.contains("Invalid client private key"));
            }
        }
    }
}

// ---- accepting a certificate pins it ---------------------------------------------------

// "localhost#" and the SHA-1 fingerprint of testdata/chains/self_signed.pem as
// `openssl x509 -noout -fingerprint -sha1` prints it, in lower case without colons.
constexpr const char* kSelfSignedPinKey = "localhost#d0a41ba4b97d0447c77e47db38990d7aa0ce12c1";

TEST_F(Connect, AcceptingAWarnableCertificatePinsIt) {
    SServer server("self_signed");
    EXPECT_EQ(connect_code("https://localhost", server.port_text()),
              CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE);
    // The user accepts: the application connects without the security flag.
    EXPECT_EQ(connect_code("https://localhost", server.port_text(), false), CONNECT_RESULT_SUCCESS);
    EXPECT_FALSE(last->connect_securely);
    // Later connections trust that one certificate, with the flag on again.
    EXPECT_EQ(connect_code("https://localhost", server.port_text()), CONNECT_RESULT_SUCCESS);
    // The pin lives in the store's file: another client (another run) trusts it too.
    client.disconnect();  // s_server serves one connection at a time
    HttpsXmlClient later;
    later.set_certificate_store(std::make_shared<CertThumbprintStore>(store_path()));
    testing::ConnectOutcome outcome = connect_and_run(
        later, "https://localhost", server.port_text(), ca_list({"root"}), validator.handler());
    EXPECT_EQ(outcome.result->code, CONNECT_RESULT_SUCCESS);
    later.disconnect();
    // ...but only for that host name.
    testing::ConnectOutcome other_name = connect_and_run(later, "127.0.0.1", server.port_text(),
                                                         ca_list({"root"}), validator.handler());
    EXPECT_EQ(other_name.result->code, CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE);
}

// Offered again with the security flag on, the certificate is not taken as accepted: only
// a connect without the flag accepts it.
TEST_F(Connect, AWarnableCertificateOfferedTwiceIsNotPinned) {
    SServer server("self_signed");
    for (int offer = 0; offer < 2; ++offer) {
        EXPECT_EQ(connect_code("https://localhost", server.port_text()),
                  CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE)
            << offer;
    }
    CertThumbprintStore store(store_path());
    (void)store.load();
    tls::X509Ptr leaf = tls::parse_pem(pem("self_signed"));
    ASSERT_TRUE(leaf);
    EXPECT_EQ(store.check(kSelfSignedPinKey, leaf.get()), CertThumbprintStore::CHECK_UNKNOWN_HOST);
}

// The pin is stored under the host name and the certificate's SHA-1 thumbprint in lower-case
// hex, the form earlier runs have written to the store's file.
TEST_F(Connect, TheAcceptedCertificateIsPinnedUnderHostAndThumbprint) {
    SServer server("self_signed");
    EXPECT_EQ(connect_code("https://localhost", server.port_text()),
              CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE);
    EXPECT_EQ(connect_code("https://localhost", server.port_text(), false), CONNECT_RESULT_SUCCESS);
    CertThumbprintStore store(store_path());
    ASSERT_TRUE(store.load());
    tls::X509Ptr leaf = tls::parse_pem(pem("self_signed"));
    ASSERT_TRUE(leaf);
    EXPECT_EQ(store.check(kSelfSignedPinKey, leaf.get()),
              CertThumbprintStore::CHECK_SAME_CERTIFICATE);
}

TEST_F(Connect, AnotherCertificateIsRefusedEvenWithoutTheSecurityFlag) {
    SServer first("self_signed");
    EXPECT_EQ(connect_code("https://localhost", first.port_text()),
              CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE);
    SServer second("self_signed2");
    // The certificate differs from the one the user was shown: it is offered anew.
    EXPECT_EQ(connect_code("https://localhost", second.port_text(), false),
              CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE);
    EXPECT_EQ(last->cert_errors, std::vector<int32_t>{13});
}

TEST_F(Connect, WithoutTheSecurityFlagAFailedCertificateStillFails) {
    SServer server("expired");
    EXPECT_EQ(connect_code("https://localhost", server.port_text(), false),
              CONNECT_RESULT_CERTIFICATE_FAILED);
}

TEST_F(Connect, AFailedHandshakeIsNeverSuccessWithoutTheSecurityFlag) {
    SServer server("leaf", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"});
    EXPECT_EQ(connect_code("https://localhost", server.port_text(), false),
              CONNECT_RESULT_TLS_HANDSHAKE_FAILED);
}

// A secure connect with no validator to ask accepts no certificate.
TEST_F(Connect, ASecureConnectWithoutAValidatorFails) {
    SServer server("leaf");
    testing::ConnectOutcome outcome =
        connect_and_run(client, "https://localhost", server.port_text(), ca_list({"root"}), {});
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->code, CONNECT_RESULT_TLS_HANDSHAKE_FAILED);
    EXPECT_TRUE(
        log.contains("No certificate validation handler is available to connect securely."));
}

// Without the security flag a connect that brings no validator is judged by the Vorna one:
// a trusted chain connects, an expired certificate still fails.
TEST_F(Connect, AnInsecureConnectWithoutAValidatorIsJudgedByTheVornaValidator) {
    const struct {
        const char* certificate;
        ConnectResultCode code;
    } cases[] = {
        {"leaf", CONNECT_RESULT_SUCCESS},
        {"expired", CONNECT_RESULT_CERTIFICATE_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certificate);
        SServer server(c.certificate);
        testing::ConnectOutcome outcome = connect_and_run(
            client, "https://localhost", server.port_text(), ca_list({"root"}), {}, false);
        ASSERT_TRUE(outcome.result);
        EXPECT_EQ(outcome.result->code, c.code);
        client.disconnect();
    }
    EXPECT_FALSE(
        log.contains("No certificate validation handler is available to connect securely."));
}

// A certificate the user accepts connects even when the store's file cannot be written: the
// failed save is logged, and the pin holds for this run.
TEST_F(Connect, AnAcceptedCertificateConnectsWhenItsPinCannotBeSaved) {
    std::ofstream(store_dir.path() / "file") << "not a folder";
    const std::string unwritable = (store_dir.path() / "file" / ".cert_store").string();
    client.set_certificate_store(std::make_shared<CertThumbprintStore>(unwritable));
    SServer server("self_signed");
    EXPECT_EQ(connect_code("https://localhost", server.port_text()),
              CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE);
    EXPECT_EQ(connect_code("https://localhost", server.port_text(), false), CONNECT_RESULT_SUCCESS);
    const auto line = log.find("Could not save the certificate store " + unwritable);
    ASSERT_TRUE(line) << log.allText();
    EXPECT_EQ(line->level, kLogInfo);
    EXPECT_EQ(line->code, kLogCodeFailure);
    EXPECT_EQ(connect_code("https://localhost", server.port_text()), CONNECT_RESULT_SUCCESS);
}

// The validators admit RSA keys from 1024 bits: the TLS library's own floor must not refuse
// such a server before they are asked.
TEST_F(Connect, AnRsaKeyAtTheValidatorsFloorConnects) {
    SServer server("rsa1024", {"-cipher", "DEFAULT@SECLEVEL=0"});
    EXPECT_EQ(connect_code("https://localhost", server.port_text()), CONNECT_RESULT_SUCCESS);
}

TEST_F(Connect, TrustedServerWithoutTheSecurityFlag) {
    SServer server("leaf");
    EXPECT_EQ(connect_code("https://localhost", server.port_text(), false), CONNECT_RESULT_SUCCESS);
    EXPECT_FALSE(last->connect_securely);
}

// ---- the remembered address ------------------------------------------------------------

TEST_F(Connect, ANewPortIsConnectedAfterASuccess) {
    auto first = std::make_unique<SServer>("leaf");
    EXPECT_EQ(connect_code("https://localhost", first->port_text()), CONNECT_RESULT_SUCCESS);
    client.disconnect();
    first.reset();
    SServer second("leaf");
    EXPECT_EQ(connect_code("https://localhost", second.port_text()), CONNECT_RESULT_SUCCESS);
}

TEST_F(Connect, TheSameAddressIsNotResolvedAgain) {
    SServer server("leaf");
    EXPECT_EQ(connect_code("https://localhost", server.port_text()), CONNECT_RESULT_SUCCESS);
    client.disconnect();
    EXPECT_EQ(connect_code("https://localhost", server.port_text()), CONNECT_RESULT_SUCCESS);
}

// The validation handler runs inside the TLS library's handshake, which no exception may
// cross: one that throws refuses the certificate as one that answers false does, and the
// connect ends with the same result.
TEST_F(Connect, AValidationHandlerThatThrowsRefusesTheCertificate) {
    SServer server("leaf");
    ASSERT_NE(server.port(), 0);
    std::optional<ConnectResultCode> codes[2];
    for (bool throwing : {false, true}) {
        SCOPED_TRACE(throwing ? "throwing" : "refusing");
        int asked = 0;
        auto handler = [&](bool, X509_STORE_CTX*, CertValidatorState&) -> bool {
            ++asked;
            if (throwing) throw std::bad_alloc();
            return false;
        };
        HttpsXmlClient fresh;
        fresh.set_cipher_lists(kVornaTls12CipherList, kVornaTls13Suites);
        testing::ConnectOutcome outcome;
        EXPECT_NO_THROW(outcome = connect_and_run(fresh, "https://localhost", server.port_text(),
                                                  ca_list({"root"}), handler));
        EXPECT_EQ(asked, 1);
        ASSERT_EQ(outcome.calls, 1);
        codes[throwing ? 1 : 0] = outcome.result->code;
    }
    EXPECT_NE(codes[0], CONNECT_RESULT_SUCCESS);
    EXPECT_EQ(codes[1], codes[0]);
    EXPECT_TRUE(log.contains(
        "The certificate validation failed on an exception: the certificate is refused."));
}

}  // namespace
}  // namespace broker_link
