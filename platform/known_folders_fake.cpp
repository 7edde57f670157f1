#include "platform/known_folders_fake.h"

namespace vorna::platform {

void FakeKnownFolders::set(KnownFolder folder, std::string path) {
    std::lock_guard lock(mutex_);
    if (path.empty()) {
        paths_.erase(folder);
        return;
    }
    if (path.back() != '/') path.push_back('/');
    paths_[folder] = std::move(path);
}

std::optional<std::string> FakeKnownFolders::path(KnownFolder folder, bool) {
    std::lock_guard lock(mutex_);
    const auto it = paths_.find(folder);
    if (it == paths_.end()) return std::nullopt;
    return it->second;
}

}  // namespace vorna::platform
