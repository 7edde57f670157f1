#include "client/app/settings_file_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_update_lock.h"

namespace vorna::app {
namespace {

struct FileId {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

FileId idOf(const struct stat& st) {
    return {true, st.st_dev, st.st_ino};
}

FileId idOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return idOf(st);
}

// Sets the modification time of the file at `path` while it is the file `id`.
bool setModified(const std::string& path, const FileId& id, const timespec& modified) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    const bool set = ::fstat(fd, &st) == 0 && idOf(st) == id && ::futimens(fd, times) == 0;
    ::close(fd);
    return set;
}

// The start of the millisecond before the one `time` falls in.
timespec millisecondBefore(const timespec& time) {
    constexpr long kNanosecondsPerMillisecond = 1'000'000;
    timespec before{time.tv_sec,
                    (time.tv_nsec / kNanosecondsPerMillisecond - 1) * kNanosecondsPerMillisecond};
    if (before.tv_nsec < 0) {
        before.tv_sec -= 1;
        before.tv_nsec += 1'000'000'000;
    }
    return before;
}

// How many second names this process has made: the count in the next one's name.
std::atomic<unsigned> secondNamesMade{0};

// A second name beside the file for the file itself (a link, which takes no room on the disk),
// unique in this process and among the processes running; empty when none can be made.
std::string secondName(const std::string& path, const char* kind) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::string name = path + "." + kind + "-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(secondNamesMade.fetch_add(1));
        if (::link(path.c_str(), name.c_str()) == 0) return name;
        // Taken: a name left by a process of the same id that was killed; the next is tried.
        if (errno != EEXIST) return {};
    }
    return {};
}

struct SecondNameMaker {
    pid_t pid;
    unsigned made;  // the count in the name
};

// The process that made the second name `name`, "<prefix><pid>-<n>" as secondName makes it.
std::optional<SecondNameMaker> makerOf(std::string_view name, std::string_view prefix) {
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    const char* const end = name.data() + name.size();
    pid_t pid = 0;
    const auto pidRead = std::from_chars(name.data() + prefix.size(), end, pid);
    if (pidRead.ec != std::errc() || pid <= 0 || pidRead.ptr == end || *pidRead.ptr != '-') {
        return std::nullopt;
    }
    unsigned made = 0;
    const auto countRead = std::from_chars(pidRead.ptr + 1, end, made);
    if (countRead.ec != std::errc() || countRead.ptr != end) return std::nullopt;
    return SecondNameMaker{pid, made};
}

// Whether the process that made a second name may still be writing with it. A name of this
// process's id with a count this process has not reached was left by another process that had
// the same id (ids come round again): left in place, it would take the names of this process's
// writes, which then could not put back a file the disk cut short.
bool makerMayBeWriting(const SecondNameMaker& maker) {
    if (maker.pid == ::getpid()) return maker.made < secondNamesMade.load();
    return ::kill(maker.pid, 0) == 0 || errno != ESRCH;
}

// Removes the second names of the file `fileName` that writes of processes no longer running
// left (they were killed during the write), a process of this one's id among them. Runs under
// the folder's lock, so no write of another process that keeps to it is under way.
void removeLeftSecondNames(const std::string& folder, const std::string& fileName,
                           const char* kind) {
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return;
    const std::string prefix = fileName + "." + kind + "-";
    while (const dirent* entry = ::readdir(listing)) {
        const std::optional<SecondNameMaker> maker = makerOf(entry->d_name, prefix);
        if (!maker || makerMayBeWriting(*maker)) continue;
        ::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
    ::closedir(listing);
}

enum class Written { Whole, CutShort, Replaced };

// How the file the write left, `written`, stands now: the library writes every key on a line of
// its own, below the heading of its section, and ends every line, so a file cut short ends
// inside a line or lacks the lines of keys it was to hold (`keys` of them). Replaced: another
// process has written the file since, or it cannot be read to tell.
Written judge(const std::string& path, const FileId& written, qsizetype keys) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Written::Replaced;
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && FileId{true, st.st_dev, st.st_ino} == written) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    if (static_cast<off_t>(text.size()) != st.st_size ||
        !(written == FileId{true, st.st_dev, st.st_ino})) {
        return Written::Replaced;
    }
    if (!text.empty() && text.back() != '\n') return Written::CutShort;
    qsizetype lines = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        // Neither blank nor a section heading: the library escapes a '[' that begins a key.
        if (end > start && text[start] != '[') ++lines;
        start = end + 1;
    }
    return lines < keys ? Written::CutShort : Written::Whole;
}

}  // namespace

