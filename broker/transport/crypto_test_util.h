// Test-only helpers: throw-away RSA/EC keys and running the command-line oracles (openssl,
// python3) against what the code produced, in a temporary folder of the test's own.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "broker/transport/crypto_helpers.h"
#include "testing/support/child_process.h"
#include "testing/support/temp_folder.h"

namespace vorna::crypto::test {

inline EvpPkeyPtr makeRsaKey(unsigned bits = 2048) {
    return EvpPkeyPtr(EVP_RSA_gen(bits));
}

inline EvpPkeyPtr makeEcKey() {
    return EvpPkeyPtr(EVP_EC_gen("P-256"));
}

inline std::string privateKeyPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return pem;
}

inline std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Unwraps `wrapped` with `openssl pkeyutl` (PKCS #1 v1.5) and returns the key bytes.
inline std::vector<std::uint8_t> opensslUnwrap(const vorna::testing::TempFolder& dir,
                                               EVP_PKEY* private_key,
                                               const std::vector<std::uint8_t>& wrapped) {
    std::string pem = privateKeyPem(private_key);
    auto key = dir.write("key.pem", pem);
    auto in = dir.write("wrapped.bin", wrapped);
    auto out = dir.file("unwrapped.bin");
    std::string cmd = "openssl pkeyutl -decrypt -inkey '" + key.string() +
                      "' -pkeyopt rsa_padding_mode:pkcs1 -in '" + in.string() + "' -out '" +
                      out.string() + "' 2>&1";
    if (vorna::testing::runCommand(cmd).status != 0) return {};
    return readFile(out);
}

// Decrypts IV(16) + ciphertext + tag(16) with Python's AESGCM and a 16-byte nonce.
inline bool pythonAesGcmOpen(const vorna::testing::TempFolder& dir,
                             const std::vector<std::uint8_t>& key,
                             const std::vector<std::uint8_t>& sealed,
                             std::vector<std::uint8_t>& plain) {
    auto k = dir.write("aes.key", key);
    auto s = dir.write("sealed.bin", sealed);
    auto out = dir.file("plain.bin");
    std::string script =
        "import sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "k=open(sys.argv[1],'rb').read(); s=open(sys.argv[2],'rb').read()\n"
        "open(sys.argv[3],'wb').write(AESGCM(k).decrypt(s[:16], s[16:], None))\n";
    auto py = dir.write("open.py", script);
    std::string cmd = "python3 '" + py.string() + "' '" + k.string() + "' '" + s.string() + "' '" +
                      out.string() + "' 2>&1";
    if (vorna::testing::runCommand(cmd).status != 0) return false;
    plain = readFile(out);
    return true;
}

}  // namespace vorna::crypto::test
