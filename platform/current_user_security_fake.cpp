// An in-memory account for tests.
#include <cerrno>
#include <stdexcept>
#include <string>

#include "platform/current_user_security.h"

namespace vorna::platform {
namespace {

class FakeCurrentUserSecurity final : public ICurrentUserSecurity {
public:
    FakeCurrentUserSecurity(uint64_t userId, std::string domain, std::string user, uint32_t mode)
        : userId_(userId), domain_(std::move(domain)), user_(std::move(user)), mode_(mode) {}

    uint32_t privateObjectMode() const override { return mode_; }
    uint64_t userId() const override { return userId_; }
    std::string accountName() const override {
        if (user_.empty()) throw std::runtime_error("LookupAccountSid: " + std::to_string(ENOENT));
        return domain_ + "\\" + user_;
    }

private:
    uint64_t userId_;
    std::string domain_;
    std::string user_;
    uint32_t mode_;
};

}  // namespace

std::unique_ptr<ICurrentUserSecurity> makeFakeCurrentUserSecurity(uint64_t userId,
                                                                  std::string domain,
                                                                  std::string user, uint32_t mode) {
    return std::make_unique<FakeCurrentUserSecurity>(userId, std::move(domain), std::move(user),
                                                     mode);
}

}  // namespace vorna::platform
