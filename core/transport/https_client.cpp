// The HTTPS client over Boost.Beast and OpenSSL. Each network step is started as an
// asynchronous operation and completed by running the client's I/O context on the calling
// thread; a deadline on the stream bounds connect plus handshake, and each request plus its
// response. Name resolution runs through IHostResolver and is waited for on the runtime's
// clock, bounded by the same time-out as the connect it precedes, which starts after it.
#include <netdb.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "core/runtime/tls_floor.h"
#include "core/transport/ca_file.h"
#include "core/transport/https_client.h"
#include "platform/ascii_case.h"
#include "platform/loaded_library.h"
#include "platform/uninherited_sockets.h"

namespace vorna::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The reader's own limits: answers of the gateway and sign-in requests are small.
constexpr uint32_t kHeaderLimit = 16 * 1024;
constexpr uint64_t kBodyLimit = 1024 * 1024;

void configureParser(http::response_parser<http::string_body>& parser) {
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
}

// An interim answer (100 Continue, 103 Early Hints...) comes before the final answer to the
// same request, and a server may send one unasked. 101 ends HTTP on the connection: it is
// the last answer there is.
bool isInterim(unsigned status) {
    return status / 100 == 1 && status != 101;
}

// A point on the runtime's monotonic clock after which a step fails; none for time-outs
// of 0 or less.
class Deadline {
public:
    explicit Deadline(int64_t timeoutMs)
        : at_(timeoutMs > 0 ? std::optional<uint64_t>(quil_rtos_clock_get_ms() +
                                                      static_cast<uint64_t>(timeoutMs))
                            : std::nullopt) {}
    bool bounded() const { return at_.has_value(); }
    // Milliseconds left, at least 0; only for a bounded deadline.
    uint64_t remainingMs() const {
        const uint64_t now = quil_rtos_clock_get_ms();
        return *at_ > now ? *at_ - now : 0;
    }

private:
    std::optional<uint64_t> at_;
};

// Runs the context until the started operation completed, then makes it ready again.
void runToCompletion(asio::io_context& io) {
    io.run();
    io.restart();
}

// The answer of a resolver, handed from the resolver's thread to the waiting one.
struct ResolveWait {
    ResolveWait() {
        if (quil_rtos_sem_create(&done, "https resolve", 0) != QUIL_OK) {
            throw std::runtime_error("Failed to resolve host name: no semaphore");
        }
    }
    ~ResolveWait() { (void)quil_rtos_sem_delete(done); }
    ResolveWait(const ResolveWait&) = delete;
    ResolveWait& operator=(const ResolveWait&) = delete;

    quil_rtos_sem done = nullptr;
    std::mutex mutex;
    IHostResolver::Answer answer;
};

std::vector<tcp::endpoint> resolveEndpoints(IHostResolver& resolver, const std::string& host,
                                            const std::string& port, const Deadline& deadline) {
    auto wait = std::make_shared<ResolveWait>();
    resolver.resolve(host, port, [wait](IHostResolver::Answer answer) {
        {
            std::lock_guard lock(wait->mutex);
            wait->answer = std::move(answer);
        }
        (void)quil_rtos_sem_put(wait->done);
    });
    const uint32_t waitMs = deadline.bounded() ? static_cast<uint32_t>(std::min<uint64_t>(
                                                     deadline.remainingMs(), QUIL_WAIT_FOREVER - 1))
                                               : QUIL_WAIT_FOREVER;
    if (quil_rtos_sem_get(wait->done, waitMs) != QUIL_OK) {
        throw std::runtime_error("Failed to resolve host name: " + host + ": timed out");
    }
    std::lock_guard lock(wait->mutex);
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    const unsigned long portValue = port.empty() || port.size() > 5 ? 0 : std::stoul(port);
    if (portValue == 0 || portValue > 65535) {
        throw std::runtime_error("Failed to resolve host name: " + host + ": bad port " + port);
    }
    const auto portNumber = static_cast<unsigned short>(portValue);
    for (const std::string& text : wait->answer.addresses) {
        const asio::ip::address address = asio::ip::make_address(text, ec);
        if (!ec) endpoints.emplace_back(address, portNumber);
    }
    if (endpoints.empty()) {
        throw std::runtime_error("Failed to resolve host name: " + host + ": " +
                                 wait->answer.error);
    }
    return endpoints;
}

