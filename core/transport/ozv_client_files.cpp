#include "core/transport/ozv_client_files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/runtime/event_log.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/secret_file.h"
#include "core/runtime/secure_wipe.h"
#include "core/transport/cert_util.h"
#include "platform/known_folders.h"

#ifndef VORNA_OZV_DEFAULT_DIR
#define VORNA_OZV_DEFAULT_DIR "/usr/share/vorna/ozv"
#endif

namespace {

constexpr const char* kCertName = "ozv_cert.pem";
constexpr const char* kKeyName = "ozv_key.pem";
constexpr const char* kUserFolder = "Quillmar/ozv";
constexpr const char* kFolderSetting = "vorna.ozv_client_files_folder";

bool holdsShippedFiles(const std::filesystem::path& folder) {
    std::error_code ec;
    return std::filesystem::is_regular_file(folder / kCertName, ec) &&
           std::filesystem::is_regular_file(folder / kKeyName, ec);
}

// The folder the export reads when the caller names none.
std::filesystem::path configuredFolder() {
    char folder[MGMT_ENV_VALUE_SIZE] = {};
    if (quil_mgmt_env_get_string_by_name(kFolderSetting, folder, sizeof folder) == QUIL_OK &&
        folder[0] != '\0') {
        return folder;
    }
    return quil_certificate_ozv_default_folder();
}

// Read as secret text: the key file is one of them.
std::string readFile(const std::filesystem::path& path, bool* ok) {
    std::string text;
    *ok = quil_read_secret_file(path.c_str(), QUIL_CERT_FILE_MAX_SIZE, &text) == QUIL_OK &&
          !text.empty();
    return text;
}

bool writeAll(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

// An earlier copy is replaced only when it could be rewritten in place: a link planted in the
// folder, or a file made read-only, keeps it.
bool mayReplace(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode) && ::access(path.c_str(), W_OK) == 0;
}

// Written whole beside the earlier copy, through a descriptor created 0600 (the key is never
// readable by others, not even for a moment), into a temporary file that a later rename puts
// in the copy's place; a write that fails leaves nothing behind. False when the copy may not be
// replaced or the temporary file cannot be written whole.
bool stagePrivate(const std::filesystem::path& path, const std::string& text,
                  std::string* temporary) {
    if (!mayReplace(path)) return false;
    *temporary = path.string() + ".XXXXXX";
    int fd = ::mkostemp(temporary->data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) ::unlink(temporary->c_str());
    return ok;
}

// The certificate and its key are one pair: both are written in full before either replaces
// its earlier copy, so an export that fails on the way (a full disk, a link planted in the
// key's place) keeps the earlier pair, and a reader (another client's core loading the key)
// finds each earlier file or its new one, never a truncated or mixed one.
bool writePrivatePair(const std::filesystem::path& certPath, const std::string& cert,
                      const std::filesystem::path& keyPath, const std::string& key) {
    std::string certTemporary;
    std::string keyTemporary;
    if (!stagePrivate(certPath, cert, &certTemporary)) return false;
    if (!stagePrivate(keyPath, key, &keyTemporary)) {
        ::unlink(certTemporary.c_str());
        return false;
    }
    if (::rename(certTemporary.c_str(), certPath.c_str()) != 0) {
        ::unlink(certTemporary.c_str());
        ::unlink(keyTemporary.c_str());
        return false;
    }
    if (::rename(keyTemporary.c_str(), keyPath.c_str()) != 0) {
        ::unlink(keyTemporary.c_str());
        return false;
    }
    return true;
}

bool privateFolder(std::filesystem::path* folder) {
    auto base =
        vorna::platform::knownFolders().path(vorna::platform::KnownFolder::LocalAppData, true);
    if (!base) return false;
    *folder = std::filesystem::path(*base) / kUserFolder;
    // Every folder made on the way is the user's alone, whatever the file-creation mask: the
    // vendor folder holds the user's logs too. A failure is judged by the checks below.
    std::filesystem::path step;
    for (const std::filesystem::path& part : *folder) {
        step /= part;
        (void)::mkdir(step.c_str(), 0700);
    }
    struct stat st {};
    if (::lstat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    return ::chmod(folder->c_str(), 0700) == 0;
}

bool copyOut(const std::string& path, char* out, uint32_t size) {
    if (path.size() + 1 > size) return false;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

#ifdef VORNA_OZV_BUILD_DIR
namespace {

// True when `file` lies in `folder`, judged by whole path parts of both made absolute.
bool liesIn(const std::filesystem::path& file, const std::filesystem::path& folder) {
    std::error_code ec;
    const std::filesystem::path inner = std::filesystem::weakly_canonical(file, ec);
    if (ec) return false;
    const std::filesystem::path outer = std::filesystem::weakly_canonical(folder, ec);
    if (ec || outer.empty()) return false;
    auto [outerEnd, innerAt] =
        std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outerEnd == outer.end() && innerAt != inner.end();
}

// The library or program this code was loaded from; the main program's link map names none,
// and the kernel knows its file.
std::filesystem::path runningCodeFile() {
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(&quil_certificate_ozv_default_folder), &info,
                  reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 &&
        map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
        return map->l_name;
    }
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

}  // namespace
#endif

const char* quil_certificate_ozv_default_folder_for(const char* code_file) {
#ifdef VORNA_OZV_BUILD_DIR
    // A build that is not installed finds the files where they are kept in the sources.
    if (code_file != nullptr && code_file[0] != '\0' && liesIn(code_file, VORNA_OZV_BUILD_DIR) &&
        !holdsShippedFiles(VORNA_OZV_DEFAULT_DIR) && holdsShippedFiles(VORNA_OZV_SOURCE_DIR)) {
        return VORNA_OZV_SOURCE_DIR;
    }
#else
    (void)code_file;
#endif
    return VORNA_OZV_DEFAULT_DIR;
}

const char* quil_certificate_ozv_default_folder() {
#ifdef VORNA_OZV_BUILD_DIR
    return quil_certificate_ozv_default_folder_for(runningCodeFile().c_str());
#else
    return VORNA_OZV_DEFAULT_DIR;
#endif
}

int32_t quil_certificate_export_ozv_client_files(const char* source_folder, char* cert_path,
                                                 uint32_t cert_size, char* key_path,
                                                 uint32_t key_size) {
    if (cert_path == nullptr || key_path == nullptr || cert_size == 0 || key_size == 0)
        return QUIL_ERR_NULL_PTR;
    cert_path[0] = '\0';
    key_path[0] = '\0';
    std::filesystem::path source =
        source_folder != nullptr && source_folder[0] != '\0' ? source_folder : configuredFolder();
    bool cert_ok = false;
    bool key_ok = false;
    std::string cert = readFile(source / kCertName, &cert_ok);
    std::string key = readFile(source / kKeyName, &key_ok);
    std::filesystem::path folder;
    int32_t rc = QUIL_OK;
    if (!cert_ok || !key_ok || !privateFolder(&folder) ||
        !writePrivatePair(folder / kCertName, cert, folder / kKeyName, key)) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CERTIFICATE, QUIL_EVENT_LEVEL_ERROR,
                                QUIL_ERR_FAILURE, "OZV default certificate export failed.");
        rc = QUIL_ERR_FAILURE;
    } else if (!copyOut((folder / kCertName).string(), cert_path, cert_size) ||
               !copyOut((folder / kKeyName).string(), key_path, key_size)) {
        cert_path[0] = '\0';
        key_path[0] = '\0';
        rc = QUIL_ERR_NO_ROOM;
    }
    quil_secure_wipe(key.data(), key.size());
    return rc;
}
