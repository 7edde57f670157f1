#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "platform/known_folders.h"
#include "platform/regular_file.h"
#include "platform/system_cert_store.h"

namespace vorna::platform {
namespace {

constexpr std::string_view kDefaultBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// A certificate file's text; empty when it is no regular file or cannot be read.
std::string readFile(const std::filesystem::path& path) {
    struct stat info {};
    const int fd = openRegularFileForReading(path.c_str(), info);
    if (fd < 0) return {};
    std::string text;
    (void)readToEnd(fd, text);  // a read error keeps what was read
    ::close(fd);
    return text;
}

// A private key's text, read straight into one buffer of the file's size: a stream's buffers
// and the earlier copies of a growing string would leave the key in freed memory. Empty when
// there is no key file.
std::string readKeyFile(const std::filesystem::path& path) {
    struct stat info {};
    const int fd = openRegularFileForReading(path.c_str(), info);
    if (fd < 0) return {};
    std::string key;
    if (info.st_size > 0) {
        key.resize(static_cast<size_t>(info.st_size));
        size_t got = 0;
        while (got < key.size()) {
            const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        OPENSSL_cleanse(key.data() + got, key.size() - got);
        key.resize(got);  // shrinking keeps the one buffer
    }
    ::close(fd);
    return key;
}

// Under the user's configuration folder as the XDG rules find it: a relative XDG_CONFIG_HOME or
// HOME is ignored (it would name a folder of wherever the program was started), and without a
// usable HOME the user database's home is used.
std::string defaultPersonalFolder() {
    const auto config = Provider<IKnownFolders>::system().path(KnownFolder::RoamingAppData, false);
    return config ? *config + "vorna/certificates" : std::string();
}

class BundleCertStore final : public ISystemCertStore {
public:
    BundleCertStore(std::string bundle_path, std::string personal_folder)
        : bundle_path_(bundle_path.empty() ? std::string(kDefaultBundle) : std::move(bundle_path)),
          personal_folder_(personal_folder.empty() ? defaultPersonalFolder()
                                                   : std::move(personal_folder)) {}

    bool entries(std::string_view store_name, std::vector<SystemCertEntry>& out) override {
        if (store_name != "MY") return ISystemCertStore::entries(store_name, out);
        return personalEntries(out, true);
    }

    bool enumerate(std::string_view store_name,
                   std::vector<std::string>& pem_certificates) override {
        if (store_name == "MY") {
            // The certificates alone: their keys are not read at all.
            std::vector<SystemCertEntry> personal;
            if (!personalEntries(personal, false)) return false;
            for (auto& entry : personal)
                pem_certificates.push_back(std::move(entry.certificate_pem));
            return true;
        }
        if (store_name == "CA") {
            return true;  // Debian keeps no separate store of intermediates
        }
        if (store_name != "ROOT") {
            return false;
        }
        const std::optional<std::string> bundle = readRegularFile(bundle_path_.c_str());
        if (!bundle) {
            return false;
        }
        split_blocks(*bundle, pem_certificates);
        return true;
    }

private:
    // The certificates of the personal folder, with their keys when `withKeys`.
    bool personalEntries(std::vector<SystemCertEntry>& out, bool withKeys) const {
        std::error_code ec;
        std::filesystem::directory_iterator entry(personal_folder_, ec);
        if (ec) return false;
        // A step of the walk that fails ends the folder with what it found: the step of a
        // range-for would throw, and nothing above catches it.
        std::vector<std::filesystem::path> files;
        for (; !ec && entry != std::filesystem::directory_iterator(); entry.increment(ec)) {
            if (entry->path().extension() == ".pem") files.push_back(entry->path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::vector<std::string> blocks;
            split_blocks(readFile(file), blocks);
            if (blocks.empty()) continue;
            std::filesystem::path key = file;
            key.replace_extension(".key");
            out.push_back({blocks.front(), file.stem().string(),
                           withKeys ? readKeyFile(key) : std::string()});
        }
        return true;
    }

    // Each block runs from the last begin line before an end line to that end line: a
    // certificate cut off before its end line is passed over, not fused with the next one,
    // which would then fail to parse too.
    static void split_blocks(const std::string& bundle, std::vector<std::string>& out) {
        size_t pos = 0;
        while ((pos = bundle.find(kBegin, pos)) != std::string::npos) {
            size_t end = bundle.find(kEnd, pos);
            if (end == std::string::npos) {
                break;
            }
            pos = bundle.rfind(kBegin, end);
            end += kEnd.size();
            out.emplace_back(bundle, pos, end - pos);
            pos = end;
        }
    }

    std::string bundle_path_;
    std::string personal_folder_;
};

}  // namespace

std::unique_ptr<ISystemCertStore> make_system_cert_store(std::string bundle_path,
                                                         std::string personal_folder) {
    return std::make_unique<BundleCertStore>(std::move(bundle_path), std::move(personal_folder));
}

}  // namespace vorna::platform
