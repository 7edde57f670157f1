// The TLS layer's in-process peer: the shared TLS test peer sending the bytes the test scripts
// and recording every byte it receives.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "core/transport/tls_test_fixtures.h"
#include "testing/support/tls_peer.h"

namespace vorna::transport::testing {

// Accepts connections one after another on 127.0.0.1 (a port of its own); with TLS off it
// accepts and stays silent, which leaves a client hanging in its handshake. With
// `holdHandshake` it accepts and waits for releaseHandshake() before it answers the handshake.
class TlsTestServer {
public:
    struct Options {
        std::string cert;
        std::string key;
        bool tls = true;
        bool holdHandshake = false;
    };

    explicit TlsTestServer(const Options& options)
        : peer_(peerOptions(options), [this](vorna::testing::TlsConnection& c) { serve(c); }) {}
    ~TlsTestServer() { peer_.stop(); }
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    uint16_t port() const { return peer_.port(); }
    // Bytes for the current connection (or the next one), written in one TLS write.
    void send(std::string bytes) {
        {
            std::lock_guard lock(mutex_);
            outgoing_.push_back(std::move(bytes));
        }
        peer_.wake();
    }
    std::string received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    int connections() const { return peer_.connections(); }
    void releaseHandshake() { peer_.releaseHandshake(); }
    bool handshakes(int count) { return peer_.waitForHandshakes(count); }

private:
    static vorna::testing::TlsPeer::Options peerOptions(const Options& options) {
        vorna::testing::TlsPeer::Options peer;
        if (options.tls) {
            peer.identity = vorna::testing::TlsIdentity::fromFiles(options.cert, options.key);
        }
        peer.tls = options.tls;
        peer.holdHandshake = options.holdHandshake;
        return peer;
    }

    // Writes what the test gave and keeps what the client sends, until either side ends.
    void serve(vorna::testing::TlsConnection& connection) {
        while (flushOutgoing(connection)) {
            if (!connection.waitReadable()) {
                if (connection.stopping()) return;
                continue;  // woken: more to send
            }
            char buffer[8192];
            const int n = connection.read(buffer, sizeof buffer);
            if (n <= 0) return;  // the client closed
            std::lock_guard lock(mutex_);
            received_.append(buffer, static_cast<size_t>(n));
        }
    }

    bool flushOutgoing(vorna::testing::TlsConnection& connection) {
        for (;;) {
            std::string next;
            {
                std::lock_guard lock(mutex_);
                if (outgoing_.empty()) return true;
                next = std::move(outgoing_.front());
                outgoing_.pop_front();
            }
            if (!connection.write(next)) return false;
        }
    }

    std::mutex mutex_;
    std::deque<std::string> outgoing_;
    std::string received_;
    vorna::testing::TlsPeer peer_;  // last: its thread uses the members above
};

}  // namespace vorna::transport::testing
