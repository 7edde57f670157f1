// A named segment of managed shared memory, private to the current user, holding numbered
// data containers that other processes of that user can open by name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/containers/vector.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

namespace ipc {

namespace bip = boost::interprocess;

using SegmentManager = bip::managed_shared_memory::segment_manager;
using SegmentByteAllocator = bip::allocator<uint8_t, SegmentManager>;

// The object a block names inside the segment; its mutex is shared by every process that
// maps the segment.
struct DataContainer {
    explicit DataContainer(const SegmentByteAllocator& allocator) : bytes(allocator) {}

    bip::interprocess_mutex mutex;
    bip::vector<uint8_t, SegmentByteAllocator> bytes;
};

// Segment names come from connection settings: a name is one path component of bounded length.
inline constexpr size_t kMaxSegmentNameLength = 200;
bool isValidSegmentName(std::string_view name);

class SharedMemorySegment {
public:
    // Removes any shared memory of that name, then creates the segment with user-only access.
    static std::unique_ptr<SharedMemorySegment> create(const std::string& name, uint64_t size);
    // Opens an existing segment; it is left in place when this object goes.
    static std::unique_ptr<SharedMemorySegment> open(const std::string& name);

    SharedMemorySegment(const SharedMemorySegment&) = delete;
    SharedMemorySegment& operator=(const SharedMemorySegment&) = delete;
    ~SharedMemorySegment();

    const std::string& name() const { return name_; }
    DataContainer* findContainer(const std::string& containerName);
    bool containerExists(const std::string& containerName);
    DataContainer* createContainer(const std::string& containerName);
    void destroyContainer(const std::string& containerName);

private:
    SharedMemorySegment(std::string name, bool removeOnDestroy, bip::managed_shared_memory segment);

    std::string name_;
    bool removeOnDestroy_;
    bip::managed_shared_memory segment_;
};

}  // namespace ipc
