// An HTTPS client that connects at once and answers every request with nothing, for the
// gateway probes of tests and benchmarks that script the network below it.
#pragma once

#include <cstdint>
#include <string>

#include "core/transport/https_client.h"

namespace vorna::transport {

class NullHttpClient final : public IHttpClient {
public:
    HttpResponse get(const std::string&, const NameValueList&, int64_t, bool) override {
        return {};
    }
    HttpResponse postForm(const std::string&, const NameValueList&, const NameValueList&,
                          int64_t) override {
        return {};
    }
    std::string buildUrl(const std::string& base, const NameValueList&) override { return base; }
    void setVerifyCallback(VerifyCallback) override {}
    bool connect(const std::string&, int64_t) override { return true; }
    int64_t connectTime() const override { return 0; }
};

}  // namespace vorna::transport
