// Folder reads that fail part-way, as a disk that fails or a network file system whose server
// goes away makes them: while a FailingFolderRead lives, readdir of its folder (the C++
// library's folder walks use it) hands out a number of entries and then fails with EIO; every
// other folder reads as usual. The program gets the readdir of this equipment once it uses it.
#pragma once

#include <cstddef>
#include <filesystem>

namespace vorna::testing {

class FailingFolderRead {
public:
    // Reads of `folder` (found by its device and inode) fail after `entries` entries other than
    // "." and "..", counted over every walk of it from now on.
    FailingFolderRead(const std::filesystem::path& folder, size_t entries);
    ~FailingFolderRead();
    FailingFolderRead(const FailingFolderRead&) = delete;
    FailingFolderRead& operator=(const FailingFolderRead&) = delete;

    // Whether a read of the folder has failed so far.
    bool failed() const;
};

}  // namespace vorna::testing
