#include "testing/support/failing_folder_reads.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vorna::testing {
namespace {

// Atomics, not a lock: a child forked while another thread read a folder may walk its
// descriptors' folder before it starts its program.
struct ArmedFolder {
    std::atomic<bool> armed{false};
    std::atomic<dev_t> device{0};
    std::atomic<ino_t> inode{0};
    std::atomic<size_t> left{0};
    std::atomic<bool> failed{false};
};

ArmedFolder& armedFolder() {
    static ArmedFolder folder;
    return folder;
}

bool isDotOrDotDot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

bool isArmedFolder(const ArmedFolder& folder, DIR* dir) {
    struct stat info {};
    return ::fstat(::dirfd(dir), &info) == 0 && info.st_dev == folder.device.load() &&
           info.st_ino == folder.inode.load();
}

}  // namespace

FailingFolderRead::FailingFolderRead(const std::filesystem::path& folder, size_t entries) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        throw std::invalid_argument("no folder at " + folder.string());
    }
    ArmedFolder& armed = armedFolder();
    armed.device = info.st_dev;
    armed.inode = info.st_ino;
    armed.left = entries;
    armed.failed = false;
    armed.armed = true;
}

FailingFolderRead::~FailingFolderRead() {
    armedFolder().armed = false;
}

bool FailingFolderRead::failed() const {
    return armedFolder().failed;
}

}  // namespace vorna::testing

// Every readdir of the program, the C++ library's included, comes here first: visible to the
// libraries, as the project builds with hidden symbols.
extern "C" __attribute__((visibility("default"))) struct dirent* readdir(DIR* dir) {
    using Read = struct dirent* (*)(DIR*);
    static const auto system = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "readdir"));
    vorna::testing::ArmedFolder& armed = vorna::testing::armedFolder();
    if (!armed.armed || !vorna::testing::isArmedFolder(armed, dir)) return system(dir);
    if (armed.left == 0) {
        armed.failed = true;
        errno = EIO;
        return nullptr;
    }
    struct dirent* entry = system(dir);
    if (entry != nullptr && !vorna::testing::isDotOrDotDot(entry->d_name)) armed.left -= 1;
    return entry;
}
