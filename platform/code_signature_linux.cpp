// Code signatures on Linux: a detached DER CMS signature beside the library, checked with
// OpenSSL against a PEM trust bundle; the bytes that were checked are copied into a sealed
// memory file, and that is what the loader maps.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "platform/code_signature.h"
#include "platform/pem_store.h"
#include "platform/regular_file.h"

namespace vorna::platform {
namespace {

constexpr uint32_t kBadExeFormat = 193;  // ERROR_BAD_EXE_FORMAT: the loader refused the file
constexpr std::array<const char*, 5> kSystemLibraryFolders = {
    "/usr/local/lib/", "/usr/lib/x86_64-linux-gnu/", "/lib/x86_64-linux-gnu/", "/usr/lib/",
    "/lib/"};

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

void freeCertStack(STACK_OF(X509) * certs) {
    sk_X509_pop_free(certs, X509_free);
}
using CertStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCertStack>>;

// CMS_get0_signers gives a new stack of borrowed certificates.
void freeBorrowedStack(STACK_OF(X509) * certs) {
    sk_X509_free(certs);
}
using BorrowedStackPtr =
    std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeBorrowedStack>>;

std::string applicationFolder() {
    std::array<char, PATH_MAX> buffer{};
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) {
        return {};
    }
    std::string exe(buffer.data(), static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/') + 1);
}

bool readWholeFd(int fd, std::string& out) {
    out.clear();
    std::array<char, 65536> chunk{};
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, chunk.data(), chunk.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(chunk.data(), static_cast<size_t>(n));
        offset += n;
    }
}

// A stream would throw on a read error (a folder in the file's place): read it as the
// library's own contents are read.
bool readWholeFile(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool read = readWholeFd(fd, out);
    ::close(fd);
    return read;
}

// The certificates of the trust bundle at `path` in a store of their own; null when the bundle
// is no regular file, cannot be read whole, holds none, or holds a block that cannot be read, as
// the library's own file load fails then. The file is read close-on-exec: a program another
// thread starts meanwhile does not get it.
StorePtr trustStore(const std::string& path) {
    std::string pem;
    if (readRegularFileInto(path.c_str(), pem) != RegularFileRead::Read) return nullptr;
    StorePtr store(X509_STORE_new());
    if (!store || addPemToStore(store.get(), pem) != PemStoreAddition::Added) return nullptr;
    return store;
}

// The simple display name: the first common name, else unit, organisation or e-mail address.
std::string displayName(const X509_NAME* name) {
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                    NID_pkcs9_emailAddress}) {
        int index = X509_NAME_get_index_by_NID(name, nid, -1);
        if (index < 0) continue;
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
        unsigned char* utf8 = nullptr;
        int length = ASN1_STRING_to_UTF8(&utf8, data);
        if (length < 0) continue;
        std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
        OPENSSL_free(utf8);
        return text;
    }
    return {};
}

// The contents of the certificate's serial-number integer as encoded: two's complement, so a
// positive number whose first bit is set keeps its leading zero byte.
std::vector<uint8_t> serialBytes(const X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(certificate), &der);
    std::vector<uint8_t> bytes;
    if (length >= 2) {
        // The tag, then a short length or a long one's count of length bytes.
        const int lengthBytes = (der[1] & 0x80) != 0 ? 1 + (der[1] & 0x7F) : 1;
        if (1 + lengthBytes <= length) bytes.assign(der + 1 + lengthBytes, der + length);
    }
    OPENSSL_free(der);
    return bytes;
}

uint32_t statusForChainError(int error) {
    switch (error) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return kTrustCertExpired;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return kTrustUntrustedRoot;
        default:
            return kTrustChainFailed;
    }
}

// A certificate meant for signing code: its extended key usage names code signing, and its
// key usage, when it has one, allows digital signatures. (A certificate without an extended
// key usage is good for any purpose to OpenSSL; not here.)
bool isCodeSigningCertificate(X509* certificate) {
    const uint32_t flags = X509_get_extension_flags(certificate);
    if ((flags & EXFLAG_XKUSAGE) == 0 ||
        (X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) == 0) {
        return false;
    }
    return (flags & EXFLAG_KUSAGE) == 0 ||
           (X509_get_key_usage(certificate) & KU_DIGITAL_SIGNATURE) != 0;
}

