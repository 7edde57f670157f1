#include "core/runtime/log_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

#include "core/runtime/admin_registry.h"
#include "core/runtime/rtos_clock.h"
#include "platform/known_folders.h"
#include "platform/system_info.h"

namespace {

using vorna::platform::KnownFolder;

constexpr const char* kVendorFolder = "Quillmar/";
constexpr const char* kLogsFolder = "Quillmar/VornaClient/logs/";
constexpr size_t kMaxPath = 260;            // longest log folder, with its terminator
constexpr size_t kMaxLogFolderValue = 259;  // longest "LogFolder" registry text
constexpr size_t kMaxDeletePath = 1024;     // longest name the clean-up deletes
constexpr int kMaxLogFileCounter = 32766;
constexpr const char* kLogFolderValue = "LogFolder";

// Copies text with its terminator when it fits into size bytes.
bool copyFitting(char* buffer, size_t size, std::string_view text) {
    if (text.size() + 1 > size) return false;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return true;
}

bool usableFolder(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) && ::access(path, R_OK | W_OK | X_OK) == 0;
}

bool keptByRootOrThisAccount(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

// Whether no other account keeps the folder or any folder on the way to it (nor a link on the
// way): the one who keeps a folder may rename what it holds and put a folder of its own in
// its place. Steps that do not exist yet are made for this account.
bool noOtherAccountOnTheWay(std::string_view path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string step(path.substr(0, slash));
        struct stat st {};
        if (::lstat(step.c_str(), &st) != 0) return errno == ENOENT;
        if (!keptByRootOrThisAccount(st)) return false;
        if (S_ISLNK(st.st_mode) && (::stat(step.c_str(), &st) != 0 || !keptByRootOrThisAccount(st)))
            return false;
        if (slash == std::string_view::npos || slash + 1 == path.size()) return true;
    }
}

bool hasWildcard(std::string_view s) {
    return s.find_first_of("*?") != std::string_view::npos;
}

// The folder part of a path ("/" for a name right under the root) and the last part.
std::pair<std::string, std::string> splitLast(std::string_view path, size_t slash) {
    return {slash == 0 ? std::string(1, '/') : std::string(path.substr(0, slash)),
            std::string(path.substr(slash + 1))};
}

