// The registry as a directory tree: a key is a directory, its values the ".values" file in
// it; change notification through inotify on the key's directory and every one below it, and on
// the file a values file links to.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/ascii_case.h"
#include "platform/registry.h"
#include "platform/regular_file.h"

namespace vorna::platform {
namespace fs = std::filesystem;
namespace {

constexpr const char* kValuesFile = ".values";
constexpr const char* kDefaultRoot = "/etc/vorna/registry";

const char* hiveFolder(RegistryHive hive) {
    switch (hive) {
        case RegistryHive::LocalMachine:
            return "HKEY_LOCAL_MACHINE";
    }
    return nullptr;
}

// The registry holds the administrator's settings, as the machine's hive does where only
// administrators may change it: a part of it that another account keeps, or that every account
// may write, could hold anyone's settings and is not read. The sticky bit is no help here: it
// still lets anyone add a key of their own.
bool keptByAdministrator(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & S_IWOTH) == 0;
}

// The text of a values file the administrator keeps; nothing for any other. Opened without
// waiting, so a named pipe in its place cannot hold the reader.
std::optional<std::string> readValuesFile(const fs::path& path) {
    struct stat st {};
    const int fd = openRegularFileForReading(path.c_str(), st);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    if (keptByAdministrator(st)) {
        text.emplace();
        if (!readToEnd(fd, *text)) text.reset();
    }
    ::close(fd);
    return text;
}

bool sameName(std::string_view a, std::string_view b) {
    return asciiEqualsIgnoringCase(a, b);
}

// The directory of one component below `parent`, found case-blind; nothing when absent.
std::optional<fs::path> childKey(const fs::path& parent, std::string_view component) {
    std::error_code ec;
    fs::path exact = parent / std::string(component);
    if (fs::is_directory(exact, ec)) return exact;
    // Stepped with error codes: a folder that vanishes mid-walk must not throw.
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        if (sameName(it->path().filename().native(), component) && it->is_directory(ec))
            return it->path();
    }
    return std::nullopt;
}

class InotifyWatch final : public IRegistryWatch {
public:
    explicit InotifyWatch(int fd) : fd_(fd) {}
    ~InotifyWatch() override { ::close(fd_); }
    InotifyWatch(const InotifyWatch&) = delete;
    InotifyWatch& operator=(const InotifyWatch&) = delete;

    bool signalled() override {
        if (!signalled_) drain();
        return signalled_;
    }

    bool waitFor(std::chrono::milliseconds timeout) override {
        if (signalled()) return true;
        // A caught signal cuts the poll short; the wait goes on for what is left of the time.
        const auto until = std::chrono::steady_clock::now() +
                           std::min(timeout, std::chrono::milliseconds(INT32_MAX));
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, pollMilliseconds(until));
            if (ready > 0) drain();
            if (ready >= 0 || errno != EINTR) return signalled_;
        }
    }

private:
    // poll waits for ever on a negative time; a time-out already past waits not at all.
    static int pollMilliseconds(std::chrono::steady_clock::time_point until) {
        const auto count =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        return count > INT32_MAX ? INT32_MAX : count < 0 ? 0 : static_cast<int>(count);
    }

    void drain() {
        alignas(inotify_event) char buffer[4096];
        while (::read(fd_, buffer, sizeof buffer) > 0) signalled_ = true;
    }

    int fd_;
    bool signalled_ = false;
};

class DirectoryKey final : public IRegistryKey {
public:
    explicit DirectoryKey(fs::path dir) : dir_(std::move(dir)) {}

    std::optional<RegistryValue> value(std::string_view name) override {
        for (auto& v : values())
            if (sameName(v.name, name)) return std::move(v);
        return std::nullopt;
    }

    std::vector<RegistryValue> values() override {
        const auto text = readValuesFile(dir_ / kValuesFile);
        return text ? parseRegistryValues(*text) : std::vector<RegistryValue>{};
    }

    std::unique_ptr<IRegistryWatch> watch(std::error_code& error) override {
        error.clear();
        // EMFILE here: the user's inotify instances are used up.
        const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) {
            error.assign(errno, std::generic_category());
            return nullptr;
        }
        auto watch = std::make_unique<InotifyWatch>(fd);
        constexpr uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR;
        if (inotify_add_watch(fd, dir_.c_str(), kMask) < 0) {
            // ENOENT, or ENOTDIR for a file in the key's place: the key is gone. ENOSPC: the
            // user's watches are used up.
            const int reason = errno;
            error = reason == ENOENT || reason == ENOTDIR
                        ? std::make_error_code(std::errc::no_such_file_or_directory)
                        : std::error_code(reason, std::generic_category());
            return nullptr;
        }
        error = watchLinkedValues(fd, dir_);
        if (!error) error = watchKeysBelow(fd, kMask);
        if (error) return nullptr;
        return watch;
    }

