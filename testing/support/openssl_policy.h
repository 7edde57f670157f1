// A system's OpenSSL settings for a test: an openssl.cnf whose system_default section holds the
// given lines (MinProtocol, Groups, CipherString and the like, as an administrator writes
// them), for a child process started with OPENSSL_CONF naming it. OpenSSL reads its settings
// once per process, so a test that wants a client under other settings runs that client in a
// child (startThisTest) and tells it by the marker variable that it is that child.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/support/temp_folder.h"

namespace vorna::testing {

inline constexpr const char* kOpenSslPolicyChild = "VORNA_OPENSSL_POLICY_CHILD";

class OpenSslPolicy {
public:
    explicit OpenSslPolicy(const std::vector<std::string>& lines) {
        std::string text =
            "openssl_conf = openssl_init\n"
            "[openssl_init]\nssl_conf = ssl_settings\n"
            "[ssl_settings]\nsystem_default = system_default_settings\n"
            "[system_default_settings]\n";
        for (const std::string& line : lines) text += line + "\n";
        file_ = folder_.write("openssl.cnf", text).string();
    }

    // The environment of a child that runs under these settings and knows it is that child.
    std::vector<std::string> childEnvironment() const {
        return {"OPENSSL_CONF=" + file_, std::string(kOpenSslPolicyChild) + "=1"};
    }

    const std::string& file() const { return file_; }

private:
    TempFolder folder_{"openssl_policy"};
    std::string file_;
};

// Whether this process is a child that an OpenSslPolicy's environment started.
inline bool underOpenSslPolicy() {
    return std::getenv(kOpenSslPolicyChild) != nullptr;
}

}  // namespace vorna::testing
