#include "core/imaging/shared_memory_segment.h"

#include <algorithm>
#include <stdexcept>

#include "core/imaging/current_user_security_attributes.h"

namespace ipc {

bool isValidSegmentName(std::string_view name) {
    if (name.empty() || name.size() > kMaxSegmentNameLength) return false;
    if (name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
}

namespace {

void requireValidName(const std::string& name) {
    if (!isValidSegmentName(name))
        throw std::invalid_argument("Invalid shared memory segment name");
}

}  // namespace

std::unique_ptr<SharedMemorySegment> SharedMemorySegment::create(const std::string& name,
                                                                 uint64_t size) {
    requireValidName(name);
    bip::shared_memory_object::remove(name.c_str());  // a leftover of an earlier run
    bip::managed_shared_memory segment(bip::create_only, name.c_str(), size, nullptr,
                                       currentUserSecurityAttributes().permissions());
    return std::unique_ptr<SharedMemorySegment>(
        new SharedMemorySegment(name, /*removeOnDestroy=*/true, std::move(segment)));
}

std::unique_ptr<SharedMemorySegment> SharedMemorySegment::open(const std::string& name) {
    requireValidName(name);
    bip::managed_shared_memory segment(bip::open_only, name.c_str());
    return std::unique_ptr<SharedMemorySegment>(
        new SharedMemorySegment(name, /*removeOnDestroy=*/false, std::move(segment)));
}

SharedMemorySegment::SharedMemorySegment(std::string name, bool removeOnDestroy,
                                         bip::managed_shared_memory segment)
    : name_(std::move(name)), removeOnDestroy_(removeOnDestroy), segment_(std::move(segment)) {}

SharedMemorySegment::~SharedMemorySegment() {
    if (removeOnDestroy_) bip::shared_memory_object::remove(name_.c_str());
}

DataContainer* SharedMemorySegment::findContainer(const std::string& containerName) {
    return segment_.find<DataContainer>(containerName.c_str()).first;
}

bool SharedMemorySegment::containerExists(const std::string& containerName) {
    return findContainer(containerName) != nullptr;
}

DataContainer* SharedMemorySegment::createContainer(const std::string& containerName) {
    return segment_.construct<DataContainer>(containerName.c_str())(
        SegmentByteAllocator(segment_.get_segment_manager()));
}

void SharedMemorySegment::destroyContainer(const std::string& containerName) {
    segment_.destroy<DataContainer>(containerName.c_str());
}

}  // namespace ipc
