// libFuzzer target: a broker's answer as HttpsXmlClient reads it off a TLS stream. Per input a
// fresh client connects to one in-process TLS peer (its certificates made once for the whole
// run) and posts; the peer answers with the input's bytes, in writes the input cuts, and
// then closes the connection or keeps it open. A second post on the same connection may read
// what the first answer left. Each post must end in one known result, a success's body within
// the body bound and free of NULs; and one answer on a connection closed after it must end
// the same way written whole as cut.
//
// Input: a flags byte (bit 0: close once everything is written; bit 1: post a second time
// after a success or a refusal), a byte whose low three bits give the number of cuts and
// whose next three bits the first piece held back until the second request, then each cut
// as two bytes (little-endian length of the piece), and the answer's bytes after them.
//
// An answer that never ends waits on a kept-open connection for the post's deadline, which
// runs on the runtime's test clock: once the client waits with nothing left to read, the
// clock is moved past the deadline.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/transport/cert_chain.h"
#include "broker/transport/cert_validator.h"
#include "broker/transport/http_message.h"
#include "broker/transport/https_xml_client.h"
#include "core/runtime/rtos_clock.h"
#include "testing/support/blocked_threads.h"
#include "testing/support/fuzz_write_cuts.h"
#include "testing/support/loopback_ends.h"
#include "testing/support/test_certificates.h"
#include "testing/support/tls_peer.h"

namespace {

using broker_link::HttpsXmlClient;
using broker_link::PostResult;
using vorna::testing::AnswerScript;
using vorna::testing::TlsConnection;
using Ends = vorna::testing::LoopbackEnds;

constexpr int64_t kPostTimeoutMs = 30000;  // on the test clock: passes only when moved

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "https_answer_fuzz: %s\n", what);
    std::abort();
}

// The peer and what the client's side of the current input tells it.
class AnswerPeer {
public:
    AnswerPeer()
        : certificates_(vorna::testing::TestCertificates::generate()),
          peer_({vorna::testing::TlsIdentity::ofServer(certificates_)},
                [this](TlsConnection& c) { serve(c); }) {}

    const std::string& ca_pem() const { return certificates_.caPem; }
    uint16_t port() const { return peer_.port(); }

    void begin(const AnswerScript& script, HttpsXmlClient& client) {
        std::lock_guard lock(mutex_);
        script_ = script;
        client_ = &client;
        client_thread_ = static_cast<pid_t>(::syscall(SYS_gettid));
        posts_ended_ = 0;
        second_coming_ = false;
        served_ = false;
    }

    void send_at_once() { vorna::testing::sendSmallWritesAtOnce(peer_.port()); }

    // From the client's thread.
    void post_ended(bool another_follows) {
        {
            std::lock_guard lock(mutex_);
            ++posts_ended_;
            second_coming_ = another_follows;
        }
        changed_.notify_all();
    }

    // Waits until the connection's handler has returned (the client has gone or was left).
    void wait_served() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(60), [this] { return served_; })) {
            fail("the peer's handler did not return");
        }
        client_ = nullptr;
    }

