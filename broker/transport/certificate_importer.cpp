#include "broker/transport/certificate_importer.h"

#include <array>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "broker/transport/transport_log.h"
#include "platform/regular_file.h"

namespace broker_link {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 1> kSupportedExtensions = {".pem"};
constexpr std::string_view kPemMarker = "-----BEGIN CERTIFICATE-----";
constexpr const char* kInvalidSettings =
    "Failed to create Certificate Importer Configuration: Invalid certificate store settings.";

const char* broken_rule(const std::vector<std::string>& paths, bool restore, bool provided,
                        bool system) {
    if (!restore && !provided && !system) {
        return "Invalid Certificate Store settings: At least one flag must be set";
    }
    if (restore && (provided || system)) {
        return "Invalid Certificate Store settings: restoreDefaultBehaviour flag should be the "
               "only one set";
    }
    size_t total = std::accumulate(paths.begin(), paths.end(), size_t{0},
                                   [](size_t sum, const std::string& p) { return sum + p.size(); });
    if ((total == 0) == provided) {
        return "Invalid Certificate Store settings: userSpecifiedCertificateStorePath must be set "
               "if and only if "
               "useProvidedCaStore is true";
    }
    return nullptr;
}

bool path_is_missing(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
           error == std::errc::filename_too_long || error == std::errc::invalid_argument;
}

}  // namespace

std::vector<std::string> split_certificate_paths(const char* text) {
    std::vector<std::string> paths;
    if (text == nullptr || *text == '\0') {
        return paths;
    }
    std::string_view rest(text);
    while (true) {
        size_t bar = rest.find('|');
        paths.emplace_back(rest.substr(0, bar));
        if (bar == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(bar + 1);
    }
    return paths;
}

CertificateStoreSettings::CertificateStoreSettings(std::vector<std::string> paths,
                                                   bool restore_default_behaviour,
                                                   bool use_provided_ca_store,
                                                   bool use_system_ca_store)
    : userSpecifiedCertificateStorePath(std::move(paths)),
      restoreDefaultBehaviour(restore_default_behaviour),
      useProvidedCaStore(use_provided_ca_store),
      useSystemCaStore(use_system_ca_store) {
    if (!is_valid()) {
        throw std::invalid_argument(kInvalidSettings);
    }
}

CertificateStoreSettings CertificateStoreSettings::from_flags(std::vector<std::string> paths,
                                                              uint32_t flags) {
    if (flags > 7) {
        throw std::invalid_argument(
            "Failed to create Certificate Importer Configuration: Illegal bits set in flags.");
    }
    return CertificateStoreSettings(std::move(paths), (flags & 1u) != 0, (flags & 2u) != 0,
                                    (flags & 4u) != 0);
}

bool CertificateStoreSettings::is_valid() const {
    const char* rule = broken_rule(userSpecifiedCertificateStorePath, restoreDefaultBehaviour,
                                   useProvidedCaStore, useSystemCaStore);
    if (rule != nullptr) {
        transport_log(kLogError, kLogCodeFailure, "%s", rule);
        return false;
    }
    return true;
}

void CertificateImporter::configure(const CertificateStoreSettings& settings) {
    user_paths_.clear();
    if (settings.restoreDefaultBehaviour) {
        include_system_ = true;
        return;
    }
    include_system_ = settings.useSystemCaStore;
    if (settings.useProvidedCaStore) {
        user_paths_ = settings.userSpecifiedCertificateStorePath;
    }
}

Security::cX509_CERT_CHAIN CertificateImporter::import_ca_certificates() {
    Security::cX509_CERT_CHAIN list;
    size_t system_count = 0;
    if (include_system_) {
        import_system_certificates(list);
        system_count = list.size();
    }
    import_user_certificates(list);
    if (list.size() != 0) {
        transport_log_text(kLogDetail, 0,
                           "Found " + std::to_string(system_count) + " system and " +
                               std::to_string(list.size() - system_count) +
                               " user CA certificates.");
    } else {
        transport_log(kLogError, kLogCodeFailure, "No CA certificates found.");
    }
    return list;
}

void CertificateImporter::import_user_certificates(Security::cX509_CERT_CHAIN& list) {
    for (const fs::path& file : collect_certificate_files(user_paths_)) {
        import_pem_file(file, list);
    }
}

CertificateImporterSystem::CertificateImporterSystem(
    std::unique_ptr<vorna::platform::ISystemCertStore> store)
    : store_(std::move(store)) {}

void CertificateImporterSystem::import_system_certificates(Security::cX509_CERT_CHAIN& list) {
    for (std::string_view name : {"CA", "ROOT"}) {
        std::vector<std::string> pems;
        if (!store_ || !store_->enumerate(name, pems)) {
            continue;
        }
        for (const std::string& pem : pems) {
            list.set_cert(list.size(), std::string_view(pem));
        }
    }
}

std::unique_ptr<CertificateImporter> make_certificate_importer() {
    return std::make_unique<CertificateImporterSystem>(vorna::platform::make_system_cert_store());
}

std::vector<fs::path> collect_certificate_files(const std::vector<std::string>& paths) {
    std::vector<fs::path> files;
    for (const std::string& text : paths) {
        fs::path path(text);
        std::error_code error;
        fs::file_status status = fs::status(path, error);
        if (error || status.type() == fs::file_type::not_found) {
            if (error && !path_is_missing(error)) {
                throw fs::filesystem_error("status", path, error);
            }
            transport_log_text(
                kLogDetail, kLogCodeFailure,
                "Failed to import certificates at path " + text + ": path does not exist");
            continue;
        }
        if (fs::is_directory(status)) {
            std::vector<fs::path> listed = list_certificate_files(path);
            files.insert(files.end(), listed.begin(), listed.end());
        } else if (is_supported_certificate_file(path)) {
            files.push_back(path);
        } else {
            transport_log_text(kLogDetail, kLogCodeFailure,
                               "Failed to import certificates at path " + text +
                                   ": it is neither a supported certificate file or a directory");
        }
    }
    return files;
}

std::vector<fs::path> list_certificate_files(const fs::path& folder) {
    std::vector<fs::path> files;
    if (!fs::is_directory(folder)) {
        return files;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (is_supported_certificate_file(entry.path())) {
            files.push_back(entry.path());
        }
    }
    if (files.empty()) {
        transport_log_text(kLogDetail, kLogCodeFailure,
                           "Failed to import certificates from directory " + folder.string() +
                               ": no supported certificate files found");
    }
    return files;
}

bool is_supported_certificate_file(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        return false;
    }
    const std::string extension = path.extension().string();
    for (std::string_view supported : kSupportedExtensions) {
        if (extension == supported) {
            return true;
        }
    }
    return false;
}

