// libFuzzer target: reads a library's detached signature file as the signature check does
// (DER CMS, its signer certificate's serial number and names), once against a trust bundle
// that cannot be read and once against one that holds a root whose key no longer exists, so
// the digest, chain and purpose checks run too. Nothing it reads is ever trusted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/code_signature.h"
#include "testing/support/temp_folder.h"

namespace {

// A self-signed P-256 CA valid until 2126; its private key was thrown away once the seeds
// signed by a leaf it issued (for server use, not code signing) were made.
constexpr const char* kRootPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBmzCCAUGgAwIBAgIURlACpS/g0zmMN8R+aJykVce+ZCowCgYIKoZIzj0EAwIw\n"
    "GjEYMBYGA1UEAwwPRnV6eiBUcnVzdCBSb290MCAXDTI2MTIyMDAzNDU1OVoYDzIx\n"
    "MjYxMTI2MDM0NTU5WjAaMRgwFgYDVQQDDA9GdXp6IFRydXN0IFJvb3QwWTATBgcq\n"
    "hkjOPQIBBggqhkjOPQMBBwNCAAQh7LA0Hs6evtUF+YomGIogAlN9yx38zeReL0uA\n"
    "l772G00uhKznszEuentvTjNIqNqHGY059G+5b1ttPwAp3Avoo2MwYTAdBgNVHQ4E\n"
    "FgQUklbRSRgIDGWsjE5Pi2IM7S1F2AQwHwYDVR0jBBgwFoAUklbRSRgIDGWsjE5P\n"
    "i2IM7S1F2AQwDwYDVR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAgQwCgYIKoZI\n"
    "zj0EAwIDSAAwRQIhAI3oiM3NQv/Uw+L3NTWVwnI9LFYovThI3Lk1VH9ZJWUKAiBr\n"
    "MVXv1r1I0qhddzmW+jeFPdi1RWVyaV07HGJD/gw5+g==\n"
    "-----END CERTIFICATE-----\n";

void check(const vorna::platform::SignatureReport& report) {
    if (report.status == vorna::platform::kTrustOk) std::abort();
    if (report.serial_number.size() > 64) std::abort();  // a serial number is at most 20 bytes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const vorna::testing::TempFolder folder("code_signature_fuzz");
    static const std::string bundle = folder.write("trust.pem", std::string(kRootPem)).string();
    const std::string signature(reinterpret_cast<const char*>(data), size);
    const std::string contents = "library contents";
    check(
        vorna::platform::verify_detached_signature(contents, signature, "/nonexistent/trust.pem"));
    check(vorna::platform::verify_detached_signature(contents, signature, bundle));
    return 0;
}
