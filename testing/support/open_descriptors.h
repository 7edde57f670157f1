// The descriptors this process holds now, for tests that check a stop gave back what a start
// took.
#pragma once

#include <dirent.h>

#include <cstring>

namespace vorna::testing {

// Open descriptors, the one that reads the list left out; -1 when the list cannot be read.
inline int openDescriptorsOfThisProcess() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    int count = 0;
    for (const dirent* entry; (entry = readdir(folder)) != nullptr;) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
    }
    closedir(folder);
    return count - 1;
}

}  // namespace vorna::testing