void import_pem_file(const fs::path& path, Security::cX509_CERT_CHAIN& list) {
    std::string text;
    if (vorna::platform::readRegularFileInto(path.c_str(), text) ==
        vorna::platform::RegularFileRead::NotOpened) {
        transport_log_text(kLogError, kLogCodeFailure,
                           "Failed to import certificate at path " + path.string() +
                               ": Failed to open file for reading");
        return;
    }

    size_t pos = text.find(kPemMarker);
    if (text.size() <= kPemMarker.size() - 1 || pos == std::string::npos) {
        transport_log_text(kLogDetail, 0,
                           "Failed to import certificate at path " + path.string() +
                               ": File contents do not match the expected PEM format");
        return;
    }
    for (size_t number = 1; pos != std::string::npos; ++number) {
        size_t next = text.find(kPemMarker, pos + kPemMarker.size());
        std::string_view block(text.data() + pos,
                               (next == std::string::npos ? text.size() : next) - pos);
        if (!list.set_cert(list.size(), block)) {  // a damaged block is skipped, and named
            transport_log_text(kLogError, kLogCodeFailure,
                               "Failed to import certificate at path " + path.string() +
                                   ": block " + std::to_string(number) +
                                   " does not read as a PEM certificate");
        }
        pos = next;
    }
    transport_log_text(kLogDetail, 0, "Imported CA certificate at path: " + path.string());
}

}  // namespace broker_link
