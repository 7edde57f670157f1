// A scriptable HTTPS broker for tests: the shared TLS test peer on 127.0.0.1 (or ::1) with a
// certificate from a CA made at start-up, one scripted answer per request (status and XML
// body), and a record of every request it received. It runs one thread; requests are
// answered in the order they arrive. In View mode it speaks the ZAzezu View XML API: only
// POSTs to "/broker/xml" are answered, from the script or by the request's element name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/support/test_certificates.h"
#include "testing/support/tls_peer.h"

namespace vorna::testing {

struct ReceivedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;

    // The first header of that name, compared without letter case.
    std::optional<std::string> header(const std::string& name) const;
};

struct ScriptedAnswer {
    int status = 200;
    std::string body;
    std::string contentType = "text/xml";
    bool closeAfter = false;  // close the connection once the answer is written
    bool held = false;        // written only after release(), or never when the broker stops first
};

// A whole broker-protocol document: the XML prologue and the vorna-client root around `inner`.
std::string vorna_client_document(const std::string& version, const std::string& inner);

inline constexpr const char* kViewApiPath = "/broker/xml";
// A whole View API document: the XML prologue and the broker root around `inner`.
std::string view_document(const std::string& inner);
// The View broker's answer to a request it does not know.
std::string view_error_document(const std::string& errorCode, const std::string& userMessage);
// The name of a View request's element (the first element inside the broker root, its name
// ending at a blank, "/" or ">"); empty when the body holds none.
std::string view_request_name(const std::string& body);

class TestBroker {
public:
    using Responder = std::function<ScriptedAnswer(const ReceivedRequest&)>;

    explicit TestBroker(TestCertificates certificates = TestCertificates::generate(),
                        bool ipv6 = false);  // true: listens on ::1
    ~TestBroker();
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;

    // Answers used in order, one per request; when they run out the broker answers 500.
    void script(std::vector<ScriptedAnswer> answers);
    void push(ScriptedAnswer answer);
    // Answers every request not covered by the script, on the broker's thread; it may call
    // the broker's other functions.
    void respond_with(Responder responder);
    // The next request not yet answered, ahead of the scripted answers not yet used, gets no
    // answer until release() or the broker stops.
    void hold_next();
    // Lets the oldest held answer go out.
    void release();
    // View mode: a request that is not a POST to kViewApiPath gets 404 (and uses no scripted
    // answer); a request the script does not cover is answered with view_document of the
    // entry for its element name, or with the broker's UNRECOGNIZED_CONTENT error answer.
    void serve_view_api(std::map<std::string, std::string> answersByRequest = {});

    uint16_t port() const { return peer_.port(); }
    std::string port_text() const { return std::to_string(port()); }
    // "localhost:<port>" ("[::1]:<port>" on ::1): the address form the broker clients take.
    std::string address() const { return (ipv6_ ? "[::1]:" : "localhost:") + port_text(); }
    const TestCertificates& certificates() const { return certificates_; }

    std::vector<ReceivedRequest> requests() const;
    // Blocks until the broker has received `count` requests in all (true), or until `limit`
    // has passed (false), so a request that never comes fails the test instead of hanging it.
    [[nodiscard]] bool wait_for_requests(
        size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    int connections() const { return peer_.connections(); }

private:
    static TlsPeer::Options peer_options(const TestCertificates& certificates, bool ipv6);
    void serve_connection(TlsConnection& connection);
    ScriptedAnswer next_answer(const ReceivedRequest& request);
    // The View answer by request name, or 500; called with the lock held.
    ScriptedAnswer unscripted_answer(const ReceivedRequest& request) const;
    // False when the broker stopped while the answer was held.
    bool wait_for_release();

    TestCertificates certificates_;
    bool ipv6_ = false;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    mutable std::condition_variable requestArrived_;
    bool stopping_ = false;
    int releases_ = 0;
    std::vector<ScriptedAnswer> answers_;
    size_t nextAnswer_ = 0;
    Responder responder_;
    bool viewMode_ = false;
    std::map<std::string, std::string> viewAnswers_;
    std::vector<ReceivedRequest> requests_;
    TlsPeer peer_;  // last: its thread uses the members above
};

}  // namespace vorna::testing
