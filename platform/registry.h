// The registry: administrator settings kept as keys with named, typed values.
//
// Key paths are written as on Windows, components separated by backslashes
// ("SOFTWARE\\Quillmar\\Client\\Vorna"); key and value names compare case-blind.
//
// On Linux a key is a directory under the registry root (the folder named by the
// environment variable VORNA_REGISTRY_ROOT, else /etc/vorna/registry), below a folder per
// hive ("HKEY_LOCAL_MACHINE"). A key's values are lines of the text file ".values" in its
// directory:
//
//     # comment
//     LogFolder = sz:/var/log/vorna
//     ForceTunnel = dword:1
//     @ = sz:the key's default value
//
// Types: sz, expand_sz and multi_sz (UTF-8 text; "\\" stands for a backslash, "\n" for a line
// feed, and "\0" separates the texts of a multi_sz), dword and qword (decimal or 0x hex),
// binary (hex bytes, blanks and commas ignored). Lines that do not parse are skipped; a UTF-8
// byte-order mark before a line is read past like a blank.
//
// Only an administrator may change the machine's settings: the root, every key folder on the
// way to a key and the values file must belong to root or to this account and be closed to
// other accounts' writes. A key where one of them is not is refused; a values file that turns
// so after the key was opened holds no values.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/provider.h"

namespace vorna::platform {

enum class RegistryHive { LocalMachine };

// Windows' value type numbers.
enum class RegistryType : uint32_t {
    None = 0,
    String = 1,        // REG_SZ
    ExpandString = 2,  // REG_EXPAND_SZ
    Binary = 3,        // REG_BINARY
    Dword = 4,         // REG_DWORD, little-endian
    MultiString = 7,   // REG_MULTI_SZ
    Qword = 11,        // REG_QWORD, little-endian
};

struct RegistryValue {
    std::string name;  // empty: the key's default value
    RegistryType type = RegistryType::None;
    // As Windows stores it: texts with their terminating zero, numbers little-endian.
    std::vector<uint8_t> data;

    static RegistryValue text(std::string name, std::string_view value,
                              RegistryType type = RegistryType::String);
    static RegistryValue dword(std::string name, uint32_t value);
    static RegistryValue qword(std::string name, uint64_t value);
    static RegistryValue binary(std::string name, std::vector<uint8_t> value);
    static RegistryValue multiText(std::string name, const std::vector<std::string>& values);

    bool operator==(const RegistryValue&) const = default;
};

// Change notification armed on a key: it becomes signalled, and stays so, once a value of
// the key or of any key below it changes, a key below it is created or deleted, or the key
// itself is deleted. To watch for the next change, arm a new one.
class IRegistryWatch {
public:
    virtual ~IRegistryWatch() = default;
    virtual bool signalled() = 0;
    // Waits at most `timeout` for the signal; tells whether it is set.
    virtual bool waitFor(std::chrono::milliseconds timeout) = 0;
};

// An open key. It reads its values afresh on each call; a key deleted while open has none.
class IRegistryKey {
public:
    virtual ~IRegistryKey() = default;
    virtual std::optional<RegistryValue> value(std::string_view name) = 0;
    // All values, in the order in which the key holds them.
    virtual std::vector<RegistryValue> values() = 0;
    // Null when no watch could be armed; `error` then says why: no_such_file_or_directory
    // when the key no longer exists, else the system's reason (on Linux, the user's inotify
    // instances or watches used up), which leaves the key as readable as before.
    virtual std::unique_ptr<IRegistryWatch> watch(std::error_code& error) = 0;
    std::unique_ptr<IRegistryWatch> watch() {
        std::error_code ignored;
        return watch(ignored);
    }
};

class IRegistry {
public:
    virtual ~IRegistry() = default;
    // Opens a key for reading; null when it does not exist or cannot be read. `error` then
    // says why: no_such_file_or_directory when there is no such key, operation_not_permitted
    // when it is refused because another account could change it (callers report that), else
    // the system's reason.
    virtual std::unique_ptr<IRegistryKey> openKey(RegistryHive hive, std::string_view path,
                                                  std::error_code& error) = 0;
    std::unique_ptr<IRegistryKey> openKey(RegistryHive hive, std::string_view path) {
        std::error_code ignored;
        return openKey(hive, path, ignored);
    }
};

template <>
IRegistry& Provider<IRegistry>::system();

inline IRegistry& registry() {
    return Provider<IRegistry>::get();
}

// The directory registry over a root of the caller's choice (the system's uses
// VORNA_REGISTRY_ROOT or /etc/vorna/registry, looked up at every opening).
std::unique_ptr<IRegistry> makeDirectoryRegistry(std::string root);

// Parses the lines of a ".values" file; exposed for tests and tools.
std::vector<RegistryValue> parseRegistryValues(std::string_view text);
// Writes values in the form parseRegistryValues reads.
std::string formatRegistryValues(const std::vector<RegistryValue>& values);

}  // namespace vorna::platform
