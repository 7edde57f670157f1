// Names and versions the build stamps into the banners of the log and the client library.
#pragma once

#include <cstdint>

inline constexpr char kVornaModuleName[] = "Zo Solvane Vorna Client";
inline constexpr int32_t kVornaCoreApiVersion = 13;

// Three numbers separated by dots, from the project version.
extern const char* const kVornaProductVersion;
// The release, its candidate number and the source revision.
extern const char* const kVornaInternalVersion;
