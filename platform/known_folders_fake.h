// In-memory known folders for tests: each folder is whatever the test set, or absent.
#pragma once

#include <map>
#include <mutex>

#include "platform/known_folders.h"

namespace vorna::platform {

class FakeKnownFolders final : public IKnownFolders {
public:
    // Sets a folder (a final '/' is added when missing); an empty path makes it absent.
    void set(KnownFolder folder, std::string path);

    std::optional<std::string> path(KnownFolder folder, bool createIfMissing) override;

private:
    std::mutex mutex_;
    std::map<KnownFolder, std::string> paths_;
};

}  // namespace vorna::platform
