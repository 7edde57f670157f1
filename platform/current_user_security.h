// Objects private to the account of the current process (the Windows "current user only"
// security attributes): who that account is, and the access that its shared objects get.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vorna::platform {

class ICurrentUserSecurity {
public:
    virtual ~ICurrentUserSecurity() = default;
    // Permission bits for shared objects that only this account may read, write and delete.
    virtual uint32_t privateObjectMode() const = 0;
    // The account's identifier.
    virtual uint64_t userId() const = 0;
    // "<domain>\<user>"; throws std::runtime_error "LookupAccountSid: <code>" when unknown.
    virtual std::string accountName() const = 0;
};

// The running process's account.
std::unique_ptr<ICurrentUserSecurity> makeCurrentUserSecurity();
// An account that exists only in memory; an empty user name makes accountName fail.
std::unique_ptr<ICurrentUserSecurity> makeFakeCurrentUserSecurity(uint64_t userId,
                                                                  std::string domain,
                                                                  std::string user,
                                                                  uint32_t mode = 0600);

}  // namespace vorna::platform