private:
    // A values file that is a link (to one a configuration manager keeps elsewhere) changes
    // where it points, out of sight of the key's folder: the file it names is watched too. A
    // link that points nowhere now is a key without values; making its target is not seen.
    static std::error_code watchLinkedValues(int fd, const fs::path& key) {
        constexpr uint32_t kFileMask =
            IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
        const fs::path values = key / kValuesFile;
        std::error_code entry;
        if (!fs::is_symlink(values, entry)) return {};
        if (inotify_add_watch(fd, values.c_str(), kFileMask) >= 0) return {};
        const int reason = errno;
        if (reason == ENOSPC || reason == ENOMEM) return {reason, std::generic_category()};
        return {};
    }

    // Adds a watch on every key below. A watch that the system has no room for leaves the
    // changes of that key unseen, so its reason ends the arming, and so does a walk that cannot
    // go on (no descriptor left to open a key's folder); a key that went away meanwhile is a
    // change the key's own watch has seen. A key this account may not read is passed over, not
    // the end of the walk: the keys after it are watched all the same.
    std::error_code watchKeysBelow(int fd, uint32_t mask) const {
        std::error_code walk;
        for (fs::recursive_directory_iterator
                 it(dir_, fs::directory_options::skip_permission_denied, walk),
             end;
             !walk && it != end; it.increment(walk)) {
            std::error_code entry;  // an entry gone since it was listed is no key to watch
            if (!it->is_directory(entry) || it->is_symlink(entry)) continue;
            if (inotify_add_watch(fd, it->path().c_str(), mask) < 0) {
                const int reason = errno;
                if (reason == ENOSPC || reason == ENOMEM) return {reason, std::generic_category()};
                continue;
            }
            if (std::error_code linked = watchLinkedValues(fd, it->path())) return linked;
        }
        if (walk == std::errc::no_such_file_or_directory || walk == std::errc::not_a_directory)
            return {};
        return walk;
    }

    fs::path dir_;
};

class DirectoryRegistry final : public IRegistry {
public:
    // An empty root is looked up in the environment at every opening.
    explicit DirectoryRegistry(std::string root) : root_(std::move(root)) {}

    std::unique_ptr<IRegistryKey> openKey(RegistryHive hive, std::string_view path,
                                          std::error_code& error) override {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        const char* hiveName = hiveFolder(hive);
        if (hiveName == nullptr) return nullptr;
        const fs::path root = currentRoot();
        if (!mayBeRead(root, error)) return nullptr;
        auto dir = childKey(root, hiveName);
        while (dir && !path.empty()) {
            if (!mayBeRead(*dir, error)) return nullptr;
            const size_t sep = path.find('\\');
            const std::string_view component = path.substr(0, sep);
            path.remove_prefix(sep == std::string_view::npos ? path.size() : sep + 1);
            // A component never leaves its parent: no "..", no "/", no empty names, and no
            // zero byte, which would end the file name there ("..\0x" is "..").
            if (component.empty() || component == "." || component == ".." ||
                component.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
                return nullptr;
            dir = childKey(*dir, component);
        }
        if (!dir || !mayBeRead(*dir, error)) return nullptr;
        if (::access(dir->c_str(), R_OK | X_OK) != 0) {
            error.assign(errno, std::generic_category());
            return nullptr;
        }
        if (!valuesMayBeRead(*dir / kValuesFile)) {
            error = std::make_error_code(std::errc::operation_not_permitted);
            return nullptr;
        }
        error.clear();
        return std::make_unique<DirectoryKey>(std::move(*dir));
    }

private:
    // A folder that is there and kept by an administrator; else the reason is set.
    static bool mayBeRead(const fs::path& folder, std::error_code& error) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) return false;  // no such key, as set before
        if (keptByAdministrator(st)) return true;
        error = std::make_error_code(std::errc::operation_not_permitted);
        return false;
    }

    // A key without a values file (or with a link to one not there yet) has no values, nor
    // has one whose values are no file; a values file that is there must be one an
    // administrator keeps.
    static bool valuesMayBeRead(const fs::path& values) {
        struct stat st {};
        if (::stat(values.c_str(), &st) != 0) return errno == ENOENT;
        return keptByAdministrator(st);
    }

    fs::path currentRoot() const {
        if (!root_.empty()) return root_;
        const char* env = std::getenv("VORNA_REGISTRY_ROOT");
        return (env && *env) ? env : kDefaultRoot;
    }

    std::string root_;
};

}  // namespace

std::unique_ptr<IRegistry> makeDirectoryRegistry(std::string root) {
    return std::make_unique<DirectoryRegistry>(std::move(root));
}

template <>
IRegistry& Provider<IRegistry>::system() {
    static DirectoryRegistry registry{""};
    return registry;
}

}  // namespace vorna::platform