// Every signer's certificate must chain to the bundle and be a code-signing certificate.
uint32_t verifySignerChains(CMS_ContentInfo* cms, X509_STORE* store) {
    BorrowedStackPtr signers(CMS_get0_signers(cms));  // known once CMS_verify has run
    CertStackPtr untrusted(CMS_get1_certs(cms));
    if (!signers || sk_X509_num(signers.get()) == 0) {
        return kTrustNoSignature;
    }
    for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
        StoreCtxPtr ctx(X509_STORE_CTX_new());
        if (!ctx || X509_STORE_CTX_init(ctx.get(), store, sk_X509_value(signers.get(), i),
                                        untrusted.get()) != 1) {
            return kTrustChainFailed;
        }
        if (X509_verify_cert(ctx.get()) != 1) {
            return statusForChainError(X509_STORE_CTX_get_error(ctx.get()));
        }
        if (!isCodeSigningCertificate(sk_X509_value(signers.get(), i))) {
            return kTrustWrongUsage;
        }
    }
    return kTrustOk;
}

void fillSigner(CMS_ContentInfo* cms, SignatureReport& report) {
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
    if (infos == nullptr || sk_CMS_SignerInfo_num(infos) == 0) return;
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(infos, 0);
    X509* signer = nullptr;
    CMS_SignerInfo_get0_algs(info, nullptr, &signer, nullptr, nullptr);
    if (signer == nullptr) return;  // the signature carries no signer certificate
    report.serial_number = serialBytes(signer);
    report.issuer_name = displayName(X509_get_issuer_name(signer));
    report.subject_name = displayName(X509_get_subject_name(signer));
}

