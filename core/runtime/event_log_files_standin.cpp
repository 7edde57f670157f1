// TEMPORARY stand-in, see the header.
#include "core/runtime/event_log_files_standin.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "core/runtime/quil_result.h"
#include "platform/known_folders.h"

int32_t quil_util_get_log_dir(char* buffer, size_t size, const char* folder) {
    std::string dir;
    if (folder != nullptr && folder[0] != '\0') {
        dir = folder;
    } else {
        auto base = vorna::platform::knownFolders().path(vorna::platform::KnownFolder::LocalAppData, true);
        if (!base) return QUIL_ERR_FAILURE;
        dir = *base + "Quillmar/VornaClient/logs/";
    }
    if (dir.back() != '/') dir += '/';
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || dir.size() + 1 > size) return QUIL_ERR_FAILURE;
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return QUIL_OK;
}

int32_t quil_util_delete_old_files(const char* pattern, uint32_t days) {
    if (pattern == nullptr) return QUIL_ERR_NULL_PTR;
    glob_t g{};
    if (glob(pattern, 0, nullptr, &g) != 0) return QUIL_ERR_INVALID_ARG;
    time_t limit = time(nullptr) - static_cast<time_t>(days) * 86400;
    for (size_t i = 0; i < g.gl_pathc; ++i) {
        struct stat st {};
        if (stat(g.gl_pathv[i], &st) == 0 && st.st_mtime < limit) unlink(g.gl_pathv[i]);
    }
    globfree(&g);
    return QUIL_OK;
}

int32_t quil_util_create_log_file(char* buffer, size_t size, const char* folder, const char* name, int* fd) {
    *fd = -1;
    time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%4d_%02d_%02dT%02d_%02d_%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    for (unsigned n = 0; n <= 32766; ++n) {
        int len = std::snprintf(buffer, size, "%s%s_%s_%04x%04x.txt", folder, name, stamp, n,
                                static_cast<unsigned>(getpid()));
        if (len < 0 || static_cast<size_t>(len) >= size) return QUIL_ERR_FAILURE;
        int f = open(buffer, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
        if (f >= 0) {
            *fd = f;
            return QUIL_OK;
        }
        if (errno != EEXIST) return QUIL_ERR_FAILURE;
    }
    return QUIL_ERR_FAILURE;
}

int32_t quil_util_get_system_info(char* buffer, size_t size) {
    std::snprintf(buffer, size, "Linux\n%ld processors detected\n", sysconf(_SC_NPROCESSORS_ONLN));
    return QUIL_OK;
}
