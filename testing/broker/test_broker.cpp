#include "testing/broker/test_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace vorna::testing {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr make_key() {
    KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!key) {
        throw std::runtime_error("test broker: key generation failed");
    }
    return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) {
        throw std::runtime_error("test broker: certificate extension failed");
    }
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

CertPtr make_certificate(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                         long serial) {
    CertPtr certificate(X509_new(), &X509_free);
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(certificate.get(),
                         issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(certificate.get(), key);
    X509* signer = issuer != nullptr ? issuer : certificate.get();
    if (issuer == nullptr) {
        add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(certificate.get(), signer, NID_subject_alt_name,
                      "DNS:localhost,IP:127.0.0.1");
        add_extension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(certificate.get(), signer, NID_authority_key_identifier, "keyid");
    }
    if (X509_sign(certificate.get(), issuerKey, EVP_sha256()) <= 0) {
        throw std::runtime_error("test broker: certificate signing failed");
    }
    return certificate;
}

template <typename Write>
std::string to_pem(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    write(bio.get());
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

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

// Reads one request (header block and a Content-Length body); nothing when the peer went.
std::optional<ReceivedRequest> read_request(SSL* ssl, std::string& pending) {
    char buffer[4096];
    size_t headerEnd;
    while ((headerEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) {
            return std::nullopt;
        }
        pending.append(buffer, static_cast<size_t>(n));
    }
    ReceivedRequest request;
    const std::string head = pending.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t firstSpace = requestLine.find(' ');
    const size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    request.method = requestLine.substr(0, firstSpace);
    if (firstSpace != std::string::npos) {
        request.path = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    }
    size_t contentLength = 0;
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
        if (lower(line.substr(0, colon)) == "content-length") {
            contentLength = std::strtoul(value.c_str(), nullptr, 10);
        }
    }
    const size_t bodyStart = headerEnd + 4;
    while (pending.size() < bodyStart + contentLength) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) {
            return std::nullopt;
        }
        pending.append(buffer, static_cast<size_t>(n));
    }
    request.body = pending.substr(bodyStart, contentLength);
    pending.erase(0, bodyStart + contentLength);
    return request;
}

void write_answer(SSL* ssl, const ScriptedAnswer& answer) {
    std::string bytes =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_phrase(answer.status) + "\r\n";
    bytes += "Content-Type: " + answer.contentType + "\r\n";
    bytes += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    bytes += answer.closeAfter ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    bytes += answer.body;
    SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

TestCertificates TestCertificates::generate() {
    KeyPtr caKey = make_key();
    CertPtr ca = make_certificate("Vorna Test Broker CA", caKey.get(), nullptr, caKey.get(), 1);
    KeyPtr serverKey = make_key();
    CertPtr server = make_certificate("localhost", serverKey.get(), ca.get(), caKey.get(), 2);
    TestCertificates result;
    result.caPem = to_pem([&](BIO* bio) { PEM_write_bio_X509(bio, ca.get()); });
    result.serverCertificatePem = to_pem([&](BIO* bio) { PEM_write_bio_X509(bio, server.get()); });
    result.serverKeyPem = to_pem([&](BIO* bio) {
        PEM_write_bio_PrivateKey(bio, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return result;
}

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

TestBroker::TestBroker(TestCertificates certificates) : certificates_(std::move(certificates)) {
    signal(SIGPIPE, SIG_IGN);  // a client that went away must not end the test process
    context_ = SSL_CTX_new(TLS_server_method());
    if (context_ == nullptr) {
        throw std::runtime_error("test broker: no TLS context");
    }
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
        BIO_new_mem_buf(certificates_.serverCertificatePem.data(),
                        static_cast<int>(certificates_.serverCertificatePem.size())),
        &BIO_free);
    CertPtr certificate(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), &X509_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(certificates_.serverKeyPem.data(),
                        static_cast<int>(certificates_.serverKeyPem.size())),
        &BIO_free);
    KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!certificate || !key || SSL_CTX_use_certificate(context_, certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context_, key.get()) != 1) {
        SSL_CTX_free(context_);
        throw std::runtime_error("test broker: bad server certificate");
    }
    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listenFd_ < 0 ||
        bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        listen(listenFd_, 8) != 0) {
        if (listenFd_ >= 0) {
            close(listenFd_);
        }
        SSL_CTX_free(context_);
        throw std::runtime_error("test broker: cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

TestBroker::~TestBroker() {
    shutdown(listenFd_, SHUT_RDWR);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;  // under the lock, so a thread about to wait for a release sees it
        if (openFd_ >= 0) {
            shutdown(openFd_, SHUT_RDWR);
        }
    }
    released_.notify_all();
    thread_.join();
    close(listenFd_);
    SSL_CTX_free(context_);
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

void TestBroker::respond_with(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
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

ScriptedAnswer TestBroker::next_answer(const ReceivedRequest& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (nextAnswer_ < answers_.size()) {
        return answers_[nextAnswer_++];
    }
    if (responder_) {
        return responder_(request);
    }
    return ScriptedAnswer{500, "", "text/plain", false};
}

void TestBroker::serve() {
    while (!stopping_) {
        const int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        ++connections_;
        {
            std::lock_guard lock(mutex_);
            openFd_ = fd;
        }
        if (stopping_) {
            shutdown(fd, SHUT_RDWR);
        }
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            serve_connection(ssl);
        }
        SSL_free(ssl);
        ERR_clear_error();
        {
            std::lock_guard lock(mutex_);
            openFd_ = -1;
        }
        close(fd);
    }
}

void TestBroker::serve_connection(SSL* ssl) {
    std::string pending;
    while (!stopping_) {
        std::optional<ReceivedRequest> request = read_request(ssl, pending);
        if (!request) {
            return;
        }
        const ScriptedAnswer answer = next_answer(*request);
        if (answer.held && !wait_for_release()) {
            return;
        }
        write_answer(ssl, answer);
        if (answer.closeAfter) {
            return;
        }
    }
}

}  // namespace vorna::testing
