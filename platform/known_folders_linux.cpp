// Known folders on Linux, after the XDG base-directory conventions.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/known_folders.h"
#include "platform/own_user_record.h"

namespace vorna::platform {
namespace {

std::optional<std::string> absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;  // XDG ignores relative paths
    return std::string(value);
}

// The user database's home of this user.
std::optional<std::string> userDatabaseHome() {
    const std::optional<OwnUserRecord> record = ownUserRecord();
    if (!record || record->home.empty() || record->home[0] != '/') return std::nullopt;
    return record->home;
}

std::optional<std::string> homeFolder() {
    if (auto home = absoluteEnv("HOME")) return home;
    return userDatabaseHome();
}

std::optional<std::string> underHome(const char* xdgVariable, const char* fallback) {
    if (auto folder = absoluteEnv(xdgVariable)) return folder;
    auto home = homeFolder();
    if (!home) return std::nullopt;
    return *home + fallback;
}

std::optional<std::string> executableFolder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path().string();
}

// Makes a folder and every missing one above it with `mode`; true when it is there.
bool makeFolders(const std::filesystem::path& folder, mode_t mode) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return true;
    const std::filesystem::path parent = folder.parent_path();
    if (parent != folder && !makeFolders(parent, mode)) return false;
    return ::mkdir(folder.c_str(), mode) == 0 || std::filesystem::is_directory(folder, ec);
}

std::string withSeparator(std::string path) {
    if (path.empty() || path.back() != '/') path.push_back('/');
    return path;
}

class LinuxKnownFolders final : public IKnownFolders {
public:
    std::optional<std::string> path(KnownFolder folder, bool createIfMissing) override {
        std::optional<std::string> found;
        bool appData = true;
        // XDG: a per-user folder that does not exist is made for its user alone.
        mode_t mode = 0700;
        switch (folder) {
            case KnownFolder::LocalAppData:
                found = underHome("XDG_DATA_HOME", "/.local/share");
                break;
            case KnownFolder::RoamingAppData:
                found = underHome("XDG_CONFIG_HOME", "/.config");
                break;
            case KnownFolder::CommonAppData:
                found = std::string("/var/lib");
                mode = 0777;  // for every user, as the umask allows
                break;
            case KnownFolder::Temp:
                found = absoluteEnv("TMPDIR").value_or("/tmp");
                appData = false;
                break;
            case KnownFolder::Executable:
                found = executableFolder();
                appData = false;
                break;
        }
        if (!found) return std::nullopt;
        if (createIfMissing && appData && !makeFolders(*found, mode)) return std::nullopt;
        return withSeparator(std::move(*found));
    }
};

}  // namespace

template <>
IKnownFolders& Provider<IKnownFolders>::system() {
    static LinuxKnownFolders folders;
    return folders;
}

}  // namespace vorna::platform
