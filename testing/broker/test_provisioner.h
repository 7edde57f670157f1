// A session provisioner for tests: socat listening with TLS on a loopback port of its own under
// a given certificate, which reads the client's session-provision request and writes a bare answer
// (no HTTP status line or headers), then ends the connection; or, when told to stay silent,
// reads whatever comes and never answers. Every connection is served the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "testing/broker/test_broker.h"

namespace vorna::testing {

class ChildProcess;
class TempFolder;

class TestProvisioner {
public:
    enum class Reply { Answer, Silent };

    // `certificates`: the server certificate and key are the provisioner's leaf; `answer`: the
    // bytes written back once a request has arrived (Reply::Answer only).
    TestProvisioner(const TestCertificates& certificates, const std::string& answer,
                    Reply reply = Reply::Answer);
    ~TestProvisioner();
    TestProvisioner(const TestProvisioner&) = delete;
    TestProvisioner& operator=(const TestProvisioner&) = delete;

    // False when socat could not be started or did not start listening.
    bool ok() const { return listening_; }
    uint16_t port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    // What the last client sent, as received so far.
    std::string request() const;

private:
    std::unique_ptr<TempFolder> folder_;
    std::unique_ptr<ChildProcess> socat_;
    uint16_t port_ = 0;
    bool listening_ = false;
};

}  // namespace vorna::testing
