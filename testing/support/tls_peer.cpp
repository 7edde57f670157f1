#include "testing/support/tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "core/runtime/openssl_handles.h"
#include "testing/support/reaped_threads.h"
#include "testing/support/test_certificates.h"

namespace vorna::testing {
namespace {

using openssl::BioPtr;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("TLS test peer: ") + what);
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

BioPtr memoryBio(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The leaf and whatever chain follows it, then the key.
void useIdentity(SSL_CTX* context, const TlsIdentity& identity) {
    BioPtr certificates = memoryBio(identity.certificatePem);
    X509* leaf = PEM_read_bio_X509_AUX(certificates.get(), nullptr, nullptr, nullptr);
    check(leaf != nullptr && SSL_CTX_use_certificate(context, leaf) == 1, "bad certificate");
    X509_free(leaf);
    while (X509* next = PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr)) {
        check(SSL_CTX_add0_chain_cert(context, next) == 1, "bad chain certificate");
    }
    ERR_clear_error();  // the end of the PEM text
    BioPtr keyText = memoryBio(identity.keyPem);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyText.get(), nullptr, nullptr, nullptr);
    const bool keyUsed = key != nullptr && SSL_CTX_use_PrivateKey(context, key) == 1;
    EVP_PKEY_free(key);
    check(keyUsed, "bad private key");
}

int listenOnLoopback(uint16_t* port, bool ipv6) {
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        v6->sin6_port = htons(*port);
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4->sin_port = htons(*port);
        length = sizeof *v4;
    }
    const int reuse = 1;  // a fixed port is bound again right after an earlier test's peer
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return fd;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The Content-Length of a header block, 0 without one.
size_t contentLength(const std::string& head) {
    size_t lineStart = head.find("\r\n");
    while (lineStart != std::string::npos) {
        lineStart += 2;
        const size_t lineEnd = head.find("\r\n", lineStart);
        const std::string line = head.substr(lineStart, lineEnd - lineStart);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && lower(line.substr(0, colon)) == "content-length") {
            return std::strtoul(line.c_str() + colon + 1, nullptr, 10);
        }
        lineStart = lineEnd;
    }
    return 0;
}

// True when a call on `ssl` that gave `result` only stopped for a signal the program caught:
// on a blocking socket OpenSSL reports that as a read or write to try again.
bool cutShortBySignal(SSL* ssl, int result, int callErrno) {
    const int error = SSL_get_error(ssl, result);
    return (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && callErrno == EINTR;
}

// Calls `call` on `ssl` again for as long as caught signals cut it short.
template <typename Call>
int retriedPastSignals(SSL* ssl, Call call) {
    for (;;) {
        errno = 0;
        const int result = call();
        if (result > 0 || !cutShortBySignal(ssl, result, errno)) return result;
    }
}

// Reads more of the connection into `pending`; false when nothing more will come.
bool readMore(TlsConnection& connection, std::string& pending) {
    char buffer[4096];
    const int n = connection.read(buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
    return true;
}

}  // namespace

TlsIdentity TlsIdentity::fromFiles(const std::string& certificateFile, const std::string& keyFile) {
    return {readWhole(certificateFile), readWhole(keyFile)};
}

TlsIdentity TlsIdentity::ofServer(const TestCertificates& set) {
    return {set.serverCertificatePem, set.serverKeyPem};
}

// ---- a connection ------------------------------------------------------------------------

int TlsConnection::read(char* buffer, int size) {
    if (stopping()) return 0;
    return std::max(retriedPastSignals(ssl_, [&] { return SSL_read(ssl_, buffer, size); }), 0);
}

bool TlsConnection::write(std::string_view bytes) {
    const int size = static_cast<int>(bytes.size());
    return retriedPastSignals(ssl_, [&] { return SSL_write(ssl_, bytes.data(), size); }) == size;
}

bool TlsConnection::waitReadable() {
    if (SSL_pending(ssl_) > 0) return true;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {peer_.wakeFd_, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
    }
    if (fds[1].revents != 0) {
        peer_.consumeWake();
        return false;
    }
    return !stopping();
}

bool TlsConnection::closeNotify() {
    return SSL_shutdown(ssl_) >= 0;
}

std::string TlsConnection::serverName() const {
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return name != nullptr ? name : "";
}

bool TlsConnection::stopping() const {
    return peer_.stopping_.load();
}

std::optional<HttpRequestBytes> readHttpRequest(TlsConnection& connection, std::string& pending) {
    size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore(connection, pending)) return std::nullopt;
    }
    HttpRequestBytes request;
    request.head = pending.substr(0, headEnd);
    const size_t bodyStart = headEnd + 4;
    const size_t length = contentLength(request.head);
    while (pending.size() - bodyStart < length) {
        if (!readMore(connection, pending)) return std::nullopt;
    }
    request.body = pending.substr(bodyStart, length);
    pending.erase(0, bodyStart + length);
    return request;
}