// A host as the URL wrote it, without the brackets of an IPv6 literal.
std::string bareHost(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

// The stream's timer counts nanoseconds: a longer time, converted as it is, would wrap to a
// deadline already passed. The timer itself saturates what it adds to now.
void expireAt(beast::tcp_stream& stream, const Deadline& deadline) {
    if (deadline.bounded()) {
        constexpr uint64_t kLongestMs =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      asio::steady_timer::duration::max())
                                      .count());
        const uint64_t ms = std::min(deadline.remainingMs(), kLongestMs);
        stream.expires_after(std::chrono::milliseconds(static_cast<int64_t>(ms)));
    }
}

// The ordinary verification also checks that the certificate is issued for the host. An
// address is checked by its bytes: the zone of a link-local address names an interface of
// this machine, not the peer. A host the check cannot be given (an empty one, one holding
// a NUL) fails the connection while peers are verified: without the check any certificate
// the trust store accepts would pass.
void requireHostIdentity(SSL* ssl, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    bool set = false;
    if (!host.empty() && host.find('\0') == std::string::npos) {
        boost::system::error_code ec;
        const asio::ip::address address = asio::ip::make_address(host, ec);
        if (ec) {
            set = X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) == 1;
        } else if (address.is_v4()) {
            const auto bytes = address.to_v4().to_bytes();
            set = X509_VERIFY_PARAM_set1_ip(param, bytes.data(), bytes.size()) == 1;
        } else {
            const auto bytes = address.to_v6().to_bytes();
            set = X509_VERIFY_PARAM_set1_ip(param, bytes.data(), bytes.size()) == 1;
        }
    }
    if (!set && SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE) {
        throw std::runtime_error(
            "Failed to complete SSL handshake: no certificate check for host " + host);
    }
}

// A header field is written as given: a name that is no token, or a value holding a line end
// or another control byte (a tab aside), would end the field early and let the rest write
// header lines of its own. The value may be a secret (a bearer token), so the text of the
// refusal never holds it.
void requireFieldText(const std::string& name, const std::string& value) {
    constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
    const bool nameIsToken = !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
        return vorna::platform::asciiIsAlnum(c) || kTokenMarks.find(c) != std::string_view::npos;
    });
    if (!nameIsToken) throw std::invalid_argument("Invalid HTTP header field name");
    const bool valueIsText = std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
    if (!valueIsText) throw std::invalid_argument("Invalid HTTP header field value: " + name);
}

// Tries the endpoints in turn, as a range connect does, each on a socket that a program the
// application starts does not inherit; the stream's deadline bounds them all. The first
// success, or the last error (not_found for no endpoint; a time-out ends the tries).
boost::system::error_code connectUninherited(beast::tcp_stream& stream,
                                             const std::vector<tcp::endpoint>& endpoints,
                                             asio::io_context& io) {
    boost::system::error_code ec = asio::error::not_found;
    for (const tcp::endpoint& endpoint : endpoints) {
        platform::openUninherited(stream.socket(), endpoint.protocol(), ec);
        if (ec) continue;  // another family may still open
        stream.async_connect(endpoint, [&](const boost::system::error_code& e) { ec = e; });
        runToCompletion(io);
        if (!ec || ec == beast::error::timeout) break;
    }
    return ec;
}

// The network work of one client: connect, handshake, one request and its response.
class BoostConnectionHandler {
public:
    explicit BoostConnectionHandler(std::shared_ptr<IHostResolver> resolver)
        : resolver_(std::move(resolver)) {}

