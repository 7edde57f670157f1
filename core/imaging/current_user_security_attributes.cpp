#include "core/imaging/current_user_security_attributes.h"

#include <stdexcept>

namespace ipc {
namespace {

constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kGenericWrite = 0x40000000;

// The owner's read and write bits that the access mask grants; others get nothing.
unsigned ownerMode(uint32_t privateMode, uint32_t accessMask) {
    unsigned mode = 0;
    if (accessMask & kGenericRead) mode |= 0400;
    if (accessMask & kGenericWrite) mode |= 0200;
    return mode & privateMode & 0700;
}

}  // namespace

CurrentUserSecurityAttributes::CurrentUserSecurityAttributes(
    std::unique_ptr<vorna::platform::ICurrentUserSecurity> account, uint32_t accessMask)
    : account_(std::move(account)) {
    if (!account_) throw std::invalid_argument("CurrentUserSecurityAttributes requires an account");
    permissions_.set_permissions(ownerMode(account_->privateObjectMode(), accessMask));
}

const CurrentUserSecurityAttributes& currentUserSecurityAttributes() {
    static const CurrentUserSecurityAttributes attributes(
        vorna::platform::makeCurrentUserSecurity(), kSegmentAccessMask);
    return attributes;
}

}  // namespace ipc
