// The TLS test peer: a server on 127.0.0.1 or ::1 (a port of its own) that accepts connections one
// after another on a thread of its own, makes the TLS handshake and hands each connection to
// the test's handler. The transport tests, the broker library's tests and the test broker all
// build on it; `OpenSslServer` runs `openssl s_server` where a test wants a real TLS stack as
// its peer.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/support/child_process.h"

namespace vorna::testing {

struct TestCertificates;

// The server's certificate (a chain, leaf first) and its private key, as PEM text.
struct TlsIdentity {
    std::string certificatePem;
    std::string keyPem;

    // The PEM files' text; empty text when a file cannot be read.
    static TlsIdentity fromFiles(const std::string& certificateFile, const std::string& keyFile);
    // The set's server certificate (with its chain) and key.
    static TlsIdentity ofServer(const TestCertificates& set);
};

class TlsPeer;

// One accepted connection, as its handler sees it on the peer's thread.
class TlsConnection {
public:
    // Up to `size` bytes from the client, waiting for them; 0 when the client closed, the
    // connection failed or the peer stops.
    int read(char* buffer, int size);
    // True when every byte went out.
    bool write(std::string_view bytes);
    // Waits until the client has sent something (true) or the peer was woken or stops
    // (false); see TlsPeer::wake().
    bool waitReadable();
    bool stopping() const;
    // Sends close_notify and leaves the TCP connection open; true when it went out.
    bool closeNotify();
    // The host name the client named in its hello (server name indication); empty for none.
    std::string serverName() const;

private:
    friend class TlsPeer;
    TlsConnection(TlsPeer& peer, SSL* ssl, int fd) : peer_(peer), ssl_(ssl), fd_(fd) {}
    TlsPeer& peer_;
    SSL* ssl_;
    int fd_;
};

// One HTTP request: its header block (request line and headers, without the blank line that
// ends it) and its Content-Length body.
struct HttpRequestBytes {
    std::string head;
    std::string body;
};

// Reads the next request from the connection; `pending` keeps what came after it. Nothing
// when the client went or the peer stops first.
std::optional<HttpRequestBytes> readHttpRequest(TlsConnection& connection, std::string& pending);

class TlsPeer {
public:
    using Handler = std::function<void(TlsConnection&)>;

    struct Options {
        TlsIdentity identity;
        // Without TLS the peer accepts one connection and stays silent on it until it stops,
        // which leaves a client hanging in its handshake.
        bool tls = true;
        // Accepted connections wait for releaseHandshake() before the handshake is answered.
        bool holdHandshake = false;
        int minimumVersion = 0;  // e.g. TLS1_2_VERSION; 0: the library's default
        uint16_t port = 0;       // a fixed loopback port (in a private network); 0: a free one
        bool ipv6 = false;       // listens on ::1 instead of 127.0.0.1
    };

    // Starts listening and accepting; throws std::runtime_error when it cannot.
    TlsPeer(Options options, Handler handler);
    // Stops (see stop()).
    ~TlsPeer();
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    // Closes the listener and the open connection and waits for the handler to return. A
    // class whose handler uses its own members stops the peer in its destructor.
    void stop();

    uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }
    // True once `count` handshakes completed; false when `limit` passed first.
    bool waitForHandshakes(int count, std::chrono::milliseconds limit = std::chrono::seconds(30));
    void releaseHandshake();
    // Ends the handler's current waitReadable(), so it can look at what the test gave it.
    void wake();

private:
    friend class TlsConnection;
    void acceptLoop();
    void serve(int fd);
    bool waitForRelease();
    void waitForStop();
    void consumeWake();

    Options options_;
    Handler handler_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    int handshakes_ = 0;
    bool released_ = false;
    int open_ = -1;                   // the connection being served
    std::atomic<pid_t> threadId_{0};  // the thread's system id, once it runs
    std::thread thread_;
};

// `openssl s_server` on 127.0.0.1 at a port it picks itself, serving `certificateFile` and
// `keyFile`, with extra arguments as given. Its output (standard error too) is kept for the
// test; its standard input stays open so it keeps serving.
class OpenSslServer {
public:
    OpenSslServer(const std::string& certificateFile, const std::string& keyFile,
                  std::vector<std::string> extra = {});

    // The port from its "ACCEPT" line; 0 when that did not come within 30 seconds.
    uint16_t port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    std::string output() { return process_.output(); }
    // Types `text` at its standard input and waits until the server has read it: a text of a
    // command letter and a line end runs that command (k, K: key update, without and with a
    // request for the client's; r, R: renegotiation, the second asking for a client
    // certificate; c: a certificate request after a TLS 1.3 handshake; q: a close without
    // close_notify; P: bytes that are no TLS record), anything else goes to the client as
    // application data. False when it could not be written.
    bool type(std::string_view text) { return process_.writeInput(text); }
    // True once its output holds `text`.
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return process_.waitForOutput(text, limit);
    }

private:
    ChildProcess process_;
    uint16_t port_ = 0;
};

}  // namespace vorna::testing