    std::unique_ptr<TlsStream> connect(const std::string& urlHost, const std::string& port,
                                       asio::io_context& io, asio::ssl::context& tls,
                                       int64_t timeoutMs) {
        const std::string host = bareHost(urlHost);
        const std::vector<tcp::endpoint> endpoints =
            resolveEndpoints(*resolver_, host, port, Deadline(timeoutMs));
        // Connect and handshake get the whole time-out of their own: a slow name server does
        // not shorten the time the peer has to answer.
        const Deadline deadline(timeoutMs);
        auto stream = std::make_unique<TlsStream>(io, tls);
        // The server name of TLS is a host name: an address goes without the extension.
        boost::system::error_code notAddress;
        (void)asio::ip::make_address(host, notAddress);
        if (notAddress) SSL_set_tlsext_host_name(stream->native_handle(), host.c_str());
        requireHostIdentity(stream->native_handle(), host);
        expireAt(beast::get_lowest_layer(*stream), deadline);

        const boost::system::error_code connected =
            connectUninherited(beast::get_lowest_layer(*stream), endpoints, io);
        if (connected) {
            throw std::runtime_error("Failed to connect to target endpoint: " +
                                     connected.message());
        }

        boost::system::error_code ec;
        stream->async_handshake(asio::ssl::stream_base::client,
                                [&](const boost::system::error_code& e) { ec = e; });
        runToCompletion(io);
        if (ec) throw std::runtime_error("Failed to complete SSL handshake: " + ec.message());
        beast::get_lowest_layer(*stream).expires_never();
        return stream;
    }

    HttpResponse sendRequest(asio::io_context& io, TlsStream& stream,
                             http::request<http::string_body>& request, int64_t timeoutMs) {
        const Deadline deadline(timeoutMs);
        expireAt(beast::get_lowest_layer(stream), deadline);
        boost::system::error_code ec;
        http::async_write(stream, request,
                          [&](const boost::system::error_code& e, size_t) { ec = e; });
        runToCompletion(io);
        if (ec) throw std::runtime_error("Failed to send HTTP request: " + ec.message());

        beast::flat_buffer buffer;  // kept across interim answers: it may hold what follows
        std::optional<http::response_parser<http::string_body>> parser;
        do {
            parser.emplace();
            configureParser(*parser);
            http::async_read(stream, buffer, *parser,
                             [&](const boost::system::error_code& e, size_t) { ec = e; });
            runToCompletion(io);
            if (ec) throw std::runtime_error("Failed to read HTTP response: " + ec.message());
        } while (isInterim(parser->get().result_int()));
        beast::get_lowest_layer(stream).expires_never();
        return HttpResponse{static_cast<int32_t>(parser->get().result_int()),
                            std::move(parser->get().body())};
    }

private:
    std::shared_ptr<IHostResolver> resolver_;
};

// What the verification hook asks, shared by the TLS context's callback and the client.
struct VerifyState {
    std::mutex mutex;
    IHttpClient::VerifyCallback callback;
};

class BeastHttpClient final : public IHttpClient {
public:
    explicit BeastHttpClient(std::unique_ptr<BoostConnectionHandler> handler)
        : tls_(asio::ssl::context::tls_client), handler_(std::move(handler)) {
        // TLS 1.0 and 1.1 are deprecated and the library would still negotiate them with a
        // server that offers nothing newer; every other connection of the client asks for 1.2.
        // A higher floor that the system's OpenSSL settings put in place stays.
        if (!openssl::setTlsFloor(tls_.native_handle()))
            throw std::runtime_error("Failed to set the lowest TLS version");
        // The system's trust, with its CA file read close-on-exec (the library's own read of it
        // would hand it to a program another thread started meanwhile).
        if (quil_ca_file_set_default_verify_paths(tls_.native_handle()) != QUIL_OK)
            throw std::runtime_error("Failed to load the default trust locations");
        tls_.set_verify_mode(asio::ssl::verify_peer);
        tls_.set_verify_callback(
            [state = verify_](bool preverified, asio::ssl::verify_context& context) {
                return verifyHook(*state, preverified, context);
            });
    }

