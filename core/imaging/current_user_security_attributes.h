// Access limited to the account of the current process, for the segments this library creates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/interprocess/permissions.hpp>

#include "platform/current_user_security.h"

namespace ipc {

// Generic read, generic write and delete: what the owner of a segment may do with it.
inline constexpr uint32_t kSegmentAccessMask = 0xC0010000;

class CurrentUserSecurityAttributes {
public:
    CurrentUserSecurityAttributes(std::unique_ptr<vorna::platform::ICurrentUserSecurity> account,
                                  uint32_t accessMask);

    // The permissions a segment is created with: the owner's access, nobody else's.
    const boost::interprocess::permissions& permissions() const { return permissions_; }
    uint64_t userSid() const { return account_->userId(); }
    std::string accountName() const { return account_->accountName(); }

private:
    std::unique_ptr<vorna::platform::ICurrentUserSecurity> account_;
    boost::interprocess::permissions permissions_;
};

// The process-wide attributes every created segment uses.
const CurrentUserSecurityAttributes& currentUserSecurityAttributes();

}  // namespace ipc
