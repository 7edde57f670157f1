// A named segment of shared memory, private to the current user, holding numbered blocks of
// bytes that other processes of that user can open by name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/imaging/imaging_log.h"
#include "core/imaging/shared_memory_layout.h"

namespace ipc {

// Segment names come from connection settings: a name is one path component of bounded length.
inline constexpr size_t kMaxSegmentNameLength = 200;
bool isValidSegmentName(std::string_view name);

class SharedMemorySegment {
public:
    // Creates the segment with user-only access and room for `blockCount` blocks. A leftover
    // segment of this user under the name is replaced; one of another account is refused with
    // a log line. The name is removed when this object goes, unless a later segment has taken
    // it over meanwhile. Its pages are taken from the device at once, so a device that cannot
    // hold the segment refuses it here. A null logger logs to the collaboration category.
    static std::unique_ptr<SharedMemorySegment> create(
        const std::string& name, uint64_t size, uint32_t blockCount,
        vorna::imaging::ImagingLoggerPtr logger = {});
    // Opens an existing segment; it is left in place when this object goes. Refuses, with a
    // log line, a segment that is not this user's alone or whose header does not hold up.
    static std::unique_ptr<SharedMemorySegment> open(const std::string& name,
                                                     vorna::imaging::ImagingLoggerPtr logger = {});

    SharedMemorySegment(const SharedMemorySegment&) = delete;
    SharedMemorySegment& operator=(const SharedMemorySegment&) = delete;
    ~SharedMemorySegment();

    const std::string& name() const { return name_; }
    bool containerExists(uint32_t id) const;
    // False when the block exists already or the segment has no slot for it.
    bool createContainer(uint32_t id);
    void destroyContainer(uint32_t id);

    // 0 for a missing block; a damaged one is logged and reads as empty.
    uint64_t containerSize(uint32_t id);
    uint64_t readContainer(uint32_t id, uint64_t offset, uint64_t maximum,
                           std::vector<uint8_t>& out);
    // Throws std::runtime_error for a missing block, std::bad_alloc when it is full.
    void appendToContainer(uint32_t id, const std::vector<uint8_t>& bytes);
    void clearContainer(uint32_t id);

    // The segment's pages in this process.
    struct Mapping;

private:
    SharedMemorySegment(std::string name, bool removeOnDestroy, std::unique_ptr<Mapping> mapping,
                        const SegmentHeader& header, vorna::imaging::ImagingLoggerPtr logger);
    void reportSlot(uint32_t id, SlotStatus status);

    std::string name_;
    bool removeOnDestroy_;
    std::unique_ptr<Mapping> mapping_;
    SegmentView view_;
    vorna::imaging::ImagingLoggerPtr logger_;
};

}  // namespace ipc
