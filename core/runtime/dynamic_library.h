// Run-time libraries whose code signature is checked before they are loaded.
//
// WindowsDynamicLibraryBase resolves a library name to the file the loader would use and opens
// it once; every later step (trust, signer, load) works on that open file, and the load maps
// the very bytes the last check read. WindowsDynamicLibrary exists only once the chosen check
// passed and the library loaded; makeWindowsDynamicLibrary hides every failure behind an empty
// pointer.
//
// Without an explicit ICodeSignature the process's code signatures are used: a test's provider
// when one is installed, else verification against configuredCodeSigningTrustBundle().
#pragma once

#include <cstdint>
#include <memory>
#include <regex>
#include <string>

#include "core/runtime/logger.h"
#include "platform/code_signature.h"

namespace vorna {

class IDynamicLibrary {
public:
    virtual ~IDynamicLibrary() = default;
    virtual std::string name() const = 0;
    // Null when absent.
    virtual void* symbol(const std::string& name) = 0;
};

struct LibraryCheckResult {
    bool success = false;
    uint32_t code = 0;
    std::string message;
};

struct SignatureInfo {
    std::string programName;
    std::string publisherLink;
    std::string moreInfoLink;
    std::string serialNumber;  // "0A 1B 2C ": most significant byte first, each followed by a blank
    std::string issuerName;
    std::string subjectName;
};

enum class SignatureCheck : int32_t { None = 0, TrustAndSubject = 1, TrustOnly = 2 };

// The trust bundle of signed libraries: the vorna.code_signing_trust_bundle setting (its
// compiled default while the environment manager is not running).
std::string configuredCodeSigningTrustBundle();

class WindowsDynamicLibraryBase : public IDynamicLibrary {
public:
    // Resolves and opens the library; throws std::logic_error for an empty name and
    // std::runtime_error when it cannot be found. Nothing is loaded yet.
    WindowsDynamicLibraryBase(const std::string& name, bool applicationDirectoryOnly);
    WindowsDynamicLibraryBase(const std::string& name, bool applicationDirectoryOnly,
                              platform::ICodeSignature& signatures);
    ~WindowsDynamicLibraryBase() override = default;
    WindowsDynamicLibraryBase(const WindowsDynamicLibraryBase&) = delete;
    WindowsDynamicLibraryBase& operator=(const WindowsDynamicLibraryBase&) = delete;

    std::string name() const override;
    void* symbol(const std::string& name) override;

    LibraryCheckResult verifyTrust();
    LibraryCheckResult readEmbeddedSignature(SignatureInfo& info);
    LibraryCheckResult verifySignerSubject(const std::regex& pattern);
    LibraryCheckResult loadModule();

private:
    void open(const std::string& name, bool applicationDirectoryOnly,
              platform::ICodeSignature& signatures);

    std::unique_ptr<platform::ICodeSignature> configured_;  // when the settings chose the trust
    std::unique_ptr<platform::ILibraryFile> file_;
};

class WindowsDynamicLibrary : public WindowsDynamicLibraryBase {
public:
    // Checks as chosen, then loads; logs each failure and throws std::runtime_error.
    WindowsDynamicLibrary(const std::string& name, std::unique_ptr<logging::LoggerBase> logger,
                          const std::regex& pattern, bool applicationDirectoryOnly,
                          SignatureCheck check);
    WindowsDynamicLibrary(const std::string& name, std::unique_ptr<logging::LoggerBase> logger,
                          const std::regex& pattern, bool applicationDirectoryOnly,
                          SignatureCheck check, platform::ICodeSignature& signatures);
    // Resolves the path and keeps the logger, but neither checks nor loads.
    WindowsDynamicLibrary(const std::string& name, std::unique_ptr<logging::LoggerBase> logger,
                          bool applicationDirectoryOnly);
    WindowsDynamicLibrary(const std::string& name, std::unique_ptr<logging::LoggerBase> logger,
                          bool applicationDirectoryOnly, platform::ICodeSignature& signatures);

    // The inspections in logged form: each returns its success and logs a failure.
    bool checkTrust();
    bool checkSignerSubject(const std::regex& pattern);
    bool load();
    bool logSignatureInfo(SignatureInfo& info);

private:
    void checkAndLoad(const std::regex& pattern, SignatureCheck check);
    void logFailure(const LibraryCheckResult& result);

    std::unique_ptr<logging::LoggerBase> logger_;
};

// Trust alone, or trust and a signer subject containing a match of pattern (ECMAScript; an
// invalid pattern throws std::regex_error). Empty on every other failure.
std::unique_ptr<IDynamicLibrary> makeWindowsDynamicLibrary(
    const std::string& name, std::unique_ptr<logging::LoggerBase> logger,
    const std::string& pattern, bool checkSubject);
std::unique_ptr<IDynamicLibrary> makeWindowsDynamicLibrary(
    const std::string& name, std::unique_ptr<logging::LoggerBase> logger,
    const std::string& pattern, bool checkSubject, platform::ICodeSignature& signatures);

}  // namespace vorna
