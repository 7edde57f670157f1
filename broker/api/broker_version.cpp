// The version texts, from the build's definitions (see CMakeLists.txt of this folder).
#include "broker/api/broker_frame.h"

#ifndef VORNA_BROKER_PRODUCT_VERSION
#define VORNA_BROKER_PRODUCT_VERSION "0.0.0"
#endif
#ifndef VORNA_BROKER_RELEASE_CANDIDATE
#define VORNA_BROKER_RELEASE_CANDIDATE "0"
#endif
#ifndef VORNA_BROKER_SOURCE_REVISION
#define VORNA_BROKER_SOURCE_REVISION "0000000000"
#endif

namespace vorna::broker {

const char* broker_product_version()
{
    return VORNA_BROKER_PRODUCT_VERSION;
}

const char* broker_build_version()
{
    return "release/" VORNA_BROKER_PRODUCT_VERSION "-rc" VORNA_BROKER_RELEASE_CANDIDATE "@" VORNA_BROKER_SOURCE_REVISION;
}

}  // namespace vorna::broker
