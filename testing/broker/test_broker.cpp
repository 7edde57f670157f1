#include "testing/broker/test_broker.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace vorna::testing {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return text;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// The request line and headers of a request's header block.
ReceivedRequest parse_request(const HttpRequestBytes& bytes) {
    ReceivedRequest request;
    const std::string& head = bytes.head;
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t firstSpace = requestLine.find(' ');
    const size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    request.method = requestLine.substr(0, firstSpace);
    if (firstSpace != std::string::npos) {
        request.path = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    }
    while (lineEnd != std::string::npos && lineEnd < head.size()) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    request.body = bytes.body;
    return request;
}

void write_answer(TlsConnection& connection, const ScriptedAnswer& answer) {
    std::string bytes =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_phrase(answer.status) + "\r\n";
    bytes += "Content-Type: " + answer.contentType + "\r\n";
    bytes += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    bytes += answer.closeAfter ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    bytes += answer.body;
    connection.write(bytes);
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(const std::string& name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (lower(key) == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

std::string vorna_client_document(const std::string& version, const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<vorna-client version=\"" + version +
           "\">" + inner + "</vorna-client>\r\n";
}

std::string view_document(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<broker version=\"4.0\">" + inner +
           "</broker>\r\n";
}

std::string view_error_document(const std::string& errorCode, const std::string& userMessage) {
    return view_document("<result>error</result><error-code>" + errorCode +
                         "</error-code><user-message>" + userMessage + "</user-message>");
}

std::string view_request_name(const std::string& body) {
    const size_t root = body.find("<broker");
    if (root == std::string::npos) {
        return {};
    }
    size_t start = body.find('<', body.find('>', root));
    while (start != std::string::npos && body.compare(start, 4, "<!--") == 0) {
        start = body.find('<', body.find("-->", start));
    }
    if (start == std::string::npos) {
        return {};
    }
    const size_t end = body.find_first_of(" \t\r\n/>", start + 1);
    return body.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

TestBroker::TestBroker(TestCertificates certificates, bool ipv6)
    : certificates_(std::move(certificates)),
      ipv6_(ipv6),
      peer_(peer_options(certificates_, ipv6), [this](TlsConnection& c) { serve_connection(c); }) {}

TestBroker::~TestBroker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;  // under the lock, so a thread about to wait for a release sees it
    }
    released_.notify_all();
    peer_.stop();
}

TlsPeer::Options TestBroker::peer_options(const TestCertificates& certificates, bool ipv6) {
    TlsPeer::Options options;
    options.ipv6 = ipv6;
    options.identity = TlsIdentity::ofServer(certificates);
    options.minimumVersion = TLS1_2_VERSION;
    return options;
}

void TestBroker::script(std::vector<ScriptedAnswer> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
    nextAnswer_ = 0;
}

void TestBroker::push(ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
}

void TestBroker::hold_next() {
    ScriptedAnswer held;
    held.held = true;
    std::lock_guard lock(mutex_);
    answers_.insert(answers_.begin() + static_cast<std::ptrdiff_t>(nextAnswer_), held);
}

void TestBroker::respond_with(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void TestBroker::serve_view_api(std::map<std::string, std::string> answersByRequest) {
    std::lock_guard lock(mutex_);
    viewMode_ = true;
    viewAnswers_ = std::move(answersByRequest);
}

void TestBroker::release() {
    {
        std::lock_guard lock(mutex_);
        ++releases_;
    }
    released_.notify_all();
}

bool TestBroker::wait_for_release() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return releases_ > 0 || stopping_; });
    if (releases_ == 0) {
        return false;
    }
    --releases_;
    return true;
}

std::vector<ReceivedRequest> TestBroker::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool TestBroker::wait_for_requests(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return requestArrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

ScriptedAnswer TestBroker::next_answer(const ReceivedRequest& request) {
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        requestArrived_.notify_all();
        if (viewMode_ && (request.method != "POST" || request.path != kViewApiPath)) {
            return ScriptedAnswer{404, "", "text/plain", false};
        }
        if (nextAnswer_ < answers_.size()) {
            return answers_[nextAnswer_++];
        }
        if (!responder_) {
            return unscripted_answer(request);
        }
        responder = responder_;
    }
    // Called without the lock: a responder may look at the requests or push answers.
    return responder(request);
}

ScriptedAnswer TestBroker::unscripted_answer(const ReceivedRequest& request) const {
    if (viewMode_) {
        auto found = viewAnswers_.find(view_request_name(request.body));
        return found != viewAnswers_.end()
                   ? ScriptedAnswer{200, view_document(found->second)}
                   : ScriptedAnswer{
                         200, view_error_document("UNRECOGNIZED_CONTENT", "Unrecognized request")};
    }
    return ScriptedAnswer{500, "", "text/plain", false};
}

void TestBroker::serve_connection(TlsConnection& connection) {
    std::string pending;
    while (std::optional<HttpRequestBytes> bytes = readHttpRequest(connection, pending)) {
        const ScriptedAnswer answer = next_answer(parse_request(*bytes));
        if (answer.held && !wait_for_release()) {
            return;
        }
        write_answer(connection, answer);
        if (answer.closeAfter) {
            return;
        }
    }
}

}  // namespace vorna::testing
