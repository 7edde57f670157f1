#include "testing/broker/test_provisioner.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "testing/support/child_process.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_folder.h"

namespace vorna::testing {
namespace {

// True once /proc/net/tcp shows a socket listening on 127.0.0.1:port; looking there, rather
// than connecting, leaves the provisioner's connections to the test.
bool listening_on(uint16_t port) {
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") {
            return true;
        }
    }
    return false;
}

// The port in socat's "listening on AF=2 127.0.0.1:<port>" notice; 0 before the whole line is
// in its log.
uint16_t reported_port(const std::string& log) {
    const std::string notice = "listening on AF=2 127.0.0.1:";
    const size_t start = log.find(notice);
    if (start == std::string::npos || log.find('\n', start) == std::string::npos) {
        return 0;
    }
    return static_cast<uint16_t>(std::strtoul(log.c_str() + start + notice.size(), nullptr, 10));
}

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TestProvisioner::TestProvisioner(const TestCertificates& certificates, const std::string& answer,
                                 Reply reply)
    : folder_(std::make_unique<TempFolder>("vorna_provisioner")) {
    const std::string leaf =
        folder_->write("leaf.pem", certificates.serverCertificatePem + certificates.serverKeyPem)
            .string();
    const std::string answerFile = folder_->write("answer.xml", answer).string();
    const std::string requestFile = folder_->file("request.txt").string();
    // The request ends with the line of its closing root tag; the answer goes out after it.
    // The script lives in a file, out of reach of socat's own quoting and escapes.
    const std::string script =
        folder_
            ->write("serve.sh", reply == Reply::Answer
                                    ? "sed '/<\\/vorna-client>/q' > '" + requestFile + "'\ncat '" +
                                          answerFile + "'\n"
                                    : "cat > '" + requestFile + "'\n")
            .string();
    // socat takes a free port itself and names it in its log: a port found free here and taken
    // by socat later could be taken meanwhile by a server of a test running beside this one.
    ChildProcess::Options options;
    options.errorFile = folder_->file("socat.log");
    socat_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            "socat", "-d", "-d",
            "OPENSSL-LISTEN:0,bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + leaf,
            "SYSTEM:sh " + script},
        options);
    auto listening = [&] {
        port_ = reported_port(read_whole(options.errorFile));
        return port_ != 0 && listening_on(port_);
    };
    listening_ = socat_->started() &&
                 eventually(listening, std::chrono::seconds(10), std::chrono::milliseconds(2));
}

TestProvisioner::~TestProvisioner() {
    socat_->stop();
}

std::string TestProvisioner::request() const {
    return read_whole(folder_->file("request.txt"));
}

}  // namespace vorna::testing
