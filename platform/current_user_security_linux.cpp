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

class LinuxCurrentUserSecurity final : public ICurrentUserSecurity {
public:
    uint32_t privateObjectMode() const override { return 0600; }
    uint64_t userId() const override { return ::getuid(); }

    std::string accountName() const override {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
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
