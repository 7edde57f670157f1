// A small blocking HTTPS client: one TLS connection per client object, kept open and reused
// across requests, HTTP/1.1 requests with caller-supplied headers, URL-encoded form bodies,
// a deadline on name resolution, then one on connect and handshake together, and one on each
// request with its response, and a hook through which the caller may accept a certificate that
// failed the ordinary verification (system trust store plus host name, which is also sent
// as SNI).
//
// An answer is read to its end and no further, and the connection stays for the next request
// until the peer closes it: bytes the peer sent past an answer unasked are not told apart from
// the next answer. Those that came in the TLS record that ended the answer are dropped; those
// in later records are read by the next request on the connection as its answer.
//
// A client is used by one thread at a time; its network work runs on the calling thread.
// Failures throw: std::invalid_argument for a URL that does not parse or a header field
// that is no name and text (see requireFieldText in https_client.cpp), std::runtime_error
// for the network steps (see the messages in https_client.cpp). Times are milliseconds on
// the runtime's monotonic clock (quil_rtos_clock_get_ms).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna::transport {

using NameValueList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    int32_t status = 0;
    std::string body;
};

struct ParsedUrl {
    std::string target;  // path (percent-decoded) and query as written
    std::string port;
    std::string host;  // percent-decoded
};

// The target is the path decoded, save the bytes a request line's path may not carry as they
// are (a space, '?', '#', '%', non-ASCII...), which keep their escapes, then the query as written.
// Throws std::invalid_argument ("Invalid URL format: " and the URL) for a text that is not
// an absolute URI, or whose path or host decodes to a control byte. Without a port: "443" for the
// scheme "https" (exactly), else "80".
ParsedUrl parseUrl(const std::string& url);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ with upper-case hex digits.
std::string percentEncode(std::string_view text);
// base?name=value&name=value, values percent-encoded, names as given.
std::string buildUrl(const std::string& base, const NameValueList& parameters);
// name=value&name=value with names and values percent-encoded; empty for no fields.
std::string formBody(const NameValueList& fields);

// The HTTP/1.1 response reader shared by the client and its fuzz target: status and body of
// one complete response held in `wire`; none when it is not one (malformed, truncated, or
// beyond the reader's limits).
std::optional<HttpResponse> readHttpResponse(std::string_view wire);

// Name resolution, behind a seam so a resolver that never answers can be tested.
class IHostResolver {
public:
    // Numeric addresses in preference order, or an error text when there are none.
    struct Answer {
        std::vector<std::string> addresses;
        std::string error;
    };
    using Done = std::function<void(Answer)>;

    virtual ~IHostResolver() = default;
    // Starts resolving; `done` runs once, on any thread, unless the resolver never answers.
    // The caller keeps waiting only until its deadline.
    virtual void resolve(const std::string& host, const std::string& port, Done done) = 0;
};

// getaddrinfo on a detached worker thread per lookup: a lookup its caller stopped waiting for
// runs on, and dropping the resolver never waits for it.
std::shared_ptr<IHostResolver> makeSystemResolver();
// The same over `lookup` in place of getaddrinfo, so a lookup that hangs can be tested.
using BlockingLookup =
    std::function<IHostResolver::Answer(const std::string& host, const std::string& port)>;
std::shared_ptr<IHostResolver> makeSystemResolver(BlockingLookup lookup);

class IHttpClient {
public:
    using VerifyCallback = std::function<bool(const std::vector<uint8_t>& der)>;

    virtual ~IHttpClient() = default;
    // timeoutMs <= 0: no deadline. verifyPeer false switches certificate verification off.
    virtual HttpResponse get(const std::string& url, const NameValueList& headers,
                             int64_t timeoutMs, bool verifyPeer) = 0;
    virtual HttpResponse postForm(const std::string& url, const NameValueList& fields,
                                  const NameValueList& headers, int64_t timeoutMs) = 0;
    virtual std::string buildUrl(const std::string& base, const NameValueList& parameters) = 0;
    // Asked, for each certificate of a later handshake, only when the ordinary verification
    // refused it; replaces an earlier callback. A callback that throws refuses the certificate.
    virtual void setVerifyCallback(VerifyCallback callback) = 0;
    // Opens a new connection (dropping an older one); false on any failure.
    virtual bool connect(const std::string& url, int64_t timeoutMs) = 0;
    // Duration of the last successful connect, 0 until one succeeded.
    virtual int64_t connectTime() const = 0;
};

// Throws std::runtime_error when the TLS context or the default trust locations cannot be
// set up. A null resolver means the system resolver.
std::unique_ptr<IHttpClient> makeHttpClient(std::shared_ptr<IHostResolver> resolver = nullptr);

}  // namespace vorna::transport