// A memory file holding `bytes`, sealed so that nothing can change it any more; -1 when it
// cannot be made.
int sealedMemoryFile(const std::string& bytes) {
    const unsigned int flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    int fd = -1;
#ifdef MFD_EXEC
    fd = ::memfd_create("vorna-library", flags | MFD_EXEC);  // kernels that default to no-exec
#endif
    if (fd < 0) fd = ::memfd_create("vorna-library", flags);
    if (fd < 0) return -1;
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    if (written != bytes.size() ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class LinuxLibraryFile final : public ILibraryFile {
public:
    LinuxLibraryFile(int fd, std::string path, std::string bundle)
        : fd_(fd), path_(std::move(path)), bundle_(std::move(bundle)) {}
    ~LinuxLibraryFile() override {
        if (module_ != nullptr) unload();
        closeIfOpen(snapshot_);
        ::close(fd_);
    }
    LinuxLibraryFile(const LinuxLibraryFile&) = delete;
    LinuxLibraryFile& operator=(const LinuxLibraryFile&) = delete;

    const std::string& path() const override { return path_; }
    bool loaded() const override { return module_ != nullptr; }

    SignatureReport verify() override {
        SignatureReport report;
        std::string contents;
        if (!takeSnapshot(contents)) {
            report.last_error = kTrustSubjectFormUnknown;
            return report;
        }
        std::string signature;
        if (!readWholeFile(path_ + ".sig", signature)) {
            return report;  // no signature
        }
        return verify_detached_signature(contents, signature,
                                         bundle_.empty() ? code_signing_trust_bundle() : bundle_);
    }

    bool load(uint32_t& error) override {
        if (module_ != nullptr) return true;
        error = kBadExeFormat;
        std::string unverified;
        if (snapshot_ < 0 && !takeSnapshot(unverified)) return false;  // loaded without a check
        module_ = ::dlopen(loaderName(snapshot_).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module_ == nullptr) return false;
        loaded_ = snapshot_;
        snapshot_ = -1;
        error = 0;
        return true;
    }

    void* symbol(const std::string& name) override {
        return module_ != nullptr ? ::dlsym(module_, name.c_str()) : nullptr;
    }

private:
    static void closeIfOpen(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // The name the loader knows a memory file's library by.
    static std::string loaderName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

    // The loader hands back the library it holds under a name whenever that name is opened
    // again. So the memory file stays open while its library is mapped, and for good when the
    // library outlives dlclose (marked nodelete, or holding unique symbols): its descriptor
    // number must never come to name another file.
    void unload() {
        ::dlclose(module_);
        module_ = nullptr;
        if (void* resident = ::dlopen(loaderName(loaded_).c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
            ::dlclose(resident);
            loaded_ = -1;  // left open on purpose
            return;
        }
        closeIfOpen(loaded_);
    }

    // Reads the file's contents once and keeps them, sealed, for the load.
    bool takeSnapshot(std::string& contents) {
        closeIfOpen(snapshot_);
        if (!readWholeFd(fd_, contents)) return false;
        snapshot_ = sealedMemoryFile(contents);
        return snapshot_ >= 0;
    }

    int fd_;
    std::string path_;
    std::string bundle_;
    int snapshot_ = -1;  // the contents last read, sealed
    int loaded_ = -1;    // the snapshot the loaded library was mapped from
    void* module_ = nullptr;
};

class LinuxCodeSignature final : public ICodeSignature {
public:
    explicit LinuxCodeSignature(std::string bundle) : bundle_(std::move(bundle)) {}

    std::unique_ptr<ILibraryFile> open(const std::string& name, bool applicationDirectoryOnly,
                                       uint32_t& error) override {
        error = kModuleNotFound;
        for (const std::string& candidate : candidates(name, applicationDirectoryOnly)) {
            int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat info {};
            std::array<char, PATH_MAX> full{};
            if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
                ::realpath(candidate.c_str(), full.data()) == nullptr) {
                ::close(fd);
                continue;
            }
            error = 0;
            return std::make_unique<LinuxLibraryFile>(fd, std::string(full.data()), bundle_);
        }
        return nullptr;
    }

private:
    static std::vector<std::string> candidates(const std::string& name,
                                               bool applicationDirectoryOnly) {
        if (name.find('/') != std::string::npos) {
            return {name};
        }
        std::vector<std::string> list{applicationFolder() + name};
        if (!applicationDirectoryOnly) {
            for (const char* folder : kSystemLibraryFolders) list.push_back(folder + name);
        }
        return list;
    }

    std::string bundle_;
};

}  // namespace

std::string code_signing_trust_bundle(const std::string& configured) {
    return configured.empty() ? kDefaultCodeSigningTrustBundle : configured;
}

SignatureReport verify_detached_signature(const std::string& contents, const std::string& signature,
                                          const std::string& trust_bundle_path) {
    SignatureReport report;
    constexpr size_t kMaxBytes = INT_MAX;  // what a memory BIO can hold
    if (contents.size() > kMaxBytes || signature.size() > kMaxBytes) {
        report.last_error = kTrustSubjectFormUnknown;
        return report;
    }
    BioPtr signatureBio(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
    CmsPtr cms(signatureBio ? d2i_CMS_bio(signatureBio.get(), nullptr) : nullptr);
    if (!cms) {
        ERR_clear_error();
        report.last_error = kTrustSubjectFormUnknown;
        return report;
    }
    StorePtr store = trustStore(trust_bundle_path);
    if (!store) {
        ERR_clear_error();
        report.status = kTrustUntrustedRoot;
        fillSigner(cms.get(), report);
        return report;
    }
    // The digest first (without the chain, so a tampered file reads as such), then the
    // signers' chains and purpose, whose exact error names the status.
    // Handed a memory BIO, CMS_verify reads a copy of its own and, in OpenSSL 3.0, leaks that
    // copy when the signature names a digest it cannot make; behind a filter the contents are
    // read in place and every BIO stays ours to free.
    BioPtr content(BIO_new(BIO_f_null()));
    if (content) {
        BIO* bytes = BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size()));
        if (bytes != nullptr) {
            BIO_push(content.get(), bytes);
        } else {
            content.reset();
        }
    }
    int verified = content ? CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                                        CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY)
                           : 0;
    ERR_clear_error();
    fillSigner(cms.get(), report);
    report.status = verified == 1 ? verifySignerChains(cms.get(), store.get()) : kTrustBadDigest;
    if (report.status == kTrustNoSignature) {
        report.last_error = kTrustNoSignature;
    }
    return report;
}

std::unique_ptr<ICodeSignature> make_code_signature(std::string trust_bundle_path) {
    return std::make_unique<LinuxCodeSignature>(std::move(trust_bundle_path));
}

template <>
ICodeSignature& Provider<ICodeSignature>::system() {
    static LinuxCodeSignature signatures{std::string()};
    return signatures;
}

}  // namespace vorna::platform
