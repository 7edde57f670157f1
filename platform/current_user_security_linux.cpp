// The current account on Linux: the real user id, its passwd entry and the host name.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/current_user_security.h"

namespace vorna::platform {
namespace {

constexpr size_t kFirstRecordBytes = 16 * 1024;
constexpr size_t kMaxRecordBytes = 1024 * 1024;

class LinuxCurrentUserSecurity final : public ICurrentUserSecurity {
public:
    uint32_t privateObjectMode() const override { return 0600; }
    uint64_t userId() const override { return ::getuid(); }

    std::string accountName() const override {
        // A record longer than the first buffer (as a directory service's may be) gets a
        // larger one.
        std::vector<char> buffer(kFirstRecordBytes);
        passwd entry{};
        passwd* found = nullptr;
        int rc = 0;
        while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
                   ERANGE &&
               buffer.size() < kMaxRecordBytes) {
            buffer.resize(buffer.size() * 2);
        }
        if (rc != 0 || !found) {
            throw std::runtime_error("LookupAccountSid: " + std::to_string(rc != 0 ? rc : ENOENT));
        }
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0) {
            throw std::runtime_error("LookupAccountSid: " + std::to_string(errno));
        }
        return std::string(host) + "\\" + found->pw_name;
    }
};

}  // namespace

std::unique_ptr<ICurrentUserSecurity> makeCurrentUserSecurity() {
    return std::make_unique<LinuxCurrentUserSecurity>();
}

}  // namespace vorna::platform
