// The current account on Linux: the real user id, its passwd entry and the host name.
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/current_user_security.h"
#include "platform/own_user_record.h"

namespace vorna::platform {
namespace {

class LinuxCurrentUserSecurity final : public ICurrentUserSecurity {
public:
    uint32_t privateObjectMode() const override { return 0600; }
    uint64_t userId() const override { return ::getuid(); }

    std::string accountName() const override {
        int error = 0;
        const std::optional<OwnUserRecord> record = ownUserRecord(&error);
        if (!record) throw std::runtime_error("LookupAccountSid: " + std::to_string(error));
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0) {
            throw std::runtime_error("LookupAccountSid: " + std::to_string(errno));
        }
        return std::string(host) + "\\" + record->name;
    }
};

}  // namespace

std::unique_ptr<ICurrentUserSecurity> makeCurrentUserSecurity() {
    return std::make_unique<LinuxCurrentUserSecurity>();
}

}  // namespace vorna::platform