// The text with a backslash before each of `specials`, so that the matching takes them as
// characters.
std::string escaped(std::string_view text, std::string_view specials) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (specials.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The text as a wildcard pattern that matches only itself: each character that the matching
// would read as a wildcard, a set or an escape gets a backslash before it.
std::string escapedForMatching(std::string_view text) {
    return escaped(text, "*?[\\");
}

// A name with wildcards as a pattern in which only '*' and '?' are wildcards: a '[' or '\\' is
// a character of the name (one in a log prefix), not a set of characters or an escape.
std::string wildcardsOnly(std::string_view name) {
    return escaped(name, "[\\");
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Calls visit(name) for every entry of folder whose name matches the wildcard pattern.
template <class Visit>
void forEachMatch(const std::string& folder, const std::string& pattern, Visit visit) {
    DirHandle dir(::opendir(folder.c_str()));
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (::fnmatch(pattern.c_str(), entry->d_name, 0) == 0) visit(entry->d_name);
    }
}

std::optional<KnownFolder> specialFolder(int32_t id) {
    switch (id) {
        case QUIL_FOLDER_APPDATA:
            return KnownFolder::RoamingAppData;
        case QUIL_FOLDER_LOCAL_APPDATA:
            return KnownFolder::LocalAppData;
        case QUIL_FOLDER_COMMON_APPDATA:
            return KnownFolder::CommonAppData;
        default:
            return std::nullopt;
    }
}

int64_t wallClockMs() {
    quil_rtos_timespec now{};
    quil_rtos_wall_clock(&now);
    return now.sec * 1000 + now.nsec / 1000000;
}

// Opens a log file for appending; -1 unless it is a regular file of this account. The name was
// checked with lstat, but a link can appear after that check: none is followed, or the log would
// be written (or created) wherever it points. Nor does the open wait: without O_NONBLOCK a named
// pipe at the name holds it until something reads the pipe. Another account's file (planted in a
// folder others can write) is not ours: that account could read whatever the log holds.
int openLogFile(const char* path, int createFlags) {
    const int fd =
        ::open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | createFlags, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    // Held while the file is open: another process's clean-up leaves a log still written to
    // (see deleteUnlessWritten). Exclusive, as a network file system that emulates these locks
    // takes a shared one only through a descriptor open for reading. Without it (another
    // process appends to this file too) the log is written all the same.
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    return fd;
}

// Whether a process holds the lock of the file open at `fd`; the file is then taken as
// written to. A file system without these locks tells nothing: the file is not.
bool lockedByAnother(int fd) {
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    return locked != 0 && errno == EWOULDBLOCK;
}

// Deletes an old log file unless a process still writes it: a long-running process that had
// nothing to log for the whole retention would go on writing into a file no one can find.
// Only a regular file is opened to ask (a named pipe is never opened), for writing as the
// writer's lock was taken, but nothing is written; one that cannot be opened is deleted as
// before, and the name is deleted only while it still names the file asked about.
void deleteUnlessWritten(const std::string& path, const struct stat& named) {
    if (!S_ISREG(named.st_mode)) {
        ::unlink(path.c_str());
        return;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ::unlink(path.c_str());
        return;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino && !lockedByAnother(fd))
        ::unlink(path.c_str());
    ::close(fd);
}

constexpr size_t kStampMax = 48;

// The UTC start time of a log file's name.
bool startStamp(char (&stamp)[kStampMax]) {
    quil_rtos_timespec now{};
    quil_rtos_wall_clock(&now);
    const time_t seconds = static_cast<time_t>(now.sec);
    struct tm utc {};
    if (::gmtime_r(&seconds, &utc) == nullptr) return false;
    std::snprintf(stamp, sizeof stamp, "%4d_%02d_%02dT%02d_%02d_%02dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return true;
}

int formatLogFileName(char* buffer, size_t size, const char* folder, const char* name,
                      const char* stamp, int counter, unsigned pid) {
    return std::snprintf(buffer, size, "%s%s_%s_%04x%04x.txt", folder, name, stamp,
                         static_cast<unsigned>(counter), pid);
}

}  // namespace

size_t quil_util_log_file_name_length(const char* folder, const char* name) {
    char stamp[kStampMax];
    if (folder == nullptr || name == nullptr || !startStamp(stamp)) return SIZE_MAX;
    // The last counter tried has four digits, as the first has.
    const int n = formatLogFileName(nullptr, 0, folder, name, stamp, kMaxLogFileCounter,
                                    vorna::platform::systemInfo().processId());
    return n < 0 ? SIZE_MAX : static_cast<size_t>(n);
}

quil_result quil_util_get_app_dir(char* buffer, size_t size, int32_t kind, bool create) {
    if (buffer == nullptr) return QUIL_ERR_FAILURE;
    KnownFolder base;
    const char* below = "";
    switch (kind) {
        case QUIL_APP_DIR_TEMP:
            base = KnownFolder::Temp;
            break;
        case QUIL_APP_DIR_ROAMING:
            base = KnownFolder::RoamingAppData;
            below = kVendorFolder;
            break;
        case QUIL_APP_DIR_LOCAL:
            base = KnownFolder::LocalAppData;
            below = kVendorFolder;
            break;
        case QUIL_APP_DIR_COMMON:
            base = KnownFolder::CommonAppData;
            below = kVendorFolder;
            break;
        case QUIL_APP_DIR_LOCAL_LOGS:
            base = KnownFolder::LocalAppData;
            below = kLogsFolder;
            break;
        default:
            return QUIL_ERR_FAILURE;
    }
    const auto folder = vorna::platform::knownFolders().path(base, base != KnownFolder::Temp);
    if (!folder || !copyFitting(buffer, size, *folder + below)) return QUIL_ERR_FAILURE;
    if (create && (kind == QUIL_APP_DIR_TEMP || kind == QUIL_APP_DIR_LOCAL_LOGS))
        return quil_util_make_dir_path(buffer);
    return QUIL_OK;
}

quil_result quil_util_get_app_file_path(char* buffer, size_t size, int32_t kind,
                                        const char* file_name) {
    if (buffer == nullptr || file_name == nullptr) return QUIL_ERR_FAILURE;
    if (quil_util_get_app_dir(buffer, size, kind, true) != QUIL_OK) return QUIL_ERR_FAILURE;
    const size_t used = std::strlen(buffer);
    if (!copyFitting(buffer + used, size - used, file_name)) return QUIL_ERR_FAILURE;
    return QUIL_OK;
}

quil_result quil_util_make_dir_path(const char* path) {
    if (path == nullptr || *path == '\0') return QUIL_ERR_FAILURE;
    if (usableFolder(path)) return QUIL_OK;
    const std::string_view whole(path);
    for (size_t slash = whole.find('/', 1);; slash = whole.find('/', slash + 1)) {
        const std::string step(whole.substr(0, slash));
        // The user's alone, whatever the file-creation mask: the logs it holds may tell secrets,
        // and a folder others could write would let them plant or remove files in it.
        if (::mkdir(step.c_str(), 0700) != 0 && errno != EEXIST) return QUIL_ERR_FAILURE;
        if (slash == std::string_view::npos || slash + 1 == whole.size()) break;
    }
    return usableFolder(path) ? QUIL_OK : QUIL_ERR_FAILURE;
}

quil_result quil_util_get_log_dir(char* buffer, size_t size, const char* folder) {
    if (buffer == nullptr) return QUIL_ERR_FAILURE;
    const size_t limit = std::min(size, kMaxPath);

    const auto local = vorna::platform::knownFolders().path(KnownFolder::LocalAppData, true);
    if (!local) return QUIL_ERR_FAILURE;
    const std::string fallback = *local + kLogsFolder;
    if (fallback.size() + 1 > limit) return QUIL_ERR_FAILURE;
    if (quil_util_make_dir_path(fallback.c_str()) != QUIL_OK) return QUIL_ERR_FAILURE;

    // An administrator's folder is used only as it is: it is never created.
    if (auto configured =
            vorna::runtime::readAdminRegistryString(kLogFolderValue, kMaxLogFolderValue);
        configured && !configured->empty()) {
        const std::string path = quil_util_path_with_separator(std::move(*configured));
        if (usableFolder(path.c_str()) && copyFitting(buffer, limit, path)) return QUIL_OK;
    }
    if (folder != nullptr && *folder != '\0') {
        // The caller asked for this folder: logging elsewhere without a word would hide it.
        // Looked at before the missing folders are made and again after: none is made in
        // another account's folder, and none taken over meanwhile is used.
        const std::string path = quil_util_path_with_separator(folder);
        if (path.size() + 1 > limit || !noOtherAccountOnTheWay(path) ||
            quil_util_make_dir_path(path.c_str()) != QUIL_OK || !noOtherAccountOnTheWay(path))
            return QUIL_ERR_FAILURE;
        copyFitting(buffer, limit, path);
        return QUIL_OK;
    }
    copyFitting(buffer, limit, fallback);
    return QUIL_OK;
}

quil_result quil_util_log_file_pattern(char* buffer, size_t size, const char* folder,
                                       const char* name) {
    if (buffer == nullptr || folder == nullptr || name == nullptr) return QUIL_ERR_NULL_PTR;
    const std::string literal = escapedForMatching(name);
    const int n = std::snprintf(buffer, size, "%s%s*.txt", folder, literal.c_str());
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size > 0) buffer[0] = '\0';
        return QUIL_ERR_NO_ROOM;
    }
    return QUIL_OK;
}

