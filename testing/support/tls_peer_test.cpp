#include "testing/support/tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "testing/support/blocked_threads.h"
#include "testing/support/eventually.h"
#include "testing/support/interrupting_signal.h"
#include "testing/support/test_certificates.h"

namespace vorna::testing {
namespace {

int connectLoopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// A blocking TLS client that trusts `caPem` and checks the name "localhost".
class Client {
public:
    Client(uint16_t port, const std::string& caPem)
        : context_(SSL_CTX_new(TLS_client_method())), fd_(connectLoopback(port)) {
        openssl::BioPtr bio(BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size())));
        X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(context_.get()), ca);
        X509_free(ca);
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
        ssl_.reset(SSL_new(context_.get()));
        SSL_set1_host(ssl_.get(), "localhost");
        SSL_set_fd(ssl_.get(), fd_);
    }
    ~Client() {
        ssl_.reset();
        close(fd_);
    }
    bool handshake() { return SSL_connect(ssl_.get()) == 1; }
    void write(const std::string& bytes) {
        ASSERT_EQ(SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())),
                  static_cast<int>(bytes.size()));
    }
    std::string read(size_t count) {
        std::string text;
        char buffer[256];
        while (text.size() < count) {
            const int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

private:
    openssl::SslCtxPtr context_;
    openssl::SslPtr ssl_;
    int fd_;
};

TlsPeer::Options optionsFor(const TestCertificates& certificates) {
    TlsPeer::Options options;
    options.identity = TlsIdentity::ofServer(certificates);
    options.minimumVersion = TLS1_2_VERSION;
    return options;
}

TEST(TlsPeer, HandsEachRequestToItsHandlerWithItsBodyHoweverTheClientSplitsIt) {
    const TestCertificates certificates = TestCertificates::generate();
    TlsPeer peer(optionsFor(certificates), [](TlsConnection& connection) {
        std::string pending;
        while (auto request = readHttpRequest(connection, pending)) {
            connection.write(request->head.substr(0, request->head.find(' ')) + ":" +
                             request->body + ";");
        }
    });
    Client client(peer.port(), certificates.caPem);
    ASSERT_TRUE(client.handshake());
    EXPECT_TRUE(peer.waitForHandshakes(1));
    // A lower-case length field, a body in a later record, and two requests in one record.
    client.write("POST /a HTTP/1.1\r\ncontent-length: 5\r\n\r\nab");
    client.write("cde");
    client.write("GET /b HTTP/1.1\r\n\r\nPUT /c HTTP/1.1\r\nContent-Length: 1\r\n\r\nz");
    EXPECT_EQ(client.read(22), "POST:abcde;GET:;PUT:z;");
    EXPECT_EQ(peer.connections(), 1);
}

TEST(TlsPeer, WithoutTlsItAcceptsAndNeverAnswers) {
    TlsPeer::Options options;
    options.tls = false;
    bool handled = false;
    TlsPeer peer(options, [&](TlsConnection&) { handled = true; });
    const int fd = connectLoopback(peer.port());
    ASSERT_EQ(write(fd, "hello", 5), 5);
    ASSERT_TRUE(eventually([&] { return peer.connections() == 1; }));
    pollfd readable{fd, POLLIN, 0};
    EXPECT_EQ(poll(&readable, 1, 0), 0);  // silence, not a close
    peer.stop();
    EXPECT_FALSE(handled);
    EXPECT_EQ(poll(&readable, 1, 0), 1);  // closed once the peer stopped
    close(fd);
}

TEST(TlsPeer, AHeldHandshakeIsAnsweredOnlyAfterItsRelease) {
    const TestCertificates certificates = TestCertificates::generate();
    TlsPeer::Options options = optionsFor(certificates);
    options.holdHandshake = true;
    TlsPeer peer(options, [](TlsConnection&) {});
    Client client(peer.port(), certificates.caPem);
    std::future<bool> handshake =
        std::async(std::launch::async, [&] { return client.handshake(); });
    ASSERT_TRUE(eventually([&] { return peer.connections() == 1; }));
    EXPECT_FALSE(peer.waitForHandshakes(1, std::chrono::milliseconds(0)));
    peer.releaseHandshake();
    EXPECT_TRUE(handshake.get());
    EXPECT_TRUE(peer.waitForHandshakes(1));
}

// A signal the test program catches (a handler an earlier test left) cuts the peer's read
// short while it waits for the client's hello: the handshake goes on all the same.
TEST(TlsPeer, ACaughtSignalDuringTheHandshakeDoesNotEndTheConnection) {
    const TestCertificates certificates = TestCertificates::generate();
    const vorna::testing::InterruptingSignal signal;  // the read sees it
    ASSERT_TRUE(signal.installed());
    TlsPeer peer(optionsFor(certificates), [](TlsConnection&) {});
    Client client(peer.port(), certificates.caPem);  // connected, its hello not sent yet
    std::optional<pid_t> serving;
    EXPECT_TRUE(eventually([&] { return (serving = threadWaitingIn(SYS_read)).has_value(); }));
    if (serving) {
        EXPECT_TRUE(vorna::testing::InterruptingSignal::sendTo(*serving));
        EXPECT_TRUE(eventually([] { return vorna::testing::InterruptingSignal::caught(); }));
        EXPECT_TRUE(client.handshake());
        EXPECT_TRUE(peer.waitForHandshakes(1, std::chrono::seconds(5)));
    }
}

// Nor does such a signal while the peer waits for a connection end its accepting.
TEST(TlsPeer, ACaughtSignalWhileWaitingForAConnectionDoesNotEndTheAccepting) {
    const TestCertificates certificates = TestCertificates::generate();
    const vorna::testing::InterruptingSignal signal;  // the accept sees it
    ASSERT_TRUE(signal.installed());
    TlsPeer peer(optionsFor(certificates), [](TlsConnection&) {});
    std::optional<pid_t> accepting;
    EXPECT_TRUE(eventually([&] { return (accepting = threadWaitingIn(SYS_accept4)).has_value(); }));
    if (accepting) {
        EXPECT_TRUE(vorna::testing::InterruptingSignal::sendTo(*accepting));
        EXPECT_TRUE(eventually([] { return vorna::testing::InterruptingSignal::caught(); }));
        const int fd = connectLoopback(peer.port());
        EXPECT_TRUE(eventually([&] { return peer.connections() == 1; }));
        close(fd);
    }
}

TEST(TlsPeer, StoppingEndsAHandlerThatWaitsForTheClient) {
    const TestCertificates certificates = TestCertificates::generate();
    std::atomic<bool> waiting{false};
    std::atomic<bool> returned{false};
    TlsPeer peer(optionsFor(certificates), [&](TlsConnection& connection) {
        waiting = true;
        while (connection.waitReadable() || !connection.stopping()) {
        }
        returned = true;
    });
    Client client(peer.port(), certificates.caPem);
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    peer.stop();  // returns only once the handler did
    EXPECT_TRUE(returned);
}

TEST(TlsPeer, AClientThatTrustsAnotherCaFailsTheHandshake) {
    const TestCertificates certificates = TestCertificates::generate();
    TlsPeer peer(optionsFor(certificates), [](TlsConnection&) {});
    Client client(peer.port(), TestCertificates::generate().caPem);
    EXPECT_FALSE(client.handshake());
    ERR_clear_error();
}

}  // namespace
}  // namespace vorna::testing
