// The certificates the store-backed certificate utility's tests are made of.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testing/support/test_certificates.h"

namespace vorna::testing::store {

// A certificate of the test organisation named `cn`, each with a serial number of its own.
inline CertificateAndKey certificate(const std::string& cn,
                                     std::vector<CertificateExtension> extensions = {},
                                     unsigned rsaBits = 0,
                                     const CertificateAndKey* issuer = nullptr,
                                     long validFrom = 0) {
    CertificateSpec spec;
    spec.subject = {{"O", "Vorna Test"}, {"CN", cn}};
    spec.extensions = std::move(extensions);
    spec.rsaBits = rsaBits;
    spec.validFromSeconds = validFrom;
    static long serial = 100;
    spec.serial = ++serial;
    return vorna::testing::makeCertificate(spec, issuer);
}

}  // namespace vorna::testing::store
