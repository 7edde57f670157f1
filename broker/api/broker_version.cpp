// The version texts, from the build's one version header.
#include "broker/api/broker_frame.h"
#include "core/runtime/build_info.h"

namespace vorna::broker {

const char* broker_product_version() {
    return kVornaProductVersion;
}

const char* broker_build_version() {
    return kVornaInternalVersion;
}

}  // namespace vorna::broker
