#include "core/imaging/shared_memory_segment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/imaging/current_user_security_attributes.h"
#include "core/runtime/event_log.h"

namespace ipc {

bool isValidSegmentName(std::string_view name) {
    if (name.empty() || name.size() > kMaxSegmentNameLength) return false;
    if (name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
}

struct SharedMemorySegment::Mapping {
    uint8_t* base = nullptr;
    uint64_t size = 0;
    // The object the pages belong to, so the name is removed only while it is still ours.
    dev_t device = 0;
    ino_t inode = 0;

    ~Mapping() {
        if (base) ::munmap(base, size);
    }
};

namespace {

using vorna::imaging::ImagingLogger;
using vorna::imaging::ImagingLoggerPtr;

// Result code of the log lines that refuse a segment.
constexpr int32_t kRefusedSegmentCode = -1;

void requireValidName(const std::string& name) {
    if (!isValidSegmentName(name))
        throw std::invalid_argument("Invalid shared memory segment name");
}

ImagingLoggerPtr orDefault(ImagingLoggerPtr logger) {
    return logger ? std::move(logger) : vorna::logging::makeCoreLogger(QUIL_EVENT_CAT_MGMT_COLLAB);
}

std::string objectPath(const std::string& name) {
    return "/" + name;
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

[[noreturn]] void refuse(ImagingLogger& logger, const std::string& text) {
    vorna::imaging::logError(logger, kRefusedSegmentCode, text);
    throw std::runtime_error(text);
}

[[noreturn]] void failSystemCall(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

std::string octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

// Only this user's account may own the object, and nobody else may reach it.
void requirePrivateObject(int fd, const std::string& name, ImagingLogger& logger, struct stat& st) {
    if (::fstat(fd, &st) != 0) failSystemCall("fstat");
    const std::string segment = "Shared memory segment " + name;
    if (!S_ISREG(st.st_mode)) refuse(logger, segment + " is not a shared memory object");
    if (st.st_uid != ::geteuid()) {
        refuse(logger,
               segment + " belongs to another account (uid " + std::to_string(st.st_uid) + ")");
    }
    const unsigned mode = st.st_mode & 07777;
    const unsigned expected = currentUserSecurityAttributes().permissions().get_permissions();
    if (mode != expected) {
        refuse(logger, segment + " has mode " + octal(mode) + " instead of " + octal(expected));
    }
}

// Takes the segment's pages from the device now. A size alone reserves nothing: on a device too
// small for the segment the first write into a page it cannot supply ends the process with
// SIGBUS, so such a segment is refused here instead. Where nothing can be reserved the size
// alone has to do.
void reserveStorage(int fd, uint64_t size) {
    int error = 0;
    do {
        error = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    } while (error == EINTR);
    if (error == 0 || error == EOPNOTSUPP || error == ENODEV) return;
    errno = error;
    failSystemCall("posix_fallocate");
}

// The record is made before the pages are mapped: a mapping with nothing to own it would keep
// the segment's memory taken on the device after its name is gone.
std::unique_ptr<SharedMemorySegment::Mapping> mapSegment(int fd, uint64_t size) {
    auto mapping = std::make_unique<SharedMemorySegment::Mapping>();
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) failSystemCall("mmap");
    mapping->base = static_cast<uint8_t*>(base);
    mapping->size = size;
    return mapping;
}

// Where the system keeps the names of shared memory objects.
constexpr const char* kObjectFolder = "/dev/shm";

bool isObjectOf(const struct stat& st, const SharedMemorySegment::Mapping& mapping) {
    return st.st_dev == mapping.device && st.st_ino == mapping.inode;
}

// Whether the name still refers to the object behind `mapping`: a later segment of the same
// name replaces this one's name, and then the name is no longer this segment's to remove.
bool nameRefersTo(const std::string& name, const SharedMemorySegment::Mapping& mapping) {
    struct stat st {};
    Descriptor current{::shm_open(objectPath(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0)};
    if (current.fd >= 0) return ::fstat(current.fd, &st) == 0 && isObjectOf(st, mapping);
    // With no descriptor left the name is looked up where the system keeps it: the segment
    // must not leave its name, and with it its memory, behind.
    if (errno != EMFILE && errno != ENFILE) return false;
    const std::string path = kObjectFolder + objectPath(name);
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && isObjectOf(st, mapping);
}

// Creates the object exclusively. A leftover of this user is removed first; another account's
// object under the name is refused.
int createObject(const std::string& name, ImagingLogger& logger) {
    const std::string path = objectPath(name);
    const mode_t mode = currentUserSecurityAttributes().permissions().get_permissions();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd =
            ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) failSystemCall("shm_open");
        Descriptor existing{::shm_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0)};
        if (existing.fd < 0 && errno == ELOOP) {
            refuse(logger, "Shared memory segment " + name + " is a symbolic link");
        }
        if (existing.fd < 0) continue;  // gone meanwhile
        struct stat st {};
        if (::fstat(existing.fd, &st) != 0) failSystemCall("fstat");
        if (st.st_uid != ::geteuid()) {
            refuse(logger, "Shared memory segment " + name + " belongs to another account (uid " +
                               std::to_string(st.st_uid) + ")");
        }
        ::shm_unlink(path.c_str());  // this user's leftover of an earlier run
    }
    refuse(logger, "Shared memory segment " + name + " keeps reappearing");
}

}  // namespace

std::unique_ptr<SharedMemorySegment> SharedMemorySegment::create(const std::string& name,
                                                                 uint64_t size, uint32_t blockCount,
                                                                 ImagingLoggerPtr logger) {
    requireValidName(name);
    logger = orDefault(std::move(logger));
    const auto header = planSegment(size, blockCount);
    if (!header) throw std::length_error("Segment has no room for its blocks");
    Descriptor object{createObject(name, *logger)};
    std::unique_ptr<Mapping> mapping;
    // Until the object owns the name, a failure removes it here.
    try {
        // Exactly the owner's bits, whatever the process's file-creation mask.
        if (::fchmod(object.fd, currentUserSecurityAttributes().permissions().get_permissions()))
            failSystemCall("fchmod");
        reserveStorage(object.fd, size);
        if (::ftruncate(object.fd, static_cast<off_t>(size)) != 0) failSystemCall("ftruncate");
        mapping = mapSegment(object.fd, size);
        struct stat st {};
        if (::fstat(object.fd, &st) != 0) failSystemCall("fstat");
        mapping->device = st.st_dev;
        mapping->inode = st.st_ino;
        SegmentView(mapping->base, *header).format();
        return std::unique_ptr<SharedMemorySegment>(new SharedMemorySegment(
            name, /*removeOnDestroy=*/true, std::move(mapping), *header, std::move(logger)));
    } catch (...) {
        ::shm_unlink(objectPath(name).c_str());
        throw;
    }
}

std::unique_ptr<SharedMemorySegment> SharedMemorySegment::open(const std::string& name,
                                                               ImagingLoggerPtr logger) {
    requireValidName(name);
    logger = orDefault(std::move(logger));
    Descriptor object{::shm_open(objectPath(name).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0)};
    if (object.fd < 0 && errno == ELOOP) {
        refuse(*logger, "Shared memory segment " + name + " is a symbolic link");
    }
    if (object.fd < 0) failSystemCall("shm_open");
    struct stat st {};
    requirePrivateObject(object.fd, name, *logger, st);
    if (static_cast<uint64_t>(st.st_size) < sizeof(SegmentHeader)) {
        refuse(*logger, "Shared memory segment " + name +
                            " refused: " + segmentProblemText(SegmentProblem::TooSmall));
    }
    auto mapping = mapSegment(object.fd, static_cast<uint64_t>(st.st_size));
    SegmentHeader header{};
    const SegmentProblem problem = checkSegmentHeader(mapping->base, mapping->size, header);
    if (problem != SegmentProblem::None) {
        refuse(*logger,
               "Shared memory segment " + name + " refused: " + segmentProblemText(problem));
    }
    return std::unique_ptr<SharedMemorySegment>(new SharedMemorySegment(
        name, /*removeOnDestroy=*/false, std::move(mapping), header, std::move(logger)));
}

SharedMemorySegment::SharedMemorySegment(std::string name, bool removeOnDestroy,
                                         std::unique_ptr<Mapping> mapping,
                                         const SegmentHeader& header, ImagingLoggerPtr logger)
    : name_(std::move(name)),
      removeOnDestroy_(removeOnDestroy),
      mapping_(std::move(mapping)),
      view_(mapping_->base, header),
      logger_(std::move(logger)) {}

SharedMemorySegment::~SharedMemorySegment() {
    if (removeOnDestroy_ && nameRefersTo(name_, *mapping_)) ::shm_unlink(objectPath(name_).c_str());
}

void SharedMemorySegment::reportSlot(uint32_t id, SlotStatus status) {
    const char* what =
        status == SlotStatus::Busy ? "kept changing while it was read" : "is damaged";
    vorna::imaging::logError(
        *logger_, kRefusedSegmentCode,
        "Shared memory block " + std::to_string(id) + " of segment " + name_ + " " + what);
}

bool SharedMemorySegment::containerExists(uint32_t id) const {
    return view_.exists(id);
}

bool SharedMemorySegment::createContainer(uint32_t id) {
    return view_.claim(id);
}

void SharedMemorySegment::destroyContainer(uint32_t id) {
    view_.release(id);
}

uint64_t SharedMemorySegment::containerSize(uint32_t id) {
    uint64_t length = 0;
    const SlotStatus status = view_.size(id, length);
    if (status == SlotStatus::Damaged) reportSlot(id, status);
    return length;
}

uint64_t SharedMemorySegment::readContainer(uint32_t id, uint64_t offset, uint64_t maximum,
                                            std::vector<uint8_t>& out) {
    uint64_t count = 0;
    const SlotStatus status = view_.read(id, offset, maximum, out, count);
    if (status == SlotStatus::Damaged || status == SlotStatus::Busy) reportSlot(id, status);
    return count;
}

void SharedMemorySegment::appendToContainer(uint32_t id, const std::vector<uint8_t>& bytes) {
    switch (view_.append(id, bytes.data(), bytes.size())) {
        case SlotStatus::Ok:
            return;
        case SlotStatus::Missing:
            throw std::runtime_error("Memory not allocated in the data container");
        case SlotStatus::NoRoom:
            throw std::bad_alloc();
        default:
            reportSlot(id, SlotStatus::Damaged);
            throw std::runtime_error("Shared memory block with ID " + std::to_string(id) +
                                     " is damaged");
    }
}

void SharedMemorySegment::clearContainer(uint32_t id) {
    view_.clear(id);
}

}  // namespace ipc
