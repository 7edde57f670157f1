#include "core/runtime/perf_manager.h"

#include <new>

namespace vorna::performance {

std::unique_ptr<IPerfManager::ICancellableCheckpoint> NOPPerfManager::startCancellableCheckpoint(
    const std::string&, const CheckpointContext&, const uint64_t*) {
    return makeNopCheckpoint();
}

std::unique_ptr<IPerfManager> makeNopPerfManager() {
    return std::unique_ptr<IPerfManager>(new (std::nothrow) NOPPerfManager());
}

std::unique_ptr<NOPPerfManager::NOPCancellableCheckpoint> makeNopCheckpoint() {
    return std::make_unique<NOPPerfManager::NOPCancellableCheckpoint>();
}

}  // namespace vorna::performance