quil_result quil_util_delete_old_files(const char* pattern, uint32_t days) {
    if (pattern == nullptr) return QUIL_ERR_NULL_PTR;
    const std::string_view whole(pattern);
    const size_t slash = whole.rfind('/');
    if (slash == std::string_view::npos) return QUIL_ERR_INVALID_ARG;
    const auto [folder, namePattern] = splitLast(whole, slash);
    const int64_t limitMs = wallClockMs() - int64_t{days} * 86400 * 1000;

    bool matched = false;
    forEachMatch(folder, namePattern, [&](const char* name) {
        matched = true;
        const std::string path = std::string(whole.substr(0, slash)) + '/' + name;
        if (path.size() > kMaxDeletePath) return;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
        const int64_t writtenMs = int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
        if (writtenMs < limitMs) deleteUnlessWritten(path, st);  // a failure leaves the file
    });
    return matched ? QUIL_OK : QUIL_ERR_INVALID_ARG;
}

quil_result quil_util_create_log_file(char* buffer, size_t size, const char* folder,
                                      const char* name, int* fd_out) {
    if (fd_out != nullptr) *fd_out = -1;
    if (buffer == nullptr || folder == nullptr || name == nullptr || fd_out == nullptr)
        return QUIL_ERR_NULL_PTR;

    char stamp[kStampMax];
    if (!startStamp(stamp)) return QUIL_ERR_FAILURE;
    const unsigned pid = vorna::platform::systemInfo().processId();

    int fd = -1;
    for (int counter = 0;; ++counter) {
        const int n = formatLogFileName(buffer, size, folder, name, stamp, counter, pid);
        if (n < 0 || static_cast<size_t>(n) >= size) {
            if (size > 0) buffer[0] = '\0';
            return QUIL_ERR_FAILURE;  // a cut name could collide with another process's
        }
        const bool last = counter == kMaxLogFileCounter;
        const bool exists = quil_util_file_exists(buffer);
        if (exists && !last) continue;
        fd = exists ? openLogFile(buffer, 0) : -1;
        // A new file only: one there already was refused above, and emptying it would destroy
        // another account's file (or one planted after the check) on the way to refusing it.
        if (fd < 0) fd = openLogFile(buffer, O_CREAT | O_EXCL);
        // A process of the same id (in another process-id namespace) can take the name between
        // the look and the creation: the next name is tried then.
        if (fd >= 0 || last || !quil_util_file_exists(buffer)) break;
    }
    if (fd < 0) return QUIL_ERR_FAILURE;
    *fd_out = fd;
    return QUIL_OK;
}

