// libFuzzer target: answers as the HTTPS client reads them off a TLS stream. Per input a fresh
// client connects to one in-process TLS peer (its certificates made once for the whole run)
// and sends a request; the peer answers with the input's bytes, in writes the input cuts. A
// second request on the same client may follow. Each request must end (a response or the
// documented exception), a response's body within the reader's bound, and the first request's
// result must be what readHttpResponse says of the bytes its answer was sent as, written
// whole: how the writes were cut changes nothing. The second request reads its own answer, or
// what the first answer left from a TLS record on, as the client documents.
//
// Input: a flags byte (bit 0: close the connection once the last answer is written; bit 1:
// send a second request), a byte whose low three bits give the number of cuts and whose next
// three bits the first piece kept for the second request's answer, then each cut as two bytes
// (little-endian length of the piece), and the answer's bytes after them.
//
// An answer that never ends would wait for the request's deadline: once the client waits with
// nothing left to read, the peer closes the connection (with close_notify), so that the
// client reads to the end of what it was sent.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/transport/https_client.h"
#include "testing/support/blocked_threads.h"
#include "testing/support/fuzz_write_cuts.h"
#include "testing/support/loopback_ends.h"
#include "testing/support/test_certificates.h"
#include "testing/support/tls_peer.h"

namespace {

using vorna::testing::AnswerScript;
using vorna::testing::TlsConnection;
using Ends = vorna::testing::LoopbackEnds;
using vorna::transport::HttpResponse;

constexpr int64_t kRequestTimeoutMs = 60000;  // never met: idle waits end by the peer's close
constexpr size_t kBodyLimit = 1024 * 1024;    // the client's bound on a body
constexpr size_t kRecordBytes = 16384;        // the peer's TLS records: one write, cut at this

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "https_client_answer_fuzz: %s\n", what);
    std::abort();
}

// Answers on the calling thread, so that no lookup thread outlives an input.
class LoopbackResolver final : public vorna::transport::IHostResolver {
public:
    void resolve(const std::string&, const std::string&, Done done) override {
        done(Answer{{"127.0.0.1"}, {}});
    }
};

// The peer and what the client's side of the current input tells it.
class AnswerPeer {
public:
    AnswerPeer()
        : certificates_(vorna::testing::TestCertificates::generate()),
          peer_({vorna::testing::TlsIdentity::ofServer(certificates_)},
                [this](TlsConnection& c) { serve(c); }) {}

    uint16_t port() const { return peer_.port(); }

    void begin(const AnswerScript& script) {
        std::lock_guard lock(mutex_);
        script_ = script;
        client_thread_ = static_cast<pid_t>(::syscall(SYS_gettid));
        requests_seen_ = 0;
        requests_ended_ = 0;
        written_ = 0;
    }

    void send_at_once() { vorna::testing::sendSmallWritesAtOnce(peer_.port()); }

    // From the client's thread, once request `count` has ended.
    void request_ended(int count) {
        {
            std::lock_guard lock(mutex_);
            requests_ended_ = count;
        }
        changed_.notify_all();
    }

    // From the client's thread: waits until everything the peer wrote for request `count` is
    // with the client (or the peer's connection went), so that whatever the first answer left
    // is there before the second request.
    void wait_delivered(int count) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(60),
                               [&] { return written_ >= count || serving_ == 0; })) {
            fail("the peer did not write its answer");
        }
        const int server = serving_ == 0 ? -1 : server_fd_;
        lock.unlock();
        while (server >= 0 && vorna::testing::unsentBytes(server) > 0) std::this_thread::yield();
    }

    // Waits until no handler runs (the client has gone).
    void wait_served() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(60), [this] { return serving_ == 0; })) {
            fail("the peer's handler did not return");
        }
    }

