#include "broker/runtime/cert_thumbprint_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <utility>

#include "platform/own_user_record.h"
#include "platform/regular_file.h"

namespace vorna::broker {
namespace {

constexpr const char* kStoreFolder = "Quillmar/VornaClient";

bool isAbsolute(const char* path) {
    return path != nullptr && path[0] == '/';
}

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    if (isAbsolute(home)) {
        return home;
    }
    // No usable HOME: ask the user database rather than falling back to the working directory.
    if (const auto record = platform::ownUserRecord(); record && isAbsolute(record->home.c_str())) {
        return record->home;
    }
    return {};
}

std::string configFolder() {
    // XDG: a relative XDG_CONFIG_HOME is invalid and ignored.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (isAbsolute(xdg)) {
        return xdg;
    }
    const std::string home = homeFolder();
    return home.empty() ? std::string{} : home + "/.config";
}

void putU32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

bool getU32(std::istream& in, uint32_t& value) {
    unsigned char bytes[4];
    if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
        return false;
    }
    value = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
            uint32_t{bytes[3]} << 24;
    return true;
}

bool readEntry(std::istream& in, std::string& host, CertThumbprintStore::Entry& entry) {
    uint32_t hostLength = 0;
    if (!getU32(in, hostLength) || hostLength > CertThumbprintStore::kMaxHostLength) {
        return false;
    }
    host.assign(hostLength, '\0');
    if (!in.read(host.data(), hostLength) || !getU32(in, entry.flag) ||
        !getU32(in, entry.digestLength) ||
        entry.digestLength > CertThumbprintStore::kMaxDigestLength) {
        return false;
    }
    entry.digest.fill(0);
    return static_cast<bool>(
        in.read(reinterpret_cast<char*>(entry.digest.data()), entry.digestLength));
}

// Makes the folder and each missing one above it for the user alone, whatever the
// file-creation mask: whoever can write the folder can put a store of their own in place of
// this one. Folders already there are left as they are. True when the folder is there.
bool makePrivateFolders(const std::filesystem::path& folder) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) {
        return true;
    }
    const std::filesystem::path parent = folder.parent_path();
    if (parent != folder && !parent.empty() && !makePrivateFolders(parent)) {
        return false;
    }
    return ::mkdir(folder.c_str(), 0700) == 0 || std::filesystem::is_directory(folder, error);
}

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

std::string CertThumbprintStore::defaultPath() {
    const std::string folder = configFolder();
    if (folder.empty()) {
        return {};
    }
    return folder + "/" + kStoreFolder + "/" + kFileName;
}

CertThumbprintStore::CertThumbprintStore(std::string path) : path_(std::move(path)) {}

CertThumbprintStore::FileUpdate::FileUpdate(std::unique_lock<std::mutex> inProcess,
                                            platform::FileUpdateLock acrossProcesses)
    : inProcess_(std::move(inProcess)), acrossProcesses_(std::move(acrossProcesses)) {}

void CertThumbprintStore::FileUpdate::unlock() {
    acrossProcesses_.release();
    if (inProcess_.owns_lock()) {
        inProcess_.unlock();
    }
}

CertThumbprintStore::FileUpdate CertThumbprintStore::lock_file_update() const {
    static std::mutex updates;
    std::unique_lock<std::mutex> inProcess(updates);
    if (path_.empty()) {
        return FileUpdate(std::move(inProcess), {});
    }
    // A lock file beside the store, since a save renames a new file over the store itself.
    // Its folder is made first: were the lock tried before, another process could make the
    // folder in between, and this update would go on without the lock, dropping a host of
    // one of the two.
    const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
    if (!folder.empty()) {
        (void)makePrivateFolders(folder);
    }
    platform::FileUpdateLock acrossProcesses(path_ + ".lock");
    // Without the lock file (a folder that cannot be written) the update goes on as before:
    // the save then fails too, or the file is shared with no one.
    return FileUpdate(std::move(inProcess), std::move(acrossProcesses));
}

std::optional<CertThumbprintStore::Entry> CertThumbprintStore::thumbprint(const X509* certificate) {
    if (certificate == nullptr) {
        return std::nullopt;
    }
    Entry entry;
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha1(), entry.digest.data(), &length) != 1 ||
        length > kMaxDigestLength) {
        return std::nullopt;
    }
    entry.digestLength = length;
    return entry;
}

void CertThumbprintStore::add(const std::string& host, const X509* certificate, uint8_t flag) {
    // A longer name could be saved but never loaded again, losing the whole file.
    if (host.size() > kMaxHostLength || entries_.count(host) != 0) {
        return;
    }
    std::optional<Entry> entry = thumbprint(certificate);
    if (!entry) {
        return;
    }
    entry->flag = flag;
    entries_.emplace(host, *entry);
}

CertThumbprintStore::CheckResult CertThumbprintStore::check(const std::string& host,
                                                            const X509* certificate) const {
    const auto stored = entries_.find(host);
    if (stored == entries_.end()) {
        return CHECK_UNKNOWN_HOST;
    }
    const std::optional<Entry> current = thumbprint(certificate);
    const Entry& known = stored->second;
    if (current && current->digestLength == known.digestLength &&
        std::memcmp(current->digest.data(), known.digest.data(), known.digestLength) == 0) {
        return CHECK_SAME_CERTIFICATE;
    }
    return known.flag != 0 ? CHECK_OTHER_CERTIFICATE_FLAGGED : CHECK_OTHER_CERTIFICATE;
}

bool CertThumbprintStore::load() {
    if (path_.empty()) {
        return false;
    }
    std::string bytes;
    const platform::RegularFileRead read = platform::readRegularFileInto(path_.c_str(), bytes);
    if (read == platform::RegularFileRead::NotOpened) {
        return false;
    }
    std::istringstream in(bytes);
    uint32_t count = 0;
    bool good = read == platform::RegularFileRead::Read && getU32(in, count);
    // The count comes from the file: entries are read one by one, never reserved up front.
    std::map<std::string, Entry> fromFile;
    for (uint32_t i = 0; good && i < count; ++i) {
        std::string host;
        Entry entry;
        good = readEntry(in, host, entry);
        if (good) {
            fromFile.emplace(std::move(host), entry);
        }
    }
    if (!good) {
        entries_.clear();
        return false;
    }
    entries_.merge(fromFile);  // keeps the entries already in memory
    return true;
}

bool CertThumbprintStore::save() const {
    if (path_.empty()) {
        return false;
    }
    std::string bytes;
    putU32(bytes, static_cast<uint32_t>(entries_.size()));
    for (const auto& [host, entry] : entries_) {
        putU32(bytes, static_cast<uint32_t>(host.size()));
        bytes += host;
        putU32(bytes, entry.flag);
        putU32(bytes, entry.digestLength);
        bytes.append(reinterpret_cast<const char*>(entry.digest.data()), entry.digestLength);
    }

    const std::filesystem::path target(path_);
    if (target.has_parent_path() && !makePrivateFolders(target.parent_path())) {
        return false;
    }
    std::string temporary = path_ + ".XXXXXX";
    // Mode 0600; close-on-exec, as a program started meanwhile must not hold the new file.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), path_.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace vorna::broker
