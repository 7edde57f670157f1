// libFuzzer target: reads a library's detached signature file as the signature check does
// (DER CMS, its signer certificate's serial number and names), against a trust bundle that
// holds nobody, and checks that nothing it reads is ever trusted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/code_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string signature(reinterpret_cast<const char*>(data), size);
    const std::string contents = "library contents";
    const vorna::platform::SignatureReport report =
        vorna::platform::verify_detached_signature(contents, signature, "/nonexistent/trust.pem");
    if (report.status == vorna::platform::kTrustOk) std::abort();
    if (report.serial_number.size() > 64) std::abort();  // a serial number is at most 20 bytes
    return 0;
}
