// The CA certificates the transport trusts: the operating system's stores and PEM files
// under paths the embedding application configured, read afresh at every connect.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "broker/transport/cert_chain.h"
#include "platform/system_cert_store.h"

namespace broker_link {

// Several paths in one text are separated by "|"; empty pieces are kept.
std::vector<std::string> split_certificate_paths(const char* text);

class CertificateStoreSettings {
public:
    // Throws std::invalid_argument (after logging the broken rule) for an inconsistent set.
    CertificateStoreSettings(std::vector<std::string> paths, bool restore_default_behaviour,
                             bool use_provided_ca_store, bool use_system_ca_store);
    // The flags word of the exported interface: bits 0, 1, 2. Words above 7 are refused
    // with std::invalid_argument.
    static CertificateStoreSettings from_flags(std::vector<std::string> paths, uint32_t flags);

    bool is_valid() const;

    const std::vector<std::string> userSpecifiedCertificateStorePath;
    const bool restoreDefaultBehaviour;
    const bool useProvidedCaStore;
    const bool useSystemCaStore;
};

class CertificateImporter {
public:
    virtual ~CertificateImporter() = default;
    virtual void import_system_certificates(Security::cX509_CERT_CHAIN& list) = 0;
    virtual void import_user_certificates(Security::cX509_CERT_CHAIN& list);

    void configure(const CertificateStoreSettings& settings);
    Security::cX509_CERT_CHAIN import_ca_certificates();

    bool includes_system_certificates() const { return include_system_; }
    const std::vector<std::string>& user_paths() const { return user_paths_; }

private:
    bool include_system_ = true;
    std::vector<std::string> user_paths_;
};

// Reads the system part from the platform's certificate stores "CA" and then "ROOT".
class CertificateImporterSystem final : public CertificateImporter {
public:
    explicit CertificateImporterSystem(std::unique_ptr<vorna::platform::ISystemCertStore> store);
    void import_system_certificates(Security::cX509_CERT_CHAIN& list) override;

private:
    std::unique_ptr<vorna::platform::ISystemCertStore> store_;
};

std::unique_ptr<CertificateImporter> make_certificate_importer();

std::vector<std::filesystem::path> collect_certificate_files(const std::vector<std::string>& paths);
std::vector<std::filesystem::path> list_certificate_files(const std::filesystem::path& folder);
bool is_supported_certificate_file(const std::filesystem::path& path);
void import_pem_file(const std::filesystem::path& path, Security::cX509_CERT_CHAIN& list);

}  // namespace broker_link