// ---- the peer ----------------------------------------------------------------------------

TlsPeer::TlsPeer(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
    signal(SIGPIPE, SIG_IGN);  // a client that went away must not end the test program
    if (options_.tls) {
        context_ = SSL_CTX_new(TLS_server_method());
        check(context_ != nullptr, "no TLS context");
        try {
            if (options_.minimumVersion != 0) {
                SSL_CTX_set_min_proto_version(context_, options_.minimumVersion);
            }
            useIdentity(context_, options_.identity);
        } catch (...) {
            SSL_CTX_free(context_);
            throw;
        }
    }
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    port_ = options_.port;
    listener_ = listenOnLoopback(&port_, options_.ipv6);
    if (wakeFd_ < 0 || listener_ < 0) {
        if (wakeFd_ >= 0) close(wakeFd_);
        SSL_CTX_free(context_);
        check(false, "cannot listen on loopback");
    }
    thread_ = std::thread([this] { acceptLoop(); });
}

TlsPeer::~TlsPeer() {
    stop();
    close(listener_);
    close(wakeFd_);
    SSL_CTX_free(context_);
}

void TlsPeer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;  // under the lock, so a thread about to wait sees it
        if (open_ >= 0) shutdown(open_, SHUT_RDWR);
    }
    shutdown(listener_, SHUT_RDWR);  // ends the blocking accept
    changed_.notify_all();
    wake();
    thread_.join();
    // Gone from the process's threads too, for a test that counts them after the peer stops.
    if (const pid_t served = threadId_.load(); served != 0) waitUntilThreadReaped(served);
}

bool TlsPeer::waitForHandshakes(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return handshakes_ >= count; });
}

void TlsPeer::releaseHandshake() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

void TlsPeer::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
}

void TlsPeer::consumeWake() {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t ignored = ::read(wakeFd_, &count, sizeof count);
}

bool TlsPeer::waitForRelease() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return released_ || stopping_; });
    return !stopping_;
}

void TlsPeer::waitForStop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopping_.load(); });
}

void TlsPeer::acceptLoop() {
    threadId_ = gettid();
    while (!stopping_) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR) continue;  // a caught signal, no end of the listener
        if (fd < 0) return;                      // the listener was shut down
        ++connections_;
        {
            std::lock_guard lock(mutex_);
            open_ = fd;
            if (stopping_) shutdown(fd, SHUT_RDWR);
        }
        serve(fd);
        {
            std::lock_guard lock(mutex_);
            open_ = -1;
        }
        close(fd);
    }
}

void TlsPeer::serve(int fd) {
    if (!options_.tls) return waitForStop();
    if (options_.holdHandshake && !waitForRelease()) return;
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    if (retriedPastSignals(ssl, [&] { return SSL_accept(ssl); }) == 1) {
        {
            std::lock_guard lock(mutex_);
            ++handshakes_;
        }
        changed_.notify_all();
        TlsConnection connection(*this, ssl, fd);
        handler_(connection);
    }
    SSL_free(ssl);
    ERR_clear_error();
}

// ---- openssl s_server --------------------------------------------------------------------

OpenSslServer::OpenSslServer(const std::string& certificateFile, const std::string& keyFile,
                             std::vector<std::string> extra)
    : process_(
          [&] {
              // Line-buffered, so each line shows as soon as it is written.
              std::vector<std::string> argv = {"stdbuf",  "-oL",         "openssl", "s_server",
                                               "-accept", "127.0.0.1:0", "-cert",   certificateFile,
                                               "-key",    keyFile};
              argv.insert(argv.end(), extra.begin(), extra.end());
              return argv;
          }(),
          [] {
              ChildProcess::Options options;
              options.errorToOutput = true;
              return options;
          }()) {
    if (auto line = process_.waitForLine("ACCEPT", std::chrono::seconds(30))) {
        port_ = static_cast<uint16_t>(std::atoi(line->c_str() + line->rfind(':') + 1));
    }
}

}  // namespace vorna::testing