private:
    void serve(TlsConnection& connection) {
        AnswerScript script;
        {
            std::lock_guard lock(mutex_);
            script = script_;
        }
        answer(connection, script);
        {
            std::lock_guard lock(mutex_);
            served_ = true;
        }
        changed_.notify_all();
    }

    void answer(TlsConnection& connection, const AnswerScript& script) {
        std::string pending;
        if (!vorna::testing::readHttpRequest(connection, pending)) return;
        const Ends ends = vorna::testing::findLoopbackEnds(peer_.port());
        const size_t first_end = script.firstEnd();
        if (!write(connection, script, 0, first_end)) return;
        if (!settle(ends, 1)) return;
        bool second = false;
        {
            std::lock_guard lock(mutex_);
            second = second_coming_;
        }
        if (second) {
            if (!vorna::testing::readHttpRequest(connection, pending)) return;
            if (!write(connection, script, first_end, script.pieces.size())) return;
            if (!settle(ends, 2)) return;
        }
        if (script.closeAtEnd) return;
        // Kept open until the client goes.
        while (vorna::testing::readHttpRequest(connection, pending)) {
        }
    }

    static bool write(TlsConnection& connection, const AnswerScript& script, size_t from,
                      size_t to) {
        for (size_t i = from; i < to; ++i) {
            if (!script.pieces[i].empty() && !connection.write(script.pieces[i])) return false;
        }
        return true;
    }

    // Waits until post `count` has ended, moving the test clock past its deadline once the
    // client waits for bytes that are not coming. False when the post will not end.
    bool settle(const Ends& ends, int count) {
        const auto ended = [&] { return posts_ended_ >= count; };
        std::unique_lock lock(mutex_);
        int idle_checks = 0;
        while (!ended()) {
            if (changed_.wait_for(lock, std::chrono::microseconds(100), ended)) break;
            if (!client_waits(ends)) {
                idle_checks = 0;
                continue;
            }
            // Twice in a row, so that bytes on their way through the loopback are not missed.
            if (++idle_checks < 2) continue;
            HttpsXmlClient* client = client_;
            lock.unlock();
            if (!vorna::testing::eventually([&] { return client->deadline_measuring(); }) ||
                !quil_rtos_test_clock_wait_for_timed_waiters(1, 10000)) {
                fail("the post's deadline was not being measured");
            }
            quil_rtos_test_clock_advance(static_cast<uint32_t>(kPostTimeoutMs));
            lock.lock();
            if (!changed_.wait_for(lock, std::chrono::seconds(30), ended)) {
                fail("the post did not end at its deadline");
            }
            break;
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
    HttpsXmlClient* client_ = nullptr;
    pid_t client_thread_ = 0;
    int posts_ended_ = 0;
    bool second_coming_ = false;
    bool served_ = false;
    vorna::testing::TlsPeer peer_;  // last: its thread uses the members above
};

AnswerPeer& peer() {
    static AnswerPeer* const instance = [] {
        quil_rtos_test_clock_install(nullptr);
        return new AnswerPeer();
    }();
    return *instance;
}

void check(const PostResult& result) {
    using namespace broker_link;
    if (result.code < POST_RESULT_SUCCESS || result.code > POST_RESULT_NOT_HTTP_OK) {
        fail("an unknown result code");
    }
    if (result.code == POST_RESULT_SUCCESS) {
        if (result.http_status != 200) fail("a success without status 200");
        if (result.body.size() > http::kMaxBodyBytes) fail("a body past the bound");
        if (std::string_view(result.body.data(), result.body.size()).find('\0') !=
            std::string_view::npos) {
            fail("a body holding a NUL");
        }
        return;
    }
    if (!result.body.empty()) fail("a failed post with a body");
    // The status line's whole digit run is the code, whatever its length.
    if (result.code == POST_RESULT_NOT_HTTP_OK &&
        (result.http_status == 200 || result.http_status < 0)) {
        fail("a refusal without its status");
    }
}

// What a post ended with, kept past the client.
struct Outcome {
    broker_link::PostResultCode code;
    int32_t status;
    std::string body;
    bool operator==(const Outcome&) const = default;
};

// Connects a fresh client to the peer, which answers as `script` says, and posts once or
// twice; what each post ended with.
std::vector<Outcome> exchange(AnswerPeer& server, const AnswerScript& script) {
    broker_link::cert_validation::CertValidatorHandlerVbp validator;
    Security::cX509_CERT_CHAIN trusted;
    trusted.set_cert(0, std::string_view(server.ca_pem()));
    std::vector<Outcome> outcomes;
    {
        HttpsXmlClient client;
        server.begin(script, client);
        client.set_cipher_lists(broker_link::kVornaTls12CipherList, broker_link::kVornaTls13Suites);
        int connects = 0;
        bool connected = false;
        client.connect(
            "https://localhost", true, trusted,
            [&](broker_link::cert_validation::ConnectResult result) {
                ++connects;
                connected = result.code == broker_link::cert_validation::CONNECT_RESULT_SUCCESS;
            },
            validator.handler(), {}, 0, std::to_string(server.port()));
        client.run(true);
        if (connects != 1) fail("connect did not end once");
        if (!connected) fail("the client could not connect to the peer");
        server.send_at_once();

        for (int post = 1; post <= (script.secondRequest ? 2 : 1); ++post) {
            int calls = 0;
            std::optional<PostResult> result;
            client.post(
                "/vorna-broker/xml", "<x/>",
                [&](PostResult ended) {
                    ++calls;
                    result = std::move(ended);
                },
                "text/xml", kPostTimeoutMs);
            client.run(true);
            if (calls != 1 || !result) fail("a post did not end once");
            check(*result);
            outcomes.push_back({result->code, result->http_status,
                                std::string(result->body.data(), result->body.size())});
            const bool another = post == 1 && script.secondRequest &&
                                 (result->code == broker_link::POST_RESULT_SUCCESS ||
                                  result->code == broker_link::POST_RESULT_NOT_HTTP_OK);
            server.post_ended(another);
            if (!another) break;
        }
        client.disconnect();
    }
    server.wait_served();
    return outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AnswerPeer& server = peer();
    const AnswerScript script = vorna::testing::readAnswerScript(data, size);
    if (script.pieces.empty()) return 0;
    const std::vector<Outcome> outcomes = exchange(server, script);

    // One answer on a connection closed after it: where the writes were cut changes nothing.
    // (On an open connection an answer that never ends meets a deadline, which a busy
    // machine may bring before the last bytes are read.)
    if (script.closeAtEnd && !script.secondRequest && script.pieces.size() > 1) {
        const std::string whole = script.joined(0, script.pieces.size());
        AnswerScript uncut = script;
        uncut.pieces = {whole};
        if (exchange(server, uncut) != outcomes) fail("the cuts of the writes changed the result");
    }
    return 0;
}