private:
    void serve(TlsConnection& connection) {
        AnswerScript script;
        {
            std::lock_guard lock(mutex_);
            script = script_;
            ++serving_;
        }
        const Ends ends = vorna::testing::findLoopbackEnds(peer_.port());
        {
            std::lock_guard lock(mutex_);
            server_fd_ = ends.server;
        }
        answer(connection, script, ends);
        {
            std::lock_guard lock(mutex_);
            --serving_;
            server_fd_ = -1;
        }
        changed_.notify_all();
    }

    void answer(TlsConnection& connection, const AnswerScript& script, const Ends& ends) {
        std::string pending;
        const int requests = script.secondRequest ? 2 : 1;
        while (vorna::testing::readHttpRequest(connection, pending)) {
            int request = 0;
            {
                std::lock_guard lock(mutex_);
                request = ++requests_seen_;
            }
            if (request > requests) return;
            const size_t from = request == 1 ? 0 : script.firstEnd();
            const size_t to = request == 1 ? script.firstEnd() : script.pieces.size();
            for (size_t i = from; i < to; ++i) {
                if (!script.pieces[i].empty() && !connection.write(script.pieces[i])) return;
            }
            {
                std::lock_guard lock(mutex_);
                written_ = request;
            }
            changed_.notify_all();
            if (request == requests && script.closeAtEnd) {
                (void)connection.closeNotify();
                return;
            }
            if (!settle(ends, request)) {
                (void)connection.closeNotify();
                return;
            }
        }
    }

    // Waits until request `count` has ended; false when the client waits for bytes that are
    // not coming (the connection is then to be closed).
    bool settle(const Ends& ends, int count) {
        const auto ended = [&] { return requests_ended_ >= count; };
        std::unique_lock lock(mutex_);
        int idle_checks = 0;
        while (!ended()) {
            if (changed_.wait_for(lock, std::chrono::microseconds(100), ended)) break;
            if (!client_waits(ends)) {
                idle_checks = 0;
                continue;
            }
            // Twice in a row, so that bytes on their way through the loopback are not missed.
            if (++idle_checks >= 2) return false;
        }
        return true;
    }

    // The client's loop waits for the socket, and no byte is on its way to it.
    bool client_waits(const Ends& ends) const {
        return vorna::testing::waitsWithNothingOnItsWay(client_thread_, ends);
    }

    vorna::testing::TestCertificates certificates_;
    std::mutex mutex_;
    std::condition_variable changed_;
    AnswerScript script_;
    pid_t client_thread_ = 0;
    int requests_seen_ = 0;
    int requests_ended_ = 0;
    int written_ = 0;
    int serving_ = 0;
    int server_fd_ = -1;
    vorna::testing::TlsPeer peer_;  // last: its thread uses the members above
};

AnswerPeer& peer() {
    static AnswerPeer* const instance = new AnswerPeer();
    return *instance;
}

// What a request ended with: a response, or none for the exception.
using Outcome = std::optional<HttpResponse>;

bool same(const Outcome& a, const Outcome& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->status == b->status && a->body == b->body);
}

Outcome request(vorna::transport::IHttpClient& client, const std::string& url) {
    try {
        return client.get(url, {}, kRequestTimeoutMs, false);
    } catch (const std::runtime_error& e) {
        if (std::string_view(e.what()).rfind("Failed to read HTTP response: ", 0) != 0 &&
            std::string_view(e.what()).rfind("Failed to send HTTP request: ", 0) != 0 &&
            std::string_view(e.what()).rfind("Failed to connect to target endpoint: ", 0) != 0 &&
            std::string_view(e.what()).rfind("Failed to complete SSL handshake: ", 0) != 0) {
            std::fprintf(stderr, "%s\n", e.what());
            fail("an exception the client does not document");
        }
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AnswerPeer& server = peer();
    const AnswerScript script = vorna::testing::readAnswerScript(data, size);
    if (script.pieces.empty()) return 0;
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/answer";

    std::vector<Outcome> outcomes;
    {
        auto client = vorna::transport::makeHttpClient(std::make_shared<LoopbackResolver>());
        // The peer's certificates are the run's own: the hook takes them.
        client->setVerifyCallback([](const std::vector<uint8_t>&) { return true; });
        server.begin(script);
        if (!client->connect(url, kRequestTimeoutMs)) fail("the client could not connect");
        server.send_at_once();
        outcomes.push_back(request(*client, url));
        server.request_ended(1);
        if (script.secondRequest) {
            server.wait_delivered(1);
            outcomes.push_back(request(*client, url));
            server.request_ended(2);
        }
    }
    server.wait_served();

    for (const Outcome& outcome : outcomes) {
        if (outcome && outcome->body.size() > kBodyLimit) fail("a body past the bound");
    }
    // The first request reads what the first answer was sent as, up to the end of the
    // connection: written whole, the reader says the same.
    const Outcome first = vorna::transport::readHttpResponse(script.joined(0, script.firstEnd()));
    if (!same(outcomes[0], first)) fail("the first request's result is not the reader's");
    if (script.secondRequest && outcomes[1]) {
        // The second request reads what the peer sent after it, or, on the kept connection,
        // from a TLS record of the first answer's that came after the one that ended it (the
        // client's header says so): never from the middle of a record. A second request that
        // found its connection gone may fail.
        const std::string all = script.joined(0, script.pieces.size());
        std::vector<size_t> starts;
        size_t at = 0;
        for (size_t i = 0; i < script.firstEnd(); ++i) {
            for (size_t record = 0; record < script.pieces[i].size(); record += kRecordBytes) {
                if (at + record > 0) starts.push_back(at + record);
            }
            at += script.pieces[i].size();
        }
        starts.push_back(at);
        bool read_from_a_record = false;
        for (size_t start : starts) {
            if (same(outcomes[1],
                     vorna::transport::readHttpResponse(std::string_view(all).substr(start)))) {
                read_from_a_record = true;
                break;
            }
        }
        if (!read_from_a_record) fail("the second request's answer starts inside a record");
    }
    return 0;
}
