#include "testing/broker/test_provisioner.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "testing/support/child_process.h"
#include "testing/support/eventually.h"
#include "testing/support/loopback.h"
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

}  // namespace

uint16_t unused_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return 0;
    }
    const uint16_t port = loopback_detail::bound_port(fd);
    close(fd);
    return port;
}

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
    port_ = unused_loopback_port();
    socat_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "socat",
        "OPENSSL-LISTEN:" + port_text() + ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + leaf,
        "SYSTEM:sh " + script});
    listening_ = port_ != 0 && socat_->started() &&
                 eventually([this] { return listening_on(port_); }, std::chrono::seconds(10),
                            std::chrono::milliseconds(2));
}

TestProvisioner::~TestProvisioner() {
    socat_->stop();
}

std::string TestProvisioner::request() const {
    std::ifstream in(folder_->file("request.txt"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vorna::testing
