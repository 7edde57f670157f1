// Code signatures of run-time libraries (Authenticode on Windows).
//
// On Linux a library's signature is a detached CMS signature in DER beside it ("name.so.sig"),
// verified with OpenSSL against a trust bundle (a PEM file of trusted certificates); the signer
// must be a code-signing certificate. A library is opened once and its contents are read once:
// the bytes that were verified are kept in a sealed memory file and that is what is loaded, so
// neither swapping nor rewriting the file after the check changes what runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/provider.h"

namespace vorna::platform {

// Verification statuses in the Windows trust-provider numbering, so callers keep one set of
// messages.
inline constexpr uint32_t kTrustOk = 0;
inline constexpr uint32_t kTrustNoSignature = 0x800B0100;         // TRUST_E_NOSIGNATURE
inline constexpr uint32_t kTrustSubjectFormUnknown = 0x800B0003;  // TRUST_E_SUBJECT_FORM_UNKNOWN
inline constexpr uint32_t kTrustBadDigest = 0x80096010;           // TRUST_E_BAD_DIGEST
inline constexpr uint32_t kTrustUntrustedRoot = 0x800B0109;       // CERT_E_UNTRUSTEDROOT
inline constexpr uint32_t kTrustCertExpired = 0x800B0101;         // CERT_E_EXPIRED
inline constexpr uint32_t kTrustChainFailed = 0x800B010A;         // CERT_E_CHAINING
inline constexpr uint32_t kTrustWrongUsage = 0x800B0110;          // CERT_E_WRONG_USAGE
// The loader's "module not found" error.
inline constexpr uint32_t kModuleNotFound = 126;

struct SignatureReport {
    uint32_t status = kTrustNoSignature;
    // The detail behind a missing signature (the Windows "last error").
    uint32_t last_error = kTrustNoSignature;
    // The signer certificate, when a signature was read.
    std::vector<uint8_t> serial_number;  // the integer's encoded bytes, most significant first
    std::string issuer_name;             // simple display names: the common name, else the
    std::string subject_name;            // unit, else the organisation, else the e-mail address
};

// One open library file; closing it unloads the library.
class ILibraryFile {
public:
    virtual ~ILibraryFile() = default;

    virtual const std::string& path() const = 0;
    // Reads the open file's contents and checks their signature.
    virtual SignatureReport verify() = 0;
    // Loads the open file (once): the contents the last verify() read, else the contents now.
    // False with the loader's error code on failure.
    virtual bool load(uint32_t& error) = 0;
    virtual bool loaded() const = 0;
    // The address of an exported symbol, null when absent or not loaded.
    virtual void* symbol(const std::string& name) = 0;
};

class ICodeSignature {
public:
    virtual ~ICodeSignature() = default;

    // Resolves a library name as the loader would (a name with a '/' is a path; otherwise the
    // application's folder, then, unless applicationDirectoryOnly, the system library folders)
    // and opens the file. Null with error set (126 when not found) on failure.
    virtual std::unique_ptr<ILibraryFile> open(const std::string& name,
                                               bool applicationDirectoryOnly, uint32_t& error) = 0;
};

// The project's own code-signing trust bundle: the trust used when no other bundle is named
// (never the web's certificate authorities).
inline constexpr const char* kDefaultCodeSigningTrustBundle = "/etc/vorna/code_signing_trust.pem";
// The bundle to verify against: `configured` when not empty, else the default bundle. No
// environment variable names another: whoever starts the program could set one, and a library
// signed by an authority of their choosing would then load. Tests name their own authority
// through make_code_signature() or the setting that supplies `configured`.
std::string code_signing_trust_bundle(const std::string& configured = {});

// Verifies against trust_bundle_path; an empty path means code_signing_trust_bundle(), looked
// up at each verification.
std::unique_ptr<ICodeSignature> make_code_signature(std::string trust_bundle_path = {});

// The check behind ILibraryFile::verify: a detached DER CMS signature over `contents`, whose
// signers must chain to the PEM bundle at trust_bundle_path and carry the code-signing
// extended key usage.
SignatureReport verify_detached_signature(const std::string& contents, const std::string& signature,
                                          const std::string& trust_bundle_path);

// The process's code signatures: the default trust bundle unless a test installs another.
template <>
ICodeSignature& Provider<ICodeSignature>::system();

inline ICodeSignature& codeSignature() {
    return Provider<ICodeSignature>::get();
}

}  // namespace vorna::platform
