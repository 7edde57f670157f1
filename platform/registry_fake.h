// In-memory registry for tests. Keys are created on first write and compared case-blind;
// watches armed on a key are signalled by every change at or below it.
#pragma once

#include "platform/registry.h"

namespace vorna::platform {

class FakeRegistry final : public IRegistry {
public:
    FakeRegistry();
    ~FakeRegistry() override;

    // Key paths as in openKey, under HKEY_LOCAL_MACHINE.
    void createKey(std::string_view path);
    void setValue(std::string_view path, RegistryValue value);  // creates the key
    void deleteValue(std::string_view path, std::string_view name);
    void deleteKey(std::string_view path);  // and every key below it
    // Every watch armed on an existing key from now on fails with `error`, as when the
    // system has no watches left; an empty code lets them succeed again.
    void failWatches(std::error_code error);
    // The key is refused from now on, as the system's is when another account could change
    // it: openKey gives null and operation_not_permitted.
    void refuseKey(std::string_view path);

    using IRegistry::openKey;
    std::unique_ptr<IRegistryKey> openKey(RegistryHive hive, std::string_view path,
                                          std::error_code& error) override;

    struct State;  // shared with the keys and watches this registry handed out

private:
    std::shared_ptr<State> state_;
};

}  // namespace vorna::platform
