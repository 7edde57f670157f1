// Known folders: where the application keeps its data, where temporary files go and where
// the program itself lives. Paths are UTF-8 and end with '/'.
#pragma once

#include <optional>
#include <string>

#include "platform/provider.h"

namespace vorna::platform {

enum class KnownFolder {
    LocalAppData,    // per-user data of this machine
    RoamingAppData,  // per-user settings that follow the user
    CommonAppData,   // data shared by every user of the machine
    Temp,            // temporary files
    Executable,      // the folder of the running program
};

class IKnownFolders {
public:
    virtual ~IKnownFolders() = default;

    // The folder's path with a final '/', or nothing when it cannot be determined. With
    // createIfMissing, an application-data folder that does not exist yet is created.
    virtual std::optional<std::string> path(KnownFolder folder, bool createIfMissing) = 0;
};

template <>
IKnownFolders& Provider<IKnownFolders>::system();

inline IKnownFolders& knownFolders() {
    return Provider<IKnownFolders>::get();
}

}  // namespace vorna::platform
