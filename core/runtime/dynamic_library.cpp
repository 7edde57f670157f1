#include "core/runtime/dynamic_library.h"

#include <array>
#include <cstdio>
#include <stdexcept>

#include "core/runtime/mgmt_env.h"
#include "core/runtime/quil_result.h"

namespace vorna {
namespace {

// The texts of this loader, in one place.
namespace text {
constexpr const char* kInvalidName = "Invalid name provided";
constexpr const char* kNotFound = "Failed to load the library: error code = ";
constexpr const char* kNeedsLogger = "WindowsDynamicLibrary object requires a valid logger";
constexpr const char* kSubjectValidationFailed = "Signature validation against subject name failed";
constexpr const char* kValidationFailed = "Signature validation failed";
constexpr const char* kLoadFailed = "Failed to load the library";
constexpr const char* kTheFile = "The file ";
constexpr const char* kUnknownError = "Unknown error encountered while examining file ";
constexpr const char* kNoEmbeddedSignature =
    "; Failed to read embedded signature. Library signature not validated!";
constexpr const char* kSignerNotFound = "CertFindCertificateInStore failed";
constexpr const char* kReadingFailed = " Reading embedded signature of ";
constexpr const char* kFailed = " failed";
constexpr const char* kNoMatch = "Failed to match subject name ";
constexpr const char* kAgainst = " Against provided regex for library ";
constexpr const char* kLoaded = "Successfully loaded";
constexpr const char* kNotLoaded = "Failed to load ";
constexpr const char* kInfoFor = "Certificate / signature info for";
}  // namespace text

constexpr uint32_t kExplicitDistrust = 0x800B0111;    // TRUST_E_EXPLICIT_DISTRUST
constexpr uint32_t kSubjectNotTrusted = 0x800B0004;   // TRUST_E_SUBJECT_NOT_TRUSTED
constexpr uint32_t kSecuritySettings = 0x80092026;    // CRYPT_E_SECURITY_SETTINGS
constexpr uint32_t kProviderUnknown = 0x800B0001;     // TRUST_E_PROVIDER_UNKNOWN
constexpr uint32_t kSignerCertNotFound = 0x80092004;  // CRYPT_E_NOT_FOUND

struct TrustStatusText {
    uint32_t status;
    const char* suffix;
};
constexpr std::array<TrustStatusText, 3> kTrustStatusTexts = {{
    {kExplicitDistrust, " is explicitly not trusted."},
    {kSubjectNotTrusted, " is untrusted."},
    {kSecuritySettings, " is implicitly untrusted."},
}};

bool isMissingSignature(uint32_t lastError) {
    return lastError == platform::kTrustNoSignature ||
           lastError == platform::kTrustSubjectFormUnknown || lastError == kProviderUnknown;
}

LibraryCheckResult trustResult(const platform::SignatureReport& report, const std::string& path) {
    if (report.status == platform::kTrustOk) {
        return {true, 0, {}};
    }
    if (report.status == platform::kTrustNoSignature) {
        return {false, report.last_error,
                isMissingSignature(report.last_error) ? text::kTheFile + path + " is not signed."
                                                      : text::kUnknownError + path};
    }
    for (const TrustStatusText& entry : kTrustStatusTexts) {
        if (entry.status == report.status) {
            return {false, report.status, text::kTheFile + path + entry.suffix};
        }
    }
    return {false, report.status,
            text::kTheFile + path + " is untrusted Error code " +
                std::to_string(static_cast<int32_t>(report.status))};
}

std::string serialText(const std::vector<uint8_t>& mostSignificantFirst) {
    std::string out;
    for (uint8_t byte : mostSignificantFirst) {
        std::array<char, 4> digits{};
        std::snprintf(digits.data(), digits.size(), "%02X ", byte);
        out += digits.data();
    }
    return out;
}

std::unique_ptr<logging::LoggerBase> requireLogger(std::unique_ptr<logging::LoggerBase> logger) {
    if (!logger) {
        throw std::invalid_argument(text::kNeedsLogger);
    }
    return logger;
}

constexpr const char* kTrustBundleSetting = "vorna.code_signing_trust_bundle";

}  // namespace

std::string configuredCodeSigningTrustBundle() {
    char configured[MGMT_ENV_VALUE_SIZE] = {};
    if (quil_mgmt_env_get_string_by_name(kTrustBundleSetting, configured, sizeof configured) !=
        QUIL_OK) {
        configured[0] = '\0';  // not running: the compiled default
    }
    return platform::code_signing_trust_bundle(configured);
}

WindowsDynamicLibraryBase::WindowsDynamicLibraryBase(const std::string& name,
                                                     bool applicationDirectoryOnly) {
    platform::ICodeSignature* signatures = &platform::codeSignature();
    if (signatures == &platform::Provider<platform::ICodeSignature>::system()) {
        configured_ = platform::make_code_signature(configuredCodeSigningTrustBundle());
        signatures = configured_.get();
    }
    open(name, applicationDirectoryOnly, *signatures);
}

WindowsDynamicLibraryBase::WindowsDynamicLibraryBase(const std::string& name,
                                                     bool applicationDirectoryOnly,
                                                     platform::ICodeSignature& signatures) {
    open(name, applicationDirectoryOnly, signatures);
}

void WindowsDynamicLibraryBase::open(const std::string& name, bool applicationDirectoryOnly,
                                     platform::ICodeSignature& signatures) {
    if (name.empty()) {
        throw std::logic_error(text::kInvalidName);
    }
    uint32_t error = 0;
    file_ = signatures.open(name, applicationDirectoryOnly, error);
    if (!file_) {
        throw std::runtime_error(text::kNotFound + std::to_string(error));
    }
}

std::string WindowsDynamicLibraryBase::name() const {
    return file_->path();
}

void* WindowsDynamicLibraryBase::symbol(const std::string& name) {
    return name.empty() ? nullptr : file_->symbol(name);
}

LibraryCheckResult WindowsDynamicLibraryBase::verifyTrust() {
    return trustResult(file_->verify(), name());
}

LibraryCheckResult WindowsDynamicLibraryBase::readEmbeddedSignature(SignatureInfo& info) {
    const platform::SignatureReport report = file_->verify();
    LibraryCheckResult trust = trustResult(report, name());
    if (!trust.success) {
        trust.message += text::kNoEmbeddedSignature;
        return trust;
    }
    if (report.subject_name.empty() && report.serial_number.empty()) {
        return {false, kSignerCertNotFound, text::kSignerNotFound};
    }
    // A detached signature carries no program name or publisher links.
    info.serialNumber = serialText(report.serial_number);
    info.issuerName = report.issuer_name;
    info.subjectName = report.subject_name;
    return {true, 0, {}};
}

LibraryCheckResult WindowsDynamicLibraryBase::verifySignerSubject(const std::regex& pattern) {
    SignatureInfo info;
    LibraryCheckResult read = readEmbeddedSignature(info);
    if (!read.success) {
        return {false, 0, read.message + text::kReadingFailed + name() + text::kFailed};
    }
    if (std::regex_search(info.subjectName, pattern)) {
        return {true, 0, {}};
    }
    return {false, 0, text::kNoMatch + info.subjectName + text::kAgainst + name()};
}

LibraryCheckResult WindowsDynamicLibraryBase::loadModule() {
    if (file_->loaded()) {
        return {true, 0, {}};
    }
    uint32_t error = 0;
    if (file_->load(error)) {
        return {true, 0, std::string(text::kLoaded) + " " + name()};
    }
    return {false, error, text::kNotLoaded + name()};
}

WindowsDynamicLibrary::WindowsDynamicLibrary(const std::string& name,
                                             std::unique_ptr<logging::LoggerBase> logger,
                                             const std::regex& pattern,
                                             bool applicationDirectoryOnly, SignatureCheck check)
    : WindowsDynamicLibraryBase(name, applicationDirectoryOnly),
      logger_(requireLogger(std::move(logger))) {
    checkAndLoad(pattern, check);
}

WindowsDynamicLibrary::WindowsDynamicLibrary(const std::string& name,
                                             std::unique_ptr<logging::LoggerBase> logger,
                                             const std::regex& pattern,
                                             bool applicationDirectoryOnly, SignatureCheck check,
                                             platform::ICodeSignature& signatures)
    : WindowsDynamicLibraryBase(name, applicationDirectoryOnly, signatures),
      logger_(requireLogger(std::move(logger))) {
    checkAndLoad(pattern, check);
}

WindowsDynamicLibrary::WindowsDynamicLibrary(const std::string& name,
                                             std::unique_ptr<logging::LoggerBase> logger,
                                             bool applicationDirectoryOnly)
    : WindowsDynamicLibraryBase(name, applicationDirectoryOnly),
      logger_(requireLogger(std::move(logger))) {}

WindowsDynamicLibrary::WindowsDynamicLibrary(const std::string& name,
                                             std::unique_ptr<logging::LoggerBase> logger,
                                             bool applicationDirectoryOnly,
                                             platform::ICodeSignature& signatures)
    : WindowsDynamicLibraryBase(name, applicationDirectoryOnly, signatures),
      logger_(requireLogger(std::move(logger))) {}

void WindowsDynamicLibrary::checkAndLoad(const std::regex& pattern, SignatureCheck check) {
    if (check == SignatureCheck::TrustAndSubject && !checkSignerSubject(pattern)) {
        throw std::runtime_error(text::kSubjectValidationFailed);
    }
    if (check == SignatureCheck::TrustOnly && !checkTrust()) {
        throw std::runtime_error(text::kValidationFailed);
    }
    if (!load()) {
        throw std::runtime_error(text::kLoadFailed);
    }
}

bool WindowsDynamicLibrary::checkTrust() {
    LibraryCheckResult result = verifyTrust();
    if (!result.success) logFailure(result);
    return result.success;
}

bool WindowsDynamicLibrary::checkSignerSubject(const std::regex& pattern) {
    LibraryCheckResult result = verifySignerSubject(pattern);
    if (!result.success) logFailure(result);
    return result.success;
}

bool WindowsDynamicLibrary::load() {
    LibraryCheckResult result = loadModule();
    if (!result.success) {
        logFailure(result);
    } else {
        logger_->debug(std::string(text::kLoaded) + " " + name());
    }
    return result.success;
}

bool WindowsDynamicLibrary::logSignatureInfo(SignatureInfo& info) {
    LibraryCheckResult result = readEmbeddedSignature(info);
    if (!result.success) {
        logFailure(result);
        return false;
    }
    if (logger_->threshold() > 3) {
        logger_->promiscuous(std::string(text::kInfoFor) + " " + name());
        const std::array<std::pair<const char*, const std::string*>, 6> lines = {{
            {"Issuer Name:   ", &info.issuerName},
            {"More Info Link:", &info.moreInfoLink},
            {"Program Name:  ", &info.programName},
            {"Publisher Link:", &info.publisherLink},
            {"Serial Number: ", &info.serialNumber},
            {"Subject Name:  ", &info.subjectName},
        }};
        for (const auto& [label, value] : lines) {
            logger_->promiscuous(std::string(label) + " " + *value);
        }
    }
    return true;
}

void WindowsDynamicLibrary::logFailure(const LibraryCheckResult& result) {
    if (logger_->threshold() > 0) {
        logger_->write(result.message, 1, static_cast<int32_t>(result.code));
    }
}

std::unique_ptr<IDynamicLibrary> makeWindowsDynamicLibrary(
    const std::string& name, std::unique_ptr<logging::LoggerBase> logger,
    const std::string& pattern, bool checkSubject) {
    const std::regex compiled(pattern, std::regex::ECMAScript);
    try {
        return std::make_unique<WindowsDynamicLibrary>(
            name, std::move(logger), compiled, false,
            checkSubject ? SignatureCheck::TrustAndSubject : SignatureCheck::TrustOnly);
    } catch (const std::exception&) {
        return nullptr;  // the constructor logged what it checked
    }
}

std::unique_ptr<IDynamicLibrary> makeWindowsDynamicLibrary(
    const std::string& name, std::unique_ptr<logging::LoggerBase> logger,
    const std::string& pattern, bool checkSubject, platform::ICodeSignature& signatures) {
    const std::regex compiled(pattern, std::regex::ECMAScript);
    try {
        return std::make_unique<WindowsDynamicLibrary>(
            name, std::move(logger), compiled, false,
            checkSubject ? SignatureCheck::TrustAndSubject : SignatureCheck::TrustOnly, signatures);
    } catch (const std::exception&) {
        return nullptr;  // the constructor logged what it checked
    }
}

}  // namespace vorna