bool quil_util_file_exists(const char* path) {
    if (path == nullptr || *path == '\0') return false;
    const std::string_view whole(path);
    const size_t slash = whole.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
    if (!hasWildcard(last)) {
        struct stat st {};
        return ::lstat(path, &st) == 0;
    }
    const auto [folder, namePattern] =
        slash == std::string_view::npos
            ? std::pair<std::string, std::string>{".", std::string(whole)}
            : splitLast(whole, slash);
    bool found = false;
    forEachMatch(folder, wildcardsOnly(namePattern), [&](const char*) { found = true; });
    return found;
}

quil_result quil_util_path_add_separator(char* path, size_t size) {
    if (path == nullptr) return QUIL_ERR_FAILURE;
    const size_t length = strnlen(path, size);
    if (length == size) return QUIL_ERR_FAILURE;  // unterminated
    if (length > 0 && path[length - 1] == '/') return QUIL_OK;
    if (length + 2 > size) return QUIL_ERR_FAILURE;
    path[length] = '/';
    path[length + 1] = '\0';
    return QUIL_OK;
}

std::string quil_util_path_with_separator(std::string path) {
    if (path.empty() || path.back() != '/') path.push_back('/');
    return path;
}

bool quil_util_get_special_folder(void*, char* buffer, size_t size, int32_t folder_id,
                                  bool create) {
    const auto known = specialFolder(folder_id);
    if (buffer == nullptr || !known) return false;
    const auto path = vorna::platform::knownFolders().path(*known, create);
    return path && copyFitting(buffer, size, *path);
}