    HttpResponse get(const std::string& url, const NameValueList& headers, int64_t timeoutMs,
                     bool verifyPeer) override {
        const ParsedUrl parsed = parseUrl(url);
        http::request<http::string_body> request = makeRequest(http::verb::get, parsed, headers);
        tls_.set_verify_mode(verifyPeer
                                 ? asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert
                                 : asio::ssl::verify_none);
        ensureConnected(parsed, timeoutMs, verifyPeer);
        return send(request, timeoutMs);
    }

    HttpResponse postForm(const std::string& url, const NameValueList& fields,
                          const NameValueList& headers, int64_t timeoutMs) override {
        const ParsedUrl parsed = parseUrl(url);
        http::request<http::string_body> request = makeRequest(http::verb::post, parsed, headers);
        request.body() = formBody(fields);
        request.set(http::field::content_type, "application/x-www-form-urlencoded");
        request.set(http::field::content_length, std::to_string(request.body().size()));
        ensureConnected(parsed, timeoutMs, false);
        return send(request, timeoutMs);
    }

    std::string buildUrl(const std::string& base, const NameValueList& parameters) override {
        return transport::buildUrl(base, parameters);
    }

    void setVerifyCallback(VerifyCallback callback) override {
        std::lock_guard lock(verify_->mutex);
        verify_->callback = std::move(callback);
    }

    bool connect(const std::string& url, int64_t timeoutMs) override {
        try {
            const ParsedUrl parsed = parseUrl(url);
            const uint64_t startUs = quil_rtos_clock_get_us();
            openStream(parsed, timeoutMs);
            connectTimeMs_ = static_cast<int64_t>((quil_rtos_clock_get_us() - startUs) / 1000);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    int64_t connectTime() const override { return connectTimeMs_; }

private:
    // Runs inside the TLS library's handshake, which no exception may cross: a check that
    // throws (no memory, the caller's callback) refuses the certificate, and the handshake
    // fails as for any refusal.
    static bool verifyHook(VerifyState& state, bool preverified,
                           asio::ssl::verify_context& context) noexcept {
        try {
            return acceptsCertificate(state, preverified, context);
        } catch (...) {
            return false;
        }
    }

    static bool acceptsCertificate(VerifyState& state, bool preverified,
                                   asio::ssl::verify_context& context) {
        if (preverified) return true;
        X509* certificate = X509_STORE_CTX_get_current_cert(context.native_handle());
        std::lock_guard lock(state.mutex);
        if (!state.callback || certificate == nullptr) return false;
        const int length = i2d_X509(certificate, nullptr);
        if (length <= 0) return false;
        std::vector<uint8_t> der(static_cast<size_t>(length));
        unsigned char* out = der.data();
        if (i2d_X509(certificate, &out) != length) return false;
        if (!state.callback(der)) return false;
        // Accepted by the caller: the chain check goes on as if this one had passed.
        X509_STORE_CTX_set_error(context.native_handle(), X509_V_OK);
        return true;
    }

    // The open connection serves a request only for the host and port it was made to, and,
    // when the request asks for a verified peer, only when that peer was verified: else the
    // request and its answer would go to or come from a peer it never asked for.
    void ensureConnected(const ParsedUrl& parsed, int64_t timeoutMs, bool verifyPeer) {
        if (!stream_ || !beast::get_lowest_layer(*stream_).socket().is_open() ||
            streamHost_ != parsed.host || streamPort_ != parsed.port ||
            (verifyPeer && !streamVerified_)) {
            openStream(parsed, timeoutMs);
        }
    }

    // What the stream was made for is copied before it is made and taken over with it in steps
    // that cannot fail: a copy that ran out of memory after the connect would leave the new
    // stream noted as the earlier host's, and that host's next request would go to this one.
    void openStream(const ParsedUrl& parsed, int64_t timeoutMs) {
        std::string host = parsed.host;
        std::string port = parsed.port;
        stream_.reset();
        std::unique_ptr<TlsStream> stream =
            handler_->connect(parsed.host, parsed.port, io_, tls_, timeoutMs);
        streamVerified_ = SSL_get_verify_mode(stream->native_handle()) != SSL_VERIFY_NONE;
        streamHost_.swap(host);
        streamPort_.swap(port);
        stream_ = std::move(stream);
    }

    static http::request<http::string_body> makeRequest(http::verb verb, const ParsedUrl& parsed,
                                                        const NameValueList& headers) {
        http::request<http::string_body> request{verb, parsed.target, 11};
        request.set(http::field::host, parsed.host + ":" + parsed.port);
        for (const auto& [name, value] : headers) {
            requireFieldText(name, value);
            request.set(name, value);
        }
        return request;
    }

    HttpResponse send(http::request<http::string_body>& request, int64_t timeoutMs) {
        try {
            return handler_->sendRequest(io_, *stream_, request, timeoutMs);
        } catch (...) {
            stream_.reset();  // the next request connects anew
            throw;
        }
    }

    asio::io_context io_;
    asio::ssl::context tls_;
    std::unique_ptr<TlsStream> stream_;
    std::string streamHost_;  // what the open stream was made for
    std::string streamPort_;
    bool streamVerified_ = false;
    std::unique_ptr<BoostConnectionHandler> handler_;
    int64_t connectTimeMs_ = 0;
    std::shared_ptr<VerifyState> verify_ = std::make_shared<VerifyState>();
};

// Each lookup on a worker of its own, detached: with a silent name server getaddrinfo takes
// seconds per try and server, long after the caller's deadline, and neither the caller nor
// the resolver's owner may wait for it. The worker holds everything it touches.
class SystemResolver final : public IHostResolver {
public:
    explicit SystemResolver(BlockingLookup lookup) : lookup_(std::move(lookup)) {}

    void resolve(const std::string& host, const std::string& port, Done done) override {
        // The worker may outlive the library's unload by the application.
        vorna::platform::keepThisLibraryLoaded();
        std::thread([lookup = lookup_, host, port, done = std::move(done)] {
            done(lookup(host, port));
        }).detach();
    }

    static Answer systemLookup(const std::string& host, const std::string& port) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        Answer answer;
        const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        if (rc != 0) {
            answer.error = gai_strerror(rc);
            return answer;
        }
        for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
            char text[NI_MAXHOST];
            if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                            NI_NUMERICHOST) == 0) {
                answer.addresses.emplace_back(text);
            }
        }
        freeaddrinfo(found);
        return answer;
    }

