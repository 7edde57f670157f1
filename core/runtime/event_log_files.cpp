// The event log's use of the log-folder and log-file utilities.
#include <cstring>
#include <functional>
#include <mutex>

#include "core/runtime/event_log_internal.h"
#include "core/runtime/event_log_testing.h"
#include "core/runtime/log_files.h"
#include "core/runtime/system_info.h"

namespace vorna::runtime {
namespace {

constexpr size_t kSystemInfoMax = 1024;

using FileHook =
    std::function<std::unique_ptr<platform::IAsyncFile>(std::unique_ptr<platform::IAsyncFile>)>;

std::mutex gFileHookLock;
FileHook gFileHook;

}  // namespace

int32_t resolveLogFolder(char* out, size_t size, const char* folder) {
    return quil_util_get_log_dir(out, size, folder);
}

void deleteOldLogFiles(const char* pattern, uint32_t days) {
    // Best-effort cleanup: -501 only says that no old file matched.
    (void)quil_util_delete_old_files(pattern, days);
}

std::unique_ptr<platform::IAsyncFile> createLogFile(char* path, size_t size, const char* folder,
                                                    const char* appName) {
    int fd = -1;
    path[0] = '\0';
    if (quil_util_create_log_file(path, size, folder, appName, &fd) != QUIL_OK) {
        fd = -1;  // set so already: the log goes on without a file
    }
    auto file = platform::makeAsyncFile(fd);
    std::lock_guard lock(gFileHookLock);
    return gFileHook ? gFileHook(std::move(file)) : std::move(file);
}

void writeSystemInfoLines() {
    char text[kSystemInfoMax] = {};
    // -505 only says the text was cut to fit: the lines that fit are still written.
    (void)quil_util_get_system_info(text, sizeof text);
    char* save = nullptr;
    for (char* piece = strtok_r(text, "\n", &save); piece != nullptr;
         piece = strtok_r(nullptr, "\n", &save)) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_INFO, 0, "%s", piece);
    }
}

int logProcessId() {
    return static_cast<int>(quil_util_get_process_id());
}

}  // namespace vorna::runtime

void quil_event_log_set_file_hook(vorna::runtime::FileHook hook) {
    std::lock_guard lock(vorna::runtime::gFileHookLock);
    vorna::runtime::gFileHook = std::move(hook);
}
