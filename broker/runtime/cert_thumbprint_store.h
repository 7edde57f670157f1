// Remembers, per broker host, the SHA-1 thumbprint of the certificate met there, so that a
// certificate that cannot be verified can be told apart from one that changed since the
// last connection, and a certificate the user accepted can be pinned.
//
// File (all integers unsigned 32-bit little-endian, no header):
//   count, then per entry: host length (<= 512), host bytes, flag, digest length (<= 64), digest.
//
// Not thread-safe: one store serves the thread that runs the TLS handshake.
#pragma once

#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/file_update_lock.h"

namespace vorna::broker {

class CertThumbprintStore {
public:
    // Results of check().
    enum CheckResult : int {
        CHECK_SAME_CERTIFICATE = 1,           // the stored thumbprint matches
        CHECK_OTHER_CERTIFICATE_FLAGGED = 2,  // another certificate; the stored flag is set
        CHECK_OTHER_CERTIFICATE = 3,          // another certificate; the stored flag is clear
        CHECK_UNKNOWN_HOST = 4,               // no entry for the host
    };

    static constexpr size_t kMaxHostLength = 512;
    static constexpr size_t kMaxDigestLength = 64;
    static constexpr const char* kFileName = ".cert_store";

    struct Entry {
        uint32_t flag = 0;
        uint32_t digestLength = 0;
        std::array<uint8_t, kMaxDigestLength> digest{};  // bytes past digestLength are zero
    };

    // The store's usual file: "Quillmar/VornaClient/.cert_store" in the user's configuration
    // folder ($XDG_CONFIG_HOME, else ~/.config). Empty when the user has no home folder: the
    // store then lives in memory only and is never written to the working directory.
    static std::string defaultPath();

    explicit CertThumbprintStore(std::string path);

    const std::string& path() const { return path_; }

    // Remembers the certificate for the host unless the host already has an entry, which is
    // then kept exactly as it is. Host names longer than kMaxHostLength are not remembered.
    void add(const std::string& host, const X509* certificate, uint8_t flag);

    CheckResult check(const std::string& host, const X509* certificate) const;

    // Reads the file; entries already in memory win over the file's. A file that cannot be
    // read completely empties the whole store and gives false; a missing file gives false and
    // leaves the store as it is.
    [[nodiscard]] bool load();

    // Replaces the file with the whole store (written to a temporary and renamed into place, so
    // a failed save leaves the previous file intact); creates the folder when needed.
    [[nodiscard]] bool save() const;

    // Held while a store's file is brought up to date; unlock() or the end lets it go.
    class FileUpdate {
    public:
        FileUpdate(std::unique_lock<std::mutex> inProcess,
                   platform::FileUpdateLock acrossProcesses);
        void unlock();

    private:
        std::unique_lock<std::mutex> inProcess_;
        platform::FileUpdateLock acrossProcesses_;
    };

    // Held by a caller from its load() to the save() that follows: each transport has a
    // store of its own over the one file, and two of them writing back what they had read
    // would drop the entry the other saved meanwhile. One lock for the whole process, and an
    // advisory lock on "<file>.lock" for other processes (the client and the configuration
    // tool, two clients); the system lets that go when a process ends, however it ends.
    [[nodiscard]] FileUpdate lock_file_update() const;

    void clear() { entries_.clear(); }

    // Host names ordered byte-wise as unsigned bytes, as std::string compares them.
    const std::map<std::string, Entry>& entries() const { return entries_; }

    // The SHA-1 digest of the certificate's DER encoding; nullopt when it cannot be computed.
    static std::optional<Entry> thumbprint(const X509* certificate);

private:
    std::string path_;
    std::map<std::string, Entry> entries_;
};

}  // namespace vorna::broker