QSettings::Status writeSettingsFileWhole(QSettings& handle, bool keepChanges) {
    const QString path = handle.fileName();
    if (path.isEmpty()) {
        handle.sync();
        return handle.status();
    }
    const std::string name = QFile::encodeName(path).toStdString();
    const QFileInfo info(path);
    const std::string folder = QFile::encodeName(info.absolutePath()).toStdString();
    // Other processes' writes of the file wait for this one: the stamp set below, and put back,
    // is this write's alone, and a second name found beside the file is a left one.
    const platform::FileUpdateLock folderLock = platform::FileUpdateLock::onFolder(folder);
    if (folderLock.held()) {
        removeLeftSecondNames(folder, QFile::encodeName(info.fileName()).toStdString(), "kept");
    }
    struct stat replaced {};
    const bool replacing = ::lstat(name.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
    const FileId before = replacing ? idOf(replaced) : FileId{};
    // The library reads a file without its lock and looks at the file's size and stamp (in
    // milliseconds) only after the read: a write of another process in between leaves a handle
    // with the older text under the newer file's size and stamp. Under its lock, the library
    // takes a file of the size and stamp it last saw for the one it read and writes its text back,
    // dropping the other write (as it does where two writes share a size and a tick of the file
    // system's clock). Stamped a millisecond earlier, the file is one no handle saw, and the
    // library reads it again under its lock. The stamp is an earlier one, not a later: a write to
    // come (the library's own, a change by hand) is stamped by the clock, and would share a later
    // stamp near the clock's with this file.
    const bool restamped =
        replacing && setModified(name, before, millisecondBefore(replaced.st_mtim));
    // The file as it stands, under a second name, to be put back if the write cuts its
    // replacement short.
    const std::string kept = before.exists ? secondName(name, "kept") : std::string();
    // A handle of the file alone writes the changes the handles of the file share, and reports
    // on that file only: the store's handle keeps the first problem it met in any file it read.
    QSettings ownFile(path, QSettings::IniFormat);
    ownFile.sync();
    QSettings::Status status = ownFile.status();
    const FileId after = idOf(name);
    if (restamped && after == before && setModified(name, before, replaced.st_mtim)) {
        // Nothing was written: the file is as it was, and the library reads it once more to hold
        // its own stamp again.
        ownFile.sync();
    }
    bool whole = true;
    if (status != QSettings::AccessError && after.exists && !(after == before)) {
        whole = judge(name, after, ownFile.allKeys().size()) != Written::CutShort;
    }
    if (!whole) {
        status = QSettings::AccessError;
        std::vector<std::pair<QString, QVariant>> values;
        for (const QString& key : ownFile.allKeys()) {
            values.emplace_back(key, ownFile.value(key));
        }
        // Only the file found cut short is replaced: another process may have written its own
        // since.
        if (idOf(name) == after) {
            if (!kept.empty()) {
                ::rename(kept.c_str(), name.c_str());
            } else if (!before.exists) {
                ::unlink(name.c_str());
            }
        }
        // The library takes its copy for written, so nothing is pending: it reads the file as it
        // is now (put back, the file keeps the earlier stamp, which the one cut short never had).
        // Set again on that, the values go out with the next write, and the keys they no longer
        // hold are removed by it.
        ownFile.sync();
        if (keepChanges) {
            for (const QString& key : ownFile.allKeys()) {
                if (std::none_of(values.begin(), values.end(),
                                 [&](const auto& value) { return value.first == key; })) {
                    handle.remove(key);
                }
            }
            for (const auto& [key, value] : values) {
                handle.setValue(key, value);
            }
        }
    }
    if (!kept.empty()) ::unlink(kept.c_str());  // gone already once put back
    return status;
}

WholeFileSettings::~WholeFileSettings() {
    // Nothing is pending afterwards: the library's own write at its end has nothing to write.
    (void)writeSettingsFileWhole(*this, false);
}

bool WholeFileSettings::event(QEvent* event) {
    if (event->type() != QEvent::UpdateRequest) {
        return QSettings::event(event);
    }
    // The library's sync after a whole write only reads (and clears its mark of a pending
    // write, so the next change asks for a write again); after a failed one it would write.
    if (writeSettingsFileWhole(*this) != QSettings::AccessError) {
        sync();
    }
    return true;
}

}  // namespace vorna::app