private:
    BlockingLookup lookup_;
};

}  // namespace

namespace {

// One answer from the front of `rest`, which loses the bytes it took; none when they are not
// one.
std::optional<HttpResponse> readOneResponse(asio::const_buffer& rest) {
    // The parser takes an end of input before any byte as the end of an empty answer.
    if (rest.size() == 0) return std::nullopt;
    http::response_parser<http::string_body> parser;
    configureParser(parser);
    parser.eager(true);
    boost::system::error_code ec;
    while (!parser.is_done() && rest.size() > 0) {
        const size_t used = parser.put(rest, ec);
        if (ec == http::error::need_more) break;
        if (ec || used == 0) return std::nullopt;
        rest += used;
    }
    if (!parser.is_done()) {
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return std::nullopt;
    }
    return HttpResponse{static_cast<int32_t>(parser.get().result_int()),
                        std::move(parser.get().body())};
}

}  // namespace

std::optional<HttpResponse> readHttpResponse(std::string_view wire) {
    asio::const_buffer rest(wire.data(), wire.size());
    std::optional<HttpResponse> response;
    do {
        response = readOneResponse(rest);
    } while (response && isInterim(static_cast<unsigned>(response->status)));
    return response;
}

std::shared_ptr<IHostResolver> makeSystemResolver() {
    return std::make_shared<SystemResolver>(&SystemResolver::systemLookup);
}

std::shared_ptr<IHostResolver> makeSystemResolver(BlockingLookup lookup) {
    return std::make_shared<SystemResolver>(std::move(lookup));
}

std::unique_ptr<IHttpClient> makeHttpClient(std::shared_ptr<IHostResolver> resolver) {
    if (!resolver) resolver = makeSystemResolver();
    return std::make_unique<BeastHttpClient>(
        std::make_unique<BoostConnectionHandler>(std::move(resolver)));
}

}  // namespace vorna::transport
